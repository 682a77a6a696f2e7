#include "core/src/mix/member_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tova {

namespace {

std::uint8_t clamp_amount(std::uint8_t amount) noexcept {
  return std::clamp<std::uint8_t>(amount, 1, MemberFilter::kMaxAmount);
}

// One sample through a biquad in transposed direct form II:
// y = b0 x + s1; s1 = b1 x - a1 y + s2; s2 = b2 x - a2 y.
inline float biquad(const BiquadCoefficients& c, float& s1, float& s2, float x) noexcept {
  const float y = c.b0 * x + s1;
  s1 = c.b1 * x - c.a1 * y + s2;
  s2 = c.b2 * x - c.a2 * y;
  return y;
}

// The gains of one side run from `from` (the previous block's last) to `to`,
// reached on the block's last sample. Equal gains take the plain loops.
void filter_add(const BiquadCoefficients& c, std::array<float, 2>& s, std::span<float> bus,
                std::span<const float> in, std::size_t n, float from, float to) noexcept {
  float s1 = s[0], s2 = s[1];
  if (from == to) {
    for (std::size_t i = 0; i < n; ++i) bus[i] += biquad(c, s1, s2, in[i]) * to;
  } else {
    const float step = (to - from) / static_cast<float>(n);
    float g = from;
    for (std::size_t i = 0; i < n; ++i) {
      g += step;
      bus[i] += biquad(c, s1, s2, in[i]) * g;
    }
  }
  s[0] = s1;
  s[1] = s2;
}

void plain_add(std::span<float> bus, std::span<const float> in, std::size_t n, float from, float to) noexcept {
  if (from == to) {
    for (std::size_t i = 0; i < n; ++i) bus[i] += in[i] * to;
    return;
  }
  const float step = (to - from) / static_cast<float>(n);
  float g = from;
  for (std::size_t i = 0; i < n; ++i) {
    g += step;
    bus[i] += in[i] * g;
  }
}

// One side of a block whose amount changed: the old path (coefficients `old_c`
// on state `old_s`, or the input itself when null) fades into the new one
// (`new_c` on `new_s`, or the input) while the gain ramps. Both states are left
// where their paths ended.
void crossfade_add(const BiquadCoefficients* old_c, std::array<float, 2>& old_s, const BiquadCoefficients* new_c,
                   std::array<float, 2>& new_s, std::span<float> bus, std::span<const float> in, std::size_t n,
                   float from, float to) noexcept {
  float a1 = old_s[0], a2 = old_s[1], b1 = new_s[0], b2 = new_s[1];
  const float step = (to - from) / static_cast<float>(n);
  const float fade = 1.0f / static_cast<float>(n);
  float g = from;
  float w = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float a = old_c != nullptr ? biquad(*old_c, a1, a2, x) : x;
    const float b = new_c != nullptr ? biquad(*new_c, b1, b2, x) : x;
    g += step;
    w += fade;
    bus[i] += (a + (b - a) * w) * g;
  }
  old_s = {a1, a2};
  new_s = {b1, b2};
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
  if (n == 0) return;
  // The first block of a slot starts at its own gains and tone.
  const bool continues = filter.rendered;
  const float left_from = continues ? filter.left_gain : left_gain;
  const float right_from = continues ? filter.right_gain : right_gain;
  filter.rendered = true;
  filter.left_gain = left_gain;
  filter.right_gain = right_gain;
  const std::uint8_t k = std::min(amount, MemberFilter::kMaxAmount);
  const bool audible = left_from != 0.0f || left_gain != 0.0f || right_from != 0.0f || right_gain != 0.0f;

  if (continues && k != filter.amount && audible) {
    // The tone changed under a member being heard: crossfade the two paths. The
    // new one starts from silent state when the filter comes on, from the running
    // state when the cutoff moves; switching off keeps the old path's state,
    // cleared when the filter comes back on.
    const bool was_on = filter.amount != 0;
    const BiquadCoefficients old_c = filter.left;
    const BiquadCoefficients new_c = k != 0 ? member_filter_coefficients(k) : BiquadCoefficients{};
    std::array<float, 2> left_new = was_on ? filter.left_state : std::array<float, 2>{};
    std::array<float, 2> right_new = was_on ? filter.right_state : std::array<float, 2>{};
    crossfade_add(was_on ? &old_c : nullptr, filter.left_state, k != 0 ? &new_c : nullptr, left_new, bus_left, left,
                  n, left_from, left_gain);
    crossfade_add(was_on ? &old_c : nullptr, filter.right_state, k != 0 ? &new_c : nullptr, right_new, bus_right,
                  right, n, right_from, right_gain);
    if (k != 0) {
      filter.left = new_c;
      filter.right = new_c;
      filter.left_state = left_new;
      filter.right_state = right_new;
    }
    filter.amount = k;
    return;
  }

  if (k == 0) {
    // Off: the state stays as it is and is cleared when the filter comes back on.
    filter.amount = 0;
    plain_add(bus_left, left, n, left_from, left_gain);
    plain_add(bus_right, right, n, right_from, right_gain);
    return;
  }
  if (k != filter.amount) {
    if (filter.amount == 0) {
      filter.left_state = {};
      filter.right_state = {};
    }
    filter.left = member_filter_coefficients(k);
    filter.right = filter.left;
    filter.amount = k;
  }
  filter_add(filter.left, filter.left_state, bus_left, left, n, left_from, left_gain);
  filter_add(filter.right, filter.right_state, bus_right, right, n, right_from, right_gain);
}

}  // namespace tova
