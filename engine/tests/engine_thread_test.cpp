// The engine's thread start: a thread may end, and free what it was handed,
// before the start that created it has returned.

#include <chrono>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "engine/src/threads/engine_thread.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// Releases `exited` when its thread has ended: thread_local destructors run after
// the thread's start routine has returned, so after everything it freed on the
// way out.
struct ExitSignal {
  std::binary_semaphore* exited = nullptr;
  ~ExitSignal() {
    if (exited) exited->release();
  }
};
thread_local ExitSignal t_exit_signal;

// A body capture that arms the exit signal when it is destroyed, which the start
// does on the new thread whether or not the body ran.
struct ArmsExitSignal {
  explicit ArmsExitSignal(std::binary_semaphore* s) : exited(s) {}
  ArmsExitSignal(ArmsExitSignal&& other) noexcept : exited(std::exchange(other.exited, nullptr)) {}
  ArmsExitSignal& operator=(ArmsExitSignal&&) = delete;
  ~ArmsExitSignal() {
    if (exited) t_exit_signal.exited = exited;
  }
  std::binary_semaphore* exited;
};

// Every start here lets its thread end completely before the handle is made; the
// handle must still carry the outcome (and, under the address sanitizer, touch
// nothing the thread freed).
TEST(EngineThreadStart, AThreadThatEndsBeforeItsStartReturnsKeepsItsOutcome) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"control", true}, Case{"account", false}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) {
      std::binary_semaphore exited(0);
      bool ended_first = false;
      set_thread_test_hooks({.refuse = std::nullopt,
                             .throw_in = c.throws ? std::optional<std::string>(c.name) : std::nullopt,
                             .after_create = [&] { ended_first = exited.try_acquire_for(30s); }});
      auto thread = start_engine_thread(c.name, [armed = ArmsExitSignal(&exited)] {});
      set_thread_test_hooks({});
      ASSERT_TRUE(thread.has_value()) << thread.error().full();
      ASSERT_TRUE(ended_first);
      EXPECT_EQ(thread->name(), c.name);
      const ThreadOutcome outcome = thread->join();
      if (c.throws) {
        EXPECT_EQ(outcome.failure, std::string("test hook: ") + c.name + " ended by an exception");
      } else {
        EXPECT_EQ(outcome.failure, std::nullopt);
      }
    }
  }
}

}  // namespace
}  // namespace tova
