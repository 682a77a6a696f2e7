#pragma once

// The bodies of "commands" and "commands-net". Until the command intake is
// built, "commands" takes each request off its channel and drops it, and
// "commands-net" does the same with what it is handed; both end as the engine
// release expects: "commands" when the command channel closes, "commands-net"
// when "commands" has ended and with it its channel's only sender.

#include <atomic>
#include <memory>

#include "engine/src/commands/command_channel.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// [commands thread] Runs until every sender of `requests` is gone.
void command_thread(std::shared_ptr<EngineContext> context, CommandChannel::Receiver requests,
                    NetCommandChannel::Sender net_tx, std::shared_ptr<std::atomic<bool>> leaving);

// [commands-net thread] Runs until `net_rx` closes.
void net_command_thread(NetCommandChannel::Receiver net_rx, std::shared_ptr<EngineContext> context,
                        std::shared_ptr<std::atomic<bool>> leaving);

}  // namespace tova
