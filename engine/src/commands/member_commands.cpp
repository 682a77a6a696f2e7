/*
 * Answers the page's chat, block, account and look commands. Most handlers only read their
 * arguments into a record, hand the fields to the function that does the work, and turn its
 * optional refusal into a reply. Signing out and renaming hold logic of their own: the first
 * clears the member's traces from the context in a fixed order, the second checks the room and the
 * name before it calls the account API. The `in_room` flag links them, since signing out clears it
 * and renaming is refused while it is set.
 */
#include "engine/src/commands/member_commands.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/text/utf8.h"
#include "engine/src/api/account.h"
#include "engine/src/commands/chat_commands.h"
#include "engine/src/commands/room_commands.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/profile/block_list_sync.h"
#include "engine/src/profile/look_commands.h"
#include "engine/src/session/leaving.h"
#include "engine/src/signin/google_sign_in.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/state/account.h"
#include "engine/src/ui/reply_fields.h"

namespace tova {

namespace {

// The answer of a handler that refuses with an error or else answers {}.
CommandResult empty_or(std::optional<CommandError> refused) {
  // The optional carries a refusal, not a result, so an empty one means success.
  if (refused) return tl::unexpected(std::move(*refused));
  return nlohmann::json::object();
}

}  // namespace

// Without an API client the local state is still cleared. The account, profile and block list go
// first, before the presence lock is taken; the room state then changes as one step for code that
// holds the same lock.
void sign_out_member(EngineContext& ctx, AudioLog& log) {
  if (ctx.api) ctx.api->sign_out();
  clear_profile(ctx.profile);
  set_block_list(ctx, {});
  clear_entry(ctx);
  const std::lock_guard presence(ctx.presence_mutex);
  // A report held by a join under way is older than the sign-out: applied after
  // it, it would put the signed-out member back into the room.
  ctx.presence_while_joining.reset();
  ctx.in_room.store(false);
  ctx.gm_room.set(std::nullopt);
  ctx.seat_entry.set(std::nullopt);
  // The exchange lets only the call that finds the member present go on to reconnect_or_leave, so
  // a second sign-out does not repeat it. The presence lock is still held during that call.
  if (ctx.room_present.exchange(false)) reconnect_or_leave(ctx, log);
}

CommandResult chat_say_command(const CommandCall& call, const CommandArgs& args) {
  auto say = command_args<Say>(args);
  if (!say) return tl::unexpected(std::move(say.error()));
  return empty_or(command_chat_say(call.context, say->text));
}

// The page names the message by its nonce and does not send the text again.
CommandResult chat_retry_command(const CommandCall& call, const CommandArgs& args) {
  auto again = command_args<SayAgain>(args);
  if (!again) return tl::unexpected(std::move(again.error()));
  return empty_or(command_chat_retry(call.context, again->nonce));
}

CommandResult block_set_command(const CommandCall& call, const CommandArgs& args) {
  auto change = command_args<BlockChange>(args);
  if (!change) return tl::unexpected(std::move(change.error()));
  // Passes shared ownership instead of a reference, so that work started there can keep the
  // context alive after this handler has returned.
  return empty_or(command_block_set(call.context.shared_from_this(), change->account_id, change->blocked));
}

// Answers null, not {}, when there is no API client or no current account, so the page can tell
// "nobody" from an account.
CommandResult account_get_command(const CommandCall& call, const CommandArgs&) {
  const EngineContext& ctx = call.context;
  const std::optional<AccountInfo> account = ctx.api ? current_account(*ctx.api) : std::nullopt;
  if (!account) return nlohmann::json();
  return write_account(*account);
}

CommandResult account_sign_in_command(const CommandCall& call, const CommandArgs&) {
  EngineContext& ctx = call.context;
  // Never made here: the process's sign-in state comes from engine start alone.
  const std::shared_ptr<SignIn> service = keep_if_callback_auth(SignIn::existing(), ctx);
  if (!service) return tl::unexpected(CommandError::failed(std::string(not_official_mode_error())));
  // A failed start returns before the event is sent, so the shell is not told to open anything.
  Result<std::string> url = start_google_sign_in(service, ctx.shared_from_this());
  if (!url) return tl::unexpected(CommandError::failed(std::move(url.error().message)));
  // The event goes into the channel before the answer does, so the shell opens
  // the browser before the page reads the result.
  nlohmann::json opened{{"url", std::move(*url)}};
  // The event and the answer carry the same object, and so the same address.
  emit_ui_event(ctx, "open_url", opened);
  return opened;
}

CommandResult account_sign_out_command(const CommandCall& call, const CommandArgs&) {
  sign_out_member(call.context);
  return nlohmann::json::object();
}

// The row is marked slow: the call to the account API holds up "commands-net" while the quick
// commands go on.
CommandResult account_rename_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<RenameArgs>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  const EngineContext& ctx = call.context;
  // Refused in the room before the name is looked at, a blank one too.
  if (ctx.in_room.load()) return tl::unexpected(CommandError::make("in_room", std::string(RENAME_IN_ROOM)));
  // The trimmed name is both tested and sent: "  abc " is renamed to "abc", and a name of spaces
  // alone is refused without a request.
  const std::string name(trim_white_space(form->name));
  if (name.empty()) return tl::unexpected(CommandError::failed(std::string(RENAME_BLANK)));
  if (!ctx.api) return tl::unexpected(CommandError::failed(ApiError::engine_ending().user_message()));
  ApiResult<AccountInfo> renamed = rename_account(*ctx.api, name);
  if (!renamed) return tl::unexpected(CommandError::failed(renamed.error().user_message()));
  // Answers with the account the rename returned, not with the name the page sent.
  return write_account(*renamed);
}

// settings.save runs this command as well, through the table, so a change to its arguments or its
// reply affects that command too.
CommandResult look_set_command(const CommandCall& call, const CommandArgs& args) {
  auto change = command_args<LookChange>(args);
  if (!change) return tl::unexpected(std::move(change.error()));
  return empty_or(command_look_set(call.context.shared_from_this(), change->look));
}

CommandResult look_instrument_command(const CommandCall& call, const CommandArgs& args) {
  auto change = command_args<InstrumentChange>(args);
  if (!change) return tl::unexpected(std::move(change.error()));
  return empty_or(command_look_instrument(call.context.shared_from_this(), change->instrument));
}

// As with the other look commands, arguments that do not fit the record are answered before the
// profile code is called.
CommandResult character_set_command(const CommandCall& call, const CommandArgs& args) {
  auto change = command_args<CharacterChange>(args);
  if (!change) return tl::unexpected(std::move(change.error()));
  return empty_or(command_character_set(call.context.shared_from_this(), change->character));
}

}  // namespace tova
