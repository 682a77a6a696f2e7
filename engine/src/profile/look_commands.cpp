/*
 * Applies the member's own look, instrument and character locally and passes look and character on
 * to the account. Each command checks its text first, then calls set_own_look or
 * set_own_character, which put the value in the context, announce it and write it to
 * settings.json. The sync functions come after that, since they read the value back from the
 * context rather than take it as an argument. They compare it with the profile's record of the
 * account, and on a difference update the record, note a pending copy and queue the save.
 */
#include "engine/src/profile/look_commands.h"

#include "core/src/text/utf8.h"
#include "engine/src/api/api.h"
#include "engine/src/look/look_string.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/session/member_mixes.h"

namespace tova {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Whether this sign-in's account has been applied, so that a change may be saved
// to it.
bool synced_now(const Profile& p, const Api& api) { return p.synced_generation == api.generation(); }

std::optional<std::string> current_account_id(const Api& api) {
  std::optional<AccountInfo> account = api.current_account();
  if (!account) return std::nullopt;
  return std::move(account->account_id);
}

}  // namespace

CommandError bad_look_error() { return CommandError{"failed", "外觀格式不對", std::nullopt, std::nullopt}; }

CommandError bad_instrument_error() { return CommandError{"failed", "樂器代碼不對", std::nullopt, std::nullopt}; }

std::vector<std::string> strip_instrument(std::string_view look) {
  std::vector<std::string> items;
  for (std::size_t from = 0; from <= look.size();) {
    // The last item has no comma after it, so npos is cut to the end of the text; `from` then
    // passes size() and the loop ends. For "a,i=x,b" the items are a and b.
    const std::size_t comma = std::min(look.find(',', from), look.size());
    const std::string_view item = look.substr(from, comma - from);
    if (!item.starts_with("i=")) items.emplace_back(item);
    from = comma + 1;
  }
  return items;
}

void set_own_look(EngineContext& ctx, std::optional<std::string> look, const ProfileHooks& hooks) {
  // The context is set first, because announce_state gets nothing but the context. `look` is
  // copied, not moved, since the settings write below still needs it.
  ctx.own_look.set(look);
  announce_state(ctx);
  write_profile_settings("外觀", [&](Settings& s) { s.look = look; }, hooks);
}

void set_own_character(EngineContext& ctx, std::optional<std::string> character, const ProfileHooks& hooks) {
  ctx.own_character.set(character);
  announce_state(ctx);
  write_profile_settings("完整角色", [&](Settings& s) { s.character = character; }, hooks);
}

void sync_look_to_account(const std::shared_ptr<EngineContext>& ctx, const ProfileHooks& hooks) {
  if (ctx->api == nullptr) return;
  const Api& api = *ctx->api;
  const std::string look = ctx->own_look.get().value_or(std::string());
  std::vector<std::string> skin = look_pairs(look);
  // Comparing and updating under one lock means a repeated look.set with the same items finds no
  // difference and queues nothing. The record changes before the save is confirmed; the pending
  // copy covers a save that fails.
  const bool changed = ctx->profile.with([&](Profile& p) {
    if (!synced_now(p, api) || p.skin == skin) return false;
    p.skin = skin;
    return true;
  });
  if (!changed) return;
  const std::optional<std::string> account_id = current_account_id(api);
  if (account_id) {
    // Written before the save is queued: on_profile_saved drops the matching pending copy, and a
    // copy written after that completion would stay behind.
    write_profile_settings("還沒存到的外觀", [&](Settings& s) { s.pending_looks[*account_id] = look; }, hooks);
  }
  save_profile(ctx, api, skin, ProfileSave{look, account_id, std::nullopt}, hooks);
}

void sync_character_to_account(const std::shared_ptr<EngineContext>& ctx, const ProfileHooks& hooks) {
  if (ctx->api == nullptr) return;
  const Api& api = *ctx->api;
  const std::string look = ctx->own_look.get().value_or(std::string());
  const std::optional<std::string> character = ctx->own_character.get();
  std::vector<std::string> skin = look_pairs(look);
  const bool changed = ctx->profile.with([&](Profile& p) {
    if (!synced_now(p, api) || p.character == character) return false;
    p.character = character;
    // The PUT carries the skin along with the character, so the record takes both, though only the
    // character decided that a save is due.
    p.skin = skin;
    return true;
  });
  if (!changed) return;
  const std::optional<std::string> account_id = current_account_id(api);
  // The empty text stands for "no character", both pending and on the wire.
  const std::string saved = character.value_or(std::string());
  if (account_id) {
    write_profile_settings("還沒存到的完整角色", [&](Settings& s) { s.pending_characters[*account_id] = saved; }, hooks);
  }
  save_profile(ctx, api, skin, ProfileSave{look, account_id, saved}, hooks);
}

std::optional<CommandError> command_look_set(const std::shared_ptr<EngineContext>& ctx, std::string_view look,
                                             const ProfileHooks& hooks) {
  std::optional<std::string> checked = sanitize_id(look);
  if (!checked) return bad_look_error();
  set_own_look(*ctx, std::move(checked), hooks);
  sync_look_to_account(ctx, hooks);
  return std::nullopt;
}

std::optional<CommandError> command_look_instrument(const std::shared_ptr<EngineContext>& ctx,
                                                    std::string_view instrument, const ProfileHooks& hooks) {
  const std::string current = ctx->own_look.get().value_or(std::string());
  std::optional<std::string> look;
  if (instrument.empty()) {
    look = sanitize_id(joined(strip_instrument(current)));  // none when nothing valid remains
  } else {
    look = set_look_instrument(current, instrument);
    // Refused before set_own_look, so a bad code leaves the current look as it was.
    if (!look) return bad_instrument_error();
  }
  // The instrument is the member's own business: never saved to the account.
  set_own_look(*ctx, std::move(look), hooks);
  return std::nullopt;
}

std::optional<CommandError> command_character_set(const std::shared_ptr<EngineContext>& ctx,
                                                  std::string_view character, const ProfileHooks& hooks) {
  const std::string_view trimmed = trim_white_space(character);
  std::optional<std::string> chosen;
  if (!trimmed.empty()) {
    if (!is_slug(trimmed)) return CommandError{"failed", "完整角色代碼不對", std::nullopt, std::nullopt};
    // `trimmed` points into the caller's text, so the id is copied; for blank text `chosen` stays
    // none, which takes the character off.
    chosen = std::string(trimmed);
  }
  // After the id check, so an invalid id reads as invalid in a room too.
  if (ctx->in_room.load()) return CommandError{"in_room", "出了練團室才能換裝", std::nullopt, std::nullopt};
  set_own_character(*ctx, std::move(chosen), hooks);
  sync_character_to_account(ctx, hooks);
  return std::nullopt;
}

}  // namespace tova
