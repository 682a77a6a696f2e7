// A member's gain, pan and tone filter as the output callback mixes it.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/member_filter.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

TEST(RenderMember, GainAndLinearPan) {
  struct Case {
    float gain, pan, left, right;
  };
  const Case cases[] = {
      {1.0f, 0.0f, 1.0f, 1.0f},   // the centre keeps both sides at full level
      {1.0f, 1.0f, 0.0f, 1.0f},   {0.5f, -0.5f, 0.5f, 0.25f}, {2.0f, -1.0f, 2.0f, 0.0f},
      {1.0f, 1.27f, 0.0f, 1.0f},  // the pan field reaches 1.27: never a negative (inverted) side
      {1.0f, -1.28f, 1.0f, 0.0f}, {1.0f, NAN, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    MemberFilter f;
    const std::vector<float> left = {0.5f, -0.25f, 0.125f}, right = {0.1f, 0.2f, -0.3f};
    std::vector<float> bus_left = {1.0f, 1.0f, 1.0f}, bus_right = {-1.0f, -1.0f, -1.0f};
    {
      rt_guard::ExpectRealtimeSafe rt;
      render_member(f, bus_left, bus_right, left, right, 3, c.gain, c.pan, 0);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(bus_left[i], 1.0f + left[i] * c.left) << "pan " << c.pan;
      EXPECT_FLOAT_EQ(bus_right[i], -1.0f + right[i] * c.right) << "pan " << c.pan;
    }
  }
}

// Gain and pan changes ramp across the block from the previous block's gains,
// reaching the new ones on its last sample; the first block of a slot, and a
// member already silent, start at their own gains.
TEST(RenderMember, GainChangesRampAcrossTheBlock) {
  MemberFilter f;
  const std::vector<float> ones(8, 1.0f);
  std::vector<float> l(8), r(8);
  auto block = [&](float gain, float pan) {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    rt_guard::ExpectRealtimeSafe rt;
    render_member(f, l, r, ones, ones, 8, gain, pan, 0);
  };
  block(1.0f, 0.0f);
  EXPECT_EQ(l, ones);
  block(0.0f, 0.0f);  // muted: 1 down to 0 in eight steps
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(l[i], 1.0f - static_cast<float>(i + 1) / 8.0f) << i;
  EXPECT_TRUE(f.settle_silent());
  block(0.5f, 1.0f);  // back, hard right: the left stays at 0, the right rises to 0.5
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(l[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(r[i], 0.5f * static_cast<float>(i + 1) / 8.0f) << i;
  }
  EXPECT_FALSE(f.settle_silent());  // still heard at the end of the last block
}

TEST(RenderMember, MixesOnlyAsFarAsTheShortestBuffer) {
  MemberFilter f;
  std::vector<float> left(10, 1.0f), right(7, 1.0f), bus_left(9, 0.0f), bus_right(12, 0.0f);
  render_member(f, bus_left, bus_right, left, right, 100, 1.0f, 0.0f, 30);
  for (std::size_t i = 0; i < 12; ++i) {
    if (i < 9) {
      EXPECT_EQ(bus_left[i] != 0.0f, i < 7) << i;
    }
    EXPECT_EQ(bus_right[i] != 0.0f, i < 7) << i;
  }
}

// Steady-state gain of the filter for a sine of `hz`, measured by projecting the
// output onto sine and cosine over whole periods after it has settled.
double measured_gain(std::uint8_t amount, double hz) {
  MemberFilter f;
  const std::size_t n = 48000;
  std::vector<float> in(n), zeros(n, 0.0f), out_left(n, 0.0f), out_right(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) in[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
  {
    rt_guard::ExpectRealtimeSafe rt;
    for (std::size_t at = 0; at < n; at += 64) {
      render_member(f, std::span(out_left).subspan(at, 64), std::span(out_right).subspan(at, 64),
                    std::span<const float>(in).subspan(at, 64), std::span<const float>(zeros).subspan(at, 64), 64,
                    1.0f, 0.0f, amount);
    }
  }
  double s = 0.0, c = 0.0;
  for (std::size_t i = n / 2; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * hz * i / 48000.0;
    s += out_left[i] * std::sin(w);
    c += out_left[i] * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(n / 2);
}

// A second-order Butterworth low-pass by the bilinear transform:
// |H| = 1 / sqrt(1 + (tan(pi f / fs) / tan(pi fc / fs))^4).
double butterworth(double fc, double hz) {
  const double r = std::tan(std::numbers::pi * hz / 48000.0) / std::tan(std::numbers::pi * fc / 48000.0);
  return 1.0 / std::sqrt(1.0 + r * r * r * r);
}

TEST(MemberFilter, CutoffRunsFrom16kHzAtOneTo2kHzAtHundred) {
  EXPECT_DOUBLE_EQ(member_filter_cutoff_hz(1), 16000.0);
  EXPECT_DOUBLE_EQ(member_filter_cutoff_hz(100), 2000.0);
  EXPECT_DOUBLE_EQ(member_filter_cutoff_hz(200), 2000.0);
  EXPECT_NEAR(member_filter_cutoff_hz(34), 8000.0, 1e-9);  // one octave per 33 steps

  struct Case {
    std::uint8_t amount;
    double fc;
  };
  for (const Case c : {Case{1, 16000.0}, Case{100, 2000.0}, Case{200, 2000.0}, Case{50, member_filter_cutoff_hz(50)}}) {
    for (const double hz : {100.0, c.fc / 2.0, c.fc, std::min(2.0 * c.fc, 20000.0)}) {
      EXPECT_NEAR(measured_gain(c.amount, hz), butterworth(c.fc, hz), 0.005)
          << "amount " << int(c.amount) << " at " << hz << " Hz";
    }
    EXPECT_NEAR(20.0 * std::log10(measured_gain(c.amount, c.fc)), -3.01, 0.05);
  }
}

TEST(MemberFilter, ToneChangesCrossfadeSwitchingOnStartsSilentChangingAmountKeepsState) {
  std::vector<float> noise(64), a(64), b(64), zeros(64, 0.0f), scratch(64);
  std::uint32_t s = 5;
  for (float& v : noise) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
  auto block = [&](MemberFilter& f, std::vector<float>& out, std::uint8_t amount) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::fill(scratch.begin(), scratch.end(), 0.0f);
    rt_guard::ExpectRealtimeSafe rt;
    render_member(f, out, scratch, noise, zeros, 64, 1.0f, 0.0f, amount);
  };

  // 50, off, 50 again. Switching off crossfades into the input over one block,
  // after which the input passes unchanged; switching on again crossfades into a
  // filter started from silent state, like a new filter.
  MemberFilter f, fresh;
  block(f, a, 50);
  block(f, a, 0);
  EXPECT_NE(a, noise);
  EXPECT_NEAR(a[63], noise[63], 1e-6f);
  block(f, a, 0);
  EXPECT_EQ(a, noise);
  EXPECT_EQ(f.amount, 0);
  block(f, a, 50);
  block(fresh, b, 50);
  EXPECT_EQ(f.left_state, fresh.left_state);
  EXPECT_NEAR(a[63], b[63], 1e-6f);
  block(f, a, 50);
  block(fresh, b, 50);
  EXPECT_EQ(a, b);

  // 50 to 60 keeps the state: the block crossfades from the old coefficients to
  // the new ones, both run on the state carried over, and the new path's state
  // goes on.
  const auto state = f.left_state;
  ASSERT_NE(state[0], 0.0f);
  block(f, a, 60);
  MemberFilter at60;
  block(at60, b, 60);
  EXPECT_NE(a, b);
  const BiquadCoefficients was = member_filter_coefficients(50), now = member_filter_coefficients(60);
  float s1 = state[0], s2 = state[1], o1 = state[0], o2 = state[1];
  for (std::size_t i = 0; i < 64; ++i) {
    const float y = now.b0 * noise[i] + s1;
    s1 = now.b1 * noise[i] - now.a1 * y + s2;
    s2 = now.b2 * noise[i] - now.a2 * y;
    const float old = was.b0 * noise[i] + o1;
    o1 = was.b1 * noise[i] - was.a1 * old + o2;
    o2 = was.b2 * noise[i] - was.a2 * old;
    const float w = static_cast<float>(i + 1) / 64.0f;
    ASSERT_NEAR(a[i], old + (y - old) * w, 1e-6f) << i;
  }
  EXPECT_EQ(f.left_state[0], s1);
  EXPECT_EQ(f.left_state[1], s2);

  f.reset();
  EXPECT_EQ(f.amount, 0);
  EXPECT_EQ(f.left_state[0], 0.0f);
}

}  // namespace
}  // namespace tova
