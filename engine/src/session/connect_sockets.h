#pragma once

// Making a new room connection: the one place a Session is built and published
// after the lobby's, and the small lookups the room actions make around it.

#include <optional>
#include <string>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_code.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// [control-thread: the session thread, or switch_connection's caller holding
// `control_rx_mutex`] Binds a socket for `relay`, builds the new Session (the
// outgoing one's generation + 1), resets what belongs to the previous room,
// publishes the Session in one swap and retires the outgoing one (two `leave`s
// to its relay unless it had left, its check-in log closed, its keys dropped,
// parked in `retired_sessions`). A ticket given is left in the ticket slot,
// tagged with the current sign-in generation and the new connection's, for the
// first check-in pass.
//
// Fails only while binding the socket or making it non-blocking, with the
// operating system's text; everything, the current Session included, is then
// left as it was. A `relay` of no address family (SocketAddress{}) makes a lobby
// connection, to no relay. Holds one lock at a time and none while it sends. `clock`
// also drives the new session's link, so it must outlive the session.
[[nodiscard]] Result<void> connect_sockets(EngineContext& ctx, const RoomCode& code, const SocketAddress& relay,
                                           const std::string& name, std::optional<JoinTicket> ticket, bool muted,
                                           const Clock& clock = system_clock());

// [any-thread] The room was entered as GM: `gm_room` holds exactly this code.
[[nodiscard]] bool entered_as_gm(EngineContext& ctx, const RoomCode& code);

// [any-thread] The seat entry kept for this room code, if that is the room it was
// made for.
[[nodiscard]] std::optional<SeatEntry> seat_entry_for(EngineContext& ctx, const RoomCode& code);

// [control-thread, the session thread] Drops the retired sessions replaced at
// least one whole second before `now` (younger ones keep their order), then lets
// the session cell free the values no reader can still hold. A session's socket
// closes with its last reference, here or on a thread that still held it.
void drop_retired_sessions(EngineContext& ctx, Instant now);

// The reason a switch gives the outgoing connection's check-in log.
inline constexpr std::string_view SWITCH_CHECKIN_REASON = "換連線(進別間房或離開),沒報到成功";

}  // namespace tova
