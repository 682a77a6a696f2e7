#pragma once

// Usage events. The process-wide analytics configuration is stored at most once
// (the first engine start that turns reporting on); until then, and for good
// when it never is, every event is dropped without a word.
//
// track_event builds the request body on the caller's thread and hands it to the
// configuration's poster, which sends it on the analytics runtime without
// waiting. Nothing is retried.
//
// Tests observe what was queued by installing a configuration whose `post`
// records the posts (replace_analytics_config_for_tests).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/rt/clock.h"
#include "engine/src/api_thread/reply_channel.h"

namespace tova {

// One event parameter: the collection service takes strings, numbers and
// booleans.
using AnalyticsValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;
// An event's parameters, sorted by key.
using AnalyticsParams = std::map<std::string, AnalyticsValue>;

// One queued post: the collection URL, the event's name (for log lines) and the
// JSON body.
struct AnalyticsPost {
  std::string url;
  std::string name;
  std::string body;
  bool debug = false;
  // Sent true once the post has ended, however it ended; a post dropped unsent
  // (closed task list, aborted) closes it without a value. Mostly none.
  std::shared_ptr<ReplySender<bool>> finished;
};

// When the member entered the lobby, as the page reported it.
struct LobbyTimer {
  std::mutex mutex;
  std::optional<Instant> since;
};

struct AnalyticsConfig {
  std::string url;         // the collection URL with measurement_id and api_secret
  std::string app_id;      // 32 hex digits, the installation's id
  std::string session_id;  // decimal Unix seconds at engine start
  std::optional<std::string> platform;
  std::optional<std::string> app_version;
  bool debug = false;
  // [any-thread] Sends one post without waiting for it (the analytics runtime).
  std::function<void(AnalyticsPost)> post;
  // The lobby timer's clock (monotonic) and the timer itself.
  const Clock* clock = &system_clock();
  std::shared_ptr<LobbyTimer> lobby = std::make_shared<LobbyTimer>();
};

// [any-thread] Stores the configuration unless one is stored already; true when
// this one was stored (reporting is on from then until the process ends).
bool configure_analytics(AnalyticsConfig config);

// [any-thread] Whether a configuration is stored.
bool analytics_enabled() noexcept;

// [any-thread] The request body: {"client_id": app id, "events": [{"name": name,
// "params": {app_client_id, session_id, engagement_time_msec: 1, platform and
// app_version when known, then `params`, a parameter replacing a default of the
// same key}}]}, keys sorted.
std::string ga4_payload(const AnalyticsConfig& config, std::string_view name, const AnalyticsParams& params);

// [any-thread] Queues one event; dropped unless the configuration is stored
// (so callers need not ask first).
void track_event(std::string_view name, const AnalyticsParams& params) noexcept;

// [any-thread] Text parameters as event parameters (the device supervisor's).
[[nodiscard]] AnalyticsParams text_params(const std::vector<std::pair<std::string, std::string>>& pairs);

// [any-thread] The stored configuration, if any; it never changes once stored.
[[nodiscard]] std::shared_ptr<const AnalyticsConfig> analytics_config();

// [any-thread] Tests only: replaces (or, with none, removes) the process-wide
// configuration regardless of the store-once rule.
void replace_analytics_config_for_tests(std::optional<AnalyticsConfig> config);

}  // namespace tova
