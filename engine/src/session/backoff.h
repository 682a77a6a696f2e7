#pragma once

// The retry delay of refusals, ticket fetches, the event long-poll and chat.

#include <chrono>
#include <cstdint>

namespace tova {

// Whether each delay is varied by up to ±20 %, so that many members refused or
// cut off at the same moment do not all come back at the same moment.
enum class BackoffSpread : bool { off, on };

// A retry delay that starts at `initial` and doubles on every use up to 30 s.
// Not thread-safe: its owner guards it (the session keeps its two under one
// mutex).
class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;
  // The longest delay: a room that comes back is noticed within half a minute
  // (plus the spread) however long it was gone.
  static constexpr Duration kCap = std::chrono::seconds(30);

  // [any-thread] `current` starts at `initial`, uncapped until the first use or
  // reset.
  Backoff(Duration initial, BackoffSpread spread) noexcept : initial_(initial), current_(initial), spread_(spread) {}

  // [any-thread] Back to the start: `current` becomes `initial`, capped at 30 s.
  void reset() noexcept { current_ = initial_ < kCap ? initial_ : kCap; }

  Duration initial() const noexcept { return initial_; }
  Duration current() const noexcept { return current_; }
  BackoffSpread spread() const noexcept { return spread_; }

 private:
  friend Duration backoff_next(Backoff& backoff) noexcept;
  Duration initial_;
  Duration current_;
  BackoffSpread spread_;
};

// [any-thread] The delay to wait now: `current` (varied within [0.8, 1.2) of it
// with spread), after which `current` doubles, capped at 30 s. The random value
// comes from a per-thread generator seeded from the operating system.
[[nodiscard]] Backoff::Duration backoff_next(Backoff& backoff) noexcept;

// [any-thread] `d` varied by the 64-bit random value `x`: with u the top 53 bits
// of x as a fraction in [0, 1), d × (1 + 0.2 × (2u − 1)), in [0.8 d, 1.2 d). Pure;
// x = 0 gives 0.8 d.
[[nodiscard]] Backoff::Duration spread_delay(Backoff::Duration d, std::uint64_t x) noexcept;

}  // namespace tova
