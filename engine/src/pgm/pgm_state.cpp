#include "engine/src/pgm/pgm_state.h"

#include <utility>

namespace tova {

void clear_pgm(PgmState& pgm) {
  std::optional<PgmSong> dropped;
  {
    const std::lock_guard lock(pgm.load_mutex);
    ++pgm.load.generation;
    dropped = std::exchange(pgm.load.queued, std::nullopt);
    pgm.load.loading.reset();
    pgm.load.error.reset();
  }
  // A song is megabytes: freed after the lock, so the page's snapshot of the
  // slot never waits for it.
}

void reset_pgm_link(ClickConnection& link) { link.link.clear_keys(); }

}  // namespace tova
