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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tova {

// One queued post: the collection URL, the event's name (for log lines) and the
// JSON body.
struct AnalyticsPost {
  std::string url;
  std::string name;
  std::string body;
  bool debug = false;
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
std::string ga4_payload(const AnalyticsConfig& config, std::string_view name,
                        const std::vector<std::pair<std::string, std::string>>& params);

// [any-thread] Queues one event with string parameters; dropped unless the
// configuration is stored.
void track_event(std::string_view name, std::vector<std::pair<std::string, std::string>> params) noexcept;

// [any-thread] Tests only: replaces (or, with none, removes) the process-wide
// configuration regardless of the store-once rule.
void replace_analytics_config_for_tests(std::optional<AnalyticsConfig> config);

}  // namespace tova
