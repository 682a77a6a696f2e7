/*
 * Turns clock readings into whole units, answering negative spans first so that no cast sees one.
 */
#include "core/src/rt/time_stamps.h"

namespace tova {

std::uint64_t unix_time_ms(WallTime t) noexcept {
  const auto since = t.time_since_epoch();
  if (since < WallTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_time_ms() noexcept { return unix_time_ms(std::chrono::system_clock::now()); }

bool older_than_9s(Instant then, Instant now) noexcept {
  if (now < then) return false;
  // The cast drops the fraction: 9.999 s counts as 9 and fails, 10 s passes.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count() > 9;
}

}  // namespace tova
