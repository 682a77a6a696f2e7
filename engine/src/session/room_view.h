#pragma once

// The room as the rest of the engine sees it: the relay's last room state joined
// with the roster by member id. The session keeps one behind its own mutex; the
// state snapshot, the recorder and the backing-track player read copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/net_info.h"
#include "core/src/room_records.h"

namespace tova {

// One member of the room view: id, position and lost flag from the room state's
// entry, the rest from the roster entry with the same id (none: empty name, no
// optional fields, flags false, seat player). An entry with `metronome` set or
// with `pgm` present is a sub-stream of another member, not a person.
struct RoomMember {
  std::optional<double> rtt_ms;  // round trip, milliseconds; absent when built
  std::string name;
  std::optional<std::string> account;  // the roster's short form
  std::optional<Geo> geo;
  std::optional<std::uint16_t> metronome_of;  // owner of this metronome stream
  std::optional<Pgm> pgm;                     // a backing-track or click stream of member `of`
  std::uint16_t id = 0;
  bool metronome = false;
  bool lost = false;
  bool muted = false;
  bool echo_paused = false;
  bool gm = false;
  Seat seat = Seat::player;
  std::optional<Spot> at;  // the character's position
  std::optional<NetKind> net;
  bool operator==(const RoomMember&) const = default;
};

// The room as the relay last stated it, with the roster's details.
struct RoomView {
  std::vector<RoomMember> members;  // one per entry of the room state, in its order
  std::optional<SharedPgm> pgm;
  std::optional<Live> live;
  std::optional<SoloState> solo;            // attached once the relay sent the solo turns
  std::optional<std::uint32_t> remaining_s;  // before the room closes
  MetronomeState metronome;
  std::optional<std::uint16_t> host;
  std::optional<std::uint16_t> mixer;
  std::optional<std::uint16_t> foh;
  std::uint16_t you = 0;  // the member's own id in this room
  bool hidden = false;    // the member is hidden from the room
  std::uint8_t capacity = 0;
  bool operator==(const RoomView&) const = default;
};

}  // namespace tova
