#pragma once

// The desktop program's entry: the crash log, the versions and the boot object,
// the window with the engine inside it, and every way out, each of which frees
// the engine first. main() is this with the build's page; a test host runs it
// with fixture pages and hooks of its own.

#include <functional>
#include <optional>
#include <string>

#include "app/src/assets/asset_table.h"
#include "app/src/boot/watchdog.h"

namespace tova::app {

class Host;
struct ShellState;

struct ShellHooks {
  const AssetTable* assets = nullptr;     // the page's files
  std::optional<std::string> identifier;  // none: the context's
  // [main-thread] After set-up, before the window shows: a test host's hooks
  // and final-exit steps.
  std::function<void(Host&, ShellState&)> ready;
  // A test host's: the WebKitGTK version to report in place of the running
  // one, and the boot watchdog's times.
  std::optional<std::string> webkit_version;
  WatchdogTimes watchdog;
  // A test host's outside links (compact JSON) in place of the build's.
  std::optional<std::string> links;
};

// Exit status when the window cannot be built (no display).
inline constexpr int kNoWindowStatus = 101;
// Exit status for a command line the program does not understand.
inline constexpr int kUsageStatus = 2;

// [main-thread] Runs the program; returns only when its run loop cannot start
// (the status to end with). Options: --null-audio (tooling: the audio driver
// without a device) and GTK's own.
int run_shell(int argc, char** argv, const ShellHooks& hooks);

}  // namespace tova::app
