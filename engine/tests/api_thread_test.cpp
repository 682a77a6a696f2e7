// The "api" runtime: one thread per process, task lists that abort only their own
// tasks wherever those are parked, and pool work that never blocks the thread.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/src/api_thread/api_thread.h"
#include "engine/src/api_thread/pool_work.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

ApiThread make_thread() {
  auto t = spawn_api_thread();
  EXPECT_TRUE(t.has_value());
  return *t;
}

// A task that parks on a timer an hour away and reports whether it ever woke.
asio::awaitable<void> park_on_timer(std::shared_ptr<std::atomic<int>> woke, std::shared_ptr<std::latch> parked) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  parked->count_down();
  co_await timer.async_wait(asio::use_awaitable);
  woke->fetch_add(1);
}

// Work on every pool thread at once: each piece waits until all have arrived,
// which only that many pool threads running side by side allow (each names
// itself before it takes work). The pieces are let go when the object ends.
class EveryPoolThread {
 public:
  explicit EveryPoolThread(ApiRuntime& rt) {
    for (std::size_t i = 0; i < ApiRuntime::kPoolThreads; ++i) {
      asio::post(rt.pool(), [this] {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        // A guard against a hang, never a timing rule.
        changed_.wait_for(lock, 60s, [this] { return released_; });
        ++left_;
        changed_.notify_all();
      });
    }
  }
  ~EveryPoolThread() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return left_ == ApiRuntime::kPoolThreads; });
  }
  // True once every piece runs; false when they did not within a minute.
  bool all_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [this] { return arrived_ == ApiRuntime::kPoolThreads; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0, left_ = 0;
  bool released_ = false;
};

TEST(ApiThread, OneApiThreadHoweverManyCallersStartIt) {
  std::vector<std::thread> starters;
  std::vector<ApiThread> made(8, make_thread());
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&made, i] { made[i] = *spawn_api_thread(); });
  }
  for (auto& t : starters) t.join();
  // The threads name themselves once they run, which may be after the start
  // returned: count them when each has shown it runs.
  ASSERT_EQ(make_thread().call<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
  EveryPoolThread busy(made[0].runtime());
  ASSERT_TRUE(busy.all_arrived());
  EXPECT_EQ(threads_named("api"), 1);
  EXPECT_EQ(threads_named("api-pool"), static_cast<int>(ApiRuntime::kPoolThreads));
  for (const auto& t : made) {
    EXPECT_EQ(&t.runtime(), &made[0].runtime());
    EXPECT_FALSE(t.is_closed());
    EXPECT_EQ(t.registered_for_test(), 0u);
  }
}

TEST(ApiThread, TasksRunOnTheApiThreadAndPoolWorkElsewhere) {
  ApiThread t = make_thread();
  struct Where {
    bool task_on_api = false;
    bool work_on_api = true;
  };
  auto where = t.call<Where>([&t]() -> asio::awaitable<Where> {
    Where w;
    w.task_on_api = t.runtime().on_api_thread();
    auto where_am_i = [&t] { return t.runtime().on_api_thread(); };
    w.work_on_api = co_await run_on_pool(t.runtime(), std::move(where_am_i));
    co_return w;
  });
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->task_on_api);
  EXPECT_FALSE(where->work_on_api);
}

// What pool work throws comes back in the awaiting task; the pool lives on.
TEST(ApiThread, PoolWorkThatThrowsRethrowsInTheTask) {
  ApiThread t = make_thread();
  for (std::size_t round = 0; round < 2 * ApiRuntime::kPoolThreads; ++round) {
    auto caught = t.call<std::string>([&t]() -> asio::awaitable<std::string> {
      auto failing = []() -> int { throw std::runtime_error("token source broke"); };
      try {
        (void)co_await run_on_pool(t.runtime(), std::move(failing));
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what());
      }
      co_return std::string("no exception");
    });
    ASSERT_EQ(caught, "token source broke");
  }
  auto still = t.call<int>([&t]() -> asio::awaitable<int> {
    auto fine = [] { return 4; };
    co_return co_await run_on_pool(t.runtime(), std::move(fine));
  });
  EXPECT_EQ(still, 4);
}

// Work that blocks on the pool leaves the "api" thread free for other tasks.
TEST(ApiThread, BlockingPoolWorkDoesNotStallOtherTasks) {
  ApiThread t = make_thread();
  std::promise<void> unblock;
  auto gate = unblock.get_future().share();
  auto slow = std::async(std::launch::async, [&] {
    return t.call<int>([&t, gate]() -> asio::awaitable<int> {
      auto blocked = [gate] {
        gate.wait();
        return 7;
      };
      co_return co_await run_on_pool(t.runtime(), std::move(blocked));
    });
  });
  // This one completes while the first is still parked on its blocked pool work.
  auto quick = t.call<int>([]() -> asio::awaitable<int> { co_return 1; });
  EXPECT_EQ(quick, 1);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  unblock.set_value();
  EXPECT_EQ(slow.get(), 7);
}

TEST(ApiThread, AbortAllEndsTasksParkedOnTimersAndPoolWorkOnlyInItsOwnList) {
  ApiThread mine = make_thread();
  ApiThread other = make_thread();
  auto woke = std::make_shared<std::atomic<int>>(0);
  auto parked = std::make_shared<std::latch>(3);
  mine.spawn(park_on_timer(woke, parked));
  other.spawn(park_on_timer(woke, parked));

  // A blocking call parked on pool work that only the test can end.
  std::promise<void> unblock;
  auto gate = unblock.get_future().share();
  auto pool_call = std::async(std::launch::async, [&] {
    return mine.call<int>([&mine, gate, parked]() -> asio::awaitable<int> {
      parked->count_down();
      auto blocked = [gate] {
        gate.wait();
        return 1;
      };
      co_return co_await run_on_pool(mine.runtime(), std::move(blocked));
    });
  });
  parked->wait();

  mine.abort_all();
  // The aborted call sends nothing: its caller sees the channel closed.
  EXPECT_EQ(pool_call.get(), std::nullopt);
  EXPECT_TRUE(mine.is_closed());
  EXPECT_EQ(mine.registered_for_test(), 0u);
  unblock.set_value();  // the abandoned pool work runs to its end, unseen

  // The other user's task is still parked and still answers.
  EXPECT_FALSE(other.is_closed());
  EXPECT_EQ(other.call<int>([]() -> asio::awaitable<int> { co_return 5; }), 5);
  EXPECT_EQ(woke->load(), 0);
  other.abort_all();
}

TEST(ApiThread, AbortTasksEndsTheParkedTasksAndLeavesTheListOpen) {
  ApiThread t = make_thread();
  auto woke = std::make_shared<std::atomic<int>>(0);
  auto parked = std::make_shared<std::latch>(1);
  auto parked_call = std::async(std::launch::async, [&] {
    return t.call<int>([woke, parked]() -> asio::awaitable<int> {
      co_await park_on_timer(woke, parked);
      co_return 1;
    });
  });
  parked->wait();

  t.abort_tasks();
  EXPECT_EQ(parked_call.get(), std::nullopt);
  EXPECT_EQ(woke->load(), 0);
  // Still open: the next task runs, and a second abort catches it too.
  EXPECT_FALSE(t.is_closed());
  EXPECT_EQ(t.call<int>([]() -> asio::awaitable<int> { co_return 7; }), 7);
  t.abort_tasks();
  EXPECT_FALSE(t.is_closed());
  EXPECT_EQ(t.call<int>([]() -> asio::awaitable<int> { co_return 8; }), 8);
}

TEST(ApiThread, AClosedListDropsNewTasksUnstartedAndAnswersAtOnce) {
  ApiThread t = make_thread();
  t.abort_all();
  t.abort_all();  // a second close changes nothing
  EXPECT_TRUE(t.is_closed());

  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  t.spawn([](std::shared_ptr<int>, std::atomic<bool>* flag) -> asio::awaitable<void> {
    flag->store(true);
    co_return;
  }(std::move(captured), &ran));
  EXPECT_TRUE(watch.expired()) << "a dropped task releases what it captured";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.call<int>([]() -> asio::awaitable<int> { co_return 1; }), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(t.registered_for_test(), 0u);
}

// Tasks start tasks of their own (a finished write starts the next one): a spawn
// on the "api" thread must not run the new task inside the list's lock.
TEST(ApiThread, TasksSpawnTasksOnTheirOwnList) {
  ApiThread t = make_thread();
  std::promise<int> innermost_ran;
  auto depth = t.call<int>([&t, &innermost_ran]() -> asio::awaitable<int> {
    t.spawn([](ApiThread list, std::promise<int>* done) -> asio::awaitable<void> {
      list.spawn([](std::promise<int>* d) -> asio::awaitable<void> {
        d->set_value(3);
        co_return;
      }(done));
      co_return;
    }(t, &innermost_ran));
    co_return 1;
  });
  EXPECT_EQ(depth, 1);
  auto ran = innermost_ran.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran.get(), 3);
}

TEST(ApiThread, FinishedTasksArePurgedOnTheNextRegistration) {
  ApiThread t = make_thread();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(t.call<int>([i]() -> asio::awaitable<int> { co_return i; }), i);
  }
  // A task is marked finished just after its reply went out. A barrier that
  // yields to the queue before replying lets those marks land; the registration
  // after it purges all fifty, leaving the barrier (perhaps) and itself.
  auto barrier = []() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    co_return 0;
  };
  EXPECT_EQ(t.call<int>(barrier), 0);
  EXPECT_EQ(t.call<int>([]() -> asio::awaitable<int> { co_return 0; }), 0);
  EXPECT_LE(t.registered_for_test(), 2u);
}

}  // namespace
}  // namespace tova
