#pragma once

// Helpers of the room tests: a context already in room ABC234 (keyed, or also
// present in the room), the service's ticket and room answers for it, and room
// views of chosen members.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/session.h"
#include "engine/tests/session_test_support.h"

namespace tova::test {

// 33 ticket bytes: 0..18, the expiry 1700000000123 (LE), then the room code
// (bytes 27 to 32) ABC234.
inline constexpr std::string_view TICKET_ABC234 = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAAQUJDMjM0";
// A connection key of 32 bytes of 7.
inline constexpr std::string_view TICKET_KEY = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// What a ticket answer of the service varies in the tests; the rest is fixed:
// room 9, a key, an expiry.
struct TicketReply {
  std::string_view relay = "127.0.0.1:9000";
  std::string_view ticket = TICKET_ABC234;
  bool host = false;
};

inline std::string ticket_json(const TicketReply& t = {}) {
  return R"({"connection_key":")" + std::string(TICKET_KEY) + R"(","expires_at":"2024-05-01T12:00:00+08:00","host":)" +
         (t.host ? "true" : "false") + R"(,"relay":")" + std::string(t.relay) + R"(","room_id":9,"ticket":")" +
         std::string(t.ticket) + "\"}";
}

// The service's room 9 on relay 127.0.0.1:9000 in `state`.
inline std::string room_json(std::string_view state = "open", std::string_view code = "ABC234") {
  return R"({"capacity":4,"closes_at":null,"code":")" + std::string(code) +
         R"(","foh_account_id":null,"id":9,"minutes":120,"open":true,"public":false,"region":"taiwan","relay":"127.0.0.1:9000","state":")" +
         std::string(state) + "\"}";
}

// A context whose session is in room ABC234 at `relay`, keyed under the test
// key, with the page showing the room: announces and control messages reach the
// relay.
inline std::shared_ptr<EngineContext> keyed_room(const SocketAddress& relay) {
  SessionInit init;
  init.name = "Ann";
  init.relay = relay;
  init.room_code = code_of("ABC234");
  auto ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  ctx->session.load()->link.install_key(KEY_ID, session_key());
  ctx->in_room.store(true);
  return ctx;
}

// Whether the page shows the room screen (`in_room`) in a room context.
enum class RoomScreen { hidden, shown };

// A keyed room (above) with room id 9 and the member belonging to the room
// (`room_present`), the room screen as `screen` says.
inline std::shared_ptr<EngineContext> room_context(const SocketAddress& relay, RoomScreen screen = RoomScreen::hidden) {
  auto ctx = keyed_room(relay);
  ctx->session.load()->room_id.set(9);
  ctx->room_present.store(true);
  ctx->in_room.store(screen == RoomScreen::shown);
  return ctx;
}

// A member of a room view: its id, its name and, for a signed-in member, its
// account.
inline RoomMember member(std::uint16_t id, std::string name, std::optional<std::string> account = std::nullopt) {
  RoomMember m;
  m.id = id;
  m.name = std::move(name);
  m.account = std::move(account);
  return m;
}

// The room view of `members` as the member `you` sees it.
inline RoomView view_of(std::uint16_t you, std::vector<RoomMember> members) {
  RoomView v;
  v.you = you;
  v.members = std::move(members);
  return v;
}

// Puts that view in `session` as its room view.
inline void show_room(Session& session, std::vector<RoomMember> members, std::uint16_t you = 1) {
  session.room_view.set(view_of(you, std::move(members)));
}

}  // namespace tova::test
