#pragma once

// What the engine remembers about how the member entered the current room.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"
#include "engine/src/session/room_code.h"

namespace tova {

// The room joined by room id and seat: what a seat ticket is asked for again.
struct SeatEntry {
  std::int64_t room_id = 0;
  RoomCode code;
  Seat seat = Seat::player;
  std::optional<std::string> new_code;  // the code the service gave with a seat change
  bool operator==(const SeatEntry&) const = default;
};

// A room being opened and waited for.
struct Opening {
  std::string code;  // the room code as text
  Instant started{};
};

// The last server time seen, with the local instant it was taken at.
struct ServerTime {
  std::uint64_t unix_ms = 0;
  std::optional<Instant> at;
};

}  // namespace tova
