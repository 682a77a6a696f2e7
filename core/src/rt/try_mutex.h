#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/rt/realtime_scope.h"

namespace tova::rt {

// A mutex around a value, shared between control threads (which lock it) and the
// audio callbacks (which only ever try-lock it and skip their work when it is busy).
//
// A holder that fails while holding it (leaves its scope by an exception) marks it
// broken: the value may be half-updated, so try_lock() refuses it from then on and
// the callbacks keep skipping that piece of work. Control threads still get the
// value through lock() and can see is_broken().
template <class T>
class TryMutex {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    ~Guard() {
      if (owner_ == nullptr) return;
      if (exceptions_ != NO_THROW && std::uncaught_exceptions() > exceptions_) {
        owner_->broken_.store(true, std::memory_order_release);
      }
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class TryMutex;
    // Inside an audio callback nothing throws (throwing allocates, and the
    // callbacks are noexcept): the guard skips counting the exceptions in flight,
    // two calls into the C++ runtime's thread-local state per guard and period.
    static constexpr int NO_THROW = -1;
    explicit Guard(TryMutex* owner) noexcept
        : owner_(owner), exceptions_(in_realtime() ? NO_THROW : std::uncaught_exceptions()) {}
    TryMutex* owner_;
    int exceptions_;
  };

  TryMutex() = default;
  template <class... Args>
  explicit TryMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // [control-thread] Blocks until the value is free. Never from an audio callback.
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }

  // [any-thread, audio-thread] The value when it is free and not broken; nothing
  // when busy or broken, and the caller skips its work for this block.
  std::optional<Guard> try_lock() noexcept {
    if (broken_.load(std::memory_order_acquire)) return std::nullopt;
    if (!mutex_.try_lock()) return std::nullopt;
    // Again under the lock: a holder that failed between the first look and our
    // try_lock marked it before unlocking, and its half-updated value is now ours.
    if (broken_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return std::optional<Guard>(Guard(this));
  }

  bool is_broken() const noexcept { return broken_.load(std::memory_order_acquire); }

  // [control-thread] Marks the value broken by hand (a holder that detected that it
  // left the value inconsistent without throwing).
  void mark_broken() noexcept { broken_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace tova::rt
