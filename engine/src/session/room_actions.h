#pragma once

// The work behind the slow room commands: a ticket for a room (by code, or by
// room id and seat), opening a new room and waiting until the service has
// started it, pointing the session at the room and its relay, and changing the
// member's seat. Every operation runs on the "commands-net" thread, one command
// at a time, and blocks on the "api" thread (and, in set_room_target, on the
// session thread). A failed step leaves the current session untouched: only
// set_room_target switches, and only after every check passed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/api/rooms.h"
#include "engine/src/commands/command_error.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_code.h"

namespace tova {

// What a join step ends with: the room and relay to point the session at.
struct JoinTarget {
  std::string code;   // the six code letters
  std::string relay;  // "a.b.c.d:port" or "[v6]:port"
  RoomCode room_code;
  JoinTicket link;
};

// A join step's failure is the text the member reads (the dispatcher answers it
// with code "failed").
using JoinStep = tl::expected<JoinTarget, std::string>;

// The answer of a room command: its reply object or its failure.
using RoomCommandResult = tl::expected<nlohmann::json, CommandError>;

// The room.open form: what the service is asked to open.
using OpenForm = OpenRoomBody;

// The room.seat form: the seat asked for and the invite code that may go with it.
struct SeatForm {
  Seat seat = Seat::player;
  std::optional<std::string> code;

  // As room.seat's arguments: `seat` required, `code` optional.
  static constexpr std::string_view json_name = "SeatForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("seat", &SeatForm::seat), field("code", &SeatForm::code));
  }
};

// How wait_room_open passes time: the clock it measures the 180 s and the 2 s
// checks on, and its nap between polls of the cancel flag. Tests pass a manual
// clock and a nap that moves it.
struct OpenWaitTiming {
  const Clock* clock = &system_clock();
  std::function<void(std::chrono::milliseconds)> nap;  // empty: a real sleep
};

// How long a room may stay "starting" before the wait gives it up and closes it.
inline constexpr std::chrono::seconds kOpenGiveUp{180};
// Between two lookups of a starting room.
inline constexpr std::chrono::seconds kOpenCheckEvery{2};
// Between two polls of the cancel flag: short enough that a cancel feels immediate.
inline constexpr std::chrono::milliseconds kOpenNap{100};

inline constexpr std::string_view OPEN_RANGE_MESSAGE = "人數要 2–5、時間要 1–4 小時";
inline constexpr std::string_view TICKET_WITHOUT_ROOM = "入場票上讀不到房間";
inline constexpr std::string_view BAD_RELAY_TEXT = "轉發伺服器位址不對:{}";
inline constexpr std::string_view SEAT_CODE_TOO_LONG = "邀請碼不對";
inline constexpr std::string_view NOT_IN_ROOM_YET = "還沒進到練團室";
inline constexpr std::string_view NO_ROOM_ID_YET = "還沒拿到房間編號,等一下再試";

// [any-thread] The member's text for `error`; unless the error is "signed_out" it
// replaces the context's `entry_error`.
std::string note_entry_error(EngineContext& ctx, const ApiError& error);

// [any-thread] The text for a failed opening: a cancel's own text (not recorded),
// any other error through note_entry_error.
std::string opening_error_message(EngineContext& ctx, const ApiError& error);

// [commands-net] A ticket for the room with `code` (the GM path when `gm`).
JoinStep join_by_code(EngineContext& ctx, const RoomCode& code, bool gm);

// [commands-net] A seat ticket for the room `room_id`; the room code is read from
// the ticket bytes 27 to 32.
JoinStep join_seat(EngineContext& ctx, std::int64_t room_id, Seat seat);

// [commands-net] Opens a room (capacity 2..5, minutes 60..240), waits while it
// starts, then joins it by code. A room the member already has open is joined.
JoinStep open_room_action(EngineContext& ctx, const OpenForm& form, const OpenWaitTiming& timing = {});

// [commands-net] Waits until the room is open: a lookup at once and every 2 s
// while it is "starting". A cancel (`cancel_open`), `closing` or 180 s closes the
// room at the service and fails "cancelled" (before 180 whole seconds) or
// "room_failed"; a room in any other state fails "room_failed" without closing;
// a lookup's error is returned as it is.
[[nodiscard]] tl::expected<void, ApiError> wait_room_open(EngineContext& ctx, const Api& api, std::int64_t room_id,
                                                          const OpenWaitTiming& timing = {});

// [any-thread] A room code typed by the member; any failure is the "no_room" text.
[[nodiscard]] tl::expected<RoomCode, CommandError> parse_room_code_arg(std::string_view text);

// [any-thread] {"code": code, "server": relay}.
RoomCommandResult join_reply(const std::string& code, const std::string& relay);

// [commands-net] Points the session at the room and relay of a join step. Holds
// the sign-in lock of `generation` from the check through the switch, so a
// sign-out waits until the switch has ended. The room and relay the session
// already has are answered at once and the new ticket dropped.
RoomCommandResult set_room_target(EngineContext& ctx, std::uint64_t generation, const std::string& code,
                                  const std::string& relay, JoinTicket link, bool muted);

// [commands-net] Changes the member's seat in the current room. The answer and
// the kept seat entry carry the seat the service confirmed, which may differ
// from the one asked for.
RoomCommandResult change_seat_action(EngineContext& ctx, const SeatForm& form);

}  // namespace tova
