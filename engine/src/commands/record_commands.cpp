/*
 * Starts and stops a recording on behalf of the page. Starting gathers what the recorder needs
 * from the context and the current session, then passes on the recorder's answer; stopping only
 * hands the work to the background.
 */
#include "engine/src/commands/record_commands.h"

#include "engine/src/context/engine_context.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/session.h"
#include "engine/src/state/account.h"

namespace tova {

CommandResult command_record_start(const CommandCall& call, const CommandArgs& args) {
  auto parsed = command_args<RecordStartArgs>(args);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  EngineContext& ctx = call.context;
  if (!ctx.in_room.load()) return tl::unexpected(CommandError::failed("要在練團室裡才能錄音"));

  // Loaded once, so the view and the name come from the same session even if the room is switched
  // meanwhile, and the pointer keeps that session alive. Without a session the view stays empty
  // and the name blank.
  const std::shared_ptr<Session> session = ctx.session.load();
  std::optional<RoomView> view;
  std::string member_name;
  if (session != nullptr) {
    view = session->room_view.get();
    member_name = session->name;
  }
  const std::string own_name = ctx.api != nullptr ? account_name_or(*ctx.api, member_name) : member_name;
  const bool stereo = any_channel_flagged(ctx.input_mask.load(), ctx.input_stereo.load());

  // A returned text is the refusal; no value means the recording has started.
  if (std::optional<std::string> refused =
          start_recording(ctx, parsed->folder, parsed->tracks, own_name, stereo, view)) {
    return tl::unexpected(CommandError::failed(std::move(*refused)));
  }
  return nlohmann::json::object();
}

CommandResult command_record_stop(const CommandCall& call, const CommandArgs&) {
  // Not waiting for the files: a slow or hung disk would hold every command
  // behind this one. The snapshot shows the recording as stopping meanwhile.
  stop_recording_in_background(call.context);
  return nlohmann::json::object();
}

}  // namespace tova
