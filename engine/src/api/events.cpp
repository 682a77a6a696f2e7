#include "engine/src/api/events.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/src/json/value.h"
#include "engine/src/api/api_gen.h"
#include "engine/src/api/frame.h"
#include "engine/src/api/json_reply.h"
#include "engine/src/api_thread/pool_work.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

std::vector<std::pair<std::string, std::string>> events_query(const PollTarget& target,
                                                              const std::optional<std::string>& cursor) {
  // The service holds the request at most 25 s, inside the long-poll client's 35 s.
  std::vector<std::pair<std::string, std::string>> q{{"wait", "25"}};
  if (const auto* room = std::get_if<std::int64_t>(&target)) {
    q.emplace_back("where", "room");
    q.emplace_back("room", std::to_string(*room));
  } else {
    q.emplace_back("where", "lobby");
  }
  if (cursor) q.emplace_back("cursor", *cursor);
  return q;
}

ApiResult<EventsReply> decode_events_reply(nlohmann::json value) {
  if (!value.is_object()) return tl::unexpected(ApiError::unreachable("API Server 的事件回應看不懂:不是物件"));
  EventsReply reply;
  if (auto it = value.find("cursor"); it != value.end()) {
    if (it->is_string()) {
      reply.cursor = it->get<std::string>();
    } else if (!it->is_null()) {
      return tl::unexpected(ApiError::unreachable("API Server 的事件回應看不懂:cursor 不是字串"));
    }
    value.erase(it);
  }
  if (auto it = value.find("chat"); it != value.end()) {
    if (!it->is_null()) {
      // Through the record layer's strict rules: the value's text keeps integers
      // as integers and fractions as fractions.
      auto chat = json::parse<ChatEvent>(json::to_text(*it));
      if (!chat) return tl::unexpected(ApiError::unreachable(fmt::format("API Server 的聊天段看不懂:{}", chat.error().full())));
      EventsChat part{chat->room_id, std::move(chat->denied), {}};
      part.lines.reserve(chat->lines.size());
      for (const auto& line : chat->lines) part.lines.push_back(chat_line_from_server(line));
      reply.chat = std::move(part);
    }
    value.erase(it);
  }
  for (auto& [name, v] : value.items()) {
    if (!v.is_null()) reply.events.emplace(name, std::move(v));
  }
  return reply;
}

namespace {

asio::awaitable<ApiResult<nlohmann::json>> request_events(const Api& api, std::uint64_t generation,
                                                          const PollTarget& target,
                                                          const std::optional<std::string>& cursor) {
  const std::string url = api.base_url() + "/v1/events?" + form_encode(events_query(target, cursor));
  bool refreshed = false;
  for (;;) {
    auto authorise = [api, url]() -> ApiResult<AuthHeader> {
      try {
        return api.auth_header_for(url);
      } catch (const std::exception& e) {
        return tl::unexpected(ApiError::unreachable(e.what()));
      }
    };
    ApiResult<AuthHeader> auth = co_await run_on_pool(api.tasks().runtime(), std::move(authorise));
    if (!auth) co_return tl::unexpected(std::move(auth.error()));

    // The poll keeps the client it took, whatever replaces it meanwhile.
    http::Client client = api.long_poll_client();
    http::Request request;
    request.method = http::Method::Get;
    request.url = url;
    request.headers.push_back({auth->name, auth->value});
    http::Outcome outcome = co_await client.send(std::move(request));
    ApiResult<nlohmann::json> result = read_json_reply(api, std::move(outcome));

    if (!result && result.error().status == 401 && api.uses_tokens() && !refreshed) {
      auto refresh = [api]() -> ApiResult<Done> {
        try {
          return std::get<Tokens>(api.auth()).source->refresh();
        } catch (const std::exception& e) {
          return tl::unexpected(ApiError::unreachable(e.what()));
        }
      };
      ApiResult<Done> ok = co_await run_on_pool(api.tasks().runtime(), std::move(refresh));
      if (!ok) co_return tl::unexpected(std::move(ok.error()));
      refreshed = true;
      continue;
    }
    on_api_error(api, generation, result ? nullptr : &result.error());
    co_return result;
  }
}

}  // namespace

asio::awaitable<void> poll_events(Api api, std::uint64_t generation, PollTarget target,
                                  std::optional<std::string> cursor, EventsHandler handler) {
  ApiResult<EventsReply> result = tl::unexpected(ApiError::unreachable(""));
  if (auto refused = refusal_before_sending(api)) {
    result = tl::unexpected(std::move(*refused));
  } else {
    ApiResult<nlohmann::json> value = co_await request_events(api, generation, target, cursor);
    result = value ? decode_events_reply(std::move(*value)) : ApiResult<EventsReply>(tl::unexpect, std::move(value.error()));
  }
  // An abort can land after the awaited step already completed (the reply was
  // waiting in the socket, or pool work finished, just before the abort ran):
  // the step then resumes us normally, but the task is cancelled all the same,
  // and a poll the session replaced must deliver nothing.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  hand_over(api, generation, std::move(result), handler);
}

TaskAborter spawn_poll_events(const Api& api, std::uint64_t generation, PollTarget target,
                              std::optional<std::string> cursor, EventsHandler handler) {
  return api.tasks().spawn_abortable(poll_events(api, generation, std::move(target), std::move(cursor), std::move(handler)));
}

}  // namespace tova
