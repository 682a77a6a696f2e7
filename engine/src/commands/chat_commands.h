#pragma once

// The chat commands' handlers: chat.say and chat.retry, as the dispatcher calls
// them with their decoded arguments.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/src/commands/command_error.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// [control-thread] chat.say {text}: queues the cleaned line; "failed" with
// empty_message_error() when nothing is left of it. None: ok with an empty object.
[[nodiscard]] std::optional<CommandError> command_chat_say(EngineContext& ctx, std::string_view text);

// [control-thread] chat.retry {nonce}: puts a failed line back; "failed" with
// unsent_line_missing_error() when no failed line has the nonce. None: ok with
// an empty object.
[[nodiscard]] std::optional<CommandError> command_chat_retry(EngineContext& ctx, std::uint32_t nonce);

}  // namespace tova
