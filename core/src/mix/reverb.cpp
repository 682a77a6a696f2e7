/*
 * Turns a stereo input into a wet stereo tail, one sample at a time. The two inputs are averaged
 * to one mono sample, which waits in a ring before it feeds both sides. The sides share nothing
 * but that delayed sample, so the difference in their line lengths alone makes the output stereo.
 * Line lengths are fixed at construction.
 */
#include "core/src/mix/reverb.h"

#include <algorithm>
#include <cmath>

namespace tova {

namespace {

// Tunings are given at 44.1 kHz; the engine runs at 48 kHz.
std::size_t scaled_length(std::uint32_t tuning, std::uint32_t spread) noexcept {
  // Multiplies before dividing, so only the end result is rounded down: 1116 x 48000 / 44100 =
  // 1214, or 1239 with the spread of 23 added.
  return static_cast<std::size_t>(tuning + spread) * 48000 / 44100;
}

// 60 dB of decay (a factor of 10^-3) in 0.6 s for a loop of `length` samples,
// computed in single precision.
float comb_feedback(std::size_t length) noexcept {
  // A sound passes the loop 28800 / length times in 0.6 s and is scaled once per pass. For 1214
  // samples the exponent is -0.1265, hence 0.747.
  return std::pow(10.0f, -3.0f * static_cast<float>(length) / 48000.0f / 0.6f);
}

}  // namespace

ReverbSide::ReverbSide(std::uint32_t spread) {
  for (std::size_t i = 0; i < kCombs; ++i) {
    const std::size_t length = scaled_length(kCombTunings[i], spread);
    combs[i].line.assign(length, 0.0f);
    combs[i].feedback = comb_feedback(length);
  }
  for (std::size_t i = 0; i < kAllpasses; ++i) {
    allpasses[i].line.assign(scaled_length(kAllpassTunings[i], spread), 0.0f);
  }
}

float ReverbSide::process(float input) noexcept {
  float sum = 0.0f;
  for (Comb& c : combs) sum += c.process(input);
  float v = sum;
  for (Allpass& a : allpasses) v = a.process(v);
  return v;
}

void ReverbSide::clear() noexcept {
  // A zeroed line reads the same from any index, so the indexes need no restart.
  for (Comb& c : combs) {
    std::fill(c.line.begin(), c.line.end(), 0.0f);
    c.state = 0.0f;
  }
  for (Allpass& a : allpasses) std::fill(a.line.begin(), a.line.end(), 0.0f);
}

// One slot more than the delay, because process writes before it reads.
Reverb::Reverb() : pre_delay_(kPreDelay + 1, 0.0f), left_(0), right_(kStereoSpread) {}

StereoSample Reverb::process(float left, float right) noexcept {
  const float x = (left + right) * 0.5f * kInputGain;
  pre_delay_[pre_delay_write_] = x;
  // The slot written 480 samples ago: (write - 480) mod 481 = write + 1 mod 481.
  std::size_t read = pre_delay_write_ + 1;
  if (read == pre_delay_.size()) read = 0;
  const float delayed = pre_delay_[read];
  // The slot just read holds the oldest sample, so it is the next to be overwritten.
  pre_delay_write_ = read;
  return {left_.process(delayed), right_.process(delayed)};
}

void Reverb::add_wet(std::span<float> left, std::span<float> right, float wet_gain) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Both dry samples are read before either buffer changes.
    const StereoSample wet = process(left[i], right[i]);
    left[i] += wet.left * wet_gain;
    right[i] += wet.right * wet_gain;
  }
}

void Reverb::clear() noexcept {
  std::fill(pre_delay_.begin(), pre_delay_.end(), 0.0f);
  pre_delay_write_ = 0;
  left_.clear();
  right_.clear();
}

}  // namespace tova
