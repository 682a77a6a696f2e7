#pragma once

#include <cstdint>

// The real-time guard of the test executables.
//
// While a thread is inside tova::rt::RealtimeScope (every driver puts its calls to
// the engine's callbacks inside one) any malloc, free, operator new or delete, or a
// blocking lock (pthread mutex lock, rwlock lock, condition wait) is a violation.
// Violations are counted; every test executable's main fails a test that leaves
// violations behind, and tests can assert on a stretch of their own with
// ExpectRealtimeSafe.
//
// In TSan builds the lock checks are off (TSan must see every lock itself);
// allocations are caught through the sanitizer's allocator hooks in sanitizer
// builds and by interposing the allocator otherwise.

namespace tova::rt_guard {

struct Counts {
  std::uint64_t allocations = 0;  // malloc, calloc, realloc, aligned allocs, operator new
  std::uint64_t frees = 0;        // free, operator delete
  std::uint64_t locks = 0;        // blocking lock or condition wait
  std::uint64_t total() const { return allocations + frees + locks; }
};

// Violations since the process started (all threads).
Counts violations() noexcept;

// True when the guard can see allocations in this build.
bool allocations_checked() noexcept;
// True when the guard can see blocking locks in this build.
bool locks_checked() noexcept;

// Marks the calling thread real-time for its lifetime and, when it ends, adds a
// test failure listing the violations that happened on any thread meanwhile.
class ExpectRealtimeSafe {
 public:
  ExpectRealtimeSafe() noexcept;
  ~ExpectRealtimeSafe();
  ExpectRealtimeSafe(const ExpectRealtimeSafe&) = delete;
  ExpectRealtimeSafe& operator=(const ExpectRealtimeSafe&) = delete;

 private:
  Counts before_;
};

// Runs `fn` marked real-time and returns the violations it caused, which are then
// forgiven (not counted against the test). Used to prove the guard itself works.
template <class Fn>
Counts measure_forgiven(Fn&& fn);

namespace detail {
void enter() noexcept;
void leave() noexcept;
Counts raw() noexcept;
void forgive(const Counts& c) noexcept;
}  // namespace detail

template <class Fn>
Counts measure_forgiven(Fn&& fn) {
  const Counts before = detail::raw();
  detail::enter();
  fn();
  detail::leave();
  const Counts after = detail::raw();
  const Counts d{after.allocations - before.allocations, after.frees - before.frees, after.locks - before.locks};
  detail::forgive(d);
  return d;
}

}  // namespace tova::rt_guard
