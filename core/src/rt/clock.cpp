/*
 * Lends callers one stateless real clock by reference.
 */
#include "core/src/rt/clock.h"

namespace tova {

const Clock& system_clock() noexcept {
  // Initialised exactly once, even if first calls race.
  static const SystemClock clock;
  return clock;
}

}  // namespace tova
