#pragma once

// Test support for the DAW device: a thread-safe log, a wait that steps a manual
// clock and plays the DAW between waits, and callbacks that record what the
// "daw-audio" thread hands them in room reserved beforehand.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/rt/clock.h"
#include "core/src/rt/denormals.h"
#include "daw-link/tests/plugin_peer.h"
#include "engine/src/audio/daw/daw_device.h"
#include "engine/tests/kept_log.h"

namespace tova::daw_testing {

using LinesLog = test::KeptLog;

// The wait of "daw-audio" in tests: no real sleeping. Each wait moves the manual
// clock by its timeout (or a fixed step) and then runs `on_wait`, the DAW's side
// (heartbeats, blocks), on the daw-audio thread outside its real-time scope.
// After `limit` waits it holds the thread until the test lets it go on.
class ScriptedWait final : public DawWaiter {
 public:
  explicit ScriptedWait(ManualClock& clock) : clock_(clock) {}

  std::function<void()> on_wait;   // set before the device starts
  std::chrono::nanoseconds step{0};  // 0: advance by the timeout

  void wait(daw::DawLinkHeader&, std::uint32_t, std::chrono::nanoseconds timeout) noexcept override {
    clock_.advance(step.count() > 0 ? step : timeout);
    std::unique_lock lock(mutex_);
    if (timeouts_.size() < 100000) timeouts_.push_back(timeout);
    ++waits_;
    lock.unlock();
    if (on_wait) on_wait();
    lock.lock();
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || waits_ < limit_; });
  }

  // [test thread] Lets the device run until `n` waits in all, or the end of its thread.
  void run_until(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    limit_ = n;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waits_ >= n || ended_; });
  }
  // [test thread] Lets the device run freely (before it is dropped).
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // [any-thread] Marks the thread's end so run_until stops waiting for waits that
  // will never come.
  void mark_ended() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> timeouts() {
    const std::lock_guard lock(mutex_);
    return timeouts_;
  }
  std::uint64_t waits() {
    const std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> timeouts_;
  std::uint64_t waits_ = 0;
  std::uint64_t limit_ = 0;
  bool released_ = false;
  bool ended_ = false;
};

// What the callbacks saw, in fixed room. The output answers every frame with the
// return values the plug-in peer checks.
struct Recorder {
  static constexpr std::size_t CALLS = 1 << 15;
  struct Call {
    std::size_t samples = 0;
    float first_left = 0.0f;
    bool silent = true;
    std::optional<PlaybackDelay> delay;
  };
  std::array<Call, CALLS> inputs{};
  std::array<Call, CALLS> outputs{};
  std::atomic<std::size_t> input_calls{0};
  std::atomic<std::size_t> output_calls{0};
  // Continuity of the DAW's stream: frame k carries left = k.
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> gaps{0};
  float last_left = 0.0f;
  // Moves the manual clock inside the output callback (a slow engine).
  ManualClock* clock = nullptr;
  std::atomic<std::int64_t> output_takes_ns{0};
  std::function<void()> on_input;  // [audio-thread], must not allocate
  // Calls made without flushing denormals (where the architecture can).
  std::atomic<std::uint64_t> unflushed_calls{0};

  void input(std::span<const float> s) noexcept {
    if (!rt::denormals_flushed()) unflushed_calls.fetch_add(1);
    const std::size_t i = input_calls.load();
    const bool silent = std::all_of(s.begin(), s.end(), [](float x) { return x == 0.0f; });
    if (i < CALLS) inputs[i] = Call{s.size(), s.empty() ? 0.0f : s[0], silent, std::nullopt};
    if (!silent) {
      for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
        if (last_left != 0.0f && s[k] != last_left + 1.0f) gaps.fetch_add(1);
        last_left = s[k];
      }
      frames.fetch_add(s.size() / 2);
    }
    input_calls.store(i + 1);
    if (on_input) on_input();
  }
  void output(std::span<float> s, std::optional<PlaybackDelay> delay) noexcept {
    if (!rt::denormals_flushed()) unflushed_calls.fetch_add(1);
    const std::size_t i = output_calls.load();
    if (i < CALLS) outputs[i] = Call{s.size(), s.empty() ? 0.0f : s[0], true, delay};
    for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
      s[k] = daw::testing::RETURN_LEFT;
      s[k + 1] = daw::testing::RETURN_RIGHT;
    }
    if (clock != nullptr && output_takes_ns.load() > 0) clock->advance(std::chrono::nanoseconds(output_takes_ns.load()));
    output_calls.store(i + 1);
  }
};

// Hands the thread's calls to a recorder the test keeps after the device is gone.
struct Forward final : DawCallbacks {
  explicit Forward(Recorder& r) : to(r) {}
  void input(std::span<const float> s) noexcept override { to.input(s); }
  void output(std::span<float> s, std::optional<PlaybackDelay> d) noexcept override { to.output(s, d); }
  Recorder& to;
};

}  // namespace tova::daw_testing
