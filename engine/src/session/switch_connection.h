#pragma once

// Every change of the room connection: joining, opening, re-making the current
// connection, going back to a fresh one on leaving. The session thread owns the
// connection and performs the switch between two of its passes, so a switch never
// races a check-in pass or the handling of received control messages; the caller
// waits for the answer. Before the session thread has taken its channel, and
// after it has ended, the caller connects itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_code.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// The answer when the engine shuts down before the switch was made.
inline constexpr std::string_view SWITCH_CLOSING_MESSAGE = "引擎要關了,沒有換連線";

// [any-thread but the session thread] Switches to a new connection and returns as
// soon as the new Session is published (checking in follows on the session
// thread). Waits in steps of 100 ms with no overall limit: the answer, the session
// thread ending without one, or `closing` raised ("引擎要關了,沒有換連線", at most
// 100 ms after it). The error of a failed bind carries the system's text; the
// previous Session then stays current.
[[nodiscard]] Result<void> switch_connection(EngineContext& ctx, const RoomCode& code, const SocketAddress& relay,
                                             const std::string& name, std::optional<JoinTicket> ticket, bool muted);

// How one wait of the session thread on its channel ended.
enum class ControlWait : std::uint8_t {
  served,   // a switch request was served and answered
  timeout,  // the deadline passed without a request
  closed,   // every sender is gone
};

// [the session thread] Waits until `deadline` for one request and serves it:
// connect_sockets with its fields, the result sent on its reply channel at once
// (dropped when the caller stopped waiting).
ControlWait serve_control_request(EngineContext& ctx, ControlChannel::Receiver& requests,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace tova
