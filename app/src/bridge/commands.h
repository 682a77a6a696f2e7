#pragma once

// The shell commands of the app's own life and of the engine road: tv_command,
// tv_snapshot, tv_start_error, app_quit, app_info, app_reveal_path, the two
// pickers and airdrop_mode. The boot, YouTube, update and plug-in areas add
// theirs to the same table.

#include <functional>
#include <string>

#include "app/src/bridge/dispatch.h"

namespace tova::app {

struct AppContext;
struct ShellState;

// Whether this build can update itself, fetch from YouTube and install the DAW
// plug-in, for app_info. Each area owns its answer; false until it exists.
struct Availability {
  std::function<bool()> updater;
  std::function<bool()> youtube;
  std::function<bool()> daw_plugin;
  // The build's outside links as a compact JSON object (built_page_links());
  // empty: app_info has no "links" and the page hides what would use them.
  std::string links;
};

// [main-thread, start-up] `state` and `context` outlive the table.
void add_app_commands(CommandTable& table, ShellState& state, const AppContext& context,
                      const Availability& availability = {});

// [any-thread] app_info's answer: its keys in this order.
[[nodiscard]] std::string app_info_json(const AppContext& context, const Availability& availability);

// [any-thread] The engine's state snapshot as compact JSON text, read under the
// slot's lock (slot first, engine second); none without an engine.
[[nodiscard]] std::optional<std::string> engine_snapshot(ShellState& state);

}  // namespace tova::app
