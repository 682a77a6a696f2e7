#pragma once

// The account sync: after engine start and after every sign-in, the detached
// thread "account" fetches the signed-in member's account, makes it the engine's
// current account, reconciles the look and character between the account and the
// local copies, re-sends the changes the account does not hold yet and asks for the
// block list; then it ends.
//
// Each sync serves the sign-in generation it read first (G0): wherever it finds
// another, it ends without applying or sending anything more. It also ends once the
// engine is closing or the API's task list is closed, also while it waits for the
// keychain or for a retry, so a closing engine is never held by it.
//
// Look and character changes waiting for the account live in settings.json only
// (`pending_looks`, `pending_characters`, by account id), read afresh at each sync,
// so they never go stale against the copy the look commands write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/profile/profile_hooks.h"
#include "engine/src/settings/settings.h"

namespace tova {

// The retry waits of a failed fetch: 1 s, doubled after each wait, at most 30 s
// (1, 2, 4, 8, 16, 30, 30, ...). A Retry-After of the service is not used: these
// waits are already short and the service's figure may be a day.
inline constexpr std::chrono::milliseconds kFirstAccountRetry{1000};
inline constexpr std::chrono::milliseconds kLastAccountRetry{30'000};

// [any-thread] The wait after `d`: min(d, 15 s) x 2.
[[nodiscard]] std::chrono::milliseconds next_account_retry(std::chrono::milliseconds d) noexcept;

// [any-thread] Whether a failed fetch is tried again: "unreachable", no status,
// 429 and 5xx are; "signed_out" and every other status are not.
[[nodiscard]] bool account_error_retried(const ApiError& error) noexcept;

// [any-thread] Starts the detached thread "account" for the context's Api (its
// production flag: the Api's requests are signed with the sign-in state's tokens).
// Nothing without an Api, nothing reported when the thread cannot start.
void spawn_account_sync(const std::shared_ptr<EngineContext>& ctx, ProfileHooks hooks = {});

// [account-thread, never the "api" thread; blocks] The body of "account".
void run_account_sync(const Api& api, const std::shared_ptr<EngineContext>& ctx, bool production,
                      const ProfileHooks& hooks = {});

// What one profile save carried.
struct ProfileSave {
  std::string look;                        // the look the skin items came from ("" for none)
  std::optional<std::string> account_id;   // the account it was saved for
  std::optional<std::string> character;    // present when the save carried a character ("" for none)
};

// [any-thread, under the sign-in lock on "api" as well] The completion of every
// profile save: success clears `account_error` and drops the pending copies that
// still hold what was saved; "signed_out" does nothing; another failure logs
// "外觀沒存到帳號:…" and keeps it in `account_error`. Never takes the sign-in lock
// or waits for a request.
void on_profile_saved(EngineContext& ctx, const ApiResult<nlohmann::json>& result, const ProfileSave& save,
                      const ProfileHooks& hooks = {});

// [any-thread] Queues a PUT of /v1/me/skin with `skin` and, when given,
// `character` on the profile write queue, stamped with the generation current
// now; its completion is on_profile_saved (on a context still alive).
void save_profile(const std::shared_ptr<EngineContext>& ctx, const Api& api, const std::vector<std::string>& skin,
                  ProfileSave save, const ProfileHooks& hooks = {});

// [any-thread] Resets the record to its signed-out default (sign-out); the look,
// the character and the settings are left alone.
void clear_profile(Guarded<Profile>& profile);

// [any-thread] The settings write of the profile code: the file read, changed
// and written only when something changed, all under the settings lock; a
// missing or unreadable file (or no data folder) skips it silently; a failed
// write logs "{label}存不了:{error}".
void write_profile_settings(std::string_view label, const std::function<void(Settings&)>& change,
                            const ProfileHooks& hooks);

// [any-thread] The look the account's skin items `skin` give, with the
// instrument items ("i=…") of `local_look` kept after them: per look part, in
// table order, the first item "category.value" of that part; then sanitize_id
// (none when nothing valid remains).
[[nodiscard]] std::optional<std::string> look_from_skin(const std::vector<std::string>& skin,
                                                        std::string_view local_look);

// [any-thread] The character id of the account's `character` field: the id after
// "character." when it is a valid one, else none.
[[nodiscard]] std::optional<std::string> character_from_account(const std::optional<std::string>& field);

}  // namespace tova
