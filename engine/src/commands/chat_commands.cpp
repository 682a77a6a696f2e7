/*
 * Hands chat lines to the session's queue functions, which report failure only as false, and picks
 * the matching user-facing message for the "failed" error here.
 */
#include "engine/src/commands/chat_commands.h"

#include "engine/src/session/room_events.h"

namespace tova {

std::optional<CommandError> command_chat_say(EngineContext& ctx, std::string_view text) {
  if (queue_chat_line(ctx, text)) return std::nullopt;
  return CommandError{"failed", empty_message_error(), std::nullopt, std::nullopt};
}

std::optional<CommandError> command_chat_retry(EngineContext& ctx, std::uint32_t nonce) {
  if (retry_chat_line(ctx, nonce)) return std::nullopt;
  return CommandError{"failed", unsent_line_missing_error(), std::nullopt, std::nullopt};
}

}  // namespace tova
