#pragma once

// The JSON value forms of characters' places: one Spot, and the moves map the
// "moves" event and the room.moves reply carry.

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "core/src/room_records.h"

namespace tova {

// Member id to that member's place. A std::map, so a later entry for the same id
// replaces an earlier one.
using MovesMap = std::map<std::uint16_t, Spot>;

// [any-thread] {"d": facing name ("up", "down", "left", "right"), "x": u8, "y": u8}.
nlohmann::json spot_to_value(const Spot& spot);

// [any-thread] An object keyed by member id in decimal text, each value
// spot_to_value of the place. Keys sort as text, so member 10 comes before
// member 9; an empty map is {}.
nlohmann::json moves_to_value(const MovesMap& moves);

}  // namespace tova
