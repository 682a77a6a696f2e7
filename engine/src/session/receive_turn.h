#pragma once

// Whose turn it is to read a session's socket.
//
// The output callback reads the socket at the start of every call. While no
// callback runs (the device is still opening, has stalled or failed, never
// opened, or is being switched), nobody would: the relay's answers to the
// check-in, its `state`, `roster` and `pong` would wait in the kernel's buffer
// until the audio's datagrams pushed them out. The session thread then reads the
// socket itself, and gives it back as soon as a callback shows up again.
//
// Never both at once: each reader holds the turn for one receive loop and only
// ever try-takes it. The callback marks every call first, so a session thread
// that holds the turn sees the mark before its next datagram and lets go; the
// callback whose try fails skips receiving for that one call (its slots age as
// they would without datagrams) and never waits.

#include <atomic>
#include <cstdint>

namespace tova {

class ReceiveTurn {
 public:
  // [audio-thread] Marks a call of the output callback, then tries to take the
  // turn for its receive loop: false while the session thread is reading.
  bool callback_try_take() noexcept {
    callback_calls_.fetch_add(1, std::memory_order_acq_rel);
    return !busy_.exchange(true, std::memory_order_acquire);
  }
  // [audio-thread] Ends the callback's receive loop.
  void callback_release() noexcept { busy_.store(false, std::memory_order_release); }

  // [any-thread] Calls of the output callback on this socket so far (a mark, not
  // a statistic: the session thread only compares two readings).
  std::uint64_t callback_calls() const noexcept { return callback_calls_.load(std::memory_order_acquire); }

  // [control-thread] Tries to take the turn for the session thread; false while
  // a callback is reading.
  bool session_try_take() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  // [control-thread] Gives the turn back, counting the datagrams read while it
  // was held.
  void session_release(std::uint64_t datagrams) noexcept {
    if (datagrams != 0) session_reads_.fetch_add(datagrams, std::memory_order_relaxed);
    busy_.store(false, std::memory_order_release);
  }
  // [any-thread] Datagrams the session thread has read from this socket: the
  // callback reads a change as a gap in its streams that the network did not make.
  std::uint64_t session_reads() const noexcept { return session_reads_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> callback_calls_{0};
  std::atomic<std::uint64_t> session_reads_{0};
};

}  // namespace tova
