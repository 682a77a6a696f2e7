// The Catmull-Rom resampler shared by the input callback (device rate to 48 kHz),
// the output callback (48 kHz to the device rate) and the chime clip conversion.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/resample.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

// The input callback's use: one sample in at a time, at most 8 outputs passed on.
TEST(CatmullRomResampler, Device44100GivesExactly48000PairsPer44100Frames) {
  CatmullRomResampler left(44100, 48000);
  CatmullRomResampler right(44100, 48000);
  std::uint64_t pairs = 0, ones = 0, twos = 0, others = 0, first_second = 0;
  double phase_after_first_second = -1.0;
  float out_left[8], out_right[8];
  {
    rt_guard::ExpectRealtimeSafe rt;
    for (int second = 0; second < 3; ++second) {
      for (int i = 0; i < 44100; ++i) {
        const float x = static_cast<float>(i % 100) * 0.01f;
        const std::size_t produced = left.push(x, out_left);
        right.push(-x, out_right);
        pairs += produced;
        (produced == 1 ? ones : produced == 2 ? twos : others) += 1;
      }
      if (second == 0) {
        first_second = pairs;
        phase_after_first_second = left.phase();
      }
    }
  }
  EXPECT_EQ(first_second, 48000u);
  EXPECT_EQ(phase_after_first_second, 0.0);
  EXPECT_EQ(pairs, 3u * 48000u);
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(ones + twos, 3u * 44100u);
  EXPECT_EQ(twos, 3u * 3900u);
}

TEST(CatmullRomResampler, EqualRatesPassThroughDelayedByTwoSamples) {
  CatmullRomResampler r(48000, 48000);
  EXPECT_FALSE(r.converts());
  std::vector<float> in(50), out(60, -1.0f);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.3f * static_cast<float>(i));
  EXPECT_EQ(r.process(in, out).produced, in.size());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  for (std::size_t i = 2; i < in.size(); ++i) EXPECT_EQ(out[i], in[i - 2]) << i;
}

// Catmull-Rom reproduces straight lines exactly, which checks the cubic's
// coefficients independently of any rate arithmetic.
TEST(CatmullRomResampler, ReproducesARampAtEveryRate) {
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {22050u, 48000u}, {48000u, 96000u},
                                 {96000u, 48000u}, {8000u, 48000u}}) {
    CatmullRomResampler r(from, to);
    std::vector<float> in(2000), out(20000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i);
    const std::size_t produced = r.process(in, out).produced;
    ASSERT_LE(produced, out.size());
    // Output k lies at input position k x step - 2 (p1 of the first input is two
    // samples before it); from there on the history is real ramp.
    const double step = static_cast<double>(from) / to;
    for (std::size_t k = 0; k < produced; ++k) {
      const double position = static_cast<double>(k) * step - 2.0;
      if (position < 1.0) continue;
      ASSERT_NEAR(out[k], 0.001 * position, 2e-5) << from << "->" << to << " output " << k;
    }
  }
}

// A sine keeps its frequency and level through conversion.
TEST(CatmullRomResampler, ConvertsASineWithSmallError) {
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, {48000u, 44100u}}) {
    CatmullRomResampler r(from, to);
    constexpr double kHz = 1000.0;
    std::vector<float> in(from / 10), out(to / 10 + 8);
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * kHz * static_cast<double>(i) / from));
    }
    const std::size_t produced = r.process(in, out).produced;
    const double step = static_cast<double>(from) / to;
    double worst = 0.0;
    for (std::size_t k = 0; k < produced; ++k) {
      const double position = static_cast<double>(k) * step - 2.0;
      if (position < 2.0) continue;
      const double expected = std::sin(2.0 * std::numbers::pi * kHz * position / from);
      worst = std::max(worst, std::abs(out[k] - expected));
    }
    EXPECT_LT(worst, 2e-3) << from << "->" << to;  // about -55 dB for 1 kHz at 44.1 kHz
  }
}

// The output callback sizes its engine block with inputs_for and feeds exactly
// that many samples; it must get at least n outputs and no input may be spare.
TEST(CatmullRomResampler, InputsForMatchesWhatPushProduces) {
  for (const auto& [from, to] : {std::pair{48000u, 44100u}, {48000u, 32000u}, {48000u, 96000u}, {44100u, 48000u}}) {
    CatmullRomResampler r(from, to);
    CatmullRomResampler probe(from, to);
    std::vector<float> sink(8192);
    std::uint64_t x = 1;
    for (int call = 0; call < 400; ++call) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const std::uint64_t n = 1 + (x >> 33) % 700;
      const std::uint64_t m = r.inputs_for(n);
      // One fewer input must give fewer than n outputs.
      probe = r;
      std::uint64_t short_produced = 0;
      for (std::uint64_t i = 0; i + 1 < m; ++i) short_produced += probe.push(0.0f, sink);
      EXPECT_LT(short_produced, n);
      std::uint64_t produced = 0;
      for (std::uint64_t i = 0; i < m; ++i) produced += r.push(0.0f, sink);
      ASSERT_GE(produced, n) << from << "->" << to << " call " << call;
      // Converting down each input gives at most one output, so exactly n.
      if (from > to) {
        EXPECT_EQ(produced, n);
      }
    }
  }
  EXPECT_EQ(CatmullRomResampler(48000, 44100).inputs_for(0), 0u);
}

// Blocks of any size convert like one piece: cut at the input (the input
// callback's way) or at the output (the output callback's way, which feeds
// inputs_for(n) inputs for n outputs and gets the outputs still due first next
// time).
TEST(CatmullRomResampler, BlocksOfAnySizeConvertLikeOnePiece) {
  std::vector<float> in(4410);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = std::sin(0.05f * static_cast<float>(i)) * 0.7f;
  for (const auto& [from, to] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {48000u, 88200u}, {48000u, 176400u}}) {
    SCOPED_TRACE(testing::Message() << from << " -> " << to);
    CatmullRomResampler whole(from, to);
    std::vector<float> expected(20000);
    const auto all = whole.process(in, expected);
    ASSERT_EQ(all.consumed, in.size());
    const std::size_t total = all.produced;
    ASSERT_EQ(total, (in.size() * to + from - 1) / from);

    const std::size_t sizes[] = {1, 7, 64, 441, 3, 500, 2, 128};
    CatmullRomResampler cut(from, to);
    CatmullRomResampler pulled(from, to);
    std::vector<float> by_input, by_output;
    by_input.reserve(total);
    by_output.reserve(total);
    std::vector<float> block(4096);
    {
      rt_guard::ExpectRealtimeSafe rt;
      std::size_t at = 0, which = 0;
      while (at < in.size()) {
        const std::size_t take = std::min(sizes[which++ % std::size(sizes)], in.size() - at);
        const auto c = cut.process(std::span(in).subspan(at, take), block);
        EXPECT_EQ(c.consumed, take);
        for (std::size_t k = 0; k < c.produced; ++k) by_input.push_back(block[k]);
        at += take;
      }
      at = 0;
      which = 0;
      while (by_output.size() < total) {
        const std::size_t n = std::min(sizes[which++ % std::size(sizes)], total - by_output.size());
        const std::size_t m = pulled.inputs_for(n);
        const auto c = pulled.process(std::span(in).subspan(at, m), std::span(block).subspan(0, n));
        ASSERT_EQ(c.consumed, m);
        ASSERT_EQ(c.produced, n);
        for (std::size_t k = 0; k < n; ++k) by_output.push_back(block[k]);
        at += m;
      }
      EXPECT_EQ(at, in.size());
    }
    ASSERT_EQ(by_input.size(), total);
    for (std::size_t k = 0; k < total; ++k) ASSERT_EQ(by_input[k], expected[k]) << k;
    for (std::size_t k = 0; k < total; ++k) ASSERT_EQ(by_output[k], expected[k]) << k;
  }
}

// An hour of device periods at every device rate: the engine frames the output
// callback feeds (inputs_for(n) per period) must stay with the device frames
// played, within one frame; any output computed and dropped would run the engine
// ahead of the device by thousands of frames a minute.
TEST(CatmullRomResampler, AnHourOfPeriodsConsumesWhatTheDevicePlays) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t period;
  };
  for (const Case c : {Case{88200, 64}, Case{96000, 441}, Case{176400, 64}}) {
    CatmullRomResampler r(48000, c.rate);
    const std::uint64_t periods = std::uint64_t{c.rate} * 3600 / c.period;
    std::uint64_t consumed = 0;
    std::array<float, 4096> in{}, out{};
    for (std::uint64_t p = 0; p < periods; ++p) {
      const std::uint64_t m = r.inputs_for(c.period);
      const auto got = r.process(std::span<const float>(in.data(), m), std::span<float>(out.data(), c.period));
      consumed += got.consumed;
      if (got.consumed != m || got.produced != c.period) {
        FAIL() << c.rate << " Hz, period " << c.period << ", call " << p << ": " << got.consumed << " of " << m
               << " inputs, " << got.produced << " outputs";
      }
    }
    // The device played periods x period frames, worth x 48000 / rate engine frames.
    const double played = static_cast<double>(periods * c.period) * 48000.0 / c.rate;
    EXPECT_NEAR(static_cast<double>(consumed), played, 1.0)
        << c.rate << " Hz, period " << c.period << ": "
        << (static_cast<double>(consumed) / played - 1.0) * 1e6 << " ppm";
  }
}

TEST(CatmullRomResampler, ResetForgetsHistoryAndPhase) {
  CatmullRomResampler r(44100, 48000);
  std::vector<float> in(333, 0.5f), out(400);
  r.process(in, out);
  r.reset();
  EXPECT_EQ(r.phase(), 0.0);
  float two[8];
  EXPECT_EQ(r.push(1.0f, two), 2u);  // phases 0 and 0.91875
  EXPECT_EQ(two[0], 0.0f);
  EXPECT_DOUBLE_EQ(r.step(), 44100.0 / 48000.0);
}

}  // namespace
}  // namespace tova
