#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tova {

// A small record shared between engine threads under its own mutex, locked alone
// and only for one copy, take or store; never touched by the audio callbacks.
// [any-thread]
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `change` on the value under the lock and returns what it returns; for a
  // look-and-update that must not be split. `change` stays short and takes no
  // other lock.
  template <class F>
  decltype(auto) with(F&& change) {
    const std::lock_guard lock(mutex_);
    return change(value_);
  }
  // Leaves a default-made value behind.
  T take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // take() when the lock is free at once; none when another thread holds it.
  std::optional<T> try_take() {
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tova
