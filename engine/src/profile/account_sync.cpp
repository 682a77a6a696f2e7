/*
 * Brings the look and character stored in the account into the engine, and sends changes still
 * pending in the settings back to the account. run_account_sync fetches the account with growing
 * delays, then reconcile_and_apply chooses between the account's values and the pending copies,
 * publishes the result and saves it to the settings. If copies were pending, save_profile sends
 * them, and on_profile_saved removes them once the account has accepted them. The API generation
 * read at the start ties a run to one sign-in; when it changes, the run stops.
 */
#include "engine/src/profile/account_sync.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "engine/src/api/account.h"
#include "engine/src/api/raw_call.h"
#include "engine/src/look/look_string.h"
#include "engine/src/profile/block_list_sync.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/signin/sign_in.h"

namespace tova {

namespace {

// While the keychain is read, the sign-in state is looked at again this often.
constexpr std::chrono::milliseconds kStorageWaitStep{100};

constexpr std::string_view kCharacterPrefix = "character.";

// The engine is going away: the thread lets go of the context at once.
bool engine_closing(const EngineContext& ctx, const Api& api) {
  return ctx.closing.load(std::memory_order_acquire) || api.tasks().is_closed();
}

// The pending copies of one account, read afresh from the settings.
struct PendingCopies {
  std::optional<std::string> look;
  // No value means nothing is pending, while an empty string is a pending choice of no character.
  std::optional<std::string> character;
};

// Without a settings path or readable settings nothing counts as pending, and the account's values
// are used.
PendingCopies pending_copies(const std::string& account_id) {
  PendingCopies out;
  const std::optional<std::filesystem::path> path = settings_path();
  if (!path) return out;
  const std::optional<Settings> settings = load_settings(*path);
  if (!settings) return out;
  if (auto it = settings->pending_looks.find(account_id); it != settings->pending_looks.end()) out.look = it->second;
  if (auto it = settings->pending_characters.find(account_id); it != settings->pending_characters.end()) {
    out.character = it->second;
  }
  return out;
}

// Steps 1 to 9 of a sync whose account `account` was stored for `g0`.
void reconcile_and_apply(const std::shared_ptr<EngineContext>& ctx, const Api& api, const AccountInfo& account,
                         std::uint64_t g0, const ProfileHooks& hooks) {
  // Read before `own_look` is overwritten below, because look_from_skin carries some items over
  // from it.
  const std::string local_look = ctx->own_look.get().value_or(std::string());
  const PendingCopies pending = pending_copies(account.account_id);

  // A pending copy is a change the account has not accepted yet, so it wins over what the account
  // returned.
  const std::vector<std::string> skin = pending.look ? look_pairs(*pending.look) : account.skin;
  std::optional<std::string> character;
  if (pending.character) {
    if (!pending.character->empty()) character = pending.character;
  } else {
    character = character_from_account(account.character);
  }
  const std::optional<std::string> look = look_from_skin(skin, local_look);

  // Look and character are both set before the announcement, so the room is not told of a
  // half-applied profile.
  ctx->own_look.set(look);
  ctx->own_character.set(character);
  announce_state(*ctx);

  write_profile_settings("外觀", [&](Settings& s) {
    s.look = look;
    s.character = character;
  }, hooks);

  ctx->profile.with([&](Profile& p) {
    p.skin = skin;
    p.character = character;
    // Records the generation this profile was fetched under.
    p.synced_generation = g0;
  });

  if (pending.look || pending.character) {
    // The pending copies stay in the settings until the save succeeds.
    ProfileSave save;
    // Filled even when only the character is pending. on_profile_saved compares it with the
    // pending look and erases that only on a match.
    save.look = pending.look ? *pending.look : look.value_or(std::string());
    save.account_id = account.account_id;
    save.character = pending.character;
    save_profile(ctx, api, skin, std::move(save), hooks);
  }
}

}  // namespace

// Halving the limit before doubling caps the result and keeps the multiplication from overflowing.
// With a limit of 60 s, 20 s becomes 40 s and 45 s becomes 60 s.
std::chrono::milliseconds next_account_retry(std::chrono::milliseconds d) noexcept {
  return std::min(d, kLastAccountRetry / 2) * 2;
}

// Retries what may pass by itself: no answer, 429 and server errors from 500 up. Another status,
// such as 404, ends the sync, and so does being signed out, which is tested first because an error
// without a status would otherwise be retried.
bool account_error_retried(const ApiError& error) noexcept {
  if (error.code == "signed_out") return false;
  if (error.code == "unreachable" || !error.status) return true;
  return *error.status == 429 || *error.status >= 500;
}

// Turns "character.fox" into "fox". A missing field, another prefix or an id that is not a slug
// gives no character.
std::optional<std::string> character_from_account(const std::optional<std::string>& field) {
  if (!field || !field->starts_with(kCharacterPrefix)) return std::nullopt;
  std::string id = field->substr(kCharacterPrefix.size());
  if (!is_slug(id)) return std::nullopt;
  return id;
}

// Builds a comma-separated look from the account's items. For a part with long name "hat" and
// short key "h", "hat.red" becomes "h=red". The order follows LOOK_PARTS, the first matching item
// of a part counts, and items that match no part are dropped.
std::optional<std::string> look_from_skin(const std::vector<std::string>& skin, std::string_view local_look) {
  std::string text;
  auto append = [&](std::string_view item) {
    if (!text.empty()) text += ',';
    text += item;
  };
  for (const LookPart& part : LOOK_PARTS) {
    const auto found = std::find_if(skin.begin(), skin.end(), [&](const std::string& item) {
      // The size check makes the index of the dot valid, and the dot keeps "hat" from matching
      // "hatband.red".
      return item.size() > part.long_name.size() && item.starts_with(part.long_name) &&
             item[part.long_name.size()] == '.';
    });
    if (found == skin.end()) continue;
    append(fmt::format("{}={}", part.short_key, std::string_view(*found).substr(part.long_name.size() + 1)));
  }
  // Walks the local look and keeps only its "i=" items, which the account's skin does not supply.
  // In "i=3,h=red" the items start at 0 and 4; after the last one `from` is 10, past the size of
  // 9, and the loop ends. Allowing `from` to equal the size covers a trailing comma, whose last
  // item is empty.
  for (std::size_t from = 0; from <= local_look.size();) {
    const std::size_t comma = std::min(local_look.find(',', from), local_look.size());
    const std::string_view item = local_look.substr(from, comma - from);
    if (item.starts_with("i=")) append(item);
    from = comma + 1;
  }
  return sanitize_id(text);
}

void write_profile_settings(std::string_view label, const std::function<void(Settings&)>& change,
                            const ProfileHooks& hooks) {
  const std::optional<std::filesystem::path> path = settings_path();
  if (!path) return;
  // A failed write is only logged, so the values already applied in the engine stay in use.
  if (const std::optional<Error> failed = update_settings(*path, change)) {
    hooks.write_log(fmt::format("{}存不了:{}", label, escape_for_log(failed->full())));
  }
}

void spawn_account_sync(const std::shared_ptr<EngineContext>& ctx, ProfileHooks hooks) {
  if (ctx == nullptr || ctx->api == nullptr) return;
  const Api api = *ctx->api;
  const bool production = api.uses_tokens();
  // Detached: it ends by itself, at the latest when the engine closes.
  (void)hooks.start_thread("account", [api, ctx, production, hooks] { run_account_sync(api, ctx, production, hooks); });
}

void run_account_sync(const Api& api, const std::shared_ptr<EngineContext>& ctx, bool production,
                      const ProfileHooks& hooks) {
  const std::function<bool()> stop = [&] { return engine_closing(*ctx, api); };
  if (production) {
    const std::shared_ptr<SignIn> sign_in = hooks.sign_in();
    if (sign_in == nullptr) return;
    // Credentials cannot be judged until loading ends, so the test below has to come after this
    // loop.
    while (sign_in->loading()) {
      if (!hooks.wait(kStorageWaitStep, stop)) return;
    }
    if (!sign_in->has_credentials()) return;
  }
  // Read before the first request, so that a change of sign-in during the fetch shows up as a
  // different number.
  const std::uint64_t g0 = api.generation();
  std::chrono::milliseconds delay = kFirstAccountRetry;
  for (;;) {
    if (stop()) return;
    // fetch_account stores the account only while the generation it read before
    // its request is still current, under the sign-in lock.
    ApiResult<AccountInfo> fetched = fetch_account(api);
    if (fetched) {
      if (api.generation() != g0) return;
      reconcile_and_apply(ctx, api, *fetched, g0, hooks);
      fetch_block_list(ctx, g0, kFirstBlocksRetry, hooks);
      return;
    }
    const ApiError& error = fetched.error();
    hooks.write_log(fmt::format("拿不到帳號:{}", escape_for_log(error.user_message())));
    if (!account_error_retried(error)) return;
    if (api.generation() != g0 || stop()) return;
    if (!hooks.wait(delay, stop)) return;
    // Checked again because the sign-in may have changed during the wait.
    if (api.generation() != g0) return;
    // Doubled only after waiting, so the first retry comes after kFirstAccountRetry.
    delay = next_account_retry(delay);
  }
}

void on_profile_saved(EngineContext& ctx, const ApiResult<nlohmann::json>& result, const ProfileSave& save,
                      const ProfileHooks& hooks) {
  if (result) {
    ctx.profile.with([](Profile& p) { p.account_error.reset(); });
    // Without an account id there is no entry among the pending copies to remove.
    if (!save.account_id) return;
    write_profile_settings("外觀存到帳號了", [&](Settings& s) {
      // A pending copy changed meanwhile is a newer change: it stays.
      if (auto it = s.pending_looks.find(*save.account_id); it != s.pending_looks.end() && it->second == save.look) {
        s.pending_looks.erase(it);
      }
      if (!save.character) return;
      if (auto it = s.pending_characters.find(*save.account_id);
          it != s.pending_characters.end() && it->second == *save.character) {
        s.pending_characters.erase(it);
      }
    }, hooks);
    return;
  }
  // No error is shown for this, and the pending copies stay in the settings.
  if (result.error().code == "signed_out") return;
  std::string text = fmt::format("外觀沒存到帳號:{}", result.error().user_message());
  // The log gets the escaped text, while the profile keeps it unescaped.
  hooks.write_log(escape_for_log(text));
  ctx.profile.with([&](Profile& p) { p.account_error = std::move(text); });
}

void save_profile(const std::shared_ptr<EngineContext>& ctx, const Api& api, const std::vector<std::string>& skin,
                  ProfileSave save, const ProfileHooks& hooks) {
  // A weak pointer keeps a request in flight from holding the context alive. If the context is
  // gone when the answer comes, the result is dropped and the pending copies remain for a later
  // sync.
  std::weak_ptr<EngineContext> weak = ctx;
  // Copied first because `save` is moved into the callback within the same call that takes the
  // character.
  const std::optional<std::string> character = save.character;
  apply_profile_patch(api, skin, character, [weak, save = std::move(save), hooks](ApiResult<nlohmann::json> result) {
    if (auto alive = weak.lock()) on_profile_saved(*alive, result, save, hooks);
  });
}

void clear_profile(Guarded<Profile>& profile) { profile.set(Profile{}); }

}  // namespace tova
