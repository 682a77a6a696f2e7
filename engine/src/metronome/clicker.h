#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"

namespace tova {

// The metronome's settings as the audio side plays them, packed into one word so
// the output callback reads them with a single atomic load:
//
//   47      40 39            24 23             8 7     3 2   1  0
//   +---------+----------------+----------------+-------+-----+--+
//   | restart |  tempo x 100   |    accents     | beats | sub |on|
//   +---------+----------------+----------------+-------+-----+--+
//
// on: this engine makes the clicks. sub: clicks per beat (local changes 1 or 2;
// a room may send 3, or 0 for none). beats: per bar, 1..12 (0 plays as 1).
// accents: bit i accents beat i+1. tempo: bpm x 100. restart: the room's
// restart counter, wrapping.
struct MetronomeSettings {
  bool on = false;
  std::uint8_t subdivision = 1;
  std::uint8_t beats = 4;
  std::uint16_t accents = 1;
  std::uint16_t tempo = 12000;  // bpm x 100
  std::uint8_t restart = 0;

  std::uint64_t pack() const noexcept {
    return (on ? 1u : 0u) | (std::uint64_t{subdivision & 3u} << 1) | (std::uint64_t{beats & 31u} << 3) |
           (std::uint64_t{accents} << 8) | (std::uint64_t{tempo} << 24) | (std::uint64_t{restart} << 40);
  }
  static MetronomeSettings unpack(std::uint64_t w) noexcept {
    return MetronomeSettings{(w & 1u) != 0,
                             static_cast<std::uint8_t>((w >> 1) & 3u),
                             static_cast<std::uint8_t>((w >> 3) & 31u),
                             static_cast<std::uint16_t>(w >> 8),
                             static_cast<std::uint16_t>(w >> 24),
                             static_cast<std::uint8_t>(w >> 40)};
  }
  // What is heard: tempo, subdivision, beats and accents (on and restart aside).
  bool same_sound(const MetronomeSettings& o) const noexcept {
    return tempo == o.tempo && subdivision == o.subdivision && beats == o.beats && accents == o.accents;
  }
};

// Off, eighth notes off: sub 1, 4 beats, accent on beat one, 120.00 bpm.
inline constexpr std::uint64_t METRONOME_OFF_WORD = 0x2ee0000122;

// The beat anchor word: generation (raised for every new beat one) in the high
// 32 bits, beat one's process-clock microseconds (wrapping) in the low 32.
inline constexpr std::uint64_t make_beat_anchor(std::uint32_t generation, std::uint32_t beat_one_us) noexcept {
  return (std::uint64_t{generation} << 32) | beat_one_us;
}
inline constexpr std::uint32_t anchor_generation(std::uint64_t a) noexcept { return static_cast<std::uint32_t>(a >> 32); }
inline constexpr std::uint32_t anchor_time(std::uint64_t a) noexcept { return static_cast<std::uint32_t>(a); }

// [any-thread] bpm x 100 rounded half away from zero, saturated to u64 (negative
// and NaN give 0) and cut to 16 bits, as the room's state is packed.
std::uint16_t tempo_from_bpm(double bpm) noexcept;

// [control-thread] The change as this room lets the member make it: `own` only
// when the room is unknown or offers "metronome-from-player".
MetronomeChange metronome_settings_for_room(const MetronomeChange& change, const std::vector<std::string>* features);

// The room's one metronome, as far as this engine drives it: the command and
// session threads merge local changes and the room's state into two words under
// a lock; the output callback reads the words with plain atomic loads, never the
// lock, and records where it is in the beat in the phase record (a seqlock with
// the output callback as its single writer), so a reopened device continues the
// beat.
class Clicker {
 public:
  // The click synthesis's position, written after every block.
  struct PhaseRecord {
    std::uint64_t phase = 0;     // samples since beat one
    std::uint64_t settings = 0;  // the settings word as played (on bit set)
    std::uint64_t stamp = 0;     // anchor generation << 32 | block end time, microseconds
  };

  // `clock` and `origin` make the process clock (microseconds since origin,
  // wrapping at 32 bits) that also stamps received control datagrams.
  Clicker(const Clock& clock, Instant origin);

  // [control-thread] A new room connection: off word, no local change, no
  // pending changes, room restart 0. The anchor and phase record stay.
  void reset();

  // [control-thread] A local change (the metronome.set command): takes effect
  // only with beat_one_ago_ms, unless `on` is false, and only while this engine
  // drives the metronome. Clamps tempo to 30..300 bpm, subdivision to 1..2 and
  // beats to 1..12; beat one is now.
  void set(const MetronomeChange& change);

  // [control-thread] The room's metronome from a room state: received at
  // `receive_time_us` (process clock), `half_rtt_ms` half the round trip to the
  // relay (0 when unknown).
  void apply_room(const MetronomeState& room, std::optional<std::uint32_t> beat_one_ago_ms,
                  std::optional<std::uint16_t> you, std::uint32_t receive_time_us, double half_rtt_ms);

  // [any-thread] The words the audio side plays.
  std::uint64_t word() const noexcept { return word_.load(std::memory_order_acquire); }
  std::uint64_t anchor() const noexcept { return anchor_.load(std::memory_order_acquire); }

  // [audio-thread, output] The single writer of the phase record.
  void write_phase(const PhaseRecord& r) noexcept;
  // [any-thread] The phase record, or nothing while a write is under way.
  std::optional<PhaseRecord> read_phase() const noexcept;

  // [any-thread] Process-clock microseconds now (0 before the origin), wrapping.
  std::uint32_t process_now_us() const noexcept;

 private:
  void pack_room(const MetronomeState& room) noexcept;  // lock held
  void new_anchor(std::uint32_t beat_one_us) noexcept;  // lock held

  const Clock& clock_;
  Instant origin_;

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint64_t> phase_{0};
  std::atomic<std::uint64_t> settings_{0};
  std::atomic<std::uint64_t> stamp_{0};

  std::mutex mutex_;  // guards the four fields below and every write of the words
  std::uint32_t local_change_time_ = 0;
  std::optional<Instant> local_change_instant_;
  std::uint8_t last_room_restart_ = 0;
  std::uint8_t pending_changes_ = 0;

  std::atomic<std::uint64_t> word_{METRONOME_OFF_WORD};
  std::atomic<std::uint64_t> anchor_{0};
};

}  // namespace tova
