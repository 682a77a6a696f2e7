#include "engine/src/threads/engine_thread.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

#include "core/src/rt/thread.h"

namespace tova {
namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ThreadTestHooks& hooks() {
  static ThreadTestHooks h;
  return h;
}

}  // namespace

// What the thread and its handle share: the outcome, written once by the thread
// before it ends and read by the joiner after pthread_join (which orders them).
struct EngineThread::Shared {
  ThreadOutcome outcome;
};

namespace {

struct Launch {
  std::string name;
  std::unique_ptr<ThreadBody> body;
  std::shared_ptr<EngineThread::Shared> shared;
  bool throw_first = false;
};

void* thread_main(void* raw) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(raw));
  const rt::ThreadSetUp thread_set_up(launch->name);
  try {
    if (launch->throw_first) throw std::runtime_error("test hook: " + launch->name + " ended by an exception");
    launch->body->run();
  } catch (const std::exception& e) {
    launch->shared->outcome.failure = e.what();
  } catch (...) {
    launch->shared->outcome.failure = "unknown exception";
  }
  // The body's captures are released here, on the thread itself, before the
  // joiner can return: a captured channel end closes before join() does.
  launch->body.reset();
  return nullptr;
}

}  // namespace

Result<EngineThread> ThreadStart::start(std::string name, std::unique_ptr<ThreadBody> body) {
  auto launch = std::make_unique<Launch>();
  launch->name = name;
  launch->body = std::move(body);
  launch->shared = std::make_shared<EngineThread::Shared>();
  // The handle's share, taken while the launch is still ours: once the thread
  // exists it owns the launch and may free it at any moment (a body that ends
  // at once does so before pthread_create has even returned here).
  std::shared_ptr<EngineThread::Shared> shared = launch->shared;
  std::function<void()> after_create;
  {
    std::lock_guard lock(hooks_mutex());
    if (hooks().refuse == name) return fail(std::strerror(EAGAIN));
    launch->throw_first = hooks().throw_in == name;
    after_create = hooks().after_create;
  }

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, kEngineThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, launch.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  (void)launch.release();  // the thread's now: never touched here again
  if (after_create) after_create();
  // Named here too, so the name shows from the moment the start returns (the
  // thread's own naming may not have run yet).
  {
    char short_name[16] = {};
    name.copy(short_name, sizeof short_name - 1);
    (void)pthread_setname_np(thread, short_name);
  }

  EngineThread handle;
  handle.thread_ = thread;
  handle.joinable_ = true;
  handle.name_ = std::move(name);
  handle.shared_ = std::move(shared);
  return handle;
}

EngineThread::EngineThread(EngineThread&& other) noexcept
    : thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false)),
      name_(std::move(other.name_)),
      shared_(std::move(other.shared_)) {}

EngineThread& EngineThread::operator=(EngineThread&& other) noexcept {
  if (this != &other) {
    detach();
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

EngineThread::~EngineThread() { detach(); }

ThreadOutcome EngineThread::join() {
  if (!joinable_) return {};
  joinable_ = false;
  pthread_join(thread_, nullptr);
  return std::move(shared_->outcome);
}

void EngineThread::detach() noexcept {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(thread_);
}

bool EngineThread::is_current() const noexcept { return joinable_ && pthread_equal(thread_, pthread_self()) != 0; }

void set_thread_test_hooks(ThreadTestHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

}  // namespace tova
