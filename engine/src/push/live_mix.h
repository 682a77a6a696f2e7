#pragma once

// The live mix as the broadcast hears it: the room's authoritative state as it
// last announced it, and the member's own change that the room has not shown
// yet, re-sent with each room state that lacks it (at most 5 times; there is no
// timer). Lock order: the running push (with the live-broadcast side), then the
// mix, then the pending change.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"

namespace tova {

// The live mix as the room last announced it, with the member's pending change
// laid over it.
struct LiveMixState {
  Instant stamp{};            // when accepted from the room, or made locally
  std::uint32_t version = 0;  // the room's `v`; 0 when made locally
  float master_db = 0.0f;
  std::uint8_t reverb = 0;    // percent
  std::vector<Fader> faders;  // in arrival order
  bool operator==(const LiveMixState&) const = default;
};

// The member's change not yet seen in the room's state.
struct PendingLiveMix {
  std::optional<LiveMixChange> change;
  std::uint8_t resends = 0;
};

// What a room live_mix leaves: the full state for the monitor mix, and the
// member's change to send again when the room did not show it.
struct RoomLiveMix {
  LiveMixState state;
  std::optional<LiveMixChange> resend;
};

// [any-thread] `change` laid over `state`: master and reverb when present; each
// fader by id, a new id appended (db and pan from the change or 0, muted only
// when the change says so).
void apply_mix_change_to(LiveMixState& state, const LiveMixChange& change);

// [any-thread] `later` merged into `earlier`, field by field; new ids appended.
void merge_mix_change(LiveMixChange& earlier, const LiveMixChange& later);

}  // namespace tova
