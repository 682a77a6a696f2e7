#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/src/metronome/clicker.h"

namespace tova {

// Where the click synthesis hands a full send block (mono, the member's frame
// size) to be encoded and sent on the metronome's connection.
class ClickBlockSink {
 public:
  // [audio-thread] Must not block.
  virtual void send_click_block(std::span<const float> block) noexcept = 0;

 protected:
  ~ClickBlockSink() = default;
};

// The metronome's sound, made by the output callback once per block from the
// Clicker's words: one click sample per 48 kHz frame, and the same samples cut
// into send blocks. Beats every 48000 x 60 / bpm samples, on the exact grid from
// beat one (a beat starts at the first sample at or after its true time); a click
// is a 30 ms decaying sine: 1500 Hz at full level on the first slot of an
// accented beat, 1000 Hz at 0.6 on other beats, 800 Hz at 0.35 on the subdivision
// clicks; all times 0.3.
//
// A new anchor sets the position from beat one (or, on the first block of a new
// output callback, from the phase record, so a device reopened within 10 s keeps
// the beat); changed settings wait for the next beat boundary and restart the bar
// there, unless the word went back to what plays before it.
//
// Two phases: the constructor sets the block size; run() allocates nothing.
// [audio-thread, output] One thread.
class ClickSynth {
 public:
  static constexpr std::uint32_t RATE = 48000;
  static constexpr std::size_t MAX_BLOCK = 256;
  static constexpr std::size_t CLICK_SAMPLES = 1440;  // 30 ms
  // A phase record older or newer than this is not continued, microseconds.
  static constexpr std::int64_t CONTINUE_WITHIN_US = 10'000'000;

  explicit ClickSynth(std::uint64_t send_block_size) noexcept;

  // One block of m frames at `now_us` (process clock): writes m click samples
  // into `clicks` (zeros when the metronome is off) and hands every full send
  // block to `sink`. Writes the phase record when on.
  void run(Clicker& clicker, std::uint32_t now_us, std::span<float> clicks, ClickBlockSink& sink) noexcept;

  // For tests.
  std::uint64_t position() const noexcept { return position_; }
  std::optional<MetronomeSettings> current() const noexcept { return current_; }

  // [any-thread] The sample of a click `index` samples in (below 1440), for the
  // given frequency and amplitude: sin(2 pi f t) e^(-t / 6 ms) A, then x 0.3.
  static float click_sample(double frequency, double amplitude, std::uint64_t index) noexcept;

 private:
  float next_sample() noexcept;

  std::size_t block_size_;
  std::optional<MetronomeSettings> current_;
  std::optional<MetronomeSettings> pending_;
  std::uint64_t pending_in_ = 0;  // samples until the pending settings apply
  std::uint64_t position_ = 0;    // samples since beat one (or the last bar restart)
  std::optional<std::uint64_t> anchor_seen_;
  bool first_block_ = true;
  std::array<float, MAX_BLOCK> block_{};
  std::size_t fill_ = 0;
};

}  // namespace tova
