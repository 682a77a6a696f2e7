#pragma once

// The "api" thread: the one asynchronous runtime of the process that performs every
// request to the service, and the per-user task lists on it.
//
// The runtime is an Asio io_context driven by a single detached thread named "api"
// for the life of the process, plus an Asio thread pool for work that may block
// (the token source, locks, other threads). Every user (the engine, analytics, the
// sign-in storage, the live broadcast and listener) takes an ApiThread of its own on
// it: the shared runtime plus its own ApiTaskList, which it can close to abort its
// tasks without touching anyone else's.
//
// Tasks are C++20 coroutines (asio::awaitable<void>). Aborting a task emits Asio's
// terminal cancellation into whatever it is parked on (a transfer, a timer, pool
// work); the parked operation then fails with operation_aborted, the coroutine
// unwinds and everything it captured, a reply channel's sending end included, is
// dropped without being used.
//
// GCC 12 note, for every coroutine of the project: an aggregate or a lambda
// created as a temporary inside a co_await expression is destroyed twice
// (`co_await f(Request{...})`, `co_await run_on_pool(rt, [x] {...})` both free
// the same memory twice). Name such values in a statement of their own and
// co_await on names: `auto work = [x] {...}; co_await run_on_pool(rt, std::move(work));`.
// The address-sanitizer build of the tests catches a slip.

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "core/src/error.h"
#include "engine/src/api_thread/reply_channel.h"

namespace tova {

class Api;

// The process-wide runtime. Built once by spawn_api_thread and never destroyed: the
// "api" thread and the pool threads are detached and run until the process exits.
class ApiRuntime {
 public:
  ApiRuntime(const ApiRuntime&) = delete;
  ApiRuntime& operator=(const ApiRuntime&) = delete;

  // [any-thread] The io_context that the "api" thread runs.
  asio::io_context& io() noexcept { return io_; }
  // [any-thread] The pool for blocking work.
  asio::thread_pool& pool() noexcept { return pool_; }
  // [any-thread] True on the "api" thread itself.
  bool on_api_thread() const noexcept { return api_thread_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Threads of the pool for blocking work. The blocking work of a request is
  // short (an authorisation header, a token refresh); eight threads let that many
  // requests wait on the token source at once without starving the others.
  static constexpr std::size_t kPoolThreads = 8;

 private:
  friend Result<class ApiThread> spawn_api_thread();
  ApiRuntime() : pool_(0) {}

  asio::io_context io_;
  asio::thread_pool pool_;
  std::atomic<std::thread::id> api_thread_{};
};

// One started task: its cancellation signal and whether it has finished.
// The signal is only ever emitted on the "api" thread.
struct ApiTaskHandle;

// This user's started tasks and the closed flag, behind a mutex.
struct ApiTaskList {
  std::mutex mutex;
  std::vector<std::shared_ptr<ApiTaskHandle>> handles;  // finished ones removed lazily
  bool closed = false;                                  // set by abort_all, never cleared
};

// Aborts one started task (the room session replaces its running poll this way).
class TaskAborter {
 public:
  TaskAborter() = default;
  // [any-thread] Ends the task where it waits, as abort_all would; nothing once it
  // has finished or when it never started.
  void abort() const;

 private:
  friend class ApiThread;
  TaskAborter(ApiRuntime* runtime, std::weak_ptr<ApiTaskHandle> handle) : runtime_(runtime), handle_(std::move(handle)) {}
  ApiRuntime* runtime_ = nullptr;
  std::weak_ptr<ApiTaskHandle> handle_;
};

// A user's handle on the runtime: the runtime and its own task list. Copies share
// the list.
class ApiThread {
 public:
  // [any-thread] Starts `task` on the runtime and registers it, or drops it
  // unstarted (destroying what it captured) when the list is closed. Blocks only on
  // the list's lock.
  void spawn(asio::awaitable<void> task) const;
  // [any-thread] spawn, and a handle that aborts this one task (empty when the
  // list was closed).
  TaskAborter spawn_abortable(asio::awaitable<void> task) const;

  // [any-thread] Closes the list for good and aborts every task registered in it.
  // Tasks of other ApiThreads and tasks started outside the list go on.
  void abort_all() const;
  // [any-thread] Aborts every task registered so far and leaves the list open, so
  // later tasks run: for a user that outlives the engine that aborts it (the
  // sign-in service lives on for the next engine start).
  void abort_tasks() const;

  // [any-thread] True once abort_all was called.
  [[nodiscard]] bool is_closed() const;

  // [any-thread] The shared runtime.
  ApiRuntime& runtime() const noexcept { return *runtime_; }

  // [any-thread, never the "api" thread] Runs `work()` (a callable returning
  // asio::awaitable<T>) as a task of this list and blocks until it ends. Empty when
  // the task was dropped unstarted (closed list) or aborted.
  template <class T, class Work>
  [[nodiscard]] std::optional<T> call(Work work) const;

  // [any-thread, never the "api" thread] The blocking call of every blocking runner
  // of the API client: runs `work(api_copy, generation)` (returning
  // asio::awaitable<ApiResult<T>>) on the ApiThread of `api` and hands the outcome
  // over under the sign-in lock. Defined in engine/src/api/run_blocking.h.
  template <class Work>
  auto run_blocking(const Api& api, Work work) const;

  // Number of registered handles (finished ones included until the next spawn).
  // For tests.
  [[nodiscard]] std::size_t registered_for_test() const;

 private:
  friend Result<ApiThread> spawn_api_thread();
  ApiThread(ApiRuntime* runtime, std::shared_ptr<ApiTaskList> tasks) : runtime_(runtime), tasks_(std::move(tasks)) {}
  void abort_registered(bool close) const;

  ApiRuntime* runtime_;
  std::shared_ptr<ApiTaskList> tasks_;
};

// [any-thread] Returns a new ApiThread (an empty, open task list) on the process's
// runtime, building the runtime and starting the "api" thread on the first call.
// Fails with the operating system's description when the threads cannot start; a
// later call then tries again.
[[nodiscard]] Result<ApiThread> spawn_api_thread();

template <class T, class Work>
std::optional<T> ApiThread::call(Work work) const {
  assert(!runtime_->on_api_thread() && "a blocking call on the api thread would wait for itself");
  auto [tx, rx] = make_reply_channel<T>();
  // Parameters, not captures: the coroutine frame owns its copies.
  spawn([](Work w, ReplySender<T> sender) -> asio::awaitable<void> {
    sender.send(co_await w());
  }(std::move(work), std::move(tx)));
  return rx.wait();
}

}  // namespace tova
