#pragma once

// The room's messages applied to the session: the room state and roster joined
// into the room view, the shared backing track, places, solo turns, emotes and
// round trips; and the room update that makes the mix table, the sub-stream set
// and the metronome stream follow the view.
//
// Everything here runs on the session thread, the only writer of a session's
// room records. Lock nestings: roster, then `looks`; `looks`, then the member-mix
// settings, then `auto_pan`; the counters' summary, then the pong history. No
// message is sent while a session lock is held.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/src/control.h"
#include "core/src/rt/clock.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_view.h"

namespace tova {

// [any-thread] Serial-number order on 32 bits: `a` is newer than `b` when a - b,
// wrapping, lies in 1 .. 2^31 - 2, so numbering goes on past 2^32 - 1.
[[nodiscard]] constexpr bool serial_newer(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t d = a - b;
  return d >= 1 && d <= 0x7FFFFFFEu;
}

// [any-thread] The room view of a room state: one member per entry of the
// state, in its order, its id, place and lost flag from the state and the rest
// from the roster entry of the same id (none: empty name, player seat).
[[nodiscard]] RoomView join_room_view(const RoomSnapshot& snapshot, const std::vector<RosterMember>& roster);

// [session-thread] Files one roster part; true when it completed a roster, which
// then is `assembly.members`. Parts with part >= of, of a version older than the
// one being collected, or not newer than the last complete one are dropped.
bool add_roster_part(RosterAssembly& assembly, msg::Roster part);

// [session-thread] The room-state kinds of handle_control: state, roster,
// pgm_sync, pgm_taken, pong, moved, audience_spots, live_mix, solo_sync, emoted.
// `received` is the sender-clock receive time, `now` the monotonic time.
void handle_room_control(EngineContext& ctx, Session& session, Control control, std::uint32_t received, Instant now);

// [session-thread] The room update after every change of the view's inputs:
// saved strips, automatic panning, sub-streams, metronome and own backing-track
// streams, a backing track taken over; then, while the page is in the room, the
// view is stored with the solo turns attached and the refusal cleared. `now` is
// the monotonic time the member's last backing-track action is aged by.
void apply_room_view(EngineContext& ctx, Session& session, RoomView view, Instant now);

// [session-thread] Shows a room state that came while the page was not yet in
// the room: it was kept but not shown, and the relay need not send another.
// Nothing while out of the room, with a view already shown, or before any state.
void show_kept_room_state(EngineContext& ctx, Session& session, Instant now);

// [session-thread] Appends a pong, then drops the oldest while more than two are
// kept and the second-oldest is at least 5 s old.
void record_pong(std::deque<PongEntry>& history, Instant now, std::vector<MemberTotals> members);

// [session-thread] Clears the backing-track flag, logs who took the track over
// ("別人" when unknown) and keeps the name for the page ("團員" when unknown).
void note_pgm_taken(EngineContext& ctx, Session& session, std::optional<std::string> name);

// How late, on average, the member hears the other players.
struct PeerDelay {
  bool own_is_player = false;
  std::uint16_t you = 0;
  std::uint64_t samples = 0;  // at 48 kHz
  bool operator==(const PeerDelay&) const = default;
};

// [session-thread] None without a room view; 0 samples without the member's own
// round trip or another player's.
[[nodiscard]] std::optional<PeerDelay> peer_delay_estimate(Session& session, EngineCounters& counters);

}  // namespace tova
