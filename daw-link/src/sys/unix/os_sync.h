#pragma once

// The operating system's wait and wake on the link's 32-bit wake word, shared
// between the two processes. On Linux this is the futex: always present, but a
// process-wide switch can force the fallback that the link must also work with,
// the app polling the send ring every 500 µs.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "daw-link/src/lib/header.h"

namespace tova::daw {

// The wait/wake pair. Both operate on memory shared between processes: the futex
// is keyed by the mapped file's page, not by this process's address space, so no
// private flag is used.
struct OsSync {
  // [any-thread] Sleeps while `word` holds `expected`, for at most `timeout`; may
  // return early (a wake, a signal, a spurious wake-up). The result is not used.
  void (*wait)(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept;
  // [any-thread] Wakes one waiter on `word`, in any process.
  void (*wake_one)(std::atomic<std::uint32_t>& word) noexcept;
};

enum class WaitMode : std::uint8_t {
  os_sync,  // futex wait and wake
  polling,  // no wait/wake: the plug-in makes no wake call, the app sleeps 500 µs at a time
};

// [any-thread] Chooses the process's wait mode (default os_sync). Set it before
// any end opens the link; both processes should agree, but either mode works with
// the other: a polling app still sees every block, a futex app still times out.
void set_wait_mode(WaitMode mode) noexcept;

// [any-thread] The process-wide OsSync, or null when the polling fallback is in
// force. Lock-free after the first call.
const OsSync* os_sync() noexcept;

// The polling fallback's step: short against a 128-frame block (2.7 ms at 48 kHz)
// and long enough that an idle link costs nothing.
inline constexpr std::chrono::microseconds POLL_STEP{500};

// [plug-in audio thread] After writing a block into the send ring: wake + 1, then
// the OS wake when present.
void wake_app(DawLinkHeader& h) noexcept;

// [app audio thread] Waits for the send ring to hold frames, for at most
// `timeout`, given the wake word's value read before the ring was found empty:
// with OsSync a futex wait on that value (a block written meanwhile changed the
// word, so the wait returns at once); without it, 500 µs sleeps until frames wait
// or the timeout has passed. Allocates nothing; the only system calls are the
// wait, the sleeps and the monotonic clock.
void wait_for_send(DawLinkHeader& h, std::uint32_t seen_wake, std::chrono::nanoseconds timeout) noexcept;

}  // namespace tova::daw
