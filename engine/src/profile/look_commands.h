#pragma once

// Look and character changes: the commands look.set, look.instrument and
// character.set. Each change takes effect at once (the context's own look or
// character, the room through the member's presence, settings.json); look and
// character are also saved to the account in the background, with a pending copy
// in settings.json until the save succeeds. The instrument stays local.
//
// A change made before this sign-in's account sync (or while signed out) is kept
// locally only: the sync then replaces it with the account's values.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/commands/command_error.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/profile/profile_hooks.h"

namespace tova {

// [any-thread] The command errors of a look and an instrument code that are not
// accepted: "外觀格式不對", "樂器代碼不對" (code "failed").
[[nodiscard]] CommandError bad_look_error();
[[nodiscard]] CommandError bad_instrument_error();

// [any-thread] The look's comma-separated items without those that begin with
// "i=", in their order (empty items kept: sanitize_id refuses them later).
[[nodiscard]] std::vector<std::string> strip_instrument(std::string_view look);

// [commands-thread] Makes `look` the member's look: the context, the room (the
// presence goes out again), settings.json's `look` (written only when it
// differs; label "外觀").
void set_own_look(EngineContext& ctx, std::optional<std::string> look, const ProfileHooks& hooks = {});

// [commands-thread] The same for the character (label "完整角色").
void set_own_character(EngineContext& ctx, std::optional<std::string> character, const ProfileHooks& hooks = {});

// [commands-thread] Saves the current look's skin items to the account when this
// sign-in's account is synced and is known to hold other items: the profile's
// `skin` first, then the pending copy (label "還沒存到的外觀"), then the save
// without a character.
void sync_look_to_account(const std::shared_ptr<EngineContext>& ctx, const ProfileHooks& hooks = {});

// [commands-thread] Saves the current character, with the current skin items,
// when this sign-in's account is synced and is known to hold another character
// (pending copy label "還沒存到的完整角色"; "" stands for no character).
void sync_character_to_account(const std::shared_ptr<EngineContext>& ctx, const ProfileHooks& hooks = {});

// [commands-thread] look.set with the argument's text: sanitize_id of it, else
// bad_look_error; then set_own_look and sync_look_to_account. Allowed in a room.
// None: reply {}.
[[nodiscard]] std::optional<CommandError> command_look_set(const std::shared_ptr<EngineContext>& ctx,
                                                           std::string_view look, const ProfileHooks& hooks = {});

// [commands-thread] look.instrument with the argument's text (not trimmed): the
// empty code removes the instrument, another replaces it (ASCII letters and
// digits only, else bad_instrument_error); then set_own_look, never saved to the
// account. None: reply {}.
[[nodiscard]] std::optional<CommandError> command_look_instrument(const std::shared_ptr<EngineContext>& ctx,
                                                                  std::string_view instrument,
                                                                  const ProfileHooks& hooks = {});

// [commands-thread] character.set with the argument's text: trimmed; empty is no
// character; else a valid id or "完整角色代碼不對"; then, only outside a room
// ("in_room" "出了練團室才能換裝"), set_own_character and
// sync_character_to_account. None: reply {}.
[[nodiscard]] std::optional<CommandError> command_character_set(const std::shared_ptr<EngineContext>& ctx,
                                                                std::string_view character,
                                                                const ProfileHooks& hooks = {});

}  // namespace tova
