#pragma once

// Control messages: everything a member and the room's relay say to each other
// apart from audio. One Control travels as compact JSON text in the body of one
// control datagram, and in the sealed body of the join and child-join datagrams:
//
//   {"type":"moved","id":7,"at":{"x":12,"y":3,"d":"left"}}
//
// "type" names the message (first when written, anywhere when read); the
// message's fields stand beside it. The 25 messages have a fixed order: the tag
// index is the message's position, and the index of its alternative in
// ControlMessage. Messages whose fields are a record ("ping", "metronome",
// "state", "segment_done", "set_live_mix") use that record itself.
//
// A received body holds at most MAX_CONTROL_BODY (1226) bytes; senders keep
// theirs within it (the records clip the free texts a member writes, see ping.h
// and room_records.h). seal_control (packet.h) seals the text of serialize.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/src/error.h"
#include "core/src/json/record.h"
#include "core/src/packet.h"
#include "core/src/ping.h"
#include "core/src/room_records.h"

namespace tova {

enum class ControlTag : std::uint8_t {
  ping,
  metronome,
  state,
  roster,
  kicked,
  closed,
  take_pgm,
  pgm_update,
  pgm_sync,
  seek_pgm,
  pgm_taken,
  pong,
  move,
  moved,
  refused,
  leave,
  reveal,
  audience_spots,
  segment_done,
  set_live_mix,
  live_mix,
  solo,
  solo_sync,
  emote,
  emoted,
};
constexpr auto json_enum(ControlTag) {
  return json::enum_names<ControlTag>("ping", "metronome", "state", "roster", "kicked", "closed", "take_pgm",
                                      "pgm_update", "pgm_sync", "seek_pgm", "pgm_taken", "pong", "move", "moved",
                                      "refused", "leave", "reveal", "audience_spots", "segment_done", "set_live_mix",
                                      "live_mix", "solo", "solo_sync", "emote", "emoted");
}

// Why the relay closed the member's connection.
enum class CloseReason : std::uint8_t { time_up, host, listen_stopped, foh_revoked, replaced };
constexpr auto json_enum(CloseReason) {
  return json::enum_names<CloseReason>("time_up", "host", "listen_stopped", "foh_revoked", "replaced");
}

// Why the relay refused a request or an entry.
enum class RefuseReason : std::uint8_t { no_room, full, pgm_busy, kicked, audience_full, foh_taken };
constexpr auto json_enum(RefuseReason) {
  return json::enum_names<RefuseReason>("no_room", "full", "pgm_busy", "kicked", "audience_full", "foh_taken");
}

// What a member asks of the solo queue; names this program does not know read as
// unknown.
enum class SoloAction : std::uint8_t { join, cancel, start, pass, host_pass, host_skip, unknown };
constexpr auto json_enum(SoloAction) {
  return json::enum_names<SoloAction>("join", "cancel", "start", "pass", "host_pass", "host_skip", "unknown")
      .unknown_as(SoloAction::unknown);
}

// A short sound a member plays for the room; unknown names read as unknown.
enum class ClickSound : std::uint8_t { stick, clap, whistle, unknown };
constexpr auto json_enum(ClickSound) {
  return json::enum_names<ClickSound>("stick", "clap", "whistle", "unknown").unknown_as(ClickSound::unknown);
}

// The messages that have fields of their own (the others are records, above).
namespace msg {

struct Empty {
  bool operator==(const Empty&) const = default;
  static auto json_fields() { return json::fields(); }
};

// The relay's roster, possibly in parts 0 .. of - 1 of one version.
struct Roster {
  std::uint32_t v = 0;  // echoed by the member as Ping::roster_seen
  std::uint8_t part = 0;
  std::uint8_t of = 0;
  std::vector<RosterMember> members;
  bool operator==(const Roster&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("v", &Roster::v), field("part", &Roster::part), field("of", &Roster::of),
                  field("members", &Roster::members));
  }
};

// The host put the member out of the room.
struct Kicked : Empty {
  bool operator==(const Kicked&) const = default;
};

struct Closed {
  CloseReason why = CloseReason::time_up;
  bool operator==(const Closed&) const = default;
  static auto json_fields() { return json::fields(json::field("why", &Closed::why)); }
};

struct TakePgm : Empty {
  bool operator==(const TakePgm&) const = default;
};

// The backing track's owner reports it.
struct PgmUpdate {
  std::optional<SharedPgm> pgm;  // written as null when there is none
  std::uint32_t seq = 0;
  std::uint32_t seek_ack = 0;  // request number of the last seek carried out
  bool operator==(const PgmUpdate&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("pgm", &PgmUpdate::pgm).or_null(), field("seq", &PgmUpdate::seq),
                  field("seek_ack", &PgmUpdate::seek_ack));
  }
};

// The relay's shared backing-track state.
struct PgmSync {
  std::uint32_t v = 0;
  std::optional<SharedPgm> pgm;
  std::optional<PgmSeek> seek;
  std::optional<std::uint32_t> ack;
  bool operator==(const PgmSync&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("v", &PgmSync::v), field("pgm", &PgmSync::pgm).or_null(),
                  field("seek", &PgmSync::seek).or_null(), field("ack", &PgmSync::ack).or_null());
  }
};

// A member asks the owner to seek.
struct SeekPgm {
  std::uint16_t owner = 0;
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;
  std::optional<double> seconds;
  std::optional<bool> playing;
  bool operator==(const SeekPgm&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("owner", &SeekPgm::owner), field("song_id", &SeekPgm::song_id),
                  field("request", &SeekPgm::request), field("seconds", &SeekPgm::seconds),
                  field("playing", &SeekPgm::playing));
  }
};

struct PgmTaken {
  std::uint16_t by = 0;
  bool operator==(const PgmTaken&) const = default;
  static auto json_fields() { return json::fields(json::field("by", &PgmTaken::by)); }
};

// The relay's answer to a ping: round trip = now - t - hold_us (microseconds, u32
// arithmetic).
struct Pong {
  std::uint32_t t = 0;
  std::uint32_t hold_us = 0;
  std::vector<MemberTotals> members;
  bool operator==(const Pong&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("t", &Pong::t), field("hold_us", &Pong::hold_us), field("members", &Pong::members));
  }
};

struct Move {
  Spot at;
  bool operator==(const Move&) const = default;
  static auto json_fields() { return json::fields(json::field("at", &Move::at)); }
};

struct Moved {
  std::uint16_t id = 0;
  Spot at;
  bool operator==(const Moved&) const = default;
  static auto json_fields() { return json::fields(json::field("id", &Moved::id), json::field("at", &Moved::at)); }
};

struct Refused {
  RefuseReason why = RefuseReason::no_room;
  bool operator==(const Refused&) const = default;
  static auto json_fields() { return json::fields(json::field("why", &Refused::why)); }
};

struct Leave : Empty {
  bool operator==(const Leave&) const = default;
};

// Ends the member's hidden state.
struct Reveal : Empty {
  bool operator==(const Reveal&) const = default;
};

struct AudienceSpots {
  std::uint8_t part = 0;
  std::uint8_t of = 0;
  std::vector<AudienceSpot> spots;
  bool operator==(const AudienceSpots&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("part", &AudienceSpots::part), field("of", &AudienceSpots::of),
                  field("spots", &AudienceSpots::spots));
  }
};

// The relay's live broadcast mix, full state.
struct LiveMix {
  std::uint32_t v = 0;
  float master_db = 0;
  std::vector<Fader> faders;
  std::uint8_t reverb = 0;  // percent
  bool operator==(const LiveMix&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("v", &LiveMix::v), field("master_db", &LiveMix::master_db), field("faders", &LiveMix::faders),
                  field("reverb", &LiveMix::reverb).if_not_zero());
  }
};

struct Solo {
  SoloAction action = SoloAction::unknown;
  std::uint32_t request = 0;
  std::optional<std::uint16_t> of;  // the member the action concerns
  bool operator==(const Solo&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("action", &Solo::action), field("request", &Solo::request), field("of", &Solo::of));
  }
};

struct SoloSync {
  SoloState solo;
  std::optional<std::uint32_t> ack;  // request number of the "solo" this acknowledges
  bool operator==(const SoloSync&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("solo", &SoloSync::solo), field("ack", &SoloSync::ack));
  }
};

struct Emote {
  ClickSound kind = ClickSound::unknown;
  bool operator==(const Emote&) const = default;
  static auto json_fields() { return json::fields(json::field("kind", &Emote::kind)); }
};

struct Emoted {
  std::uint16_t id = 0;
  ClickSound kind = ClickSound::unknown;
  bool operator==(const Emoted&) const = default;
  static auto json_fields() { return json::fields(json::field("id", &Emoted::id), json::field("kind", &Emoted::kind)); }
};

}  // namespace msg

// In tag order: the alternative's index is the ControlTag.
using ControlMessage =
    std::variant<Ping, MetronomeChange, RoomSnapshot, msg::Roster, msg::Kicked, msg::Closed, msg::TakePgm,
                 msg::PgmUpdate, msg::PgmSync, msg::SeekPgm, msg::PgmTaken, msg::Pong, msg::Move, msg::Moved,
                 msg::Refused, msg::Leave, msg::Reveal, msg::AudienceSpots, Segment, LiveMixChange, msg::LiveMix,
                 msg::Solo, msg::SoloSync, msg::Emote, msg::Emoted>;
static_assert(std::variant_size_v<ControlMessage> == 25);

struct Control {
  ControlMessage message;

  Control() = default;
  template <class M>
    requires std::is_constructible_v<ControlMessage, M&&>
  Control(M&& m) : message(std::forward<M>(m)) {}  // NOLINT: a message is a Control

  ControlTag tag() const { return static_cast<ControlTag>(message.index()); }
  template <class M>
  const M* get_if() const {
    return std::get_if<M>(&message);
  }
  bool operator==(const Control&) const = default;

  // Reads one Control from a received body: strict, all or nothing (see
  // core/src/json/record.h for the rules; "type" may stand anywhere, and a
  // message without fields accepts and ignores any other members). [any-thread]
  [[nodiscard]] static Result<Control> parse(std::string_view text);

  // The compact JSON text: "type" first, then the fields in their order. Never
  // fails. [any-thread]
  [[nodiscard]] std::string serialize() const;
  // Appends the text to `out`, for sealing in place (the datagram header is
  // already in the buffer). [any-thread]
  void serialize_to(std::string& out) const;
};

// Seals one Control as a control datagram on `link` (see seal_control on the
// text in packet.h: nothing without a send key, an exhausted counter or a body
// over the control limit). [control-thread]
[[nodiscard]] std::optional<std::vector<std::uint8_t>> seal_control(Link& link, const Control& message);

// A tag text's index; other texts are an error naming the text and listing the
// 25 tags. [any-thread]
[[nodiscard]] Result<ControlTag> control_tag_from_str(std::string_view text);
std::string_view control_tag_name(ControlTag tag);

// A SoloAction by name; every other text gives unknown. [any-thread]
SoloAction solo_action_from_str(std::string_view name);

// {"id": id, "kind": name}, what the user interface is told when an "emoted" of
// a known sound arrives. [any-thread]
nlohmann::json serialize_click_kind(std::uint16_t id, ClickSound kind);

}  // namespace tova
