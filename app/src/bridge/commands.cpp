/*
 * Fills the command table with handlers that link the page to the engine, the app's exit and the
 * desktop. Sync handlers return an Answer that the wrapper passes on at once; async ones get the
 * Respond itself and may answer later, from another thread. Handlers that need the engine reach it
 * through state.engine.with, which holds the slot lock while they use it. Bad arguments are
 * answered with the message CommandArgs made.
 */
#include "app/src/bridge/commands.h"

#include "app/src/bridge/desktop.h"
#include "app/src/context/context.h"
#include "app/src/shell/host/host.h"
#include "app/src/shell/setup.h"
#include "core/src/json/writer.h"
#include "engine/src/ui/build_snapshot.h"

namespace tova::app {
namespace {

// An unset function counts as no; calling an empty std::function would throw.
bool ask(const std::function<bool()>& available) { return available && available(); }

// Turns a function that returns an Answer into the table's respond form: the answer goes out
// before the handler returns.
ShellCommand sync(std::function<Answer(const CommandArgs&)> run) {
  return {CommandKind::sync, [run = std::move(run)](const CommandArgs& args, Respond respond) { respond(run(args)); }};
}

}  // namespace

std::string app_info_json(const AppContext& context, const Availability& availability) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("daw_plugin");
  writer.boolean(ask(availability.daw_plugin));
  // The links are written raw, so they must already be valid JSON. An empty text would leave the
  // key without a value, so the key is left out too.
  if (!availability.links.empty()) {
    writer.key("links");
    writer.raw(availability.links);
  }
  writer.key("platform");
  writer.string(context.platform);
  writer.key("updater");
  writer.boolean(ask(availability.updater));
  writer.key("version");
  writer.string(context.version);
  writer.key("youtube");
  writer.boolean(ask(availability.youtube));
  writer.end_object();
  return out;
}

// An engine whose context is still null gives none, just as no engine does.
std::optional<std::string> engine_snapshot(ShellState& state) {
  std::optional<std::string> text;
  // Built under the slot lock, so the engine cannot be freed while it is read.
  (void)state.engine.with([&](Engine& engine) {
    if (engine.context != nullptr) text = snapshot_json(*engine.context);
  });
  return text;
}

// The handlers keep references to `state` and `context` but a copy of `availability`, whose
// default argument is a temporary that ends with this call.
void add_app_commands(CommandTable& table, ShellState& state, const AppContext& context,
                      const Availability& availability) {
  table.add("tv_command", sync([&state](const CommandArgs& args) {
              // Both arguments are read before the slot lock is taken, so a malformed call never
              // reaches the engine.
              auto id = args.u64("id");
              if (!id) return Answer::error(id.error().message);
              auto text = args.text("json");
              if (!text) return Answer::error(text.error().message);
              // The engine checks the text; a send after its command thread
              // ended is dropped like a command without an engine: no answer.
              (void)state.engine.with([&](Engine& engine) {
                if (engine.commands_tx) (void)engine.commands_tx->send(CommandRequest{*id, std::move(*text)});
              });
              // This null only says the arguments could be read; it is the same when the command
              // was dropped.
              return Answer::null();
            }));
  table.add("tv_snapshot", sync([&state](const CommandArgs&) {
              auto text = engine_snapshot(state);
              // The snapshot goes out as a JSON string holding JSON text, so the page has to parse
              // it a second time. The start error and app_info go out as JSON directly.
              return text ? Answer::value(json_string(*text)) : Answer::null();
            }));
  table.add("tv_start_error", sync([&state](const CommandArgs&) {
              return state.start_error ? Answer::value(state.start_error->json()) : Answer::null();
            }));
  table.add("app_quit", sync([&state](const CommandArgs&) {
              // The engine is stopped before the exit is requested. The null is sent after both
              // calls have returned.
              stop_engine(&state.engine);
              request_exit(0);
              return Answer::null();
            }));
  table.add("app_info", sync([&context, availability](const CommandArgs&) {
              // The availability functions are asked on each call, so a changed answer shows the
              // next time the page asks.
              return Answer::value(app_info_json(context, availability));
            }));
  // Answered when the file manager answers: a hung one never stalls the window.
  table.add("app_reveal_path", {CommandKind::async, [](const CommandArgs& args, Respond respond) {
                                  auto path = args.text("path");
                                  // reveal_path may block on the session bus, which is why this
                                  // command is async.
                                  respond(path ? reveal_path(*path) : Answer::error(path.error().message));
                                }});
  // The dialogs live on the main thread; the pool's task only hands them over.
  table.add("app_pick_audio_file", {CommandKind::async, [](const CommandArgs&, Respond respond) {
                                      // `respond` is copied into the task because this handler
                                      // returns before the dialog has an answer.
                                      run_on_main([respond] { pick(Picker::audio_file, respond); });
                                    }});
  table.add("app_pick_folder", {CommandKind::async, [](const CommandArgs&, Respond respond) {
                                  run_on_main([respond] { pick(Picker::folder, respond); });
                                }});
  // No AirDrop on Linux: the setting is never there.
  table.add("airdrop_mode", {CommandKind::async, [](const CommandArgs&, Respond respond) {
                               respond(Answer::value(json_string("missing")));
                             }});
}

}  // namespace tova::app
