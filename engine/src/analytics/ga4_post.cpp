#include "engine/src/analytics/ga4_post.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"

namespace tova {

namespace {

// `text` with every occurrence of `secret` cut out.
std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "…");
  }
  return text;
}

// The transport error as a log may show it: the collection URL holds the API
// secret in its query, so neither the URL nor its query survives, whatever the
// HTTP library put into its message.
std::string scrubbed_error(std::string message, std::string_view url) {
  message = without(std::move(message), url);
  if (const std::size_t query = url.find('?'); query != std::string_view::npos) {
    message = without(std::move(message), url.substr(query + 1));
  }
  return escape_for_log(message);
}

}  // namespace

AnalyticsLog stderr_analytics_log() {
  return [](std::string line) { fmt::print(stderr, "{}\n", line); };
}

asio::awaitable<void> post_ga4(http::Client client, AnalyticsPost post, AnalyticsLog log) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = post.url;
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(post.body);
  const http::Outcome outcome = co_await client.send(std::move(request));
  if (!outcome) {
    log(fmt::format("GA 送不出去 {}:{}", post.name, scrubbed_error(outcome.error().message, post.url)));
  } else if (post.debug) {
    // The collector's validation answer is outside text.
    log(fmt::format("GA 檢查 {}:{}", post.name, escape_for_log(outcome->body_error ? std::string() : outcome->body)));
  } else if (outcome->status < 200 || outcome->status > 299) {
    log(fmt::format("GA 沒收 {}:{}", post.name, outcome->status));
  }
  if (post.finished) post.finished->send(true);
}

std::function<void(AnalyticsPost)> ga4_poster(ApiThread tasks, http::Client client, AnalyticsLog log) {
  return [tasks = std::move(tasks), client = std::move(client), log = std::move(log)](AnalyticsPost post) {
    tasks.spawn(post_ga4(client, std::move(post), log));
  };
}

}  // namespace tova
