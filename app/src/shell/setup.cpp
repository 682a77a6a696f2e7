/*
 * Starts the engine on the chosen folders, leaving either the engine or the reason for its absence
 * in the shell state, and keeps the list of steps run at the very end.
 */
#include "app/src/shell/setup.h"

#include <cstdio>
#include <utility>

#include "app/src/shell/crash_log.h"
#include "app/src/shell/folders.h"
#include "core/src/text/log_escape.h"

namespace tova::app {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

void FinalExitSteps::add(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

void FinalExitSteps::run() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so the steps run without the lock: a step may call add() without deadlock, and
    // what it adds waits for another run().
    steps.swap(steps_);
  }
  for (auto& step : steps) step();
}

void setup_app(ShellState& state, const SetupOptions& options) {
  // Done before the engine starts, so a crash during the start is already logged in the chosen
  // folder.
  if (set_logs_dir_once(logs_dir(options.identifier))) set_crash_log_folder(current_logs_dir());

  EngineConfig config;
  config.data_dir = data_dir(options.identifier);
  // Read back rather than worked out again, so the engine follows an earlier choice if one won.
  config.log_dir = current_logs_dir();
  config.app_version = options.app_version;
  config.platform = options.platform;
  if (options.null_audio) config.audio = "null";
  auto started = start_engine(std::move(config), options.identifier, options.sink);
  if (started) {
    state.engine.put(std::move(*started));
  } else {
    const std::string message = "引擎起不來:" + started.error().full();
    log_line(escape_for_log(message));
    state.start_error = StartError{shell_log_path().string(), message};
  }
  // From here standard error is the engine's log whenever the engine opened it.
  log_line(state.boot.system_line());
}

}  // namespace tova::app
