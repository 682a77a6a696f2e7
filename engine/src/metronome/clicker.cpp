/*
 * Merges local changes and the room's state into a settings word and a beat anchor for the audio
 * side. set counts the changes the room has yet to confirm, and apply_room uses that count and the
 * age of the last change to decide whether the room's settings may replace the local ones. Both
 * work under the mutex, while the phase record relies on a sequence count instead.
 */
#include "engine/src/metronome/clicker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tova {

namespace {

// A local change counts as recent for 2 s: long enough for the room to echo it
// back, so its own older state does not undo the change meanwhile.
constexpr auto RECENT = std::chrono::seconds(2);

}  // namespace

std::uint16_t tempo_from_bpm(double bpm) noexcept {
  const double x = bpm * 100.0;
  // Half away from zero: add just under a half, then truncate.
  const double rounded = std::trunc(x + std::copysign(0.49999999999999994, x));
  if (!(rounded > 0.0)) return 0;  // negative and NaN
  // Tested before the cast, because converting a double beyond the integer's range is undefined.
  if (rounded >= 18446744073709551615.0) return 0xFFFF;
  // The cut keeps the low 16 bits: 700 bpm is 70000 and becomes 4464.
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(rounded));
}

MetronomeChange metronome_settings_for_room(const MetronomeChange& change, const std::vector<std::string>* features) {
  MetronomeChange out = change;
  const bool allowed =
      features == nullptr || std::find(features->begin(), features->end(), "metronome-from-player") != features->end();
  if (!allowed) out.own = false;
  return out;
}

Clicker::Clicker(const Clock& clock, Instant origin) : clock_(clock), origin_(origin) {}

std::uint32_t Clicker::process_now_us() const noexcept {
  const Instant now = clock_.now();
  if (now < origin_) return 0;
  // The cast wraps about every 71.6 minutes, so these times only make sense as wrapping 32-bit
  // differences.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - origin_).count());
}

void Clicker::reset() {
  std::lock_guard lock(mutex_);
  // The anchor's generation keeps counting across rooms, so the next anchor still differs from the
  // one ClickSynth saw last.
  word_.store(METRONOME_OFF_WORD, std::memory_order_release);
  local_change_instant_.reset();
  last_room_restart_ = 0;
  pending_changes_ = 0;
}

void Clicker::new_anchor(std::uint32_t beat_one_us) noexcept {
  // A raised generation makes the word differ even when beat one has the same time. The relaxed
  // load is enough because writers hold the mutex.
  const std::uint32_t generation = anchor_generation(anchor_.load(std::memory_order_relaxed)) + 1;
  anchor_.store(make_beat_anchor(generation, beat_one_us), std::memory_order_release);
}

void Clicker::set(const MetronomeChange& change) {
  // Only the presence of beat_one_ago_ms counts here; its value is not read.
  if (!change.beat_one_ago_ms || change.on == std::optional<bool>(false)) return;
  const std::uint32_t now_us = process_now_us();
  std::lock_guard lock(mutex_);
  // Recorded even when the metronome is off: if the room then turns it on without a beat-one age,
  // apply_room takes this time as beat one.
  local_change_time_ = now_us;
  local_change_instant_ = clock_.now();
  MetronomeSettings s = MetronomeSettings::unpack(word_.load(std::memory_order_relaxed));
  if (!s.on) return;
  // Stops at 255, as wrapping to 0 would look like nothing pending.
  if (pending_changes_ < 255) ++pending_changes_;
  // A NaN would pass through the clamp and end as tempo 0.
  if (change.bpm && std::isfinite(*change.bpm)) s.tempo = tempo_from_bpm(std::clamp(*change.bpm, 30.0, 300.0));
  if (change.subdivision) s.subdivision = std::clamp<std::uint8_t>(*change.subdivision, 1, 2);
  if (change.beats) s.beats = std::clamp<std::uint8_t>(*change.beats, 1, 12);
  if (change.accents) s.accents = *change.accents;
  // Drops accents past the bar: with 3 beats the mask is 0b111, so 0b1001 becomes 0b0001.
  s.accents = static_cast<std::uint16_t>(s.accents & ((1u << std::max<std::uint8_t>(s.beats, 1)) - 1));
  s.restart = static_cast<std::uint8_t>(s.restart + 1);
  word_.store(s.pack(), std::memory_order_release);
  // Stored after the word: ClickSynth::run loads the anchor first, so when it sees this one it
  // also sees the new settings.
  new_anchor(local_change_time_);  // beat one is now
}

void Clicker::pack_room(const MetronomeState& room) noexcept {
  MetronomeSettings s;
  s.on = true;
  s.subdivision = static_cast<std::uint8_t>(room.subdivision % 4);
  s.beats = room.beats;  // shifted by 3 into a byte: the low 5 bits stay
  s.accents = room.accents;
  s.tempo = tempo_from_bpm(room.bpm);
  s.restart = room.restart;
  word_.store(s.pack(), std::memory_order_release);
}

void Clicker::apply_room(const MetronomeState& room, std::optional<std::uint32_t> beat_one_ago_ms,
                         std::optional<std::uint16_t> you, std::uint32_t receive_time_us, double half_rtt_ms) {
  std::lock_guard lock(mutex_);
  // An absent id on either side counts as no match and silences this engine.
  const bool ours = room.on && room.of.has_value() && you.has_value() && *room.of == *you;
  const bool on = (word_.load(std::memory_order_relaxed) & 1u) != 0;
  if (!ours) {
    if (on) word_.store(METRONOME_OFF_WORD, std::memory_order_release);
    return;
  }
  const bool recent = local_change_instant_ && clock_.now() - *local_change_instant_ < RECENT;
  std::optional<std::uint32_t> room_beat_one;
  if (beat_one_ago_ms) {
    // An age of 500 ms and a half round trip of 20 ms put beat one 520000 us before receipt.
    const double ago_us = std::max((std::max(half_rtt_ms, 0.0) + *beat_one_ago_ms) * 1000.0, 0.0);
    const auto ago = static_cast<std::uint32_t>(std::min(ago_us, 4294967295.0));
    room_beat_one = receive_time_us - ago;  // wrapping
  }
  if (!on) {
    last_room_restart_ = room.restart;
    // The room's own beat one comes first, then a recent local change, then the time of receipt.
    const std::uint32_t beat_one = room_beat_one ? *room_beat_one : recent ? local_change_time_ : receive_time_us;
    local_change_instant_.reset();
    pending_changes_ = 0;
    pack_room(room);
    new_anchor(beat_one);
    return;
  }
  if (room.restart != last_room_restart_) {
    // Restarts since the last state, modulo 256: from 254 to 1 is 3.
    const auto d = static_cast<std::uint8_t>(room.restart - last_room_restart_);
    last_room_restart_ = room.restart;
    if (room_beat_one) {
      local_change_instant_.reset();
      pending_changes_ = 0;
      pack_room(room);
      new_anchor(*room_beat_one);
      return;
    }
    // With 3 changes pending and d = 1, 2 remain, so a recent local change stands and this state
    // is passed over. At 0 the room has caught up and its settings are taken, with the anchor left
    // alone so the beat runs on.
    pending_changes_ = pending_changes_ > d ? static_cast<std::uint8_t>(pending_changes_ - d) : 0;
    if (recent && pending_changes_ > 0) return;  // our newer change is still on its way
    local_change_instant_.reset();
    pending_changes_ = 0;
    pack_room(room);
    return;
  }
  // The room's counter has not moved, so its settings wait until the local change is no longer
  // recent, then replace it.
  if (!recent) {
    pending_changes_ = 0;
    pack_room(room);
  }
}

void Clicker::write_phase(const PhaseRecord& r) noexcept {
  // Seqlock writer: odd while writing. The release fence keeps the field stores
  // after the odd count; the final release store publishes them.
  const std::uint32_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  phase_.store(r.phase, std::memory_order_relaxed);
  settings_.store(r.settings, std::memory_order_relaxed);
  stamp_.store(r.stamp, std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);
}

std::optional<Clicker::PhaseRecord> Clicker::read_phase() const noexcept {
  const std::uint32_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return std::nullopt;
  PhaseRecord r{phase_.load(std::memory_order_relaxed), settings_.load(std::memory_order_relaxed),
                stamp_.load(std::memory_order_relaxed)};
  std::atomic_thread_fence(std::memory_order_acquire);
  // A moved count means the fields may mix two writes. There is no retry, so the audio thread
  // never waits here; ClickSynth::run then falls back to the anchor.
  if (sequence_.load(std::memory_order_relaxed) != before) return std::nullopt;
  return r;
}

}  // namespace tova
