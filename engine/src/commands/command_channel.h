#pragma once

// The channels of the two command threads: the page's requests go to
// "commands"; the slow room commands (room.join, room.seat, room.open,
// room.leave, account.rename) are passed on to "commands-net", which runs one at
// a time so a slow service never holds up the quick commands.

#include <cstdint>
#include <string>

#include "engine/src/commands/command_request.h"
#include "engine/src/context/channel.h"

namespace tova {

// One request of the page: its id (counted from 1 per page; the shell's own
// boot.failed uses 2^53 - 1) and the JSON text with the keys `cmd` and `args`.
struct CommandRequest {
  std::uint64_t id = 0;
  std::string text;
};
using CommandChannel = Channel<CommandRequest>;

// A slow room command handed from "commands" to "commands-net".
struct NetCommand {
  std::uint64_t id = 0;
  std::string name;
  CommandArgs args;
};
using NetCommandChannel = Channel<NetCommand>;

}  // namespace tova
