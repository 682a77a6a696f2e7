#include "core/src/mix/conceal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tova {

std::optional<ConcealMode> conceal_mode_from_name(std::string_view name) noexcept {
  if (name == "zero") return ConcealMode::zero;
  if (name == "decay") return ConcealMode::decay;
  if (name == "pitch") return ConcealMode::pitch;
  return std::nullopt;
}

std::string_view conceal_mode_name(ConcealMode mode) noexcept {
  switch (mode) {
    case ConcealMode::zero:
      return "zero";
    case ConcealMode::decay:
      return "decay";
    case ConcealMode::pitch:
      return "pitch";
  }
  return "zero";
}

void DecayConcealer::start(ConcealHistory history, std::size_t next_index) noexcept {
  value_ = history[(next_index + kConcealHistorySamples - 1) % kConcealHistorySamples];
}

namespace {

// The correlation searches are the whole cost of a pitch concealment start, which
// runs inside the audio callback at the first sample of a gap, and a network stall
// can start one for every stream of the room in the same block (ten members, two
// channels: 20 starts, about 200,000 multiply-adds each). So the inner product is
// vectorised by hand: portable vector code for any target, and where the CPU has
// them, AVX2 with fused multiply-adds (nearly twice as fast), chosen once at load
// time.
//
// Sums run in several float lanes and are added up at the end; over at most 1024
// terms of audio they lose about 1e-6 relative, far below what the 0.6
// correlation threshold can feel. Every window is summed in the same order, so
// windows holding the same samples give bit-identical results and the first of
// equally good lags keeps winning.
//
// A search over the lags first..last (all of which fit), with the reference's
// energy already known to be above the silence floor.
using SearchFn = PitchMatch (*)(const float* x, std::size_t n, std::size_t w, std::size_t first, std::size_t last,
                                double reference_energy) noexcept;

// The first lag of the highest correlation wins: a multiple of the period
// correlates as well as the period itself and must not replace it.
inline void consider(PitchMatch& best, std::size_t lag, double dot, double energy, double reference_energy) noexcept {
  const double c = dot / std::max(std::sqrt(energy * reference_energy), 1e-9);
  if (!best.found || c > best.correlation) {
    best.found = true;
    best.lag = lag;
    best.correlation = c;
  }
}

using Vec4 = float __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) noexcept {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float lanes(Vec4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

PitchMatch search_portable(const float* x, std::size_t n, std::size_t w, std::size_t first, std::size_t last,
                           double reference_energy) noexcept {
  const float* a = x + (n - w);
  PitchMatch best;
  for (std::size_t lag = first; lag <= last; ++lag) {
    const float* b = x + (n - w - lag);
    // Four accumulators per sum: enough independent additions to keep the adder busy.
    Vec4 d0{}, d1{}, d2{}, d3{}, e0{}, e1{}, e2{}, e3{};
    std::size_t i = 0;
    for (; i + 16 <= w; i += 16) {
      const Vec4 b0 = load4(b + i), b1 = load4(b + i + 4), b2 = load4(b + i + 8), b3 = load4(b + i + 12);
      d0 += load4(a + i) * b0;
      d1 += load4(a + i + 4) * b1;
      d2 += load4(a + i + 8) * b2;
      d3 += load4(a + i + 12) * b3;
      e0 += b0 * b0;
      e1 += b1 * b1;
      e2 += b2 * b2;
      e3 += b3 * b3;
    }
    double dot = lanes((d0 + d1) + (d2 + d3));
    double energy = lanes((e0 + e1) + (e2 + e3));
    for (; i < w; ++i) {
      dot += static_cast<double>(a[i]) * b[i];
      energy += static_cast<double>(b[i]) * b[i];
    }
    consider(best, lag, dot, energy, reference_energy);
  }
  return best;
}

// The screening pass's inner products (see screened_search): `count` lags from
// `first` on, into dots[0 .. count). Four lags share each load of the reference,
// and no candidate energy is summed here, so this does about a third of an exact
// search's work. The summation order differs from the exact kernels'; the screen
// allows for that in its bounds.
using DotsFn = void (*)(const float* x, std::size_t n, std::size_t w, std::size_t first, std::size_t count,
                        double* dots) noexcept;

void dots_portable(const float* x, std::size_t n, std::size_t w, std::size_t first, std::size_t count,
                   double* dots) noexcept {
  const float* a = x + (n - w);
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const float* b = x + (n - w - first - k);  // lag first + k; the next lags start 1, 2, 3 earlier
    Vec4 d0{}, d1{}, d2{}, d3{};
    std::size_t i = 0;
    for (; i + 4 <= w; i += 4) {
      const Vec4 r = load4(a + i);
      d0 += r * load4(b + i);
      d1 += r * load4(b + i - 1);
      d2 += r * load4(b + i - 2);
      d3 += r * load4(b + i - 3);
    }
    double s0 = lanes(d0), s1 = lanes(d1), s2 = lanes(d2), s3 = lanes(d3);
    for (; i < w; ++i) {
      const double r = a[i];
      s0 += r * b[i];
      s1 += r * b[i - 1];
      s2 += r * b[i - 2];
      s3 += r * b[i - 3];
    }
    dots[k] = s0;
    dots[k + 1] = s1;
    dots[k + 2] = s2;
    dots[k + 3] = s3;
  }
  for (; k < count; ++k) {
    const float* b = x + (n - w - first - k);
    double s = 0.0;
    for (std::size_t i = 0; i < w; ++i) s += static_cast<double>(a[i]) * b[i];
    dots[k] = s;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float lanes8(__m256 v) noexcept {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) PitchMatch search_avx2(const float* x, std::size_t n, std::size_t w,
                                                           std::size_t first, std::size_t last,
                                                           double reference_energy) noexcept {
  const float* a = x + (n - w);
  PitchMatch best;
  for (std::size_t lag = first; lag <= last; ++lag) {
    const float* b = x + (n - w - lag);
    __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0, e0 = d0, e1 = d0, e2 = d0, e3 = d0;
    std::size_t i = 0;
    for (; i + 32 <= w; i += 32) {
      const __m256 b0 = _mm256_loadu_ps(b + i), b1 = _mm256_loadu_ps(b + i + 8);
      const __m256 b2 = _mm256_loadu_ps(b + i + 16), b3 = _mm256_loadu_ps(b + i + 24);
      d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), b0, d0);
      d1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), b1, d1);
      d2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), b2, d2);
      d3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), b3, d3);
      e0 = _mm256_fmadd_ps(b0, b0, e0);
      e1 = _mm256_fmadd_ps(b1, b1, e1);
      e2 = _mm256_fmadd_ps(b2, b2, e2);
      e3 = _mm256_fmadd_ps(b3, b3, e3);
    }
    double dot = lanes8(_mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3)));
    double energy = lanes8(_mm256_add_ps(_mm256_add_ps(e0, e1), _mm256_add_ps(e2, e3)));
    for (; i < w; ++i) {
      dot += static_cast<double>(a[i]) * b[i];
      energy += static_cast<double>(b[i]) * b[i];
    }
    consider(best, lag, dot, energy, reference_energy);
  }
  return best;
}

__attribute__((target("avx2,fma"))) inline double dot_one_avx2(const float* a, const float* b,
                                                                std::size_t w) noexcept {
  __m256 p = _mm256_setzero_ps(), q = p;
  std::size_t i = 0;
  for (; i + 16 <= w; i += 16) {
    p = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), p);
    q = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), q);
  }
  double s = lanes8(_mm256_add_ps(p, q));
  for (; i < w; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

// Lags 8 apart see the same candidate vectors one reference block later, so a
// group of four such lags keeps a sliding window of four candidate vectors in
// registers: per reference block one load of the reference, one of the
// candidates and four multiply-adds. Two accumulators per lag (even and odd
// blocks) keep eight chains in flight; 13 of the 16 vector registers in all.
__attribute__((target("avx2,fma"))) void dots_avx2(const float* x, std::size_t n, std::size_t w, std::size_t first,
                                                   std::size_t count, double* dots) noexcept {
  const float* a = x + (n - w);
  const std::size_t blocks = w / 8;
  std::size_t k = 0;
  for (; k + 32 <= count; k += 32) {
    for (std::size_t r = 0; r < 8; ++r) {
      // Lag first + k + r + 8m reads its block q at c + 8 (q - m).
      const float* c = x + (n - w - first - k - r);
      __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_loadu_ps(c - 8), c2 = _mm256_loadu_ps(c - 16),
             c3 = _mm256_loadu_ps(c - 24);
      __m256 e0 = _mm256_setzero_ps(), e1 = e0, e2 = e0, e3 = e0, o0 = e0, o1 = e0, o2 = e0, o3 = e0;
      std::size_t q = 0;
      for (; q + 2 <= blocks; q += 2) {
        c0 = _mm256_loadu_ps(c + 8 * q);
        __m256 r0 = _mm256_loadu_ps(a + 8 * q);
        e0 = _mm256_fmadd_ps(r0, c0, e0);
        e1 = _mm256_fmadd_ps(r0, c1, e1);
        e2 = _mm256_fmadd_ps(r0, c2, e2);
        e3 = _mm256_fmadd_ps(r0, c3, e3);
        c3 = c2;
        c2 = c1;
        c1 = c0;
        c0 = _mm256_loadu_ps(c + 8 * q + 8);
        r0 = _mm256_loadu_ps(a + 8 * q + 8);
        o0 = _mm256_fmadd_ps(r0, c0, o0);
        o1 = _mm256_fmadd_ps(r0, c1, o1);
        o2 = _mm256_fmadd_ps(r0, c2, o2);
        o3 = _mm256_fmadd_ps(r0, c3, o3);
        c3 = c2;
        c2 = c1;
        c1 = c0;
      }
      if (q < blocks) {
        c0 = _mm256_loadu_ps(c + 8 * q);
        const __m256 r0 = _mm256_loadu_ps(a + 8 * q);
        e0 = _mm256_fmadd_ps(r0, c0, e0);
        e1 = _mm256_fmadd_ps(r0, c1, e1);
        e2 = _mm256_fmadd_ps(r0, c2, e2);
        e3 = _mm256_fmadd_ps(r0, c3, e3);
      }
      double sums[4] = {lanes8(_mm256_add_ps(e0, o0)), lanes8(_mm256_add_ps(e1, o1)), lanes8(_mm256_add_ps(e2, o2)),
                        lanes8(_mm256_add_ps(e3, o3))};
      for (std::size_t m = 0; m < 4; ++m) {
        const float* b = c - 8 * m;
        for (std::size_t i = 8 * blocks; i < w; ++i) sums[m] += static_cast<double>(a[i]) * b[i];
        dots[k + r + 8 * m] = sums[m];
      }
    }
  }
  for (; k < count; ++k) dots[k] = dot_one_avx2(a, x + (n - w - first - k), w);
}
#endif

bool avx2_available() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

struct Kernel {
  SearchFn exact;
  DotsFn dots;
};

Kernel kernel(detail::PitchKernel k) noexcept {
#if defined(__x86_64__)
  if (k == detail::PitchKernel::avx2) return {search_avx2, dots_avx2};
#endif
  (void)k;
  return {search_portable, dots_portable};
}

const Kernel search = kernel(avx2_available() ? detail::PitchKernel::avx2 : detail::PitchKernel::portable);

// Most lags of a wide search are nowhere near the best, so a cheap first pass
// screens them out and only the few that might win are run through the exact
// kernel, whose result (lag and correlation) is therefore bit for bit what the
// exact kernel alone would return over the whole range.
//
// The screen: every lag's inner product from the fast dot kernel and its window
// energy from running sums in double (exact squares, one addition and one
// subtraction per lag). From these, bounds that provably hold what the exact
// kernel would compute: float sums of terms rounded at most k times are within
// k x 2^-24 of the true value, relative to the sum of the terms' magnitudes,
// which for an inner product is at most sqrt(candidate energy x reference
// energy) and for an energy is the energy itself. One lag that looks best gives
// a lower bound M on the highest correlation; a lag whose upper bound is below M
// cannot be the first of highest correlation, and every other lag is run
// exactly, in order. On a voiced history that leaves the period's neighbours and
// its multiples: a few of 389 lags. The test runs on squares (c_high >= M as
// dot_high^2 >= M^2 x den_low^2) so the pass needs no square root or division
// per lag and vectorises.
//
// Ranges too short to gain (the fine search's 13 lags) or too long for the
// scratch space go straight to the exact kernel; so does anything the bounds
// cannot order (infinities, NaN, no positive correlation anywhere): the exact
// kernel then decides as it always has.
constexpr std::size_t kScreenMinLags = 32;
constexpr std::size_t kScreenMaxLags = 512;

PitchMatch screened_search(const Kernel& k, const float* x, std::size_t n, std::size_t w, std::size_t first,
                           std::size_t last, double reference_energy) noexcept {
  const std::size_t count = last - first + 1;
  if (count < kScreenMinLags || count > kScreenMaxLags) return k.exact(x, n, w, first, last, reference_energy);

  double dots[kScreenMaxLags];
  double energies[kScreenMaxLags];
  k.dots(x, n, w, first, count, dots);

  // Window energies (squares of floats are exact in double): the first window
  // summed, then one step per lag, gaining the sample before the window and
  // losing its newest, the difference formed off the chain of additions. The
  // same pass keeps the largest energy and the lag that looks best by the
  // signed squared correlation d |d| / e, compared by cross-multiplying rather
  // than divided out, in four lanes so that no compare waits for the one before.
  // Any lag's lower bound will do for the M below; a good one keeps the
  // candidates few.
  const std::size_t start = n - w - first;  // lag first + j reads x[start - j, start - j + w)
  const auto square = [x](std::size_t i) noexcept { return static_cast<double>(x[i]) * x[i]; };
  double energy = 0.0;
  {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= w; i += 4) {
      s0 += square(start + i);
      s1 += square(start + i + 1);
      s2 += square(start + i + 2);
      s3 += square(start + i + 3);
    }
    for (; i < w; ++i) s0 += square(start + i);
    energy = (s0 + s1) + (s2 + s3);
  }
  constexpr double tiny = 1e-30;  // far above what float underflow can lose in any sum here
  double energy_max = 0.0;
  bool finite = std::isfinite(reference_energy) && reference_energy <= 1e30;
  double top_num[4] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  double top_den[4] = {1.0, 1.0, 1.0, 1.0};
  std::size_t top_at[4] = {0, 0, 0, 0};
  for (std::size_t j = 0; j < count; ++j) {
    if (j > 0) energy += square(start - j) - square(start - j + w);
    energies[j] = energy;
    energy_max = std::max(energy_max, energy);
    finite = finite && energy <= 1e30;  // false for NaN too
    const std::size_t c = j & 3;
    const double num = dots[j] * std::abs(dots[j]);
    const double den = std::max(energy, tiny);
    const bool better = num * top_den[c] > top_num[c] * den;
    top_num[c] = better ? num : top_num[c];
    top_den[c] = better ? den : top_den[c];
    top_at[c] = better ? j : top_at[c];
  }
  // Beyond 1e30 the exact kernel's float sums could overflow, and NaN or
  // infinity orders nothing: the exact kernel decides.
  if (!finite) return k.exact(x, n, w, first, last, reference_energy);

  constexpr double u_float = 0x1p-24;
  constexpr double u_double = 0x1p-53;
  constexpr double widen = 1e-12;  // far above the few double roundings of each bound
  // No kernel rounds a term more than w / 4 + 16 times: the portable dot kernel
  // runs one four-lane chain per lag (w / 4 additions), the others at most w / 16
  // multiply-adds per lane, and each adds a few for the lanes' sum and the tail.
  const double depth = static_cast<double>(w) / 4.0 + 16.0;
  const double gamma = depth * u_float / (1.0 - depth * u_float);
  // The running energies: a starting sum of w squares, then two roundings per
  // step, each at most an ulp of a window's energy or of one square.
  const double energy_error = (static_cast<double>(w + 3 * count) + 8.0) * u_double * energy_max * 1.01 + tiny;
  const double reference_high = reference_energy * (1.0 + static_cast<double>(w + 8) * u_double);
  // Any exact inner product is within this of the screen's: both are within
  // gamma x sqrt(reference x candidate energy) of the true value.
  const double dot_error = 2.0 * gamma * std::sqrt(reference_high * (energy_max + energy_error)) * (1.0 + widen) + tiny;

  std::size_t lane = 0;
  for (std::size_t c = 1; c < 4; ++c) lane = top_num[c] * top_den[lane] > top_num[lane] * top_den[c] ? c : lane;
  const std::size_t guess = top_at[lane];
  const double guess_dot_low = dots[guess] - std::abs(dots[guess]) * widen - dot_error;
  const double guess_energy_high = (energies[guess] + energy_error) * (1.0 + gamma) * (1.0 + widen);
  const double guess_den_high = std::max(std::sqrt(guess_energy_high * reference_energy), 1e-9);
  const double best_low = guess_dot_low / guess_den_high * (1.0 - widen);
  // (So small a best leaves squares that underflow: not worth screening.)
  if (!(best_low > 1e-100)) return k.exact(x, n, w, first, last, reference_energy);

  // Lag j may win only when (dot + error) / den_low >= best_low, den_low being
  // the exact kernel's smallest possible denominator (never below its 1e-9 floor).
  const double best_low_sq = best_low * best_low;
  const double energy_scale = (1.0 - gamma) * (1.0 - widen) * reference_energy;
  bool candidate[kScreenMaxLags];
  for (std::size_t j = 0; j < count; ++j) {
    const double dot_high = dots[j] + std::abs(dots[j]) * widen + dot_error;
    const double den_low_sq = std::max(std::max(energies[j] - energy_error, 0.0) * energy_scale, 1e-18);
    candidate[j] = dot_high > 0.0 && dot_high * dot_high * (1.0 + widen) >= best_low_sq * den_low_sq;
  }
  PitchMatch best;
  for (std::size_t j = 0; j < count; ++j) {
    if (!candidate[j]) continue;
    const PitchMatch m = k.exact(x, n, w, first + j, first + j, reference_energy);
    if (!best.found || m.correlation > best.correlation) best = m;
  }
  return best;
}

// The sum of squares of the reference (the last `window` samples), in this
// order: every search's correlations divide by it, so whoever computes it ahead
// of the search must add in exactly this order.
inline double reference_energy_of(const float* reference, std::size_t window) noexcept {
  double energy = 0.0;
  for (std::size_t i = 0; i < window; ++i) energy += static_cast<double>(reference[i]) * reference[i];
  return energy;
}

// A search whose reference energy is known (the caller guarantees 0 < window <= n).
PitchMatch search_with_energy(const Kernel& k, bool screen, std::span<const float> x, std::size_t window,
                              std::size_t min_lag, std::size_t max_lag, double reference_energy) noexcept {
  const std::size_t n = x.size();
  if (reference_energy < 1e-6 || min_lag > max_lag) return {};
  // Lags stop before the first one whose window would start before the signal.
  const std::size_t last = std::min(max_lag, n - window);
  if (min_lag > last) return {};
  if (!screen) return k.exact(x.data(), n, window, min_lag, last, reference_energy);
  return screened_search(k, x.data(), n, window, min_lag, last, reference_energy);
}

PitchMatch run_search(const Kernel& k, bool screen, std::span<const float> x, std::size_t window,
                      std::size_t min_lag, std::size_t max_lag) noexcept {
  const std::size_t n = x.size();
  if (window == 0 || window > n) return {};
  return search_with_energy(k, screen, x, window, min_lag, max_lag,
                            reference_energy_of(x.data() + (n - window), window));
}

}  // namespace

PitchMatch pitch_search(std::span<const float> x, std::size_t window, std::size_t min_lag,
                        std::size_t max_lag) noexcept {
  return run_search(search, true, x, window, min_lag, max_lag);
}

namespace detail {

bool pitch_kernel_available(PitchKernel k) noexcept { return k == PitchKernel::portable || avx2_available(); }

PitchMatch pitch_search_with(PitchKernel k, std::span<const float> x, std::size_t window, std::size_t min_lag,
                             std::size_t max_lag) noexcept {
  return run_search(kernel(k), true, x, window, min_lag, max_lag);
}

PitchMatch pitch_search_exhaustive(PitchKernel k, std::span<const float> x, std::size_t window, std::size_t min_lag,
                                   std::size_t max_lag) noexcept {
  return run_search(kernel(k), false, x, window, min_lag, max_lag);
}

}  // namespace detail

PitchConcealer::PitchConcealer() : history_(kConcealHistorySamples, 0.0f), decimated_(kConcealHistorySamples / 4, 0.0f) {}

void PitchConcealer::start(ConcealHistory history, std::size_t next_index) noexcept {
  constexpr std::size_t kSize = kConcealHistorySamples;
  next_index %= kSize;
  std::copy(history.begin() + static_cast<std::ptrdiff_t>(next_index), history.end(), history_.begin());
  std::copy(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(next_index),
            history_.begin() + static_cast<std::ptrdiff_t>(kSize - next_index));
  produced_ = 0;
  correlation_ = 0.0;

  // Both searches' reference energies are long chains of dependent additions
  // (1024 and 256 of them, in a fixed order); run side by side with the
  // decimation, each hides the others' latency.
  constexpr std::size_t kDecimated = kSize / 4;
  constexpr std::size_t kCoarseWindow = 256;
  constexpr std::size_t kFineWindow = 1024;
  static_assert(kFineWindow == kDecimated);
  const float* h = history_.data();
  float* d = decimated_.data();
  const float* fine_reference = h + (kSize - kFineWindow);
  double fine_energy = 0.0;
  double coarse_energy = 0.0;
  std::size_t i = 0;
  for (; i < kDecimated - kCoarseWindow; ++i) {
    d[i] = (h[4 * i] + h[4 * i + 1] + h[4 * i + 2] + h[4 * i + 3]) * 0.25f;
    fine_energy += static_cast<double>(fine_reference[i]) * fine_reference[i];
  }
  for (; i < kDecimated; ++i) {
    d[i] = (h[4 * i] + h[4 * i + 1] + h[4 * i + 2] + h[4 * i + 3]) * 0.25f;
    fine_energy += static_cast<double>(fine_reference[i]) * fine_reference[i];
    coarse_energy += static_cast<double>(d[i]) * d[i];
  }

  const PitchMatch coarse = search_with_energy(search, true, decimated_, kCoarseWindow, 12, 400, coarse_energy);
  if (coarse.found) {
    const std::size_t center = 4 * coarse.lag;
    const PitchMatch fine =
        search_with_energy(search, true, history_, kFineWindow, center < 6 ? 0 : center - 6, center + 6, fine_energy);
    correlation_ = fine.found ? fine.correlation : 0.0;
    if (fine.found && fine.correlation >= 0.6 && fine.lag > 0) {
      mode_ = Mode::repeat;
      period_ = fine.lag;
      return;
    }
  }
  mode_ = Mode::hold;
  period_ = 0;
  hold_ = history_[kSize - 1];
}

float PitchConcealer::next() noexcept {
  if (mode_ == Mode::hold) {
    hold_ *= 0.995f;
    return hold_;
  }
  const float s = history_[kConcealHistorySamples - period_ + (produced_ % period_)];
  float gain = 1.0f;
  if (produced_ >= 480) {
    gain = std::max(0.0f, 1.0f - static_cast<float>(produced_ - 480) / 1440.0f);
  }
  ++produced_;
  return s * gain;
}

void PitchConcealer::reset() noexcept {
  mode_ = Mode::hold;
  hold_ = 0.0f;
  period_ = 0;
  produced_ = 0;
  correlation_ = 0.0;
}

namespace {
std::variant<ZeroConcealer, DecayConcealer, PitchConcealer> make_concealer(ConcealMode mode) {
  switch (mode) {
    case ConcealMode::decay:
      return DecayConcealer{};
    case ConcealMode::pitch:
      return PitchConcealer{};
    case ConcealMode::zero:
      break;
  }
  return ZeroConcealer{};
}
}  // namespace

Concealer::Concealer(ConcealMode mode) : mode_(mode), impl_(make_concealer(mode)) {}

void Concealer::start(ConcealHistory history, std::size_t next_index) noexcept {
  std::visit([&](auto& c) { c.start(history, next_index); }, impl_);
}

float Concealer::next() noexcept {
  return std::visit([](auto& c) { return c.next(); }, impl_);
}

void Concealer::reset() noexcept {
  std::visit([](auto& c) { c.reset(); }, impl_);
}

}  // namespace tova
