#pragma once

// The event long-poll: one GET /v1/events built by hand (no api-version, no
// Accept), waited up to 25 s by the service on the 35 s client, its reply read as
// free JSON and decoded into a cursor, the chat part and the named topics.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/api/chat.h"

namespace tova {

// The "chat" member as the service writes it.
struct ChatEvent {
  std::optional<std::string> denied;
  std::vector<ChatLine> lines;  // required, null is an error
  std::int64_t room_id = 0;
  static auto json_fields() {
    using namespace json;
    return fields(field("denied", &ChatEvent::denied), field("lines", &ChatEvent::lines),
                  field("room_id", &ChatEvent::room_id));
  }
};

// The chat part as the room session receives it.
struct EventsChat {
  std::int64_t room_id = 0;
  std::optional<std::string> denied;  // why the member may not read it now
  std::vector<UiChatLine> lines;      // in the reply's order
  bool operator==(const EventsChat&) const = default;
};

struct EventsReply {
  std::optional<std::string> cursor;
  std::optional<EventsChat> chat;
  std::map<std::string, nlohmann::json> events;  // every other member that is not null
  bool operator==(const EventsReply&) const = default;
};

// What a poll asks about: the lobby, or a room by id.
struct Lobby {
  bool operator==(const Lobby&) const = default;
};
using PollTarget = std::variant<Lobby, std::int64_t>;

// [any-thread] The query pairs, in order: wait=25, where, room (for a room), cursor
// (when there is one, also when empty).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> events_query(const PollTarget& target,
                                                                             const std::optional<std::string>& cursor);

// [any-thread] A reply value as an EventsReply; every failure is "unreachable"
// with the texts of the events reply.
[[nodiscard]] ApiResult<EventsReply> decode_events_reply(nlohmann::json value);

// Receives a poll's one outcome, on the "api" thread with the sign-in lock held:
// it must not take that lock.
using EventsHandler = std::function<void(ApiResult<EventsReply>)>;

// [api-thread] One poll, from its refusals to the hand-over. A poll that is
// aborted while it waits calls no handler.
asio::awaitable<void> poll_events(Api api, std::uint64_t generation, PollTarget target,
                                  std::optional<std::string> cursor, EventsHandler handler);

// [any-thread] Spawns poll_events on the Api's task list; the handle aborts this
// poll alone (empty when the list was closed, and no handler is then called).
TaskAborter spawn_poll_events(const Api& api, std::uint64_t generation, PollTarget target,
                              std::optional<std::string> cursor, EventsHandler handler);

}  // namespace tova
