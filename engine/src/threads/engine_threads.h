#pragma once

// The engine's long-running threads beyond "events" and "audio": started in
// this order by engine start, each handed everything it will use.
//
//   "net-probe"     detached; a weak reference to the context; ends when the
//                   context is gone or `closing` is set
//   "control"       the session thread; the control channel's receiver; ends on
//                   `closing`
//   "commands"      the command channel's receiver and the commands-net sender;
//                   ends when every sender of the command channel is gone
//   "commands-net"  the commands-net receiver; ends after "commands", whose
//                   sender was its channel's only one

#include <atomic>
#include <memory>
#include <vector>

#include "core/src/error.h"
#include "engine/src/commands/command_channel.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/threads/engine_thread.h"

namespace tova {

// [control-thread, engine start] Takes the control receiver out of the context
// (a second take stops the process: "只有一條控制執行緒"), starts "net-probe"
// with a weak reference and detaches it, then starts "control". The handle of
// "control", or the start error of either (the receiver is then dropped).
[[nodiscard]] Result<EngineThread> start_control_threads(const std::shared_ptr<EngineContext>& context);

struct CommandThreads {
  CommandChannel::Sender commands_tx;
  EngineThread commands;
  EngineThread commands_net;
};

// [control-thread, engine start] Creates the command channel, the commands-net
// channel and the `leaving` flag they share, and starts "commands" then
// "commands-net". When "commands-net" cannot start, "commands" is detached and
// its channel's sender dropped, so it ends; the start error is returned.
[[nodiscard]] Result<CommandThreads> start_command_threads(const std::shared_ptr<EngineContext>& context);

// [control-thread] For the engine start tests only: the command table the next
// starts give both command threads (nullptr: the engine's own). The table must
// outlive every engine started with it.
void set_command_table_for_tests(const CommandTable* table);

}  // namespace tova
