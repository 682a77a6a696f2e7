#pragma once

// Test support: a DAW in a child process. fork_plugin_peer() forks a child that
// opens the link with the library's PluginEnd and behaves as the plug-in of a
// running DAW: a heartbeat every 100 ms and one block of `block_frames` every
// block period, exchanged through the file. The child reports through a page of
// anonymous shared memory, so the parent can read its counters while it runs and
// after it was killed.
//
// Sent audio: frame number k of the child's stream (counted from 1) has left = k
// and right = −k, so the receiver can check order and gaps. The child checks the
// return audio against RETURN_LEFT/RETURN_RIGHT, which the app side writes.

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "daw-link/src/lib/plugin_end.h"

namespace tova::daw::testing {

inline constexpr float RETURN_LEFT = 0.25f;
inline constexpr float RETURN_RIGHT = -0.25f;

struct PeerConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t block_frames = 128;
  // 0: blocks as fast as the DAW's clock (block_frames / sample_rate).
  std::chrono::nanoseconds period{0};
  // Stop after this many exchanged blocks (0: run until told to stop or killed).
  std::uint64_t max_blocks = 0;
  // Time before the first block, so the parent is already waiting.
  std::chrono::nanoseconds start_delay{0};
  // Run the child's loop at SCHED_FIFO, as a DAW runs its audio thread (when the
  // process may; otherwise at normal priority).
  bool realtime = false;
};

// Shared with the child; every field is lock-free.
struct PeerReport {
  std::atomic<bool> stop{false};
  std::atomic<bool> opened{false};
  std::atomic<bool> owner{false};
  std::atomic<std::uint64_t> blocks_exchanged{0};
  std::atomic<std::uint64_t> frames_sent{0};      // counted by the child's generator
  std::atomic<std::uint64_t> return_frames_ok{0};  // frames that carried RETURN_LEFT/RIGHT
  std::atomic<std::uint64_t> return_frames_bad{0};  // frames that carried something else
  // CLOCK_MONOTONIC nanoseconds just before the exchange of block k (k from 1;
  // the block's first frame carries left = (k − 1) × block_frames + 1).
  static constexpr std::size_t STAMPS = 1 << 16;
  std::atomic<std::uint64_t> sent_at_ns[STAMPS];
};

inline std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

class PluginPeer {
 public:
  PluginPeer(const std::filesystem::path& path, PeerConfig config) {
    void* page = ::mmap(nullptr, sizeof(PeerReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    report_ = new (page) PeerReport;
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(run_child(path, config, *report_));
  }
  ~PluginPeer() {
    stop();
    ::munmap(report_, sizeof(PeerReport));
  }
  PluginPeer(const PluginPeer&) = delete;
  PluginPeer& operator=(const PluginPeer&) = delete;

  PeerReport& report() const { return *report_; }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Asks the child to end (it releases its side) and reaps it; returns its exit code.
  int stop() {
    if (pid_ <= 0) return -1;
    report_->stop.store(true);
    return reap();
  }
  // kill -9: the child dies holding the plug-in side, its heartbeat stops.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }

 private:
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The child's whole life; returns its exit code.
  static int run_child(const std::filesystem::path& path, PeerConfig config, PeerReport& report) {
    auto end = PluginEnd::open(path);
    if (!end) return 2;
    report.opened.store(true);
    if (config.realtime) {
      sched_param param{};
      param.sched_priority = 60;
      ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    }
    const std::uint64_t period_ns =
        config.period.count() > 0 ? static_cast<std::uint64_t>(config.period.count())
                                  : std::uint64_t{config.block_frames} * 1'000'000'000ull / config.sample_rate;
    std::vector<float> block(2 * std::size_t{config.block_frames});
    std::vector<float> sent(block.size());
    std::uint64_t next_frame = 1;
    std::uint64_t next_heartbeat = 0;
    if (config.start_delay.count() > 0) {
      const timespec d{0, static_cast<long>(config.start_delay.count() % 1'000'000'000)};
      ::nanosleep(&d, nullptr);
    }
    std::uint64_t t = monotonic_ns();
    while (!report.stop.load()) {
      if (monotonic_ns() >= next_heartbeat) {
        report.owner.store((*end)->heartbeat(config.sample_rate) == PluginClaim::owner);
        next_heartbeat = monotonic_ns() + 100'000'000ull;
      }
      for (std::uint32_t i = 0; i < config.block_frames; ++i) {
        sent[2 * i] = block[2 * i] = static_cast<float>(next_frame + i);
        sent[2 * i + 1] = block[2 * i + 1] = -static_cast<float>(next_frame + i);
      }
      const std::uint64_t k = report.blocks_exchanged.load() + 1;
      if (k < PeerReport::STAMPS) report.sent_at_ns[k].store(monotonic_ns());
      if ((*end)->process(block)) {
        next_frame += config.block_frames;
        report.frames_sent.fetch_add(config.block_frames);
        for (std::uint32_t i = 0; i < config.block_frames; ++i) {
          const float l = block[2 * i] - sent[2 * i];
          const float r = block[2 * i + 1] - sent[2 * i + 1];
          if (l == 0.0f && r == 0.0f) continue;  // no return audio for this frame
          if (l == RETURN_LEFT && r == RETURN_RIGHT) {
            report.return_frames_ok.fetch_add(1);
          } else {
            report.return_frames_bad.fetch_add(1);
          }
        }
        if (report.blocks_exchanged.fetch_add(1) + 1 == config.max_blocks) break;
      }
      t += period_ns;
      const timespec ts{static_cast<time_t>(t / 1'000'000'000ull), static_cast<long>(t % 1'000'000'000ull)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
    }
    end->reset();  // releases the plug-in side
    return 0;
  }

  PeerReport* report_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace tova::daw::testing
