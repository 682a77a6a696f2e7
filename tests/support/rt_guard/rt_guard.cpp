/*
 * Counts heap and blocking-lock calls that happen while the calling thread is marked real-time.
 * Calls arrive either through sanitizer hooks or through replacements for the C allocator and
 * pthread functions, which check the mark, bump an atomic counter and pass the call on. Totals
 * belong to the process, so a violation on another thread shows up too. violations() is the raw
 * count less what was forgiven, and ExpectRealtimeSafe compares two such readings around a stretch
 * of code.
 */
#include "tests/support/rt_guard/rt_guard.h"

#include <cstddef>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/src/rt/realtime_scope.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVA_GUARD_SANITIZER 1
// From the sanitizer runtime (GCC ships the runtime but not this header).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#define TOVA_GUARD_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define TOVA_GUARD_LOCKS 0
#else
#define TOVA_GUARD_LOCKS 1
#endif

namespace {

// Constant-initialized, so the hooks can use them when something allocates before dynamic
// initializers have run. Relaxed order is enough because no other data is published through a
// count.
std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_locks{0};
// Forgiven amounts are kept apart instead of being taken off the raw counters. Those then only
// grow, and a before/after difference being measured elsewhere stays valid.
std::atomic<std::uint64_t> g_forgiven_allocs{0};
std::atomic<std::uint64_t> g_forgiven_frees{0};
std::atomic<std::uint64_t> g_forgiven_locks{0};

// Writes a short note straight to stderr: nothing that allocates may run here.
void note(const char* what) noexcept {
  // The cap is for the whole process: the first 20 notes are printed and the 21st reads 20 and
  // returns. The counters go on regardless.
  static std::atomic<int> notes{0};
  if (notes.fetch_add(1, std::memory_order_relaxed) >= 20) return;
  const char prefix[] = "rt_guard: ";
  // Plain write calls avoid stdio, whose buffers and locks could lead back into the hooks. The
  // size less one leaves out the terminating NUL.
  [[maybe_unused]] auto r1 = ::write(2, prefix, sizeof(prefix) - 1);
  [[maybe_unused]] auto r2 = ::write(2, what, std::strlen(what));
  [[maybe_unused]] auto r3 = ::write(2, " inside an audio callback\n", 26);
}

inline void on_alloc() noexcept {
  if (tova::rt::in_realtime()) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    note("allocation");
  }
}
inline void on_free(const volatile void* p) noexcept {
  // Freeing null does nothing, so it is not counted.
  if (p != nullptr && tova::rt::in_realtime()) {
    g_frees.fetch_add(1, std::memory_order_relaxed);
    note("free");
  }
}
// Without the lock wrappers nothing calls this, hence maybe_unused.
[[maybe_unused]] inline void on_lock() noexcept {
  if (tova::rt::in_realtime()) {
    g_locks.fetch_add(1, std::memory_order_relaxed);
    note("blocking lock");
  }
}

}  // namespace

#if TOVA_GUARD_SANITIZER

namespace {
void malloc_hook(const volatile void*, std::size_t) { on_alloc(); }
void free_hook(const volatile void* p) { on_free(p); }
// Runs before main, so the hooks are in place when the tests start.
[[gnu::constructor]] void install_hooks() { __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook); }
}  // namespace

#else

// Interposes the C allocator for the whole process; libstdc++'s operator new and
// delete come through here too.
extern "C" {
// glibc's own entry points. Finding the allocator with dlsym instead could allocate and come
// straight back into malloc.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  on_alloc();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  on_alloc();
  return __libc_calloc(a, b);
}
// Counts as one allocation whatever the arguments, and not as a free even if the block moves.
void* realloc(void* p, std::size_t n) {
  on_alloc();
  return __libc_realloc(p, n);
}
void free(void* p) {
  on_free(p);
  __libc_free(p);
}
void* memalign(std::size_t align, std::size_t n) {
  on_alloc();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  on_alloc();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  on_alloc();
  // An alignment of 24 is refused because 24 & 23 is 16, not zero. The call has been counted by
  // then, and `*out` is left untouched on either error.
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) {
  on_alloc();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), n);
}
}

#endif

#if TOVA_GUARD_LOCKS

// Interposes the blocking lock calls; the real ones are found behind us.
namespace {
template <class Fn>
Fn next_symbol(const char* name) noexcept {
  // RTLD_NEXT searches after this object. An ordinary lookup could return the wrapper itself,
  // which would then call itself without end.
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  using Fn = int (*)(pthread_mutex_t*);
  // Looked up on the first call and kept. The attempt is counted before locking, whether or not
  // the thread would have had to wait.
  static Fn real = next_symbol<Fn>("pthread_mutex_lock");
  on_lock();
  return real(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  using Fn = int (*)(pthread_rwlock_t*);
  static Fn real = next_symbol<Fn>("pthread_rwlock_rdlock");
  on_lock();
  return real(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  using Fn = int (*)(pthread_rwlock_t*);
  static Fn real = next_symbol<Fn>("pthread_rwlock_wrlock");
  on_lock();
  return real(l);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*);
  // glibc can export an older pthread_cond_wait with a different condition variable layout, so the
  // version is named; plain dlsym might return the old one.
  static Fn real = reinterpret_cast<Fn>(dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
  on_lock();
  return real(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
  on_lock();
  return real(c, m, t);
}
}

#endif

namespace tova::rt_guard {

namespace detail {
Counts raw() noexcept {
  return Counts{g_allocs.load(std::memory_order_relaxed), g_frees.load(std::memory_order_relaxed),
                g_locks.load(std::memory_order_relaxed)};
}
void forgive(const Counts& c) noexcept {
  g_forgiven_allocs.fetch_add(c.allocations, std::memory_order_relaxed);
  g_forgiven_frees.fetch_add(c.frees, std::memory_order_relaxed);
  g_forgiven_locks.fetch_add(c.locks, std::memory_order_relaxed);
}
// A depth, not a flag: leaving an inner scope returns to the outer one's value and keeps the
// thread marked.
void enter() noexcept { ++tova::rt::detail::realtime_depth; }
void leave() noexcept { --tova::rt::detail::realtime_depth; }
}  // namespace detail

Counts violations() noexcept {
  const Counts r = detail::raw();
  return Counts{r.allocations - g_forgiven_allocs.load(std::memory_order_relaxed),
                r.frees - g_forgiven_frees.load(std::memory_order_relaxed),
                r.locks - g_forgiven_locks.load(std::memory_order_relaxed)};
}

bool allocations_checked() noexcept { return true; }
bool locks_checked() noexcept { return TOVA_GUARD_LOCKS != 0; }

ExpectRealtimeSafe::ExpectRealtimeSafe() noexcept : before_(violations()) { detail::enter(); }

ExpectRealtimeSafe::~ExpectRealtimeSafe() {
  // Leave first: building the failure message allocates, and would otherwise count as a violation
  // itself.
  detail::leave();
  const Counts now = violations();
  const Counts d{now.allocations - before_.allocations, now.frees - before_.frees, now.locks - before_.locks};
  if (d.total() != 0) {
    ADD_FAILURE() << "real-time code allocated " << d.allocations << " time(s), freed " << d.frees
                  << " time(s) and took " << d.locks << " blocking lock(s)";
  }
}

}  // namespace tova::rt_guard
