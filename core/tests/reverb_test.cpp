// The room reverb: delay-line layout, impulse response and decay.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/reverb.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

struct Response {
  std::vector<float> left, right;
};

// The response of `reverb` to a unit impulse on both inputs at sample 0.
Response impulse_response(Reverb& reverb, std::size_t n) {
  Response r{std::vector<float>(n), std::vector<float>(n)};
  rt_guard::ExpectRealtimeSafe rt;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    const StereoSample wet = reverb.process(x, x);
    r.left[i] = wet.left;
    r.right[i] = wet.right;
  }
  return r;
}

TEST(Reverb, DelayLinesAreFreeverbsTuningsAt48kHz) {
  Reverb reverb;
  const std::size_t left_combs[] = {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760};
  const std::size_t right_combs[] = {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785};
  const std::size_t left_allpasses[] = {605, 480, 371, 244};
  const std::size_t right_allpasses[] = {630, 505, 396, 269};
  std::size_t floats = Reverb::kPreDelay + 1;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(reverb.left_side().combs[i].line.size(), left_combs[i]);
    EXPECT_EQ(reverb.right_side().combs[i].line.size(), right_combs[i]);
    floats += left_combs[i] + right_combs[i];
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reverb.left_side().allpasses[i].line.size(), left_allpasses[i]);
    EXPECT_EQ(reverb.right_side().allpasses[i].line.size(), right_allpasses[i]);
    floats += left_allpasses[i] + right_allpasses[i];
  }
  EXPECT_EQ(floats, 28169u);
  EXPECT_NEAR(reverb.left_side().combs[0].feedback, 0.74738f, 1e-5);
  EXPECT_NEAR(reverb.right_side().combs[7].feedback, 0.65172f, 1e-5);
}

TEST(Reverb, ImpulseArrivesAfterPreDelayAndShortestCombAndDecays60dBIn600ms) {
  Reverb reverb;
  const Response r = impulse_response(reverb, 48000);
  for (std::size_t i = 0; i < 1694; ++i) ASSERT_EQ(r.left[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(r.left[1694], 0.03f);  // 480 + 1214, through four empty allpasses (-1 each)
  for (std::size_t i = 0; i < 1719; ++i) ASSERT_EQ(r.right[i], 0.0f) << i;
  EXPECT_NE(r.right[1719], 0.0f);  // 480 + 1239
  EXPECT_NE(r.left, r.right);

  // Energy of the tail in 50 ms windows, 0.6 s apart. The combs are tuned to lose
  // 60 dB in 0.6 s at low frequencies; the damping in their loops takes the highs
  // down faster, so the whole tail falls 60 dB in a little under 0.6 s.
  auto energy = [&](std::size_t from) {
    double e = 0.0;
    for (std::size_t i = from; i < from + 2400; ++i) e += r.left[i] * r.left[i] + r.right[i] * r.right[i];
    return e;
  };
  for (const std::size_t from : {4800u, 9600u, 14400u}) {
    const double drop_db = 10.0 * std::log10(energy(from + 28800) / energy(from));
    const double t60 = 0.6 * -60.0 / drop_db;
    EXPECT_NEAR(t60, 0.57, 0.05) << "from sample " << from << ": " << drop_db << " dB in 0.6 s";
  }
}

TEST(Reverb, SilenceStaysSilentAndClearSilencesTheTail) {
  Reverb reverb;
  bool silent = true;
  std::vector<float> left(4096), right(4096);
  {
    rt_guard::ExpectRealtimeSafe rt;
    for (int i = 0; i < 4096; ++i) {
      const StereoSample wet = reverb.process(0.0f, 0.0f);
      silent = silent && wet.left == 0.0f && wet.right == 0.0f;
    }
    // Noise into the reverb, then a clear: the indexes stay where the noise left
    // them, and the impulse response is the same as a new reverb's.
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < left.size(); ++i) {
      s = s * 1664525u + 1013904223u;
      left[i] = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
      right[i] = -left[i] * 0.5f;
    }
    reverb.add_wet(left, right, 0.5f);
    reverb.clear();
  }
  EXPECT_TRUE(silent);
  Reverb fresh;
  const Response cleared = impulse_response(reverb, 6000);
  const Response reference = impulse_response(fresh, 6000);
  EXPECT_EQ(cleared.left, reference.left);
  EXPECT_EQ(cleared.right, reference.right);
}

// The block form adds the scaled wet signal to the very buffers it reads.
TEST(Reverb, AddWetMixesIntoTheBus) {
  Reverb block_reverb, sample_reverb;
  std::vector<float> left(3000), right(3000);
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = std::sin(0.01f * static_cast<float>(i));
    right[i] = std::cos(0.013f * static_cast<float>(i));
  }
  std::vector<float> expected_left = left, expected_right = right;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const StereoSample wet = sample_reverb.process(left[i], right[i]);
    expected_left[i] += wet.left * 0.25f;
    expected_right[i] += wet.right * 0.25f;
  }
  {
    rt_guard::ExpectRealtimeSafe rt;
    for (std::size_t at = 0; at < left.size(); at += 64) {
      const std::size_t n = std::min<std::size_t>(64, left.size() - at);
      block_reverb.add_wet(std::span(left).subspan(at, n), std::span(right).subspan(at, n), 0.25f);
    }
  }
  EXPECT_EQ(left, expected_left);
  EXPECT_EQ(right, expected_right);
}

}  // namespace
}  // namespace tova
