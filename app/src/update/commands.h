#pragma once

// The update commands of the page: app_update_check, app_update_download and
// app_update_install, over the program's one updater.

#include <memory>

#include "app/src/update/updater.h"

namespace tova::app {

class CommandTable;
struct ShellState;

// [main-thread, start-up] Makes `updater` the program's (app_info's
// updater_available() asks it) and adds the three commands, which run on the
// "shell-async" pool. `updater` outlives the table.
void add_update_commands(CommandTable& table, update::Updater& updater);

// [main-thread, start-up] The program's updater: the context's settings and
// version, the https fetch on the system's roots, the running program's layout,
// the shell's stop_engine and exit request. Lives as long as the process.
update::Updater& make_program_updater(ShellState& state);

// [any-thread] True when the program's updater can update this copy: the build
// has its settings and it runs from a per-user layout it may rewrite.
[[nodiscard]] bool updater_available();

}  // namespace tova::app
