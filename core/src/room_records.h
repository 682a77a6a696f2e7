#pragma once

// The records that control messages carry about the room: the relay's room state
// ("state"), roster entries ("roster"), characters' places, the shared backing
// track, the metronome, the live broadcast and its mix, and the solo queue. Each
// declares its JSON fields in the order in which they are written (see
// core/src/json/record.h for the marks).
//
// Member ids (id, of, you, host, owner, ...) are u16 values that the relay
// assigns; the same value is the source id of that member's audio frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "core/src/json/record.h"
#include "core/src/net_info.h"

namespace tova {

// Longest name text of a shared backing track that a member writes, in escaped
// JSON bytes: a "pgm_update" with every other field at its widest takes 223
// bytes, so this keeps it within the 1226-byte control body.
inline constexpr std::size_t max_pgm_music_bytes = 1000;

enum class Facing : std::uint8_t { up, down, left, right };
constexpr auto json_enum(Facing) { return json::enum_names<Facing>("up", "down", "left", "right"); }

enum class Seat : std::uint8_t { player, audience, foh };
constexpr auto json_enum(Seat) { return json::enum_names<Seat>("player", "audience", "foh"); }

enum class PgmTrack : std::uint8_t { music, click };
constexpr auto json_enum(PgmTrack) { return json::enum_names<PgmTrack>("music", "click"); }

enum class PgmSource : std::uint8_t { file, youtube };
constexpr auto json_enum(PgmSource) { return json::enum_names<PgmSource>("file", "youtube"); }

// A character's place in the room.
struct Spot {
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  Facing d = Facing::up;
  bool operator==(const Spot&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("x", &Spot::x), field("y", &Spot::y), field("d", &Spot::d));
  }
};

// One member present in the room state.
struct Presence {
  std::uint16_t id = 0;
  std::optional<Spot> at;
  bool lost = false;  // the relay marks the member as lost
  bool operator==(const Presence&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Presence::id), field("at", &Presence::at), field("lost", &Presence::lost).if_true());
  }
};

// An audience member's place, written as [id, x, y, d].
struct AudienceSpot {
  std::uint16_t id = 0;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  Facing d = Facing::up;
  bool operator==(const AudienceSpot&) const = default;

  static auto json_items() {
    using namespace json;
    return items(item(&AudienceSpot::id), item(&AudienceSpot::x), item(&AudienceSpot::y), item(&AudienceSpot::d));
  }
};

// A shared source carried by a sub-link: which track of which member.
struct Pgm {
  PgmTrack track = PgmTrack::music;
  std::uint16_t of = 0;
  bool operator==(const Pgm&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("track", &Pgm::track), field("of", &Pgm::of));
  }
};

// The room's shared backing track.
struct SharedPgm {
  std::uint16_t owner = 0;  // member who plays it into the room
  std::uint32_t song_id = 0;
  std::string music;  // the track's name
  PgmSource source = PgmSource::file;
  bool playing = false;
  double position_s = 0;
  double length_s = 0;
  bool operator==(const SharedPgm&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("owner", &SharedPgm::owner), field("song_id", &SharedPgm::song_id),
                  field("music", &SharedPgm::music).clip(max_pgm_music_bytes), field("source", &SharedPgm::source),
                  field("playing", &SharedPgm::playing), field("position_s", &SharedPgm::position_s),
                  field("length_s", &SharedPgm::length_s));
  }
};

// A request to the backing track's owner to seek, as the relay passes it on.
struct PgmSeek {
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;  // acknowledged as seek_ack / pgm_seek_ack
  std::optional<double> seconds;
  std::optional<bool> playing;
  bool operator==(const PgmSeek&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("song_id", &PgmSeek::song_id), field("request", &PgmSeek::request),
                  field("seconds", &PgmSeek::seconds), field("playing", &PgmSeek::playing));
  }
};

// The room metronome as the relay states it.
struct MetronomeState {
  bool on = false;
  double bpm = 0;
  std::uint8_t subdivision = 0;  // clicks per beat
  std::uint8_t beats = 0;        // beats per bar
  std::uint16_t accents = 0;     // accent pattern of the bar
  // A changed value tells receivers that beat one must be anchored again.
  std::uint8_t restart = 0;
  std::optional<std::uint16_t> of;  // member whose metronome this is
  bool operator==(const MetronomeState&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("on", &MetronomeState::on), field("bpm", &MetronomeState::bpm),
                  field("subdivision", &MetronomeState::subdivision), field("beats", &MetronomeState::beats),
                  field("accents", &MetronomeState::accents), field("restart", &MetronomeState::restart).default_init(),
                  field("of", &MetronomeState::of));
  }
};

// A member's change to the metronome (the "metronome" message and the argument of
// the metronome command); a field left out means unchanged.
struct MetronomeChange {
  std::optional<bool> on;
  std::optional<double> bpm;
  std::optional<std::uint8_t> subdivision;
  std::optional<std::uint8_t> beats;
  std::optional<std::uint16_t> accents;
  std::optional<std::uint32_t> beat_one_ago_ms;  // since the sender's beat one, when sent
  bool own = false;  // with on true: the member starts the metronome as its own
  bool operator==(const MetronomeChange&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("on", &MetronomeChange::on), field("bpm", &MetronomeChange::bpm),
                  field("subdivision", &MetronomeChange::subdivision), field("beats", &MetronomeChange::beats),
                  field("accents", &MetronomeChange::accents),
                  field("beat_one_ago_ms", &MetronomeChange::beat_one_ago_ms),
                  field("own", &MetronomeChange::own).if_true());
  }
};

// The live broadcast, while one runs.
struct Live {
  std::string stream;  // the broadcast's stream id
  bool paused = false;
  std::uint16_t audience = 0;  // listeners
  bool operator==(const Live&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("stream", &Live::stream), field("paused", &Live::paused).if_true(),
                  field("audience", &Live::audience));
  }
};

// A live segment (also the "segment_done" message).
struct Segment {
  std::uint32_t epoch = 0;
  std::uint32_t seq = 0;  // within the epoch
  bool operator==(const Segment&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("epoch", &Segment::epoch), field("seq", &Segment::seq));
  }
};

// The room's solo turn and queue.
struct SoloState {
  std::uint32_t v = 0;
  std::optional<std::uint16_t> current;  // member playing solo now
  std::vector<std::uint16_t> queue;      // members waiting, in order
  bool operator==(const SoloState&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("v", &SoloState::v), field("current", &SoloState::current),
                  field("queue", &SoloState::queue).if_any());
  }
};

// A change to one fader of the live mix; only id is required.
struct FaderChange {
  std::uint16_t id = 0;  // source id
  std::optional<float> db;
  std::optional<float> pan;   // -1 left .. +1 right
  std::optional<bool> mute;   // absent: muting unchanged
  bool operator==(const FaderChange&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("id", &FaderChange::id), field("db", &FaderChange::db), field("pan", &FaderChange::pan),
                  field("mute", &FaderChange::mute));
  }
};

// A change to the live mix (the "set_live_mix" message); a field left out means
// unchanged.
struct LiveMixChange {
  std::optional<float> master_db;
  std::vector<FaderChange> faders;
  std::optional<std::uint8_t> reverb;  // percent
  bool operator==(const LiveMixChange&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("master_db", &LiveMixChange::master_db), field("faders", &LiveMixChange::faders).if_any(),
                  field("reverb", &LiveMixChange::reverb));
  }
};

// The full state of one fader of the live mix. Written as [id, db, pan, mute];
// the object form {"id", "db", "pan", "mute"} is read as well.
struct Fader {
  std::uint16_t id = 0;
  float db = 0;
  float pan = 0;
  bool mute = false;
  bool operator==(const Fader&) const = default;

  static auto json_items() {
    using namespace json;
    return items(item(&Fader::id), item(&Fader::db), item(&Fader::pan), item(&Fader::mute));
  }
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Fader::id), field("db", &Fader::db), field("pan", &Fader::pan),
                  field("mute", &Fader::mute));
  }
};

// One entry of the room's roster.
struct RosterMember {
  std::uint16_t id = 0;
  std::string name;
  std::optional<std::string> account;  // short form, see short_id_to_uuid
  std::optional<std::string> look;
  bool metronome = false;  // the room's metronome source, not a person
  std::optional<std::uint16_t> metronome_of;
  bool gm = false;
  std::optional<Pgm> pgm;  // a shared-source link, not a person
  bool muted = false;
  bool echo_paused = false;
  std::optional<NetKind> net;
  std::optional<Geo> geo;
  Seat seat = Seat::player;  // "player" is never written
  bool operator==(const RosterMember&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("id", &RosterMember::id), field("name", &RosterMember::name),
                  field("account", &RosterMember::account), field("look", &RosterMember::look),
                  field("metronome", &RosterMember::metronome).if_true(),
                  field("metronome_of", &RosterMember::metronome_of), field("gm", &RosterMember::gm).if_true(),
                  field("pgm", &RosterMember::pgm), field("muted", &RosterMember::muted).if_true(),
                  field("echo_paused", &RosterMember::echo_paused).if_true(), field("net", &RosterMember::net),
                  field("geo", &RosterMember::geo), field("seat", &RosterMember::seat).unless(Seat::player));
  }
};

// The relay's room state (the "state" message), sent to one member.
struct RoomSnapshot {
  std::optional<SharedPgm> pgm;
  std::optional<PgmSeek> pgm_seek;  // waiting for the owner
  std::optional<std::uint32_t> pgm_seek_ack;
  std::uint16_t you = 0;  // the receiving member's id
  std::optional<std::uint16_t> host;
  std::uint8_t capacity = 0;
  std::optional<std::uint32_t> remaining_s;  // of the room's rented time
  MetronomeState metronome;
  std::optional<std::uint32_t> beat_one_ago_ms;  // since the metronome's last beat one, when sent
  std::uint32_t roster = 0;  // current roster version
  std::vector<Presence> members;
  bool hidden = false;  // the receiver is hidden until it sends "reveal"
  std::optional<Live> live;
  std::optional<std::uint16_t> mixer;  // controls the live mix
  std::optional<std::uint16_t> foh;    // front of house
  std::optional<Segment> mix;
  bool operator==(const RoomSnapshot&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("pgm", &RoomSnapshot::pgm), field("pgm_seek", &RoomSnapshot::pgm_seek),
                  field("pgm_seek_ack", &RoomSnapshot::pgm_seek_ack), field("you", &RoomSnapshot::you),
                  field("host", &RoomSnapshot::host), field("capacity", &RoomSnapshot::capacity),
                  field("remaining_s", &RoomSnapshot::remaining_s), field("metronome", &RoomSnapshot::metronome),
                  field("beat_one_ago_ms", &RoomSnapshot::beat_one_ago_ms), field("roster", &RoomSnapshot::roster),
                  field("members", &RoomSnapshot::members), field("hidden", &RoomSnapshot::hidden).if_true(),
                  field("live", &RoomSnapshot::live), field("mixer", &RoomSnapshot::mixer),
                  field("foh", &RoomSnapshot::foh), field("mix", &RoomSnapshot::mix));
  }
};

// A roster member's short account id (22 characters of URL-safe base64 without
// padding, 16 bytes) in the dashed form in which account ids appear elsewhere
// (8-4-4-4-12 lower-case hex digits). Any text that is not exactly such an id,
// stray bits in the last character included, comes back unchanged. [any-thread]
std::string short_id_to_uuid(std::string_view short_id);

// An element-by-element copy of a roster. [any-thread]
std::vector<RosterMember> clone_members(const std::vector<RosterMember>& members);

// A Facing by its name; other texts are an error naming the four. [any-thread]
[[nodiscard]] Result<Facing> facing_from_str(std::string_view name);

}  // namespace tova
