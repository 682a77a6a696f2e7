#pragma once

// The shell's state for the life of the process, and the set-up step that
// starts the engine in it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/bridge/dispatch.h"
#include "app/src/shell/boot.h"
#include "app/src/shell/engine_slot.h"
#include "engine/src/events/ui_events.h"

namespace tova::app {

// Things to do last, after the engine is freed and before the process ends
// (temporary folders of the shell's tools). Each runs once, in the order added;
// a failing step must not stop the others, so steps handle their own errors.
class FinalExitSteps {
 public:
  // [any-thread]
  void add(std::function<void()> step);
  // [main-thread, after the run loop] Runs and forgets every step.
  void run();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> steps_;
};

struct ShellState {
  Boot boot;
  EngineSlot engine;
  std::optional<StartError> start_error;  // set once by set-up, read after
  FinalExitSteps final_exit;
  CommandTable commands;  // the page's shell commands, filled before the first load
};

struct SetupOptions {
  std::string identifier;   // the context's, or a test's other one
  std::string app_version;  // the context's version
  std::string platform;     // "linux"
  bool null_audio = false;  // the tooling's --null-audio: the driver without a device
  UiEventSink sink;
};

// [main-thread, once, before the run loop] Chooses the logs folder (first
// choice wins process-wide), starts the engine with the data and logs folders,
// and records the outcome: the engine in `state.engine`, or the failure in
// `state.start_error` and on standard error. Ends with the system line, which
// then lands in the engine's log. Never fails: the window opens either way, so
// the page can say why the engine is missing.
void setup_app(ShellState& state, const SetupOptions& options);

}  // namespace tova::app
