#pragma once

// Checking in with a room's relay: the ticket fetched on its own thread, the join
// sent every 250 ms until the relay answers, the member's presence sealed in it,
// the key renewed at half the sequence space, and a new check-in when the relay
// forgot the connection. What the relay's answers do is in control_drain.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/control.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_code.h"
#include "engine/src/session/ticket_slot.h"

namespace tova {

// A room ticket by code, on the GM path when `gm` is set.
struct RoomTicketRequest {
  RoomCode code;
  bool gm = false;
  bool operator==(const RoomTicketRequest&) const = default;
};
// A seat ticket for a room id, asked without a seat (the service keeps the one
// the member holds).
struct SeatTicketRequest {
  std::int64_t room_id = 0;
  bool operator==(const SeatTicketRequest&) const = default;
};
// What one "ticket" thread fetches.
using TicketRequest = std::variant<RoomTicketRequest, SeatTicketRequest>;

// What a check-in pass needs from outside besides the context.
struct CheckinEnv {
  // The wall clock that ages tickets, and the clock the ticket thread stamps its
  // reply with; the monotonic `now` of a pass must come from it. Outlives every
  // ticket thread the pass starts.
  const Clock* clock = &system_clock();
  // Starts a detached thread running `body`; returns the system's text when it
  // cannot. Empty: a std::thread named "ticket".
  std::function<std::optional<std::string>(std::function<void()> body)> start_thread;
};

// [session-thread, commands-thread] One check-in pass at `now` (from env.clock).
// Never waits on the network: the fetch runs on its own thread and a join is one
// sendto. Two passes may overlap; they take `entry`, then the ticket slot, then
// the session's back-offs or the context's entry error.
void register_loop(EngineContext& ctx, Instant now, const CheckinEnv& env = {});

// [any-thread] The member's presence as the relay reads it: a `ping` carrying the
// member's state; `with_statistics` adds the callback pair and the stream records
// (the periodic report; the join goes without).
[[nodiscard]] Control build_presence(EngineContext& ctx, bool with_statistics);

// [any-thread] The instrument of a look: the text after "i=" of its first item
// that begins with "i=", or nothing.
[[nodiscard]] std::optional<std::string> look_instrument(std::string_view look);

// [any-thread] Until when a ticket may be used, on the monotonic clock: its expiry
// counted from the service's clock when the reply carried one, else from
// `unix_now_ms` less the reply's age; never before the reply arrived.
[[nodiscard]] Instant ticket_valid_until(const JoinTicket& ticket, Instant now, std::uint64_t unix_now_ms);

// [any-thread] The request a pass of `session` makes: a seat ticket when the room
// id is known (and the room was not entered as GM) or a seat entry exists for the
// code, else a room ticket.
[[nodiscard]] TicketRequest choose_ticket_request(EngineContext& ctx, Session& session);

// ["ticket"] Body of the ticket thread: one blocking fetch, then, while the slot
// still serves connection `connection`, its outcome stored tagged with
// `sign_in_generation` and `busy` cleared. A slot already reset for another
// connection is left alone (its own fetch may be under way).
void ticket_thread(Api api, std::shared_ptr<TicketSlot> slot, TicketRequest request,
                   std::uint64_t sign_in_generation, std::uint64_t connection, const Clock& clock);

// [any-thread] The sender clock now: microseconds since the process's base
// instant (process_clock_origin), truncated to 32 bits; 0 when the base lies
// ahead. The receive time of what the session makes or applies itself.
[[nodiscard]] std::uint32_t sender_clock_now();

// The log lines of this part that tests and callers compare.
inline constexpr std::string_view CHECKIN_GIVEN_UP = "不報到了(沒報到成功)";
inline constexpr std::string_view CHECKIN_STILL = "還在報到";
inline constexpr std::string_view CHECKIN_RENEW = "這條連線的序號用到一半了,重新報到換新金鑰";
inline constexpr std::string_view CHECKIN_FORGOTTEN = "伺服器不認得這條連線了(重開過?),重新報到";

}  // namespace tova
