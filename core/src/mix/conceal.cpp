#include "core/src/mix/conceal.h"

#include <algorithm>
#include <cmath>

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

struct DotEnergy {
  double dot;
  double energy;  // of b
};

// Sum of a*b and of b*b. Eight independent float lanes per sum so the compiler can
// keep them in vector registers without reassociating (no fast-math here); the
// lanes are added in double. Over at most 1024 terms of audio the float lanes lose
// about 1e-6 relative, far below what the 0.6 correlation threshold can feel. This
// is the whole cost of a pitch concealment start, which runs inside the audio
// callback at the first sample of a gap.
DotEnergy dot_energy(const float* a, const float* b, std::size_t n) noexcept {
  constexpr std::size_t kLanes = 8;
  float dot[kLanes] = {};
  float energy[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      dot[k] += a[i + k] * b[i + k];
      energy[k] += b[i + k] * b[i + k];
    }
  }
  double d = 0.0, e = 0.0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    d += dot[k];
    e += energy[k];
  }
  for (; i < n; ++i) {
    d += static_cast<double>(a[i]) * b[i];
    e += static_cast<double>(b[i]) * b[i];
  }
  return {d, e};
}

}  // namespace

PitchMatch pitch_search(std::span<const float> x, std::size_t window, std::size_t min_lag,
                        std::size_t max_lag) noexcept {
  const std::size_t n = x.size();
  if (window == 0 || window > n) return {};
  const float* reference = x.data() + (n - window);
  double reference_energy = 0.0;
  for (std::size_t i = 0; i < window; ++i) reference_energy += static_cast<double>(reference[i]) * reference[i];
  if (reference_energy < 1e-6 || min_lag > max_lag) return {};

  PitchMatch best;
  for (std::size_t lag = min_lag; lag <= max_lag && lag + window <= n; ++lag) {
    const float* candidate = x.data() + (n - window - lag);
    const DotEnergy de = dot_energy(reference, candidate, window);
    const double c = de.dot / std::max(std::sqrt(de.energy * reference_energy), 1e-9);
    // The first lag of the highest correlation wins: a multiple of the period
    // correlates as well as the period itself and must not replace it.
    if (!best.found || c > best.correlation) {
      best.found = true;
      best.lag = lag;
      best.correlation = c;
    }
  }
  return best;
}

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
