/*
 * Each method calls its hook when one is set and otherwise does the default work itself, so a
 * caller need not test for an empty hook.
 */
#include "engine/src/profile/profile_hooks.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/src/rt/thread.h"
#include "engine/src/signin/sign_in.h"

namespace tova {

namespace {

// Long waits are cut into steps this long, so a stop is seen within one.
constexpr std::chrono::milliseconds kWaitStep{100};

}  // namespace

void ProfileHooks::write_log(std::string_view line) const {
  if (log) {
    log(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

bool ProfileHooks::wait(std::chrono::milliseconds length, const std::function<bool()>& stop) const {
  if (sleep) return sleep(length, stop);
  const auto end = std::chrono::steady_clock::now() + length;
  // Stop is asked before the clock, so a stop that holds when the time runs out still returns
  // false. A 250 ms wait sleeps about 100, 100 and 50 ms.
  for (;;) {
    if (stop && stop()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, kWaitStep));
  }
}

bool ProfileHooks::start_thread(const char* name, std::function<void()> body) const {
  if (start) return start(name, std::move(body));
  try {
    // The lambda keeps only the pointer `name`, so the characters must outlive the detached
    // thread; a string literal does.
    std::thread([name, body = std::move(body)] {
      const rt::ThreadSetUp thread_set_up(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::shared_ptr<SignIn> ProfileHooks::sign_in() const { return find_sign_in ? find_sign_in() : SignIn::existing(); }

}  // namespace tova
