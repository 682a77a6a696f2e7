#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/room_records.h"

// Folding live-mix changes together and into full fader states. The member who
// mixes the room sends changes ("set_live_mix"); the relay answers with full
// states ("live_mix"); the broadcast and the monitor mix keep one of each.
// [any-thread]: plain value operations, they allocate (never on the audio thread).
namespace tova::live_mix {

// Folds `later` into `earlier`: present master level and reverb share replace
// the earlier ones; each later fader change updates the earlier change of the
// same id (present db and pan replace, mute replaces unless unchanged) or is
// appended.
void merge(LiveMixChange& earlier, const LiveMixChange& later);

// Applies a change to a full state: master level and reverb share when present;
// a fader of the change's id gets db and pan where present and mute unless
// unchanged; an id without a fader is appended with db and pan (or 0) and mute
// only when the change says on.
void apply(const LiveMixChange& change, float& master_db, std::uint8_t& reverb, std::vector<Fader>& faders);

// A change that sets every part of a full state.
LiveMixChange from_state(std::uint8_t reverb, std::span<const Fader> faders, float master_db);

}  // namespace tova::live_mix
