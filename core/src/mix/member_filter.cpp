#include "core/src/mix/member_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tova {

namespace {

std::uint8_t clamp_amount(std::uint8_t amount) noexcept {
  return std::clamp<std::uint8_t>(amount, 1, MemberFilter::kMaxAmount);
}

// Transposed direct form II: y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y.
void filter_add(const BiquadCoefficients& c, std::array<float, 2>& s, std::span<float> bus,
                std::span<const float> in, std::size_t n, float gain) noexcept {
  float s1 = s[0], s2 = s[1];
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    bus[i] += y * gain;
  }
  s[0] = s1;
  s[1] = s2;
}

void plain_add(std::span<float> bus, std::span<const float> in, std::size_t n, float gain) noexcept {
  for (std::size_t i = 0; i < n; ++i) bus[i] += in[i] * gain;
}

}  // namespace

double member_filter_cutoff_hz(std::uint8_t amount) noexcept {
  const int k = clamp_amount(amount);
  return 16000.0 * std::exp2(-3.0 * (k - 1) / 99.0);
}

BiquadCoefficients member_filter_coefficients(std::uint8_t amount) noexcept {
  const double w = 2.0 * std::numbers::pi * member_filter_cutoff_hz(amount) / 48000.0;
  const double alpha = std::sin(w) / 1.4142135;  // Q = 1/sqrt(2)
  const double cw = std::cos(w);
  const double a0 = 1.0 + alpha;
  BiquadCoefficients c;
  c.b0 = static_cast<float>((1.0 - cw) / 2.0 / a0);
  c.b1 = static_cast<float>((1.0 - cw) / a0);
  c.b2 = c.b0;
  c.a1 = static_cast<float>(-2.0 * cw / a0);
  c.a2 = static_cast<float>((1.0 - alpha) / a0);
  return c;
}

void render_member(MemberFilter& filter, std::span<float> bus_left, std::span<float> bus_right,
                   std::span<const float> left, std::span<const float> right, std::size_t n, float gain, float pan,
                   std::uint8_t amount) noexcept {
  n = std::min({n, bus_left.size(), bus_right.size(), left.size(), right.size()});

  // The pan comes from an 8-bit field (pan x 100 as i8) that can hold -1.28 to
  // 1.27; beyond +-1 the formula below would give one side a negative gain and
  // play it phase-inverted, so it is held to the range (and a NaN to the centre).
  if (!(pan >= -1.0f)) pan = std::isnan(pan) ? 0.0f : -1.0f;
  if (pan > 1.0f) pan = 1.0f;
  const float left_gain = gain * std::min(1.0f - pan, 1.0f);
  const float right_gain = gain * std::min(1.0f + pan, 1.0f);

  if (amount == 0) {
    // Off: the state stays as it is and is cleared when the filter comes back on.
    filter.amount = 0;
    plain_add(bus_left, left, n, left_gain);
    plain_add(bus_right, right, n, right_gain);
    return;
  }

  const std::uint8_t k = std::min(amount, MemberFilter::kMaxAmount);
  if (k != filter.amount) {
    if (filter.amount == 0) {
      filter.left_state = {};
      filter.right_state = {};
    }
    filter.left = member_filter_coefficients(k);
    filter.right = filter.left;
    filter.amount = k;
  }
  filter_add(filter.left, filter.left_state, bus_left, left, n, left_gain);
  filter_add(filter.right, filter.right_state, bus_right, right, n, right_gain);
}

}  // namespace tova
