#pragma once

// Wall-clock stamps in Unix milliseconds and the ten-second staleness test.

#include <cstdint>

#include "core/src/rt/clock.h"

namespace tova {

// [any-thread] Milliseconds since 1970-01-01 00:00 UTC of the wall-clock reading
// `t`, truncated; 0 for a reading before 1970 (a clock set wrong must not wrap
// into the far future). Pure.
[[nodiscard]] std::uint64_t unix_time_ms(WallTime t) noexcept;

// [any-thread] unix_time_ms of the system's wall clock now. Ticket expiry times
// are compared with it.
[[nodiscard]] std::uint64_t unix_time_ms() noexcept;

// [any-thread] Whether at least 10 s passed from `then` to `now` (more than nine
// whole seconds); false when `now` is earlier. Tells that nothing arrived from the
// relay for ten seconds.
[[nodiscard]] bool older_than_9s(Instant then, Instant now) noexcept;

}  // namespace tova
