#pragma once

// The records of the state snapshot that exist only for the page: link quality
// and statistics, the mixer's lists, the live mix, the chat, the backing track,
// the entry error and the room being opened. Each is a private copy made by the
// snapshot's assembly; each declares its JSON keys in the page's order (see
// core/src/json/record.h for the marks). Numbers that are not finite are written
// as null by the JSON layer, so no record filters them.
//
// The snapshot's other records are declared beside their owners: the room view
// and its members (engine/src/session/room_view.h), the chat line
// (engine/src/state/chat_view_lines.h), the recording (engine/src/record/
// recording_summary.h), the audio devices (engine/src/audio_host/audio_info.h),
// the account (engine/src/api/api.h) and the sound space (settings).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/room_records.h"
#include "engine/src/state/chat_view_lines.h"

namespace tova {

// Whether the link of the room still answers: present only while joined, keyed
// and with a datagram received.
enum class ConnectionState : std::uint8_t { online, offline };
constexpr auto json_enum(ConnectionState) { return json::enum_names<ConnectionState>("online", "offline"); }

// One direction of one link over the last seconds. Percentages and milliseconds
// are rounded to hundredths by the assembly.
struct LinkStatsView {
  std::optional<double> jitter_ms;  // none without jitter samples
  double late_pct = 0;
  double lost_pct = 0;
  bool operator==(const LinkStatsView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("jitter_ms", &LinkStatsView::jitter_ms).or_null(), field("late_pct", &LinkStatsView::late_pct),
                  field("lost_pct", &LinkStatsView::lost_pct));
  }
};

// The quality of the link of one stream; a direction without packets is null.
struct LinkQuality {
  std::uint16_t id = 0;
  std::optional<LinkStatsView> up;
  std::optional<LinkStatsView> down;
  bool operator==(const LinkQuality&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("id", &LinkQuality::id), field("up", &LinkQuality::up).or_null(),
                  field("down", &LinkQuality::down).or_null());
  }
};

// One received stream as its jitter buffer reports it.
struct StreamStats {
  std::uint16_t source = 0;
  bool own = false;     // the member's own stream coming back
  bool paused = false;  // the sender paused sending
  double target_ms = 0;
  std::optional<std::pair<double, double>> queue_ms;  // (lowest, highest) queued; none before the first frame
  double codec_ms = 0;
  double rate_pct = 0;  // playback rate correction
  std::uint64_t underruns = 0;
  std::uint64_t skipped = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  bool operator==(const StreamStats&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("source", &StreamStats::source), field("own", &StreamStats::own),
                  field("paused", &StreamStats::paused), field("target_ms", &StreamStats::target_ms),
                  field("queue_ms", &StreamStats::queue_ms).or_null(), field("codec_ms", &StreamStats::codec_ms),
                  field("rate_pct", &StreamStats::rate_pct), field("underruns", &StreamStats::underruns),
                  field("skipped", &StreamStats::skipped), field("lost", &StreamStats::lost),
                  field("late", &StreamStats::late));
  }
};

// The datagram counters of the room link and its streams.
struct LinkReport {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t late = 0;
  std::uint64_t rejected = 0;
  std::optional<double> rtt_ms;
  std::vector<StreamStats> streams;
  bool operator==(const LinkReport&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("sent", &LinkReport::sent), field("received", &LinkReport::received),
                  field("lost", &LinkReport::lost), field("late", &LinkReport::late),
                  field("rejected", &LinkReport::rejected), field("rtt_ms", &LinkReport::rtt_ms).or_null(),
                  field("streams", &LinkReport::streams));
  }
};

// One member's strip of the member's own mix, unpacked from its mix word.
struct ChannelState {
  float db = 0;
  bool mute = false;
  bool solo = false;
  float pan = 0;  // -1 left .. +1 right
  std::uint8_t hicut = 0;
  bool operator==(const ChannelState&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("db", &ChannelState::db), field("mute", &ChannelState::mute),
                  field("solo", &ChannelState::solo), field("pan", &ChannelState::pan),
                  field("hicut", &ChannelState::hicut));
  }
};

// One fader of the live mix as the page shows it: an object, where the control
// message's Fader is an array.
struct FaderView {
  std::uint16_t id = 0;
  float db = 0;
  float pan = 0;
  bool mute = false;
  bool operator==(const FaderView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("id", &FaderView::id), field("db", &FaderView::db), field("pan", &FaderView::pan),
                  field("mute", &FaderView::mute));
  }
};

struct LiveMixView {
  float master_db = 0;
  std::vector<FaderView> faders;
  std::uint8_t reverb = 0;  // percent
  bool operator==(const LiveMixView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("master_db", &LiveMixView::master_db), field("faders", &LiveMixView::faders),
                  field("reverb", &LiveMixView::reverb));
  }
};

// A line the member typed that has not reached the history yet.
struct PendingLine {
  std::uint32_t nonce = 0;
  std::string text;
  bool failed = false;
  bool operator==(const PendingLine&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("nonce", &PendingLine::nonce), field("text", &PendingLine::text),
                  field("failed", &PendingLine::failed));
  }
};

// The chat panel: the history oldest first, then the lines still on their way.
struct ChatView {
  std::vector<ChatLineView> lines;
  std::vector<PendingLine> pending;
  bool operator==(const ChatView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("lines", &ChatView::lines), field("pending", &ChatView::pending));
  }
};

// The song queued behind the one loading.
struct PendingPgm {
  std::string music;
  PgmSource source = PgmSource::file;
  bool operator==(const PendingPgm&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("music", &PendingPgm::music), field("source", &PendingPgm::source));
  }
};

// The member's own backing track.
struct PgmView {
  std::optional<std::string> music;  // none when the player slot was busy
  PgmSource source = PgmSource::file;
  std::uint32_t song_id = 0;
  bool playing = false;
  double position_s = 0;
  double length_s = 0;
  std::optional<std::string> loading;
  std::optional<std::string> error;
  std::optional<PendingPgm> pending;
  bool operator==(const PgmView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("music", &PgmView::music).or_null(), field("source", &PgmView::source),
                  field("song_id", &PgmView::song_id), field("playing", &PgmView::playing),
                  field("position_s", &PgmView::position_s), field("length_s", &PgmView::length_s),
                  field("loading", &PgmView::loading).or_null(), field("error", &PgmView::error).or_null(),
                  field("pending", &PgmView::pending).or_null());
  }
};

// The last failed room entry. Written by its own codec, with write_retry_after
// (engine/src/ui/reply_fields.h).
struct EntryError {
  std::string code;
  std::string message;  // the member's text of the error
  std::optional<std::uint64_t> retry_after;  // seconds
  bool operator==(const EntryError&) const = default;
};

// The room being opened and waited for; the engine's own record of it is
// Opening (engine/src/session/room_entry.h), which holds the start instant.
struct OpeningView {
  std::string code;
  std::uint64_t seconds = 0;  // whole seconds since the opening started
  bool operator==(const OpeningView&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("code", &OpeningView::code), field("seconds", &OpeningView::seconds));
  }
};

}  // namespace tova

template <>
struct tova::json::Codec<tova::EntryError> {
  static void write(Writer& w, const tova::EntryError& v);
};
