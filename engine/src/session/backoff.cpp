#include "engine/src/session/backoff.h"

#include <sys/random.h>

#include <random>

namespace tova {

namespace {

// One generator per thread: no lock, and threads never share a sequence.
std::uint64_t random_u64() noexcept {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    if (::getentropy(&seed, sizeof seed) != 0) {
      // Without an entropy source the spread still works; only its independence
      // between processes suffers.
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace

Backoff::Duration spread_delay(Backoff::Duration d, std::uint64_t x) noexcept {
  const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
  const double seconds = std::chrono::duration<double>(d).count() * (1.0 + 0.2 * (2.0 * u - 1.0));
  const auto out = std::chrono::duration_cast<Backoff::Duration>(std::chrono::duration<double>(seconds));
  // Double rounding can land on 1.2 d itself for u next to 1; the range is open
  // there.
  const Backoff::Duration upper = d * 6 / 5;
  return out >= upper && d > Backoff::Duration::zero() ? upper - Backoff::Duration(1) : out;
}

Backoff::Duration backoff_next(Backoff& backoff) noexcept {
  const Backoff::Duration d = backoff.current_;
  backoff.current_ = d > Backoff::kCap / 2 ? Backoff::kCap : d * 2;
  if (backoff.spread_ == BackoffSpread::off) return d;
  return spread_delay(d, random_u64());
}

}  // namespace tova
