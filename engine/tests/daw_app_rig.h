#pragma once

// Test support: the app's side of a DAW link in this process, against a DAW in a
// forked child. The DAW backend and the "daw-audio" thread run on a temporary
// home with the real wait; the wall clock can be moved forward so a dead
// plug-in's heartbeat turns stale at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "daw-link/tests/temp_home.h"
#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/daw/daw_device.h"
#include "engine/src/audio/null_backend.h"
#include "engine/tests/daw_test_support.h"

namespace tova::daw_testing {

// The real clocks, with the wall clock movable forward.
class ShiftedClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const noexcept override { return std::chrono::system_clock::now() + shift.load(); }
  std::atomic<std::chrono::milliseconds> shift{std::chrono::milliseconds(0)};
};

// Polls `pred` every millisecond until it holds or `limit` has passed.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct AppRig {
  daw::testing::TempHome home;
  ShiftedClock clock;
  LinesLog log;
  OwnTokens tokens;
  DawDeps deps{&log, &clock, &system_daw_waiter(), &tokens};
  std::shared_ptr<const AppEnd> probe = open_link_probe(home.link(), log);
  DawBackend backend{home.link(), std::make_unique<NullBackend>(log), probe, deps};
  std::unique_ptr<Recorder> rec = std::make_unique<Recorder>();

  bool daw_listed() {
    const auto list = *backend.devices();
    return !list.empty() && list.back().name == DAW_DEVICE_NAME;
  }
  // Opens the DAW device through the backend's plan, with `callbacks` (by
  // default the recorder).
  Result<std::unique_ptr<StreamHandle>> open_device(std::unique_ptr<DawCallbacks> callbacks) {
    OpenRequest request;
    request.input_device = std::string(DAW_DEVICE_NAME);
    auto plan = backend.open(request);
    if (!plan) return tl::unexpected(plan.error());
    if (plan->backend_name != "DAW") return fail("fell back to " + plan->backend_name);
    return open_daw_device(DawDriver{home.link(), plan->input_rate, deps}, *plan, std::move(callbacks));
  }
  Result<std::unique_ptr<StreamHandle>> open_device() { return open_device(std::make_unique<Forward>(*rec)); }
};

}  // namespace tova::daw_testing
