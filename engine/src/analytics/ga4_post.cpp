#include "engine/src/analytics/ga4_post.h"

#include <cstdio>

#include <fmt/format.h>

namespace tova {

AnalyticsLog stderr_analytics_log() {
  return [](std::string line) { fmt::print(stderr, "{}\n", line); };
}

asio::awaitable<void> post_ga4(http::Client client, AnalyticsPost post, AnalyticsLog log) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(post.url);
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(post.body);
  const http::Outcome outcome = co_await client.send(std::move(request));
  if (!outcome) {
    log(fmt::format("GA 送不出去 {}:{}", post.name, outcome.error().message));
    co_return;
  }
  if (post.debug) {
    log(fmt::format("GA 檢查 {}:{}", post.name, outcome->body_error ? std::string() : outcome->body));
  } else if (outcome->status < 200 || outcome->status > 299) {
    log(fmt::format("GA 沒收 {}:{}", post.name, outcome->status));
  }
}

std::function<void(AnalyticsPost)> ga4_poster(ApiThread tasks, http::Client client, AnalyticsLog log) {
  return [tasks = std::move(tasks), client = std::move(client), log = std::move(log)](AnalyticsPost post) {
    tasks.spawn(post_ga4(client, std::move(post), log));
  };
}

}  // namespace tova
