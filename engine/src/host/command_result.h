#pragma once

// The one answer every request gets: a `result` event whose data is
//   {"id":12,"ok":<value>}
//   {"error":{"code":"…","message":"…","retry_after":30,"status":429},"id":12}
// keys in ascending byte order at every depth, `retry_after` and `status`
// present only when the error has them. Command code returns its result; only
// the command threads (and the API client for its jobs) send it.

#include <cstdint>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "engine/src/commands/command_error.h"

namespace tova {

struct EngineContext;

using CommandResult = tl::expected<nlohmann::json, CommandError>;

// [any-thread] The reply object, the `data` of the event.
[[nodiscard]] nlohmann::json command_reply(std::uint64_t id, const CommandResult& result);

// [any-thread] Emits the reply as a "result" event; dropped by the emitter when
// no UI event channel is installed. Never fails toward the caller.
void send_command_result(EngineContext& context, std::uint64_t id, CommandResult result) noexcept;

}  // namespace tova
