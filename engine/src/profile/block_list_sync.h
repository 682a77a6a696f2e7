#pragma once

// The block list: fetched after every account sync (retried on threads
// "blocks-retry" while the service cannot be reached), changed by block.set at
// once and saved to the service behind it, emptied by sign-out. The list itself is
// the context's block set; a blocked member is always heard muted.
//
// Changes made before this sign-in's list arrived are kept in the profile's
// `pending_blocks` too and applied over the list once, when it arrives; once it
// is loaded, later lists of the same sign-in are ignored.
//
// Lock order: the profile, the block set and the roster are each taken alone,
// only for a copy, a replacement or the pending-list update.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/src/api/api_error.h"
#include "engine/src/commands/command_error.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/profile/profile_hooks.h"

namespace tova {

// The most ids a member may block; unblocking, and blocking one already
// blocked, are never limited.
inline constexpr std::size_t kMaxBlocked = 200;

// The wait before a block-list fetch is tried again, doubled after each failure,
// at most 30 s.
inline constexpr std::chrono::milliseconds kFirstBlocksRetry{1000};
inline constexpr std::chrono::milliseconds kLastBlocksRetry{30'000};

// [any-thread] Whether `list` holds `id` exactly.
[[nodiscard]] bool list_contains(const std::vector<std::string>& list, std::string_view id);

// [any-thread] The text `account_id` of every element of `accounts` that is an
// object holding one, in array order; elements of any other form are skipped.
[[nodiscard]] std::vector<std::string> account_ids(const nlohmann::json& accounts);

// [any-thread] Replaces the block set with `ids` (repeats collapse) and rewrites
// the mix word of every roster member with an account: its saved strip (zeros
// without one) with mute forced on while blocked, so an unblocked member is heard
// again unless its own strip is muted; then the saved mixes are re-applied.
void set_block_list(EngineContext& ctx, const std::vector<std::string>& ids);

// [commands-thread] One block change: applied to the block set at once, kept in
// `pending_blocks` while the list is not loaded, and queued on the profile write
// queue (PUT to block, DELETE to unblock /v1/me/blocks/{id}). An id that cannot
// be sent as one path segment is not sent: its error goes to on_block_saved.
void set_blocked(const std::shared_ptr<EngineContext>& ctx, const std::string& id, bool blocked,
                 const ProfileHooks& hooks = {});

// [commands-thread] block.set with the argument's account id and flag: "沒有帳號"
// for a blank id, the 200 limit when blocking a new id; then set_blocked.
// None: reply {}.
[[nodiscard]] std::optional<CommandError> command_block_set(const std::shared_ptr<EngineContext>& ctx,
                                                            std::string_view account_id, bool blocked,
                                                            const ProfileHooks& hooks = {});

// [any-thread, under the sign-in lock on "api" as well] The completion of a
// block change (label "封鎖" or "解除封鎖"): success clears `block_error`;
// "signed_out" does nothing; another failure logs
// "{label}沒存到帳號,請再試一次:…" and keeps it in `block_error`. No retry.
void on_block_saved(EngineContext& ctx, const ApiResult<nlohmann::json>& result, std::string_view label,
                    const ProfileHooks& hooks = {});

// [any-thread] Asks for the block list for sign-in `generation`; its completion
// is on_block_list with the same generation and `delay` (on a context still
// alive).
void fetch_block_list(const std::shared_ptr<EngineContext>& ctx, std::uint64_t generation,
                      std::chrono::milliseconds delay, const ProfileHooks& hooks = {});

// [any-thread, under the sign-in lock on "api" as well] The completion of a
// block-list fetch: the list, with the pending changes applied over it, becomes
// the block set once per sign-in; a failure logs "拿不到封鎖名單:…" and, when it
// is retried (as the account sync's fetch), starts "blocks-retry". Reads the
// generation without the lock; never takes it.
void on_block_list(const std::shared_ptr<EngineContext>& ctx, const ApiResult<nlohmann::json>& result,
                   std::uint64_t generation, std::chrono::milliseconds delay, const ProfileHooks& hooks = {});

// [blocks-retry thread] Waits `delay`, then, while `generation` is current and
// the engine is not closing, fetches again with the doubled delay (at most 30 s).
void run_blocks_retry(const std::shared_ptr<EngineContext>& ctx, std::uint64_t generation,
                      std::chrono::milliseconds delay, const ProfileHooks& hooks = {});

}  // namespace tova
