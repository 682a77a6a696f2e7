#include "engine/src/host/command_result.h"

#include "engine/src/events/ui_events.h"
#include "engine/src/ui/reply_fields.h"

namespace tova {

nlohmann::json command_reply(std::uint64_t id, const CommandResult& result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id;
  if (result) {
    reply["ok"] = *result;
    return reply;
  }
  const CommandError& e = result.error();
  nlohmann::json error = {{"code", e.code}, {"message", e.message}};
  if (e.status) error["status"] = *e.status;
  if (e.retry_after) write_retry_after(error, e.retry_after);
  reply["error"] = std::move(error);
  return reply;
}

void send_command_result(EngineContext& context, std::uint64_t id, CommandResult result) noexcept {
  try {
    emit_ui_event(context, "result", command_reply(id, result));
  } catch (...) {
    // Building the reply can only fail for memory; the request then stays
    // unanswered, as when no channel is installed.
  }
}

}  // namespace tova
