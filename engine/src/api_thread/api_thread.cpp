#include "engine/src/api_thread/api_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/rt/thread.h"

namespace tova {

struct ApiTaskHandle {
  asio::cancellation_signal signal;  // emitted only on the "api" thread
  std::atomic<bool> finished{false};
};

namespace {

// The write-once runtime cell and the lock that serialises the first start.
std::atomic<ApiRuntime*> g_runtime{nullptr};
std::mutex g_start_mutex;

// Logs a task that ended by an exception other than its own abort: such a task
// sends nothing, and its blocking caller sees the engine-ending error.
void note_task_end(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    std::fprintf(stderr, "API 工作意外結束:%s\n", err.what());
  } catch (const std::exception& err) {
    std::fprintf(stderr, "API 工作意外結束:%s\n", err.what());
  } catch (...) {
    std::fprintf(stderr, "API 工作意外結束\n");
  }
}

// Starts `task` from a fresh handler. co_spawn dispatches: called on the "api"
// thread it would run the task at once, inside spawn and under the list's lock,
// and a task that spawns in turn would take that lock again. An abort that lands
// while the task waits here ends it before its first step.
asio::awaitable<void> start_later(asio::awaitable<void> task) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  co_await std::move(task);
}

}  // namespace

Result<ApiThread> spawn_api_thread() {
  ApiRuntime* rt = g_runtime.load(std::memory_order_acquire);
  if (!rt) {
    std::lock_guard start(g_start_mutex);
    rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) {
      auto* fresh = new ApiRuntime();
      try {
        std::thread api([fresh] {
          const rt::ThreadSetUp thread_set_up("api");
          fresh->api_thread_.store(std::this_thread::get_id(), std::memory_order_release);
          // The guard is the future that never completes: run() never returns.
          auto guard = asio::make_work_guard(fresh->io_);
          fresh->io_.run();
        });
        // Named here too: the thread's own naming may not have run by the
        // time the start that made it returns and someone looks.
        (void)pthread_setname_np(api.native_handle(), "api");
        api.detach();
      } catch (const std::system_error& e) {
        delete fresh;  // nothing runs on it yet
        return fail(e.what());
      }
      // From here on the api thread uses the runtime, so it is never freed. A pool
      // thread that cannot start leaves a smaller pool; none at all is a failure,
      // and the runtime is then abandoned (stopped, not freed).
      std::size_t started = 0;
      std::string why;
      for (std::size_t i = 0; i < ApiRuntime::kPoolThreads; ++i) {
        try {
          std::thread worker([fresh] {
            const rt::ThreadSetUp thread_set_up("api-pool");
            fresh->pool_.attach();
          });
          (void)pthread_setname_np(worker.native_handle(), "api-pool");
          worker.detach();
          ++started;
        } catch (const std::system_error& e) {
          why = e.what();
        }
      }
      if (started == 0) {
        fresh->io_.stop();
        return fail(why);
      }
      g_runtime.store(fresh, std::memory_order_release);
      rt = fresh;
    }
  }
  return ApiThread(rt, std::make_shared<ApiTaskList>());
}

void ApiThread::spawn(asio::awaitable<void> task) const { (void)spawn_abortable(std::move(task)); }

void TaskAborter::abort() const {
  auto handle = handle_.lock();
  if (!handle || !runtime_) return;
  // The signal belongs to the "api" thread; the task was started before this post.
  asio::post(runtime_->io(), [handle] {
    if (!handle->finished.load(std::memory_order_acquire)) handle->signal.emit(asio::cancellation_type::terminal);
  });
}

TaskAborter ApiThread::spawn_abortable(asio::awaitable<void> task) const {
  std::unique_lock lock(tasks_->mutex);
  if (tasks_->closed) {
    lock.unlock();
    return {};  // `task` is destroyed unstarted, outside the lock
  }
  std::erase_if(tasks_->handles, [](const auto& h) { return h->finished.load(std::memory_order_acquire); });
  auto handle = std::make_shared<ApiTaskHandle>();
  // The completion handler keeps the handle, and with it the signal, alive until
  // the coroutine is gone.
  asio::co_spawn(runtime_->io(), start_later(std::move(task)),
                 asio::bind_cancellation_slot(handle->signal.slot(), [handle](std::exception_ptr e) {
                   handle->finished.store(true, std::memory_order_release);
                   note_task_end(e);
                 }));
  TaskAborter aborter(runtime_, handle);
  tasks_->handles.push_back(std::move(handle));
  return aborter;
}

void ApiThread::abort_all() const { abort_registered(true); }

void ApiThread::abort_tasks() const { abort_registered(false); }

void ApiThread::abort_registered(bool close) const {
  std::vector<std::shared_ptr<ApiTaskHandle>> taken;
  {
    std::lock_guard lock(tasks_->mutex);
    if (close) tasks_->closed = true;
    taken.swap(tasks_->handles);
  }
  if (taken.empty()) return;
  // Cancellation signals belong to the "api" thread: emit them there. Every
  // handle here was registered before this post, so its task has been started.
  asio::post(runtime_->io(), [taken = std::move(taken)] {
    for (const auto& h : taken) {
      if (!h->finished.load(std::memory_order_acquire)) h->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool ApiThread::is_closed() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->closed;
}

std::size_t ApiThread::registered_for_test() const {
  std::lock_guard lock(tasks_->mutex);
  return tasks_->handles.size();
}

}  // namespace tova
