// Playout concealment: what a jitter buffer plays while it has run dry.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/conceal.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

constexpr std::size_t kN = kConcealHistorySamples;

// A history ring as a jitter buffer holds it: time-ordered samples h placed so
// that the oldest sits at `next_index`.
std::array<float, kN> as_ring(const std::vector<float>& h, std::size_t next_index) {
  std::array<float, kN> ring{};
  for (std::size_t i = 0; i < kN; ++i) ring[(next_index + i) % kN] = h[i];
  return ring;
}

// The correlation search written straight from its definition, in double
// precision, as an independent check of the optimised one.
PitchMatch reference_search(const std::vector<double>& x, std::size_t w, std::size_t a, std::size_t b) {
  const std::size_t n = x.size();
  double e = 0.0;
  for (std::size_t i = n - w; i < n; ++i) e += x[i] * x[i];
  PitchMatch best;
  if (e < 1e-6 || a > b) return best;
  for (std::size_t l = a; l <= b && l + w <= n; ++l) {
    double dot = 0.0, ce = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
      const double r = x[n - w + j];
      const double c = x[n - w - l + j];
      dot += r * c;
      ce += c * c;
    }
    const double c = dot / std::max(std::sqrt(ce * e), 1e-9);
    if (!best.found || c > best.correlation) best = {true, l, c};
  }
  return best;
}

std::vector<double> widen(const std::vector<float>& x) { return {x.begin(), x.end()}; }

// One period of a 100 Hz tone, repeated: exactly periodic in float, so every
// period of the history is bit-for-bit the same.
std::vector<float> tone_100hz(std::size_t n, float level = 0.8f) {
  std::vector<float> period(480);
  for (std::size_t i = 0; i < period.size(); ++i) {
    period[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 480.0));
  }
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = period[i % 480];
  return x;
}

TEST(Concealers, ZeroIsSilenceAndDecayFallsByPointNineNineFivePerSample) {
  std::vector<float> h(kN, 0.25f);
  h.back() = 1.0f;
  const auto ring = as_ring(h, 777);

  ZeroConcealer zero;
  DecayConcealer decay;
  float z[4], d[4];
  {
    rt_guard::ExpectRealtimeSafe rt;
    zero.start(ring, 777);
    decay.start(ring, 777);
    for (int i = 0; i < 4; ++i) {
      z[i] = zero.next();
      d[i] = decay.next();
    }
  }
  for (float v : z) EXPECT_EQ(v, 0.0f);
  EXPECT_FLOAT_EQ(d[0], 0.995f);
  EXPECT_FLOAT_EQ(d[1], 0.990025f);
  EXPECT_FLOAT_EQ(d[2], 0.985074875f);
  // About -0.0435 dB per sample.
  EXPECT_NEAR(20.0 * std::log10(d[3] / d[2]), -0.0435, 1e-4);
}

TEST(PitchSearch, EveryKernelAgreesWithTheDefinition) {
  std::uint64_t s = 42;
  auto noise = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<double>(s >> 40) / 16777216.0 - 0.5);
  };
  for (const auto kernel : {detail::PitchKernel::portable, detail::PitchKernel::avx2}) {
    if (!detail::pitch_kernel_available(kernel)) continue;
    for (const std::size_t period : {37u, 113u, 250u}) {
      // 1021 samples and a 251-sample window: the vector loops' tails run too.
      std::vector<float> x(1021);
      for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.6f * std::sin(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(period)) +
               0.3f * noise();
      }
      for (const std::size_t window : {256u, 251u}) {
        const PitchMatch got = detail::pitch_search_with(kernel, x, window, 12, 400);
        const PitchMatch want = reference_search(widen(x), window, 12, 400);
        ASSERT_TRUE(got.found);
        EXPECT_EQ(got.lag, want.lag) << period;
        EXPECT_NEAR(got.correlation, want.correlation, 1e-5);
        // The period or, where noise favours it, a multiple of it.
        const std::size_t off = got.lag % period;
        EXPECT_TRUE(off <= 3 || off >= period - 3) << got.lag << " for period " << period;
      }
    }
  }
  const std::vector<float> tone = tone_100hz(kN);
  const PitchMatch best = pitch_search(tone, 1024, 400, 560);
  EXPECT_EQ(best.lag, 480u);
}

TEST(PitchSearch, NotFoundCasesAndTheFirstOfEqualLagsWins) {
  std::vector<float> x(1024);
  std::uint64_t s = 7;
  std::array<float, 50> pattern{};
  for (float& v : pattern) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v = static_cast<float>(static_cast<double>(s >> 40) / 16777216.0 - 0.5);
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = pattern[i % 50];

  // Lags 50, 100, 150 ... correlate perfectly; the period itself must win.
  const PitchMatch m = pitch_search(x, 256, 12, 400);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.lag, 50u);
  EXPECT_NEAR(m.correlation, 1.0, 1e-6);

  EXPECT_FALSE(pitch_search(x, 256, 401, 400).found);   // empty range
  EXPECT_FALSE(pitch_search(x, 1000, 30, 400).found);   // no lag fits
  EXPECT_EQ(pitch_search(x, 1000, 24, 400).lag, 24u);   // only lag 24 fits
  EXPECT_FALSE(pitch_search(x, 2000, 12, 400).found);   // window beyond the signal
  std::vector<float> quiet(1024, 0.00005f);             // energy 256 x 2.5e-9 < 1e-6
  EXPECT_FALSE(pitch_search(quiet, 256, 12, 400).found);
}

// Wide searches screen their lags before running the exact kernel on the few
// that can win; the answer must be the exhaustive search's bit for bit (found,
// lag and correlation), ties and all, on every kernel. The table covers what
// stretches the screen's bounds: exact repetition (equal correlations at every
// multiple of the period), energy changing by orders of magnitude across the
// lags, silent stretches, negative correlation, windows and ranges off the
// vector widths, and values the bounds cannot order (huge, infinite, NaN).
TEST(PitchSearch, ScreeningNeverChangesTheAnswer) {
  std::uint64_t seed = 2024;
  auto uniform = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;  // [0, 1)
  };
  auto sine = [](double period, std::size_t i, double phase = 0.0) {
    return std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / period + phase);
  };
  struct Case {
    const char* name;
    std::function<float(std::size_t)> sample;
  };
  std::vector<float> pattern(50);
  for (float& v : pattern) v = static_cast<float>(uniform() - 0.5);
  const std::vector<Case> cases = {
      {"voiced", [&](std::size_t i) { return static_cast<float>(0.4 * sine(66.7, i) + 0.2 * sine(33.3, i, 0.3) + 0.02 * (uniform() - 0.5)); }},
      {"exactly periodic", [&](std::size_t i) { return pattern[i % 50]; }},
      {"white noise", [&](std::size_t) { return static_cast<float>(uniform() - 0.5); }},
      {"loud past, quiet now", [&](std::size_t i) { return static_cast<float>((i < 700 ? 1.0 : 1e-3) * sine(40.0, i)); }},
      {"silent past", [&](std::size_t i) { return i < 600 ? 0.0f : static_cast<float>(0.5 * sine(90.0, i)); }},
      {"decaying pluck", [&](std::size_t i) { return static_cast<float>(std::exp(-0.004 * static_cast<double>(i)) * sine(57.3, i)); }},
      {"alternating sign", [&](std::size_t i) { return static_cast<float>((i % 2 ? -1.0 : 1.0) * (0.5 + 0.1 * uniform())); }},
      {"tiny candidates", [&](std::size_t i) { return static_cast<float>((i < 760 ? 1e-20 : 0.3) * sine(70.0, i)); }},
      {"huge", [&](std::size_t i) { return static_cast<float>(1e18 * sine(80.0, i)); }},
      {"infinity", [&](std::size_t i) { return i == 500 ? std::numeric_limits<float>::infinity() : static_cast<float>(sine(80.0, i)); }},
      {"NaN", [&](std::size_t i) { return i == 400 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(sine(80.0, i)); }},
  };
  struct Shape {
    std::size_t n, window, min_lag, max_lag;
  };
  const Shape shapes[] = {{1024, 256, 12, 400}, {1021, 251, 12, 400}, {1024, 256, 40, 71}, {1024, 256, 3, 768},
                          {1024, 200, 100, 900}, {4096, 1024, 470, 490}};
  for (const auto kernel : {detail::PitchKernel::portable, detail::PitchKernel::avx2}) {
    if (!detail::pitch_kernel_available(kernel)) continue;
    for (const Case& c : cases) {
      for (const Shape& shape : shapes) {
        std::vector<float> x(shape.n);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = c.sample(i);
        const PitchMatch got = detail::pitch_search_with(kernel, x, shape.window, shape.min_lag, shape.max_lag);
        const PitchMatch want = detail::pitch_search_exhaustive(kernel, x, shape.window, shape.min_lag, shape.max_lag);
        const std::string where = std::string(c.name) + ", window " + std::to_string(shape.window) + ", lags " +
                                  std::to_string(shape.min_lag) + ".." + std::to_string(shape.max_lag);
        EXPECT_EQ(got.found, want.found) << where;
        EXPECT_EQ(got.lag, want.lag) << where;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got.correlation), std::bit_cast<std::uint64_t>(want.correlation))
            << where << ": " << got.correlation << " vs " << want.correlation;
      }
    }
    // Many voiced histories of random pitch, level and envelope through the
    // concealer's own coarse search.
    for (int round = 0; round < 200; ++round) {
      const double period = 12.0 + 388.0 * uniform();
      const double level = std::pow(10.0, -4.0 * uniform());
      const double swell = 0.004 * (uniform() - 0.5);
      const double noise = 0.5 * uniform();
      std::vector<float> d(1024);
      for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<float>(level * std::exp(swell * static_cast<double>(i)) *
                                  (sine(period, i) + 0.5 * sine(period / 2.0, i, 1.0) + noise * (uniform() - 0.5)));
      }
      const PitchMatch got = detail::pitch_search_with(kernel, d, 256, 12, 400);
      const PitchMatch want = detail::pitch_search_exhaustive(kernel, d, 256, 12, 400);
      ASSERT_EQ(got.lag, want.lag) << "round " << round << ", period " << period;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got.correlation), std::bit_cast<std::uint64_t>(want.correlation))
          << "round " << round;
    }
  }
}

// A concealment's start (which sums its references' energies itself, beside the
// decimation) decides exactly as the two searches written out plainly, through
// the exhaustive kernel: same mode, period and correlation bit for bit.
TEST(PitchConcealer, StartDecidesAsThePlainExhaustiveSearches) {
  const auto kernel = detail::pitch_kernel_available(detail::PitchKernel::avx2) ? detail::PitchKernel::avx2
                                                                                : detail::PitchKernel::portable;
  std::uint64_t seed = 77;
  auto uniform = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  std::size_t repeats = 0;
  for (int round = 0; round < 60; ++round) {
    const double period = 48.0 + 1552.0 * uniform();
    const double noise = round % 3 == 0 ? 4.0 * uniform() : 0.3 * uniform();
    std::vector<float> h(kN);
    for (std::size_t i = 0; i < kN; ++i) {
      const double t = static_cast<double>(i);
      h[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * t / period) +
                                0.2 * std::sin(4.0 * std::numbers::pi * t / period + 0.7) + noise * (uniform() - 0.5));
    }
    std::vector<float> d(kN / 4);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = (h[4 * i] + h[4 * i + 1] + h[4 * i + 2] + h[4 * i + 3]) * 0.25f;
    double want_correlation = 0.0;
    std::size_t want_period = 0;
    const PitchMatch coarse = detail::pitch_search_exhaustive(kernel, d, 256, 12, 400);
    if (coarse.found) {
      const std::size_t center = 4 * coarse.lag;
      const PitchMatch fine = detail::pitch_search_exhaustive(kernel, h, 1024, center < 6 ? 0 : center - 6, center + 6);
      want_correlation = fine.found ? fine.correlation : 0.0;
      if (fine.found && fine.correlation >= 0.6 && fine.lag > 0) want_period = fine.lag;
    }
    const std::size_t next_index = static_cast<std::size_t>(uniform() * kN);
    PitchConcealer pc;
    pc.start(as_ring(h, next_index), next_index);
    EXPECT_EQ(pc.period(), want_period) << "round " << round;
    EXPECT_EQ(pc.mode(), want_period > 0 ? PitchConcealer::Mode::repeat : PitchConcealer::Mode::hold);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(pc.correlation()), std::bit_cast<std::uint64_t>(want_correlation))
        << "round " << round;
    repeats += want_period > 0;
  }
  // Both outcomes ran.
  EXPECT_GT(repeats, 5u);
  EXPECT_LT(repeats, 60u);
}

// A 100 Hz tone repeats every 480 samples: the concealment continues the waveform
// at full level up to sample 479, at half level at 1200, and is silent from 1920.
TEST(PitchConcealer, RepeatsAToneThenFadesItOut) {
  const std::vector<float> h = tone_100hz(kN);
  const auto ring = as_ring(h, 1234);
  const std::vector<float> continuation = tone_100hz(kN + 3000);

  PitchConcealer pc;
  std::vector<float> out(3000);
  {
    rt_guard::ExpectRealtimeSafe rt;
    pc.start(ring, 1234);
    for (float& v : out) v = pc.next();
  }
  ASSERT_EQ(pc.mode(), PitchConcealer::Mode::repeat);
  EXPECT_EQ(pc.period() % 480, 0u);
  EXPECT_NEAR(pc.correlation(), 1.0, 1e-5);
  for (std::size_t k = 0; k < 480; ++k) ASSERT_FLOAT_EQ(out[k], continuation[kN + k]) << k;
  EXPECT_FLOAT_EQ(out[1200], 0.5f * continuation[kN + 1200]);
  EXPECT_NEAR(out[700], (1.0f - 220.0f / 1440.0f) * continuation[kN + 700], 1e-6);
  for (std::size_t k = 1920; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << k;
}

// Only the recent past counts: a loud passage followed by 1024 samples of
// near-silence is silence, and the newest sample is held and decayed.
TEST(PitchConcealer, HoldsAfterSilence) {
  std::vector<float> h = tone_100hz(kN);
  for (std::size_t i = kN - 1024; i < kN; ++i) h[i] = 0.00004f;
  h.back() = 0.00003f;
  PitchConcealer pc;
  pc.start(as_ring(h, 0), 0);
  EXPECT_EQ(pc.mode(), PitchConcealer::Mode::hold);
  EXPECT_FLOAT_EQ(pc.next(), 0.00003f * 0.995f);
  EXPECT_FLOAT_EQ(pc.next(), 0.00003f * 0.995f * 0.995f);
}

// A tone buried in noise: calibrated so that the fine search's best correlation
// lands just below or just above 0.6. Tone and noise sit on a 2^-14 grid so that
// every sum the decimation forms is exact: the noise (zero-sum over each group
// of four) then vanishes from the decimated signal and the coarse search sees the
// pure, exactly periodic tone in both implementations.
std::vector<float> tone_in_noise(double noise_level) {
  constexpr double kGrid = 1.0 / 16384.0;
  auto on_grid = [&](double v) { return static_cast<float>(std::round(v / kGrid) * kGrid); };
  std::vector<float> h(kN);
  std::uint64_t s = 99;
  auto uniform = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 40) / 16777216.0 - 0.5;
  };
  std::array<float, 480> tone{};
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = on_grid(0.5 * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 480.0));
  }
  for (std::size_t g = 0; g < kN; g += 4) {
    const float a = on_grid(noise_level * uniform());
    const float b = on_grid(noise_level * uniform());
    const float z[4] = {a, -a, b, -b};
    for (std::size_t k = 0; k < 4; ++k) h[g + k] = tone[(g + k) % 480] + z[k];
  }
  return h;
}

double best_fine_correlation(double noise_level) {
  const std::vector<double> h = widen(tone_in_noise(noise_level));
  std::vector<double> d(kN / 4);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = (h[4 * i] + h[4 * i + 1] + h[4 * i + 2] + h[4 * i + 3]) * 0.25;
  const PitchMatch coarse = reference_search(d, 256, 12, 400);
  EXPECT_TRUE(coarse.found);
  EXPECT_EQ(coarse.lag, 120u);
  return reference_search(h, 1024, 4 * coarse.lag - 6, 4 * coarse.lag + 6).correlation;
}

double noise_for_correlation(double wanted) {
  double lo = 0.0, hi = 4.0;  // correlation falls as the noise grows
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    (best_fine_correlation(mid) > wanted ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(PitchConcealer, CorrelationThresholdIsPointSix) {
  struct Case {
    double correlation;
    PitchConcealer::Mode mode;
  };
  for (const Case c : {Case{0.59, PitchConcealer::Mode::hold}, Case{0.61, PitchConcealer::Mode::repeat}}) {
    const double noise = noise_for_correlation(c.correlation);
    ASSERT_NEAR(best_fine_correlation(noise), c.correlation, 0.002);
    const std::vector<float> h = tone_in_noise(noise);
    PitchConcealer pc;
    pc.start(as_ring(h, 4000), 4000);
    EXPECT_NEAR(pc.correlation(), c.correlation, 0.003);
    EXPECT_EQ(pc.mode(), c.mode) << c.correlation;
    if (c.mode == PitchConcealer::Mode::hold) {
      EXPECT_FLOAT_EQ(pc.next(), h.back() * 0.995f);
    } else {
      EXPECT_NEAR(static_cast<double>(pc.period()), 480.0, 6.0);
    }
  }
}

// Each start replaces the last gap's state: repeat in one gap, hold in the next.
TEST(Concealer, ModesAndRestart) {
  EXPECT_EQ(conceal_mode_from_name("zero"), ConcealMode::zero);
  EXPECT_EQ(conceal_mode_from_name("decay"), ConcealMode::decay);
  EXPECT_EQ(conceal_mode_from_name("pitch"), ConcealMode::pitch);
  EXPECT_EQ(conceal_mode_from_name("Pitch"), std::nullopt);
  for (ConcealMode m : {ConcealMode::zero, ConcealMode::decay, ConcealMode::pitch}) {
    EXPECT_EQ(conceal_mode_from_name(conceal_mode_name(m)), m);
  }

  Concealer c(ConcealMode::pitch);
  ASSERT_NE(c.pitch(), nullptr);
  EXPECT_EQ(Concealer(ConcealMode::decay).pitch(), nullptr);
  const auto tone = as_ring(tone_100hz(kN), 5);
  std::vector<float> quiet(kN, 0.0f);
  quiet.back() = 0.5f;
  const auto silence = as_ring(quiet, 9);
  float first = 0.0f, second = 0.0f;
  {
    rt_guard::ExpectRealtimeSafe rt;
    c.start(tone, 5);
    for (int i = 0; i < 700; ++i) c.next();
    c.start(silence, 9);
    first = c.next();
    second = c.next();
  }
  EXPECT_EQ(c.pitch()->mode(), PitchConcealer::Mode::hold);
  EXPECT_FLOAT_EQ(first, 0.5f * 0.995f);
  EXPECT_FLOAT_EQ(second, 0.5f * 0.995f * 0.995f);
}

}  // namespace
}  // namespace tova
