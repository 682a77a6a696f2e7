#include "engine/src/metronome/click_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tova {

namespace {

// Samples per minute at 48 kHz times 100: the tempo is in hundredths of a bpm.
constexpr std::uint64_t SAMPLES_PER_MINUTE_X100 = std::uint64_t{48000} * 60 * 100;

// The click grid is exact: slot s (of `per_minute` slots a minute, times 100)
// starts at sample ceil(s x 288e6 / per_minute) from beat one. A whole number of
// samples per beat (22153 at 130 bpm instead of 22153.85) would run 137 ms ahead of
// the tempo's true grid after an hour and apart from a member who counts from a
// later beat one of the room; the exact grid alternates 22153 and 22154 and stays
// on it. Positions count from beat one, so the products stay far below 2^64 (a
// year of samples times the largest tempo word, 65535, x 3 slots is below 2^59).
std::uint64_t slot_at(std::uint64_t position, std::uint64_t per_minute) noexcept {
  return position * per_minute / SAMPLES_PER_MINUTE_X100;
}
std::uint64_t slot_start(std::uint64_t slot, std::uint64_t per_minute) noexcept {
  return (slot * SAMPLES_PER_MINUTE_X100 + per_minute - 1) / per_minute;
}

// Samples from `position` to the next beat boundary, 0 on one; 0 for tempo 0 (a
// room state with bpm 0), which has no beat at all.
std::uint64_t samples_to_next_beat(std::uint64_t position, std::uint16_t tempo) noexcept {
  if (tempo == 0) return 0;
  const std::uint64_t beat = slot_at(position, tempo);
  if (slot_start(beat, tempo) == position) return 0;
  return slot_start(beat + 1, tempo) - position;
}

}  // namespace

ClickSynth::ClickSynth(std::uint64_t send_block_size) noexcept
    : block_size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(send_block_size, 1, MAX_BLOCK))) {}

float ClickSynth::click_sample(double frequency, double amplitude, std::uint64_t index) noexcept {
  const double t = static_cast<double>(index) / RATE;
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t) * std::exp(-t / 0.006) * amplitude) *
         0.3f;
}

float ClickSynth::next_sample() noexcept {
  if (pending_ && pending_in_ == 0) {
    current_ = pending_;
    pending_.reset();
    position_ = 0;
  }
  if (pending_) --pending_in_;
  const MetronomeSettings& s = *current_;
  const std::uint64_t position = position_++;
  // Subdivision 0 (from a room state) gives no clicks; tempo 0 no beat.
  if (s.tempo == 0 || s.subdivision == 0) return 0.0f;
  const std::uint64_t per_beat = s.subdivision;
  const std::uint64_t per_minute = std::uint64_t{s.tempo} * per_beat;
  const std::uint64_t slot = slot_at(position, per_minute);
  const std::uint64_t j = position - slot_start(slot, per_minute);
  if (j >= CLICK_SAMPLES) return 0.0f;
  const std::uint64_t beat = slot / per_beat;
  const std::uint64_t k = slot % per_beat;
  const std::uint64_t beats = s.beats < 2 ? 1 : s.beats;
  const std::uint64_t bar_beat = beat % beats;
  if (k == 0 && ((s.accents >> (bar_beat % 16)) & 1u) != 0) return click_sample(1500.0, 1.0, j);
  if (k == 0) return click_sample(1000.0, 0.6, j);
  return click_sample(800.0, 0.35, j);
}

void ClickSynth::run(Clicker& clicker, std::uint32_t now_us, std::span<float> clicks, ClickBlockSink& sink) noexcept {
  const std::uint64_t anchor = clicker.anchor();
  const std::uint64_t word = clicker.word();
  const bool first = std::exchange(first_block_, false);
  const std::size_t m = clicks.size();

  if ((word & 1u) == 0) {
    current_.reset();
    pending_.reset();
    fill_ = 0;
    anchor_seen_ = anchor;
    std::fill(clicks.begin(), clicks.end(), 0.0f);
    return;
  }
  const MetronomeSettings from_word = MetronomeSettings::unpack(word);
  if (anchor_seen_ != anchor) {
    anchor_seen_ = anchor;
    pending_.reset();
    const auto record = first ? clicker.read_phase() : std::nullopt;
    if (record && record->stamp != 0 && anchor_generation(record->stamp) == anchor_generation(anchor)) {
      const auto e = static_cast<std::int32_t>(now_us - static_cast<std::uint32_t>(record->stamp));
      if (std::abs(static_cast<std::int64_t>(e)) > CONTINUE_WITHIN_US) {
        position_ = 0;
        current_ = from_word;
      } else {
        const std::int64_t moved = static_cast<std::int64_t>(e) * RATE / 1'000'000;
        const std::int64_t p = static_cast<std::int64_t>(record->phase) + moved;
        position_ = p < 0 ? 0 : static_cast<std::uint64_t>(p);
        current_ = MetronomeSettings::unpack(record->settings);
      }
    } else {
      // Unsigned and wrapping like the clock: a beat one up to 71.6 minutes old
      // counts (a signed difference gave up at 35.8). A beat one stamped just after
      // this block's clock reading (a change made meanwhile) is a difference just
      // below 2^32: within 10 s of it, it counts as now.
      const std::uint32_t since = now_us - anchor_time(anchor);
      const bool ahead = since > std::numeric_limits<std::uint32_t>::max() - CONTINUE_WITHIN_US;
      position_ = ahead ? 0 : std::uint64_t{since} * RATE / 1'000'000;
      current_ = from_word;
    }
  } else if (!current_) {
    current_ = from_word;
    position_ = 0;
  } else if (!current_->same_sound(from_word)) {
    pending_ = from_word;
    pending_in_ = samples_to_next_beat(position_, current_->tempo);
  } else {
    // The word is back at what plays: a change takes effect at the boundary only
    // if it still stands then.
    pending_.reset();
  }

  for (std::size_t i = 0; i < m; ++i) {
    const float x = next_sample();
    clicks[i] = x;
    block_[fill_++] = x;
    if (fill_ == block_size_) {
      sink.send_click_block(std::span<const float>(block_.data(), fill_));
      fill_ = 0;
    }
  }

  MetronomeSettings played = *current_;
  played.on = true;
  clicker.write_phase(Clicker::PhaseRecord{
      position_, played.pack(),
      make_beat_anchor(anchor_generation(anchor),
                       now_us + static_cast<std::uint32_t>(m * 1'000'000 / RATE))});
}

}  // namespace tova
