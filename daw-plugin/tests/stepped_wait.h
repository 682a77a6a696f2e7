#pragma once

// Test support: a Ticker wait that never sleeps. The Ticker runs one cycle, then
// pauses until the test lets it run the next (step), so tests decide exactly how
// many cycles happen between two moves of a manual clock. Stopping ends a pause
// at once, as the real wait does.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "daw-plugin/src/core/ticker.h"

namespace tova::plugin::testing {

class SteppedWait final : public TickerWait {
 public:
  void pause(std::chrono::milliseconds period, const std::atomic<bool>& stop) override {
    std::unique_lock lock(mutex_);
    ++cycles_;
    threads_.insert(::gettid());
    if (periods_.size() < 1000) periods_.push_back(period);
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || stop.load(); });
    if (permits_ > 0) --permits_;
  }
  void interrupt() override {
    const std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  // [test thread] Waits until `n` cycles in all have run (false after 10 s).
  bool wait_cycles(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return cycles_ >= n; });
  }
  // [test thread] Lets the paused Ticker run one more cycle and waits for it.
  bool step() {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = cycles_ + 1;
    ++permits_;
    changed_.notify_all();
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return cycles_ >= target; });
  }
  std::uint64_t cycles() {
    const std::lock_guard lock(mutex_);
    return cycles_;
  }
  // Distinct threads that ever paused here (one per Ticker started).
  std::size_t threads() {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }
  std::vector<std::chrono::milliseconds> periods() {
    const std::lock_guard lock(mutex_);
    return periods_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t cycles_ = 0;
  std::uint64_t permits_ = 0;
  std::set<pid_t> threads_;  // kernel thread ids: not reused as soon as pthread ids
  std::vector<std::chrono::milliseconds> periods_;
};

}  // namespace tova::plugin::testing
