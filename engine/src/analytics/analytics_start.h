#pragma once

// The analytics configuration of an engine start: reporting is on only with the
// built-in API server, no developer account, a measurement id, an API secret and
// a collection host that a secret may be sent to; the configuration of the first
// such start is kept for the process and every such start sends "app_open".
//
// The built-in values are the deployment's: the engine start passes them, tests
// pass their doubles' addresses. A blank variable is the member's off switch; an
// absent built-in value leaves reporting off too, silently.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "engine/src/analytics/ga4_post.h"

namespace tova {

// What the deployment builds in; an empty text is an absent value.
struct AnalyticsBuiltIns {
  std::string measurement_id;   // TOVALUNE_GA_MEASUREMENT_ID's default
  std::string api_secret;       // TOVALUNE_GA_API_SECRET's default
  std::string collection_host;  // scheme and host of the collector, e.g. "https://collect.example"
  std::string api_base;         // the built-in API base address
};

// What the engine start knows when it configures analytics.
struct AnalyticsStart {
  std::string api_base;      // the API base in use (TOVALUNE_API_URL or the built-in one)
  bool dev_account = false;  // TOVALUNE_DEV_ACCOUNT is set
  std::optional<std::filesystem::path> data_folder;  // where "analytics-id" lives
  std::optional<std::string> platform;
  std::optional<std::string> app_version;
};

// What tests replace.
struct AnalyticsHooks {
  // The variables' values; empty: the process environment.
  std::function<std::optional<std::string>(const char* name)> env;
  // Fills the bytes from the system's random source; false when it cannot.
  // Empty: getentropy.
  std::function<bool(std::span<std::uint8_t> out)> random;
  // Wall time for the session id, monotonic for the lobby timer; kept by the
  // stored configuration, so it lives as long as the process.
  const Clock* clock = &system_clock();
  AnalyticsLog log;                      // empty: standard error
  std::string ca_file;                   // the collector's trusted roots; empty: the system's
};

// The collector's request path and the file of the installation's id.
inline constexpr std::string_view kCollectPath = "mp/collect";
inline constexpr std::string_view kDebugCollectPath = "debug/mp/collect";
inline constexpr std::string_view kAnalyticsIdFile = "analytics-id";

// [any-thread] The installation's id from the text of "analytics-id": the
// trimmed text when it is exactly 32 ASCII hexadecimal digits (either case).
[[nodiscard]] std::optional<std::string> read_analytics_id(std::string_view text);

// [any-thread] The installation's id: the one "analytics-id" in `folder` holds
// when valid; else 16 bytes of the random source as 32 lower-case hexadecimal
// digits, written there without a line end (the folder made first; a failure is
// logged as "App 編號存不了({path}):{error}" and the new id used anyway). Fails
// only with "讀不到系統亂數".
[[nodiscard]] Result<std::string> analytics_app_id(const std::optional<std::filesystem::path>& folder,
                                                   const AnalyticsHooks& hooks = {});

// [control-thread, engine start] Configures analytics as above and sends
// "app_open" while a configuration is stored. Only a failing random source
// fails the start ("讀不到系統亂數"); everything else leaves reporting off with
// at most a log line. True when reporting is on.
[[nodiscard]] Result<bool> start_analytics(const AnalyticsBuiltIns& built_in, const AnalyticsStart& start,
                                           const AnalyticsHooks& hooks = {});

}  // namespace tova
