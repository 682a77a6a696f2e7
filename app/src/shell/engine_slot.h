#pragma once

// The shell's hold on the engine: the running engine from set-up until the
// first way out takes it, and what went wrong when it did not start.

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/src/start/start_engine.h"

namespace tova::app {

// A mutex around the optional engine. Holders of the lock (commands, snapshots,
// boot reports) only send or read; nobody frees the engine under it, so none of
// them waits for the engine's shutdown.
class EngineSlot {
 public:
  // [main-thread, set-up]
  void put(Engine engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
  }

  // [any-thread] The engine, leaving the slot empty.
  [[nodiscard]] std::optional<Engine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(engine_, std::nullopt);
  }

  // [any-thread] Calls `use` with the running engine under the lock; false when
  // there is none. `use` must not block.
  template <class F>
  bool with(F&& use) {
    std::lock_guard lock(mutex_);
    if (!engine_) return false;
    use(*engine_);
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<Engine> engine_;
};

// Why the engine did not start, for the page's failure screen.
struct StartError {
  std::string log;      // the log to send (shell_log_path)
  std::string message;  // "引擎起不來:" and the error with its causes

  // [any-thread] {"log":…,"message":…}
  [[nodiscard]] std::string json() const;
};

// [any-thread] Takes the engine out of `slot` and frees it outside the lock:
// the goodbyes to the room and the collector (at most about 1 s each) and the
// joins of the engine's threads. Any number of calls, from any thread; all but
// the first free nothing, as does a null slot.
void stop_engine(EngineSlot* slot);

}  // namespace tova::app
