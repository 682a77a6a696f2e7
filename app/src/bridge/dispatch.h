#pragma once

// The shell commands: a table from name to handler, filled at start-up by the
// areas that own the commands, and the dispatch of one invocation from the
// page. A command answers once, with a JSON value or an error text the page
// shows as it is.
//
// Sync commands run to their end inside the invocation, on the main thread.
// Async ones run on the "shell-async" pool, so a slow one (a dialog, a file
// manager, a download) never stalls the window; they may answer from any
// thread, and the bridge carries the answer to the main thread.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/bridge/args.h"

namespace tova::app {

struct Answer {
  bool ok = true;
  std::string text;  // ok: a JSON value ("null", "\"…\"", "{…}"); else the error text

  static Answer value(std::string json) { return {true, std::move(json)}; }
  static Answer null() { return {true, "null"}; }
  static Answer error(std::string message) { return {false, std::move(message)}; }
};

// [any-thread] Takes the command's one answer; later calls do nothing.
using Respond = std::function<void(Answer)>;

enum class CommandKind { sync, async };

struct ShellCommand {
  CommandKind kind = CommandKind::sync;
  // Decodes the arguments first: a fault answers the argument error and does
  // nothing else. Sync: must answer before it returns.
  std::function<void(const CommandArgs&, Respond)> run;
};

class CommandTable {
 public:
  // [main-thread, start-up] A second command of the same name replaces the
  // first (a test host's double).
  void add(std::string name, ShellCommand command) { commands_[std::move(name)] = std::move(command); }
  [[nodiscard]] const ShellCommand* find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  std::map<std::string, ShellCommand, std::less<>> commands_;
};

// [main-thread] Runs one invocation. An unknown name answers
// "沒有這個外殼命令:{name}".
void dispatch_command(const CommandTable& table, const CommandArgs& args, Respond respond);

// [any-thread] Runs `task` on the "shell-async" pool (two threads, started on
// first use, living as long as the process).
void run_async(std::function<void()> task);

// A JSON string of `text` (which is UTF-8), for answers.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace tova::app
