/*
 * Connects the updater to the shell and the page. make_program_updater builds it from the
 * context's settings, with hooks into the engine, the run loop and the page's events;
 * add_update_commands then publishes it through one process-wide pointer and registers its steps
 * as async commands.
 */
#include "app/src/update/commands.h"

#include <atomic>

#include "app/src/bridge/dispatch.h"
#include "app/src/bridge/events.h"
#include "app/src/context/context.h"
#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"

namespace tova::app {
namespace {

// Null until add_update_commands stores it, so updater_available answers false before then; atomic
// because that query may come from another thread.
std::atomic<update::Updater*> g_updater{nullptr};

// The member pointer lets the three commands share one body: page arguments are ignored, and a
// failed step passes on only its error's message.
ShellCommand async(Result<std::string> (update::Updater::*step)(), update::Updater& updater) {
  return {CommandKind::async, [step, &updater](const CommandArgs&, Respond respond) {
            auto answer = (updater.*step)();
            respond(answer ? Answer::value(std::move(*answer)) : Answer::error(answer.error().message));
          }};
}

}  // namespace

void add_update_commands(CommandTable& table, update::Updater& updater) {
  g_updater.store(&updater);
  table.add("app_update_check", async(&update::Updater::check, updater));
  table.add("app_update_download", async(&update::Updater::download, updater));
  // Answers only when the install fails: on success the run loop ends.
  table.add("app_update_install", async(&update::Updater::install, updater));
}

update::Updater& make_program_updater(ShellState& state) {
  const AppContext& context = generate_context();
  update::UpdaterSettings settings;
  settings.endpoint = std::string(context.updater.endpoint);
  settings.public_key = std::string(context.updater.public_key);
  settings.running_version = std::string(context.version);
  update::UpdaterHooks hooks;
  hooks.fetch = update::https_fetch();
  // Holds `state` by reference in an updater that is never deleted, so `state` must last as long
  // as the process.
  hooks.stop_engine = [&state] { stop_engine(&state.engine); };
  hooks.request_exit = [](int status) { request_exit(status); };
  hooks.progress = [](const update::FetchProgress& progress) { emit("update-progress", progress.json()); };
  return *new update::Updater(std::move(settings), std::move(hooks));
}

bool updater_available() {
  const update::Updater* updater = g_updater.load();
  return updater != nullptr && updater->available();
}

}  // namespace tova::app
