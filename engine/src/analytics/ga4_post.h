#pragma once

// The analytics sender: each queued event is one POST of its JSON body to the
// collection URL, run as a task on the analytics runtime, never retried. The
// outcome is only logged:
//   transport failure     "GA 送不出去 {name}:{error}"
//   status not 2xx        "GA 沒收 {name}:{status}"      (not debug)
//   debug mode            "GA 檢查 {name}:{reply body}"  (whatever the status)

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/src/analytics/track_event.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"

namespace tova {

// A log line without its line break; the engine log by default.
using AnalyticsLog = std::function<void(std::string line)>;
AnalyticsLog stderr_analytics_log();

// [api-thread] Sends one post with `client` and logs its outcome.
asio::awaitable<void> post_ga4(http::Client client, AnalyticsPost post, AnalyticsLog log);

// [any-thread] The `post` of an AnalyticsConfig: spawns post_ga4 as a task of
// `tasks` (dropped unstarted once that list is closed). `client` is the sender's
// own, built on the same runtime with its 10 s limit.
std::function<void(AnalyticsPost)> ga4_poster(ApiThread tasks, http::Client client,
                                              AnalyticsLog log = stderr_analytics_log());

}  // namespace tova
