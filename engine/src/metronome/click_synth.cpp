#include "engine/src/metronome/click_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tova {

namespace {

// Samples per beat at 48 kHz: 48000 x 60 / (tempo / 100), truncated. Tempo 0 (a
// room state with bpm 0) has no beat at all.
std::uint64_t samples_per_beat(std::uint16_t tempo) noexcept {
  return tempo == 0 ? 0 : std::uint64_t{288'000'000} / tempo;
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
  const std::uint64_t spb = samples_per_beat(s.tempo);
  const std::uint64_t position = position_++;
  if (spb == 0) return 0.0f;
  const std::uint64_t sub = std::max<std::uint8_t>(s.subdivision, 1);
  const std::uint64_t slot = spb / sub;
  const std::uint64_t beat = position / spb;
  const std::uint64_t within = position % spb;
  const std::uint64_t beats = s.beats < 2 ? 1 : s.beats;
  const std::uint64_t bar_beat = beat % beats;
  const std::uint64_t k = within / slot;
  const std::uint64_t j = within % slot;
  if (k >= s.subdivision || j >= CLICK_SAMPLES) return 0.0f;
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
      const auto since = static_cast<std::int32_t>(now_us - anchor_time(anchor));
      position_ = since > 0 ? static_cast<std::uint64_t>(since) * RATE / 1'000'000 : 0;
      current_ = from_word;
    }
  } else if (!current_) {
    current_ = from_word;
    position_ = 0;
  } else if (!current_->same_sound(from_word)) {
    pending_ = from_word;
    const std::uint64_t spb = samples_per_beat(current_->tempo);
    pending_in_ = spb == 0 ? 0 : (spb - position_ % spb) % spb;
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
