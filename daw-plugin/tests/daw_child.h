#pragma once

// Test support: a DAW in a forked child that hosts one plug-in object with its
// real Ticker, real clock and real wait, and plays a track through it: 128-frame
// blocks at 48 kHz, left a 997 Hz sine, right a constant that names the child.
// The child reports through a page of anonymous shared memory that the parent
// reads while it runs, stopped or not.

#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

#include "core/src/rt/realtime_scope.h"
#include "daw-plugin/src/core/tovalune.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova::plugin::testing {

inline constexpr std::uint32_t CHILD_RATE = 48000;
inline constexpr std::uint32_t CHILD_BLOCK = 128;
inline constexpr double SINE_HZ = 997.0;  // prime: a lost block never keeps the phase
inline constexpr float SINE_AMPLITUDE = 0.5f;
// What the app side writes into every return frame.
inline constexpr float RETURN_LEFT = 0.25f;
inline constexpr float RETURN_RIGHT = -0.25f;

inline float sine_at(std::uint64_t n) {
  return SINE_AMPLITUDE * static_cast<float>(std::sin(2.0 * M_PI * SINE_HZ * static_cast<double>(n) / CHILD_RATE));
}

struct ChildReport {
  std::atomic<bool> stop{false};
  std::atomic<bool> deactivate{false};  // asked by the parent
  std::atomic<bool> deactivated{false};
  std::atomic<std::uint64_t> token{0};
  std::atomic<std::uint8_t> status{0};
  std::atomic<std::uint64_t> blocks{0};
  // Blocks whose output differs from their input (exchanged with return audio).
  std::atomic<std::uint64_t> blocks_changed{0};
  // Frames whose output is the input plus (RETURN_LEFT, RETURN_RIGHT), and frames
  // changed in any other way.
  std::atomic<std::uint64_t> return_frames_ok{0};
  std::atomic<std::uint64_t> return_frames_bad{0};
};

class DawChild {
 public:
  DawChild(const std::filesystem::path& link, float id) {
    void* page = ::mmap(nullptr, sizeof(ChildReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    report_ = new (page) ChildReport;
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(run(link, id, *report_));
  }
  ~DawChild() {
    (void)stop();
    ::munmap(report_, sizeof(ChildReport));
  }
  DawChild(const DawChild&) = delete;
  DawChild& operator=(const DawChild&) = delete;

  ChildReport& report() const { return *report_; }
  pid_t pid() const { return pid_; }
  LinkStatus status() const { return static_cast<LinkStatus>(report_->status.load()); }

  // Asks the child to end (its plug-in object destroyed, the link released) and
  // reaps it: its exit code, 0 when all went well; -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return -1;
    report_->stop.store(true);
    ::kill(pid_, SIGCONT);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  static int run(const std::filesystem::path& link, float id, ChildReport& report) {
    int code = 0;
    {
      TovaluneSeams seams;
      seams.link_path = [link]() -> Result<std::filesystem::path> { return link; };
      Tovalune plugin(std::move(seams));
      if (!plugin.initialize(2, CHILD_RATE, CHILD_BLOCK)) return 2;
      report.token.store(plugin.link_token());
      std::vector<float> left(CHILD_BLOCK), right(CHILD_BLOCK), in_left(CHILD_BLOCK);
      float* const channels[] = {left.data(), right.data()};
      std::uint64_t n = 0;
      timespec t{};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      const std::uint64_t before = rt_guard::violations().total();
      while (!report.stop.load()) {
        if (report.deactivate.load() && !report.deactivated.load()) {
          plugin.deactivate();
          report.deactivated.store(true);
        }
        report.status.store(plugin.state()->status.load());
        if (!report.deactivated.load()) {
          for (std::uint32_t i = 0; i < CHILD_BLOCK; ++i) in_left[i] = left[i] = sine_at(n + i);
          std::fill(right.begin(), right.end(), id);
          {
            const rt::RealtimeScope rt;
            (void)plugin.process(channels, CHILD_BLOCK);
          }
          bool changed = false;
          for (std::uint32_t i = 0; i < CHILD_BLOCK; ++i) {
            const float dl = left[i] - in_left[i];
            const float dr = right[i] - id;
            if (dl == 0.0f && dr == 0.0f) continue;
            changed = true;
            const bool ok = std::fabs(dl - RETURN_LEFT) < 1e-6f && std::fabs(dr - RETURN_RIGHT) < 1e-6f;
            (ok ? report.return_frames_ok : report.return_frames_bad).fetch_add(1);
          }
          if (changed) report.blocks_changed.fetch_add(1);
          report.blocks.fetch_add(1);
          n += CHILD_BLOCK;
        }
        // The DAW's clock: one block every 128 / 48000 s, on absolute times.
        t.tv_nsec += static_cast<long>(std::uint64_t{CHILD_BLOCK} * 1'000'000'000ull / CHILD_RATE);
        if (t.tv_nsec >= 1'000'000'000) {
          t.tv_nsec -= 1'000'000'000;
          ++t.tv_sec;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
      }
      if (rt_guard::violations().total() != before) code = 3;
    }
    return code;
  }

  ChildReport* report_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace tova::plugin::testing
