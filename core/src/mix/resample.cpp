#include "core/src/mix/resample.h"

#include <cassert>

namespace tova {

CatmullRomResampler::CatmullRomResampler(std::uint32_t input_rate, std::uint32_t output_rate) noexcept
    : input_rate_(input_rate == 0 ? 1 : input_rate), output_rate_(output_rate == 0 ? 1 : output_rate) {
  assert(input_rate > 0 && output_rate > 0);
}

void CatmullRomResampler::reset() noexcept {
  for (float& p : history_) p = 0.0f;
  phase_ = 0;
}

std::size_t CatmullRomResampler::push(float x, std::span<float> out) noexcept {
  history_[0] = history_[1];
  history_[1] = history_[2];
  history_[2] = history_[3];
  history_[3] = x;
  const float p0 = history_[0], p1 = history_[1], p2 = history_[2], p3 = history_[3];
  // p1 + t(c1 + t(c2 + t c3)): the Catmull-Rom cubic through p1 and p2 with the
  // tangents taken from the neighbours.
  const double c1 = 0.5 * (p2 - p0);
  const double c2 = (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3);
  const double c3 = 1.5 * (p1 - p2) + 0.5 * (p3 - p0);
  const double scale = 1.0 / output_rate_;

  std::size_t produced = 0;
  while (phase_ < output_rate_) {
    if (produced < out.size()) {
      const double t = static_cast<double>(phase_) * scale;
      out[produced] = static_cast<float>(p1 + t * (c1 + t * (c2 + t * c3)));
    }
    ++produced;
    phase_ += input_rate_;
  }
  phase_ -= output_rate_;
  return produced;
}

std::size_t CatmullRomResampler::process(std::span<const float> in, std::span<float> out) noexcept {
  std::size_t produced = 0;
  for (const float x : in) {
    const std::size_t room = produced < out.size() ? out.size() - produced : 0;
    produced += push(x, out.subspan(out.size() - room));
  }
  return produced;
}

std::uint64_t CatmullRomResampler::inputs_for(std::uint64_t outputs) const noexcept {
  if (outputs == 0) return 0;
  return (phase_ + (outputs - 1) * input_rate_) / output_rate_ + 1;
}

}  // namespace tova
