#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tova {

// A damped feedback comb: the building block of the reverb's tail.
struct Comb {
  std::vector<float> line;  // L samples
  std::size_t index = 0;
  float feedback = 0.0f;
  float state = 0.0f;  // one-pole low-pass in the loop (damping)

  static constexpr float kDamping = 0.3f;

  // [audio-thread] One sample in, the sample delayed by L out.
  float process(float input) noexcept {
    const float out = line[index];
    state = out * (1.0f - kDamping) + state * kDamping;
    line[index] = input + state * feedback;
    if (++index == line.size()) index = 0;
    return out;
  }
};

// A Schroeder allpass of gain 0.5: diffuses the comb echoes without colouring them.
struct Allpass {
  std::vector<float> line;
  std::size_t index = 0;

  static constexpr float kGain = 0.5f;

  float process(float input) noexcept {
    const float y = line[index];
    line[index] = input + y * kGain;
    if (++index == line.size()) index = 0;
    return y - input;
  }
};

// One side of the reverb: 8 parallel combs into 4 allpasses in series.
//
// Tunings are Freeverb's (comb 1116 ... 1617, allpass 556 ... 225 samples at
// 44.1 kHz), rescaled to 48 kHz with integer division; the right side is built
// with Freeverb's stereo spread of 23 samples added to every tuning, which is all
// that makes the two sides differ. Each comb's feedback is set from its own
// length so that it decays by 60 dB in 0.6 s: g = 10^(-3 L / 48000 / 0.6),
// 0.74738 for the 1214-sample comb down to 0.65172 for the 1785-sample one.
struct ReverbSide {
  static constexpr std::size_t kCombs = 8;
  static constexpr std::size_t kAllpasses = 4;
  static constexpr std::array<std::uint32_t, kCombs> kCombTunings = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr std::array<std::uint32_t, kAllpasses> kAllpassTunings = {556, 441, 341, 225};

  // [control-thread] Allocates the delay lines; `spread` in samples at 44.1 kHz.
  explicit ReverbSide(std::uint32_t spread);

  // [audio-thread] The wet sample for one (pre-delayed) input sample.
  float process(float input) noexcept;
  // [audio-thread] Zeroes the lines and the comb filters; indexes stay.
  void clear() noexcept;

  std::array<Comb, kCombs> combs;
  std::array<Allpass, kAllpasses> allpasses;
};

struct StereoSample {
  float left = 0.0f;
  float right = 0.0f;
};

// The room reverb: a small Schroeder-Moorer stereo reverberator (Freeverb's
// tunings, input gain and allpasses; a 0.6 s decay and lighter damping of its
// own) behind a 10 ms pre-delay. It returns only the wet signal: callers decide
// how much of it to add. The output mix, the live mix bus and the monitor mix each
// own one.
//
// Two phases: the constructor allocates every delay line (28,169 floats);
// process and clear allocate nothing and do constant work per sample. One thread
// at a time (the audio callback that owns it).
class Reverb {
 public:
  static constexpr std::size_t kPreDelay = 480;  // 10 ms at 48 kHz
  static constexpr std::uint32_t kStereoSpread = 23;
  // Both inputs are averaged and scaled by Freeverb's fixed gain (0.015 per
  // channel, 0.03 for the mono sum).
  static constexpr float kInputGain = 0.03f;

  // [control-thread]
  Reverb();

  // [audio-thread] One stereo sample in, the wet stereo sample out.
  StereoSample process(float left, float right) noexcept;

  // [audio-thread] Runs a block through the reverb and adds wet x wet_gain to the
  // same buffers (the bus is both the reverb's input and its destination). Frames
  // beyond the shorter buffer are left alone.
  void add_wet(std::span<float> left, std::span<float> right, float wet_gain) noexcept;

  // [audio-thread] Silences the tail: zeroes every delay line and comb filter and
  // restarts the pre-delay. Callers clear a reverb whenever they switch it on
  // after it was off, so no old tail sounds.
  void clear() noexcept;

  const ReverbSide& left_side() const noexcept { return left_; }
  const ReverbSide& right_side() const noexcept { return right_; }

 private:
  std::vector<float> pre_delay_;  // kPreDelay + 1 slots
  std::size_t pre_delay_write_ = 0;
  ReverbSide left_;
  ReverbSide right_;
};

}  // namespace tova
