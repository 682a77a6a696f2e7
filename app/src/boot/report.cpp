/*
 * Takes the page's word that it started or failed, logs it, and passes a failure on to the engine.
 * Both commands and any other caller of report_boot_failed share the flags in state.boot. Atomic
 * exchanges on `booted` and `reported` let the first caller through and turn later ones away,
 * whichever thread they come from.
 */
#include "app/src/boot/report.h"

#include <chrono>
#include <cstdio>

#include "app/src/shell/setup.h"
#include "core/src/json/writer.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

namespace tova::app {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::string boot_report_text(const Boot& boot, std::string_view step) {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("args");
  writer.begin_object();
  writer.key("step");
  writer.string(step);
  writer.key("webkit");
  // The version is optional; the key is written either way, so a reader can count on finding it.
  writer.string(boot.safari ? std::string_view(*boot.safari) : std::string_view("unknown"));
  writer.end_object();
  writer.key("cmd");
  writer.string("boot.failed");
  writer.end_object();
  return out;
}

void report_boot_failed(ShellState& state, std::string_view step) {
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together just one sees false and goes on.
  if (state.boot.reported.exchange(true)) return;
  // Built before the slot is entered, so the lock is not held while the JSON is written.
  std::string text = boot_report_text(state.boot, step);
  // The outcome is not ours to act on: the engine answers with a "result" the
  // page matches to nothing, and a closed channel means the engine is ending.
  (void)state.engine.with([&](Engine& engine) {
    if (engine.commands_tx) (void)engine.commands_tx->send(CommandRequest{kBootReportId, std::move(text)});
  });
}

void add_boot_commands(CommandTable& table, ShellState& state) {
  table.add("tv_booted", {CommandKind::sync, [&state](const CommandArgs&, Respond respond) {
                            // A repeated tv_booted logs nothing more but is still answered with
                            // null, so the start time is that of the first call.
                            if (!state.boot.booted.exchange(true)) {
                              const std::chrono::duration<double> took =
                                  std::chrono::steady_clock::now() - state.boot.started;
                              char line[96];
                              std::snprintf(line, sizeof line, "頁面開好了(%.1f 秒)", took.count());
                              log_line(line);
                            }
                            respond(Answer::null());
                          }});
  table.add("tv_boot_failed", {CommandKind::sync, [&state](const CommandArgs& args, Respond respond) {
                                 auto step = args.text("step");
                                 // Both arguments are read before anything is changed: a malformed
                                 // report gets an error and leaves page_failed, the log and the
                                 // one engine report untouched.
                                 if (!step) return respond(Answer::error(step.error().message));
                                 auto error = args.optional_text("error");
                                 if (!error) return respond(Answer::error(error.error().message));
                                 state.boot.page_failed.store(true);
                                 // Cut first, then escaped: the page's text may hold line
                                 // breaks that would forge log lines of their own.
                                 const std::string shortened = truncate_chars(error->value_or(""), kBootErrorChars);
                                 // The step goes through the same escape as the error text, since
                                 // it comes from the page too. This line is logged for each valid
                                 // report, even when report_boot_failed then finds that one was
                                 // already made.
                                 log_line(escape_for_log("頁面開機失敗(" + *step + "):" + shortened));
                                 report_boot_failed(state, *step);
                                 respond(Answer::null());
                               }});
}

}  // namespace tova::app
