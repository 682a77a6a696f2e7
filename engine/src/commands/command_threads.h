#pragma once

// The bodies of "commands" and "commands-net".
//
// "commands" takes each request off the command channel, reads it as a
// Command and routes it by exact name: api.call to the API pass-through,
// room.join, room.seat, room.open and account.rename to "commands-net",
// room.leave there too unless one is already queued or running (the `leaving`
// exchange; a second is answered "leaving"), everything else to the dispatcher
// on this thread. Every request it keeps is answered, even while the engine
// closes. It ends when every sender of the command channel is gone and the
// channel is empty, which drops the slow channel's only sender.
//
// "commands-net" runs the slow commands one at a time in the order sent,
// clears `leaving` once a room.leave has run (before its answer), and answers
// unless the engine is closing; it ends when its channel closes and is empty.
//
// An exception escaping a command (memory, a thread that could not start) is
// caught around the request: it is answered "failed" with the exception's
// text (by "commands-net" only while not closing), logged, and the thread goes
// on with the next request.

#include <atomic>
#include <memory>

#include "engine/src/commands/command_channel.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// [commands thread] Runs until every sender of `requests` is gone.
void command_thread(std::shared_ptr<EngineContext> context, CommandChannel::Receiver requests,
                    NetCommandChannel::Sender net_tx, std::shared_ptr<std::atomic<bool>> leaving,
                    const CommandTable& table = engine_command_table());

// [commands-net thread] Runs until `net_rx` closes.
void slow_command_thread(NetCommandChannel::Receiver net_rx, std::shared_ptr<EngineContext> context,
                         std::shared_ptr<std::atomic<bool>> leaving,
                         const CommandTable& table = engine_command_table());

}  // namespace tova
