#pragma once

#include <cstddef>
#include <string_view>

namespace tova::rt {

// [any-thread] Names the calling thread as the rest of the system knows it
// ("audio", "control", "api", ...). Linux keeps at most 15 bytes; longer names are
// cut, never refused.
void set_thread_name(std::string_view name) noexcept;

// Size of the alternate signal stack a thread gets: room for the crash log's
// handler (open, write, backtrace) and at least what the kernel asks for the
// largest signal frame on this machine.
[[nodiscard]] std::size_t signal_stack_size() noexcept;

// What every thread the program starts does first, for as long as the thread
// runs: it takes its name and an alternate signal stack of its own. A stack
// overflow raises SIGSEGV on the overflowed stack; without an alternate stack
// the kernel cannot run the crash log's handler and the process just dies,
// leaving no record. The stack is mapped here, at the thread's start (never in
// a handler), with a guard page below it, and unmapped when the object goes at
// the thread's end. A thread that already has one keeps it and nothing is
// mapped. When no stack can be mapped the thread runs without one.
//
// Every starter of the program calls it: start_engine_thread and each
// std::thread of the engine and the shell (the shell-async pool, the boot
// watchdog, the YouTube run's error reader). The main thread gets its stack
// from install_crash_log. Threads that libraries start cannot have one, as
// their bodies are not ours: GLib's and GIO's ("gmain", "gdbus", the task
// pool "pool-…"), WebKitGTK's in this process ("ReceiveQueue",
// "PressureMonitor", "VBlankMonitor", the website data store's), libcurl's
// resolver threads, and the audio servers' client threads that run the audio
// callbacks (JACK's process thread, PulseAudio's mainloop thread), where a
// mapping made inside a callback would break the callbacks' rule. The DAW
// plug-in's thread lives in the DAW's process, which has no crash log of ours:
// it only takes its name.
class ThreadSetUp {
 public:
  explicit ThreadSetUp(std::string_view name) noexcept;
  ~ThreadSetUp();
  ThreadSetUp(const ThreadSetUp&) = delete;
  ThreadSetUp& operator=(const ThreadSetUp&) = delete;

  // True when this object mapped the thread's alternate stack (false when the
  // thread had one already or the mapping was refused).
  [[nodiscard]] bool gave_signal_stack() const noexcept { return mapping_ != nullptr; }

 private:
  void* mapping_ = nullptr;  // the guard page, then the stack
  std::size_t mapped_ = 0;
};

}  // namespace tova::rt
