#pragma once

// Helpers of the command tests that call the engine's table on the test's own
// thread (command_rig.h runs the real command threads instead).

#include <string>
#include <string_view>

#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace tova::test {

// "ok " and the answer's JSON, or the error's code and message: one line that a
// table of cases compares whole.
inline std::string outcome(const CommandResult& r) {
  return r ? "ok " + r->dump() : r.error().code + " " + r.error().message;
}

// The command `name` with the argument text `args`, dispatched through the
// engine's table on this thread.
inline CommandResult run(EngineContext& ctx, std::string_view name, std::string_view args = "null") {
  return dispatch_command(ctx, engine_command_table(), name, CommandArgs::from_text(args));
}

}  // namespace tova::test
