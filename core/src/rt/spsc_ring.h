#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace tova::rt {

// One x86-64 cache line. Fixed rather than std::hardware_destructive_interference_size,
// whose value may change with compiler flags and the ring layout must not.
inline constexpr std::size_t kCacheLine = 64;

// The project's one single-producer single-consumer FIFO.
//
// SpscIndex holds only the index logic, so the same ordering rules serve rings in
// process memory and rings in a shared file:
//   - the producer writes the slots, then publishes them with a release store of
//     `write`; the consumer's acquire load of `write` makes those slots visible;
//   - the consumer reads the slots, then frees them with a release store of `read`;
//     the producer's acquire load of `read` keeps it from overwriting unread slots.
// Indices run freely (wrapping u64) and are reduced modulo the capacity on use, so
// full and empty are told apart without a spare slot.
class SpscIndex {
 public:
  explicit SpscIndex(std::size_t capacity) noexcept : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }

  // [producer] Free slots.
  std::size_t writable() const noexcept {
    return capacity_ - static_cast<std::size_t>(write_.load(std::memory_order_relaxed) -
                                                read_.load(std::memory_order_acquire));
  }
  // [consumer] Filled slots.
  std::size_t readable() const noexcept {
    return static_cast<std::size_t>(write_.load(std::memory_order_acquire) -
                                    read_.load(std::memory_order_relaxed));
  }
  // [producer] Position of the next slot to write, modulo capacity.
  std::size_t write_pos() const noexcept {
    return static_cast<std::size_t>(write_.load(std::memory_order_relaxed) % capacity_);
  }
  // [consumer] Position of the next slot to read, modulo capacity.
  std::size_t read_pos() const noexcept {
    return static_cast<std::size_t>(read_.load(std::memory_order_relaxed) % capacity_);
  }
  // [producer] Publishes n written slots.
  void commit_write(std::size_t n) noexcept {
    write_.store(write_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  // [consumer] Frees n read slots.
  void commit_read(std::size_t n) noexcept {
    read_.store(read_.load(std::memory_order_relaxed) + n, std::memory_order_release);
  }
  // [consumer] Drops everything readable.
  void clear_from_consumer() noexcept {
    read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
  }

 private:
  std::size_t capacity_;
  alignas(kCacheLine) std::atomic<std::uint64_t> write_{0};
  alignas(kCacheLine) std::atomic<std::uint64_t> read_{0};
};

// A ring of trivially copyable elements in process memory. Capacity is fixed at
// construction (which allocates); push and pop never allocate or block.
template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");

 public:
  explicit SpscRing(std::size_t capacity) : index_(capacity), slots_(capacity) { assert(capacity > 0); }

  std::size_t capacity() const noexcept { return index_.capacity(); }
  std::size_t readable() const noexcept { return index_.readable(); }
  std::size_t writable() const noexcept { return index_.writable(); }

  // [producer] Writes all of `items` or nothing (a producer that finds too little
  // room drops the whole block and counts it). True when written.
  bool push_all(std::span<const T> items) noexcept {
    if (items.size() > index_.writable()) return false;
    copy_in(items);
    index_.commit_write(items.size());
    return true;
  }
  bool push(const T& item) noexcept { return push_all(std::span<const T>(&item, 1)); }

  // [consumer] Reads up to out.size() elements; returns how many.
  std::size_t pop(std::span<T> out) noexcept {
    const std::size_t n = std::min(out.size(), index_.readable());
    const std::size_t pos = index_.read_pos();
    const std::size_t first = std::min(n, capacity() - pos);
    std::copy_n(slots_.data() + pos, first, out.data());
    std::copy_n(slots_.data(), n - first, out.data() + first);
    index_.commit_read(n);
    return n;
  }
  bool pop(T& item) noexcept { return pop(std::span<T>(&item, 1)) == 1; }

  // [consumer] Drops everything readable.
  void clear() noexcept { index_.clear_from_consumer(); }

  // [consumer] Frees up to n readable elements without copying them; returns how
  // many were dropped.
  std::size_t discard(std::size_t n) noexcept {
    n = std::min(n, index_.readable());
    index_.commit_read(n);
    return n;
  }

  // The readable elements from the oldest on, as at most two contiguous pieces
  // (the second one starts at the ring's beginning).
  struct Pieces {
    std::span<const T> first;
    std::span<const T> second;
    std::size_t size() const noexcept { return first.size() + second.size(); }
    const T& operator[](std::size_t i) const noexcept {
      return i < first.size() ? first[i] : second[i - first.size()];
    }
  };

  // [consumer] Up to n readable elements, oldest first, left in the ring; free
  // them with discard() once used.
  Pieces peek(std::size_t n) const noexcept {
    n = std::min(n, index_.readable());
    const std::size_t pos = index_.read_pos();
    const std::size_t first = std::min(n, capacity() - pos);
    return Pieces{std::span<const T>(slots_.data() + pos, first), std::span<const T>(slots_.data(), n - first)};
  }

 private:
  void copy_in(std::span<const T> items) noexcept {
    const std::size_t pos = index_.write_pos();
    const std::size_t first = std::min(items.size(), capacity() - pos);
    std::copy_n(items.data(), first, slots_.data() + pos);
    std::copy_n(items.data() + first, items.size() - first, slots_.data());
  }

  SpscIndex index_;
  std::vector<T> slots_;
};

}  // namespace tova::rt
