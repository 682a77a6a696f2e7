#include "core/src/mix/conceal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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
#endif

bool avx2_available() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

SearchFn kernel(detail::PitchKernel k) noexcept {
#if defined(__x86_64__)
  if (k == detail::PitchKernel::avx2) return search_avx2;
#endif
  (void)k;
  return search_portable;
}

const SearchFn search = kernel(avx2_available() ? detail::PitchKernel::avx2 : detail::PitchKernel::portable);

PitchMatch run_search(SearchFn fn, std::span<const float> x, std::size_t window, std::size_t min_lag,
                      std::size_t max_lag) noexcept {
  const std::size_t n = x.size();
  if (window == 0 || window > n) return {};
  const float* reference = x.data() + (n - window);
  double reference_energy = 0.0;
  for (std::size_t i = 0; i < window; ++i) reference_energy += static_cast<double>(reference[i]) * reference[i];
  if (reference_energy < 1e-6 || min_lag > max_lag) return {};
  // Lags stop before the first one whose window would start before the signal.
  const std::size_t last = std::min(max_lag, n - window);
  if (min_lag > last) return {};
  return fn(x.data(), n, window, min_lag, last, reference_energy);
}

}  // namespace

PitchMatch pitch_search(std::span<const float> x, std::size_t window, std::size_t min_lag,
                        std::size_t max_lag) noexcept {
  return run_search(search, x, window, min_lag, max_lag);
}

namespace detail {

bool pitch_kernel_available(PitchKernel k) noexcept { return k == PitchKernel::portable || avx2_available(); }

PitchMatch pitch_search_with(PitchKernel k, std::span<const float> x, std::size_t window, std::size_t min_lag,
                             std::size_t max_lag) noexcept {
  return run_search(kernel(k), x, window, min_lag, max_lag);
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

  for (std::size_t i = 0; i < kSize / 4; ++i) {
    decimated_[i] = (history_[4 * i] + history_[4 * i + 1] + history_[4 * i + 2] + history_[4 * i + 3]) * 0.25f;
  }

  const PitchMatch coarse = pitch_search(decimated_, 256, 12, 400);
  if (coarse.found) {
    const std::size_t center = 4 * coarse.lag;
    const PitchMatch fine = pitch_search(history_, 1024, center < 6 ? 0 : center - 6, center + 6);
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
