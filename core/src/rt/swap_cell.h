#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tova::rt {

// A lock-free cell for shared, read-mostly values: the current session, a link's
// send key, the output taps.
//
// Readers (audio callbacks included) pin the current value for the lifetime of a
// Read guard: two atomic read-modify-writes, no lock, no allocation, and a reader
// never destroys anything. Writers swap in a new value; the value they replace is
// kept on a retired list and destroyed on a writer's thread once a moment has been
// seen with no reader inside the cell. Audio callbacks hold a guard for one call
// (microseconds of every 1.33 ms period), so such a moment comes quickly.
//
// Why not std::atomic<std::shared_ptr>: GCC 12's is not lock-free, and dropping
// the last reference on the audio thread would free there.
template <class T>
class SwapCell {
 public:
  class Read {
   public:
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    Read(Read&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)), value_(other.value_) {}
    ~Read() {
      if (cell_ != nullptr) cell_->readers_.fetch_sub(1, std::memory_order_release);
    }

    T* get() const noexcept { return value_; }
    T* operator->() const noexcept { return value_; }
    T& operator*() const noexcept { return *value_; }
    explicit operator bool() const noexcept { return value_ != nullptr; }

   private:
    friend class SwapCell;
    Read(const SwapCell* cell, T* value) noexcept : cell_(cell), value_(value) {}
    const SwapCell* cell_;
    T* value_;
  };

  SwapCell() = default;
  explicit SwapCell(std::shared_ptr<T> initial) { store(std::move(initial)); }
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;

  ~SwapCell() {
    // No reader may outlive the cell; wait out any still inside.
    while (readers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete current_.load(std::memory_order_acquire);
  }

  // [any-thread, wait-free] Pins the current value (possibly none) until the
  // guard is dropped.
  Read read() const noexcept {
    // seq_cst on both: the writer's "no readers" observation must order after its
    // exchange, and our increment before our load of the pointer.
    readers_.fetch_add(1, std::memory_order_seq_cst);
    Holder* h = current_.load(std::memory_order_seq_cst);
    return Read(this, h != nullptr ? h->value.get() : nullptr);
  }

  // [control-thread] A shared reference to the current value, for threads that
  // may keep it beyond one call. Never from the audio thread: the reference it
  // returns may become the last one.
  std::shared_ptr<T> load() const {
    readers_.fetch_add(1, std::memory_order_seq_cst);
    Holder* h = current_.load(std::memory_order_seq_cst);
    std::shared_ptr<T> copy = h != nullptr ? h->value : nullptr;
    readers_.fetch_sub(1, std::memory_order_release);
    return copy;
  }

  // [control-thread] Publishes a new value (or none); the replaced one is released
  // later, on a writer's thread.
  void store(std::shared_ptr<T> value) {
    Holder* fresh = value != nullptr ? new Holder{std::move(value)} : nullptr;
    std::lock_guard lock(writer_);
    Holder* old = current_.exchange(fresh, std::memory_order_seq_cst);
    if (old != nullptr) retired_.emplace_back(old);
    collect_locked();
  }

  // [control-thread] Releases replaced values that no reader can still hold.
  // store() calls it; owners may call it from a periodic pass as well.
  void collect() {
    std::lock_guard lock(writer_);
    collect_locked();
  }

  // [control-thread] Waits until no reader can still hold a replaced value, and
  // releases them all. For owners that must know the old value is out of every
  // reader's hands (a send key whose counter is about to restart). Readers hold a
  // value for one call, so the wait is microseconds.
  void quiesce() {
    std::unique_lock lock(writer_);
    while (!retired_.empty()) {
      collect_locked();
      if (retired_.empty()) break;
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }

  // [any-thread] Number of replaced values not yet released.
  std::size_t retired_count() const {
    std::lock_guard lock(writer_);
    return retired_.size();
  }

 private:
  struct Holder {
    std::shared_ptr<T> value;
  };

  void collect_locked() {
    if (retired_.empty()) return;
    // A reader that could hold a retired value incremented readers_ before the
    // exchange that retired it; seeing zero after the exchange proves it is gone.
    if (readers_.load(std::memory_order_seq_cst) == 0) retired_.clear();
  }

  std::atomic<Holder*> current_{nullptr};
  mutable std::atomic<std::uint32_t> readers_{0};
  mutable std::mutex writer_;
  std::vector<std::unique_ptr<Holder>> retired_;
};

}  // namespace tova::rt
