/*
 * Synthesizes a decaying sine from a sample position and mixes it over what the buffers already
 * hold, so a beep may span several calls.
 */
#include "engine/src/audio/tap_beep.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tova {

float TapBeep::sample(std::uint64_t position) noexcept {
  if (position >= kLength) return 0.0f;
  const double t = static_cast<double>(position) / 48000.0;
  if (t >= 0.03) return 0.0f;
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * t) * std::exp(-t / 0.006) * 0.6 * 0.3);
}

void TapBeep::add(std::span<float> left, std::span<float> right, std::size_t m, float gl, float gr) noexcept {
  // Bounding by both spans keeps a too large m from writing past either buffer.
  const std::size_t n = std::min({m, left.size(), right.size()});
  for (std::size_t i = 0; i < n && position_ < kLength; ++i, ++position_) {
    const float s = sample(position_);
    left[i] += s * gl;
    right[i] += s * gr;
  }
}

}  // namespace tova
