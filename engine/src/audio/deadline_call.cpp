#include "engine/src/audio/deadline_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/src/rt/thread.h"

namespace tova {

DeadlineOutcome run_with_deadline(std::function<void()> work, std::chrono::milliseconds limit,
                                  const char* thread_name) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // Shared, so that the call survives a thread that cannot be started.
  auto call = std::make_shared<std::function<void()>>(std::move(work));
  std::thread helper;
  try {
    helper = std::thread([done, thread_name, call] {
      const rt::ThreadSetUp thread_set_up(thread_name);
      (*call)();
      // What the call owned goes with it, before the caller hears it finished.
      *call = nullptr;
      const std::lock_guard lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  } catch (const std::system_error&) {
    (*call)();
    return DeadlineOutcome::finished;
  }
  std::unique_lock lock(done->mutex);
  if (done->cv.wait_for(lock, limit, [&] { return done->done; })) {
    lock.unlock();
    helper.join();
    return DeadlineOutcome::finished;
  }
  lock.unlock();
  helper.detach();
  return DeadlineOutcome::abandoned;
}

}  // namespace tova
