#pragma once

// The one way the engine starts a thread of its own: every engine thread
// ("events", "net-probe", "control", "account", "commands", "commands-net",
// "audio") goes through start_engine_thread, so each gets its name, a stack of a
// known size and a kept outcome in the same way.
//
// Why not std::thread: its stack is glibc's default, which follows the stack
// rlimit of whoever launched the program (8 MiB from a terminal, 16 MiB or
// "unlimited" under some session managers), so the same build would behave
// differently per desktop. And an exception escaping a std::thread body ends the
// whole process; here it ends only its own thread and waits for the joiner.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/error.h"

namespace tova {

// 2 MiB: the engine's loops keep their buffers on the heap; none needs more, and
// a fixed figure keeps 12 threads' reserve predictable.
inline constexpr std::size_t kEngineThreadStack = 2 * 1024 * 1024;

// How a body ended, kept for the joiner: nothing on a normal return, else the
// text of the exception that ended it.
struct ThreadOutcome {
  std::optional<std::string> failure;
};

// A started engine thread. Move-only. Unlike std::thread, a handle dropped while
// still joinable detaches its thread (a failed engine start lets go of the
// threads it started that way).
class EngineThread {
 public:
  EngineThread() noexcept = default;
  EngineThread(EngineThread&& other) noexcept;
  EngineThread& operator=(EngineThread&& other) noexcept;
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  ~EngineThread();

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  // [any-thread but its own] Waits for the body to end and returns its outcome.
  ThreadOutcome join();
  // [any-thread] Lets the thread run on unwatched.
  void detach() noexcept;
  // [any-thread] True on the thread itself.
  [[nodiscard]] bool is_current() const noexcept;
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // The outcome, shared by the thread and its handle (engine_thread.cpp).
  struct Shared;

 private:
  friend struct ThreadStart;
  pthread_t thread_{};
  bool joinable_ = false;
  std::string name_;
  std::shared_ptr<Shared> shared_;
};

// A body of any callable type, move-only ones (owning a channel's receiver)
// included.
class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

struct ThreadStart {
  // [any-thread] The untyped part of start_engine_thread.
  static Result<EngineThread> start(std::string name, std::unique_ptr<ThreadBody> body);
};

// [any-thread] Starts `body()` on a new thread with a kEngineThreadStack stack.
// The thread first takes `name` (what ps, top and /proc show) and then runs the
// body; an exception escaping it is caught there and kept as the outcome. The
// error is the operating system's text when it refuses a new thread; `body` is
// then destroyed on the caller's thread.
template <class F>
[[nodiscard]] Result<EngineThread> start_engine_thread(std::string name, F body) {
  struct Typed final : ThreadBody {
    explicit Typed(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  return ThreadStart::start(std::move(name), std::make_unique<Typed>(std::move(body)));
}

// What tests change in the helper, process-wide (the test program of the engine
// start sets it before a start; nothing else touches it).
struct ThreadTestHooks {
  // A thread of this name is refused as the system would refuse it (EAGAIN).
  std::optional<std::string> refuse;
  // The body of a thread of this name throws before it starts its work.
  std::optional<std::string> throw_in;
  // Runs on the starting thread once a new thread exists and before its handle
  // is made: a test waits here for the thread to end first.
  std::function<void()> after_create;
};
void set_thread_test_hooks(ThreadTestHooks hooks);

}  // namespace tova
