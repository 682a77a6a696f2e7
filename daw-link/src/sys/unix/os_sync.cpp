/*
 * Carries a wake-up from the plug-in's audio thread to the app through the header's wake word.
 * wake_app changes the word and wait_for_send waits for frames, each asking os_sync() per call
 * which mode is in force. With the futex the wait is a single call; in polling mode the send
 * ring's indices are watched instead.
 */
#include "daw-link/src/sys/unix/os_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tova::daw {
namespace {

timespec to_timespec(std::chrono::nanoseconds d) noexcept {
  // The kernel rejects a negative timespec, so it becomes a zero wait; 1.5 s gives {1, 500000000}.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return timespec{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept {
  // A relative timeout on the monotonic clock. FUTEX_WAIT, not FUTEX_WAIT_PRIVATE:
  // the waker is the DAW's process.
  const timespec ts = to_timespec(timeout);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

constexpr OsSync FUTEX{futex_wait, futex_wake_one};

std::atomic<WaitMode> g_mode{WaitMode::os_sync};

std::chrono::nanoseconds monotonic_now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Sleeps `d`, resuming a sleep a signal cut short.
void sleep_for(std::chrono::nanoseconds d) noexcept {
  timespec left = to_timespec(d);
  // The error is the return value, not errno; on EINTR `left` holds the unslept time, so the full
  // duration never restarts.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word is the atomic itself");

void set_wait_mode(WaitMode mode) noexcept { g_mode.store(mode, std::memory_order_release); }

const OsSync* os_sync() noexcept {
  return g_mode.load(std::memory_order_acquire) == WaitMode::os_sync ? &FUTEX : nullptr;
}

void wake_app(DawLinkHeader& h) noexcept {
  // Must precede the wake: a waiter about to sleep on the old value then sees a mismatch.
  h.wake.fetch_add(1, std::memory_order_acq_rel);
  if (const OsSync* sync = os_sync()) sync->wake_one(h.wake);
}

void wait_for_send(DawLinkHeader& h, std::uint32_t seen_wake, std::chrono::nanoseconds timeout) noexcept {
  if (const OsSync* sync = os_sync()) {
    // Not repeated after an early return, so the ring may still be empty afterwards.
    sync->wait(h.wake, seen_wake, timeout);
    return;
  }
  const auto end = monotonic_now() + timeout;
  while (ring_pending(h.send_write.load(std::memory_order_acquire), h.send_read.load(std::memory_order_acquire)) ==
         0) {
    const auto left = end - monotonic_now();
    if (left <= std::chrono::nanoseconds(0)) return;
    // The last step is cut to fit: 1.2 ms is slept as roughly 500, 500 and 200 µs.
    sleep_for(std::min<std::chrono::nanoseconds>(left, POLL_STEP));
  }
}

}  // namespace tova::daw
