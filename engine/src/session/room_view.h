#pragma once

// The session's picture of its room, built from the relay's messages: the roster
// as it is assembled from its parts, the pong history, and the room view the rest
// of the engine reads (the room snapshot joined with the roster by member id).
// The session thread is the only writer; each record sits behind its own lock in
// the Session.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/control.h"
#include "core/src/net_info.h"
#include "core/src/room_records.h"
#include "core/src/rt/clock.h"

namespace tova {

// The room's roster and the parts of the next one.
struct RosterAssembly {
  std::vector<RosterMember> members;  // the last complete roster
  std::uint32_t assembling_version = 0;
  // One slot per part of `assembling_version`; none while nothing is collected.
  std::optional<std::vector<std::optional<std::vector<RosterMember>>>> parts;
  bool complete = false;  // a roster was completed on this session
  std::uint32_t complete_version = 0;
};

// One member of the room view. Id, position and lost flag come from the room
// snapshot, the rest from the roster entry with the same id (empty name, no
// optional fields, flags false and seat player when the roster has none).
struct RoomMember {
  std::optional<double> rtt_ms;  // round trip; absent when built
  std::string name;
  std::optional<std::string> account;
  std::optional<Geo> geo;
  std::optional<std::uint16_t> metronome_of;
  std::optional<Pgm> pgm;  // a backing-track stream of member pgm->of
  std::uint16_t id = 0;
  bool metronome = false;  // a metronome stream
  bool lost = false;
  bool muted = false;
  bool echo_paused = false;
  bool gm = false;
  Seat seat = Seat::player;
  std::optional<Spot> at;  // the character's position
  std::optional<NetKind> net;
  bool operator==(const RoomMember&) const = default;

  // The snapshot's member: absent values and false flags are left out, so a
  // bare member is {"id","name"}; a round trip that is not finite is null.
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &RoomMember::id), field("name", &RoomMember::name),
                  field("metronome", &RoomMember::metronome).if_true(),
                  field("metronome_of", &RoomMember::metronome_of), field("rtt_ms", &RoomMember::rtt_ms),
                  field("pgm", &RoomMember::pgm), field("at", &RoomMember::at),
                  field("lost", &RoomMember::lost).if_true(), field("muted", &RoomMember::muted).if_true(),
                  field("echo_paused", &RoomMember::echo_paused).if_true(), field("account", &RoomMember::account),
                  field("gm", &RoomMember::gm).if_true(), field("net", &RoomMember::net), field("geo", &RoomMember::geo),
                  field("seat", &RoomMember::seat).unless(Seat::player));
  }
};

// [any-thread] What a roster entry says of the person: id, name, account, geo,
// gm, muted, net and seat. Stream flags (metronome, backing track, echo pause),
// position and lost flag are left unset for the caller.
inline RoomMember room_member_from_roster(const RosterMember& r) {
  RoomMember m;
  m.id = r.id;
  m.name = r.name;
  m.account = r.account;
  m.geo = r.geo;
  m.gm = r.gm;
  m.muted = r.muted;
  m.net = r.net;
  m.seat = r.seat;
  return m;
}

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

  // The snapshot's `room_state`: the relay's records keep their control-message
  // form; absent values and a false `hidden` are left out.
  static auto json_fields() {
    using namespace json;
    return fields(field("pgm", &RoomView::pgm), field("you", &RoomView::you), field("members", &RoomView::members),
                  field("metronome", &RoomView::metronome), field("host", &RoomView::host),
                  field("capacity", &RoomView::capacity), field("remaining_s", &RoomView::remaining_s),
                  field("hidden", &RoomView::hidden).if_true(), field("live", &RoomView::live),
                  field("mixer", &RoomView::mixer), field("foh", &RoomView::foh), field("solo", &RoomView::solo));
  }
};

// One pong as the session kept it.
struct PongEntry {
  Instant received_at{};
  std::vector<MemberTotals> members;
};

// Look texts by member id, rebuilt from every completed roster.
using RoomLooks = std::map<std::uint16_t, std::string>;

// The places of audience members, who are not in the room state's member list.
using AudienceSpots = std::map<std::uint16_t, Spot>;

// The shared backing track as the room last synchronised it.
struct SharedPgmSync {
  std::optional<SharedPgm> pgm;
  std::uint32_t version = 0;
  bool versioned = false;  // false until the first accepted pgm_sync
};

// The solo turns, the member's last request that the relay has not yet
// acknowledged, and the request counter (0 for a new session, wrapping).
struct SoloTurns {
  std::optional<SoloState> state;
  std::optional<Control> pending;  // a `solo` message
  std::uint32_t requests = 0;
};

}  // namespace tova
