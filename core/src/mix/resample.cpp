#include "core/src/mix/resample.h"

#include <cassert>

namespace tova {

CatmullRomResampler::CatmullRomResampler(std::uint32_t input_rate, std::uint32_t output_rate) noexcept
    : input_rate_(input_rate == 0 ? 1 : input_rate),
      output_rate_(output_rate == 0 ? 1 : output_rate),
      inverse_(1.0 / output_rate_) {
  assert(input_rate > 0 && output_rate > 0);
}

void CatmullRomResampler::reset() noexcept {
  for (float& p : history_) p = 0.0f;
  c1_ = c2_ = c3_ = 0.0;
  phase_ = 0;
}

void CatmullRomResampler::shift(float x) noexcept {
  history_[0] = history_[1];
  history_[1] = history_[2];
  history_[2] = history_[3];
  history_[3] = x;
  const float p0 = history_[0], p1 = history_[1], p2 = history_[2], p3 = history_[3];
  // p1 + t(c1 + t(c2 + t c3)): the Catmull-Rom cubic through p1 and p2 with the
  // tangents taken from the neighbours.
  c1_ = 0.5 * (p2 - p0);
  c2_ = (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3);
  c3_ = 1.5 * (p1 - p2) + 0.5 * (p3 - p0);
  phase_ -= output_rate_;
}

float CatmullRomResampler::next_output() noexcept {
  const double t = static_cast<double>(phase_ + output_rate_) * inverse_;
  phase_ += input_rate_;
  return static_cast<float>(history_[1] + t * (c1_ + t * (c2_ + t * c3_)));
}

std::size_t CatmullRomResampler::push(float x, std::span<float> out) noexcept {
  // Outputs a `process` call left due are dropped: the phase moves past them.
  if (phase_ < 0) phase_ += (-phase_ + input_rate_ - 1) / input_rate_ * input_rate_;
  shift(x);
  std::size_t produced = 0;
  while (phase_ < 0) {
    const float y = next_output();
    if (produced < out.size()) out[produced] = y;
    ++produced;
  }
  return produced;
}

CatmullRomResampler::Converted CatmullRomResampler::process(std::span<const float> in, std::span<float> out) noexcept {
  Converted c;
  for (;;) {
    while (phase_ < 0 && c.produced < out.size()) out[c.produced++] = next_output();
    if (c.produced == out.size() || c.consumed == in.size()) return c;
    shift(in[c.consumed++]);
  }
}

std::uint64_t CatmullRomResampler::inputs_for(std::uint64_t outputs) const noexcept {
  if (outputs == 0) return 0;
  // Output k of the next ones lies at phase + k x step past p1 of the history
  // after the next input; one still due from the current history lies before it.
  const std::int64_t at = phase_ + static_cast<std::int64_t>((outputs - 1) * input_rate_);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at) / output_rate_ + 1;
}

}  // namespace tova
