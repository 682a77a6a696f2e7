#pragma once
// The rule for every function a host calls, in both faces: what its work throws
// becomes one log line and the host gets the safe answer (null, false,
// pass-through). An exception must never unwind into the host, and the DAW's own
// terminate and signal handlers stay its own: the plug-in installs none.
#include <exception>

#include <fmt/format.h>

#include "daw-plugin/src/core/log.h"

namespace tova::plugin {

// [main-thread] Runs `work`; on an exception logs "<what>: <reason>" as an error
// and returns `fallback`.
template <class R, class F>
R host_call(const char* what, R fallback, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    try {
      log_error(fmt::format("{}: {}", what, e.what()));
    } catch (...) {
      log_error(what);
    }
  } catch (...) {
    log_error(what);
  }
  return fallback;
}

// The same for work without a result.
template <class F>
void host_call(const char* what, F&& work) noexcept {
  host_call(what, true, [&] {
    work();
    return true;
  });
}

}  // namespace tova::plugin
