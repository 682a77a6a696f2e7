/*
 * Runs one HTTP exchange as an API-thread task while the caller blocks for its outcome, and
 * extracts the reason text from a refusal's body.
 */
#include "engine/src/signin/exchange.h"

#include <nlohmann/json.hpp>

#include "engine/src/api/json_reply.h"

namespace tova::signin {

namespace {

asio::awaitable<http::Outcome> send_on(http::Client client, http::Request request) {
  co_return co_await client.send(std::move(request));
}

}  // namespace

std::string refusal_message(const std::string& body) {
  // With exceptions off, a body that is not JSON yields a discarded value instead of throwing.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return {};
  if (const auto* message = error_message(value); message && message->is_string()) return message->get<std::string>();
  if (value.is_object()) {
    const auto error = value.find("error");
    if (error != value.end() && error->is_string()) return error->get<std::string>();
  }
  return {};
}

std::optional<http::Outcome> run_exchange(const ApiThread& tasks, const http::Client& client, http::Request request) {
  // The lambda is no coroutine itself: send_on takes both captures by value into its own frame, so
  // the awaitable outlives this lambda.
  auto work = [client, request = std::move(request)] { return send_on(client, request); };
  return tasks.call<http::Outcome>(std::move(work));
}

}  // namespace tova::signin
