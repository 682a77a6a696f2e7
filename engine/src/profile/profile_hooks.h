#pragma once

// What the profile code takes from outside and tests replace: its log sink, its
// waits, the threads it starts and the look-up of the process's sign-in state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

class SignIn;

// [any-thread] Takes one log line without its line feed. Outside text in it went
// through escape_for_log.
using ProfileLog = std::function<void(std::string_view line)>;

// [any-thread] Waits `length`, or less once `stop()` holds (looked at least every
// 100 ms); true when the wait ran its whole length.
using ProfileSleeper = std::function<bool(std::chrono::milliseconds length, const std::function<bool()>& stop)>;

// [any-thread] Starts a detached thread named `name` running `body`; false when
// the system refused the thread.
using ProfileThreadStarter = std::function<bool(const char* name, std::function<void()> body)>;

struct ProfileHooks {
  ProfileLog log;               // empty: standard error
  ProfileSleeper sleep;         // empty: the real clock in 100 ms steps
  ProfileThreadStarter start;   // empty: a std::thread, detached
  // The process's sign-in state, never made here; empty: SignIn::existing.
  std::function<std::shared_ptr<SignIn>()> find_sign_in;

  // [any-thread] The hooks, the empty ones standing for their defaults.
  void write_log(std::string_view line) const;
  [[nodiscard]] bool wait(std::chrono::milliseconds length, const std::function<bool()>& stop) const;
  [[nodiscard]] bool start_thread(const char* name, std::function<void()> body) const;
  [[nodiscard]] std::shared_ptr<SignIn> sign_in() const;
};

}  // namespace tova
