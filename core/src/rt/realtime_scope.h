#pragma once

// Marks the stretch of a thread during which it runs an audio callback.
//
// Every driver (device stream, DAW link thread, null-audio clock) wraps its calls
// into the engine's callbacks in a RealtimeScope. Production code pays one
// thread-local increment for it; test executables link an allocator and lock guard
// that reads the mark and fails the run when a callback allocates, frees or takes
// a blocking lock (see tests/support/rt_guard). Beside it each driver opens a
// FlushDenormalsScope (denormals.h), which the callbacks' filters rely on.

#include "core/src/rt/denormals.h"

namespace tova::rt {

namespace detail {
// Initial-exec TLS: the guard reads this from inside malloc, where a lazily
// allocated TLS block would recurse.
[[gnu::tls_model("initial-exec")]] inline thread_local int realtime_depth = 0;
}  // namespace detail

// [any-thread] True while the calling thread is inside a RealtimeScope.
inline bool in_realtime() noexcept { return detail::realtime_depth > 0; }

class RealtimeScope {
 public:
  RealtimeScope() noexcept { ++detail::realtime_depth; }
  ~RealtimeScope() { --detail::realtime_depth; }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

// Lifts the mark for a stretch inside a callback that is known not to run on the
// real-time path (used only by tests that build fixtures from inside a callback).
class NonRealtimeScope {
 public:
  NonRealtimeScope() noexcept : saved_(detail::realtime_depth) { detail::realtime_depth = 0; }
  ~NonRealtimeScope() { detail::realtime_depth = saved_; }
  NonRealtimeScope(const NonRealtimeScope&) = delete;
  NonRealtimeScope& operator=(const NonRealtimeScope&) = delete;

 private:
  int saved_;
};

}  // namespace tova::rt
