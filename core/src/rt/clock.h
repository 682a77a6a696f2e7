#pragma once

#include <atomic>
#include <chrono>

namespace tova {

// The monotonic clock of every timing rule (link idle times, replay, the device
// supervisor, the session). Code that decides by time takes a Clock so tests can
// move time by hand instead of sleeping.
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // [any-thread] Monotonic now. Implementations are lock-free and allocation-free.
  virtual Instant now() const noexcept = 0;
  // [any-thread] Real-time (wall) now, for times shown to people or sent to servers.
  virtual WallTime wall_now() const noexcept = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const noexcept override { return std::chrono::system_clock::now(); }
};

// [any-thread] The process's shared system clock.
const Clock& system_clock() noexcept;

// A clock that moves only when told; safe to read from other threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1),
                       WallTime wall_start = WallTime{} + std::chrono::seconds(1'800'000'000))
      : mono_(start.time_since_epoch().count()), wall_(wall_start.time_since_epoch().count()) {}

  Instant now() const noexcept override {
    return Instant(Instant::duration(mono_.load(std::memory_order_acquire)));
  }
  WallTime wall_now() const noexcept override {
    return WallTime(WallTime::duration(wall_.load(std::memory_order_acquire)));
  }

  // Moves both clocks forward by d.
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> d) noexcept {
    mono_.fetch_add(std::chrono::duration_cast<Instant::duration>(d).count(), std::memory_order_acq_rel);
    wall_.fetch_add(std::chrono::duration_cast<WallTime::duration>(d).count(), std::memory_order_acq_rel);
  }
  void set_wall(WallTime t) noexcept { wall_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<Instant::rep> mono_;
  std::atomic<WallTime::rep> wall_;
};

}  // namespace tova
