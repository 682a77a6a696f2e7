#pragma once

// The table of the engine's command surface: every command name with the
// thread it runs on and the code that runs it, and the dispatch by name.
//
// A name matches only byte for byte (same length, same case, no trimming).
// Names are 3 to 18 bytes long, so a name outside that range is refused before
// any comparison, and within it only the rows of the same length are compared.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/src/json/args.h"
#include "engine/src/commands/command_request.h"
#include "engine/src/host/command_result.h"

namespace tova {

struct EngineContext;
class CommandTable;

// Where a command runs: on "commands", on "commands-net" (handed over by
// "commands"), or as a job of the API client (api.call, taken out by the
// intake before the dispatcher).
enum class CommandRuns : std::uint8_t { commands, commands_net, api_client };

// What a handler is given: the engine and the table it was dispatched from,
// so that a command can run another on the same thread (settings.save runs
// look.set).
struct CommandCall {
  EngineContext& context;
  const CommandTable& table;
};

using CommandHandler = std::function<CommandResult(const CommandCall&, const CommandArgs&)>;

struct CommandRow {
  std::string_view name;
  CommandRuns runs = CommandRuns::commands;
  CommandHandler handler;  // empty: not built yet, answered "failed"
};

class CommandTable {
 public:
  static constexpr std::size_t shortest_name = 3;
  static constexpr std::size_t longest_name = 18;

  explicit CommandTable(std::vector<CommandRow> rows);

  // [any-thread] The row of `name`, or nullptr.
  [[nodiscard]] const CommandRow* find(std::string_view name) const;
  [[nodiscard]] std::span<const CommandRow> rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::array<std::vector<std::uint8_t>, longest_name + 1> by_length_{};
};

// [any-thread] The engine's 51 commands.
const CommandTable& engine_command_table();

// The names handed from "commands" to "commands-net".
[[nodiscard]] bool is_slow_command(std::string_view name);

// [commands or commands-net thread] Runs `name` with `args` on this thread and
// returns its result: "bad_command" "沒有這個命令:{name}" for a name the
// table lacks (a name past 64 bytes cut there at a character's end, with "…"),
// "failed" for a command not built yet. Reentrant.
[[nodiscard]] CommandResult dispatch_command(EngineContext& context, const CommandTable& table, std::string_view name,
                                             CommandArgs args);

// [any-thread] The arguments as record T, or "bad_command" "參數不對:{}" with
// the reader's text. The first step of every command with a record.
template <class T>
[[nodiscard]] tl::expected<T, CommandError> command_args(const CommandArgs& args) {
  auto r = json::read_args<T>(args.cursor());
  if (!r) return tl::unexpected(CommandError::make("bad_command", fmt::format("參數不對:{}", r.error().message)));
  return std::move(*r);
}

}  // namespace tova
