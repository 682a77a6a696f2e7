#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tova {

// The short 1 kHz beep the output callback plays when the member taps a tempo
// (the `tap` command): 30 ms, a 6 ms decay, at 0.6 x 0.3 of full scale, through
// the metronome's fader. It continues across calls until its 1440 samples are out.
class TapBeep {
 public:
  static constexpr std::uint64_t kLength = 1440;  // 30 ms at 48 kHz

  // [audio-thread] Starts the beep over.
  void restart() noexcept { position_ = 0; }
  bool playing() const noexcept { return position_ < kLength; }

  // [audio-thread] Adds the next min(m, remaining) samples to left x gl and
  // right x gr, one sample per engine frame.
  void add(std::span<float> left, std::span<float> right, std::size_t m, float gl, float gr) noexcept;

  // The beep's sample at `position` (48 kHz); 0 from kLength on.
  static float sample(std::uint64_t position) noexcept;

 private:
  std::uint64_t position_ = kLength;  // finished
};

}  // namespace tova
