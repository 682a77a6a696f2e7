/*
 * Keeps the engine's set of blocked accounts in step with the service, and the room's mixes in
 * step with that set. A change from the user goes through command_block_set to set_blocked, which
 * applies it locally first and then queues the write that ends in on_block_saved. A list from the
 * service comes through fetch_block_list to on_block_list, which applies it once per sign-in or
 * hands a failure worth retrying to run_blocks_retry, and that fetches again. Both paths meet in
 * set_block_list. The profile's `pending_blocks` and `blocks_loaded` join them: changes made
 * before the list arrives are laid over it.
 */
#include "engine/src/profile/block_list_sync.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/api/api.h"
#include "engine/src/api/raw_call.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/state/block_list.h"

namespace tova {

namespace {

CommandError failed(std::string message) { return CommandError{"failed", std::move(message), std::nullopt, std::nullopt}; }

// One change applied to a list: every copy of the id removed, then the id
// appended when it is blocked.
void apply_change(std::vector<std::string>& list, const std::string& id, bool blocked) {
  std::erase(list, id);
  if (blocked) list.push_back(id);
}

bool engine_closing(const EngineContext& ctx) {
  return ctx.closing.load(std::memory_order_acquire) || (ctx.api != nullptr && ctx.api->tasks().is_closed());
}

}  // namespace

bool list_contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

std::vector<std::string> account_ids(const nlohmann::json& accounts) {
  std::vector<std::string> ids;
  if (!accounts.is_array()) return ids;
  for (const nlohmann::json& element : accounts) {
    if (!element.is_object()) continue;
    const auto id = element.find("account_id");
    if (id == element.end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

void set_block_list(EngineContext& ctx, const std::vector<std::string>& ids) {
  const std::shared_ptr<Session> session = ctx.session.load();
  // The roster is copied so that the room view's lock is released before the mixes are touched;
  // without a room the copy is empty and only the set and the refresh below remain.
  const std::vector<RoomMember> members = session->room_view.with([](const std::optional<RoomView>& v) {
    return v.has_value() ? clone_roster(v->members) : std::vector<RoomMember>{};
  });
  MemberMixes& mixes = ctx.member_mixes;
  // Must come before the loop, where is_blocked_member judges each member by the new set.
  mixes.blocked.set(std::set<std::string>(ids.begin(), ids.end()));
  for (const RoomMember& m : members) {
    if (!m.account) continue;
    // Without a saved strip the member is heard plainly: an unblocked member
    // comes back unmuted.
    const MemberSetting s = lookup_member_setting(mixes, m, members).value_or(MemberSetting{});
    const bool blocked = is_blocked_member(mixes, m);
    // The block mutes only the word written here and leaves `s` alone: mute false with blocked
    // true gives a muted word, and after unblocking s.mute decides again.
    mixes.set(m.id, strip_word(MemberStrip{s.db, s.pan, s.high_cut, s.mute || blocked, s.solo}));
  }
  refresh_member_mixes(ctx);
}

void set_blocked(const std::shared_ptr<EngineContext>& ctx, const std::string& id, bool blocked,
                 const ProfileHooks& hooks) {
  std::vector<std::string> list = block_list(*ctx);
  apply_change(list, id, blocked);
  set_block_list(*ctx, list);
  ctx->profile.with([&](Profile& p) {
    if (p.blocks_loaded) return;
    // The newest change of an id replaces the earlier one, so blocking and then unblocking x
    // leaves the single entry (x, false).
    std::erase_if(p.pending_blocks, [&](const auto& change) { return change.first == id; });
    p.pending_blocks.emplace_back(id, blocked);
  });
  if (ctx->api == nullptr) return;
  const std::string label = blocked ? "封鎖" : "解除封鎖";
  ApiResult<std::string> path = block_path(id);
  if (!path) {
    // "." and ".." would name another endpoint once the URL is normalised.
    on_block_saved(*ctx, tl::unexpected(std::move(path.error())), label, hooks);
    return;
  }
  // The queued write holds the context weakly: it does not keep the context alive, and a
  // completion that comes after its end is dropped.
  std::weak_ptr<EngineContext> weak = ctx;
  const Api& api = *ctx->api;
  api.submit_write(ApiCallJob{std::move(*path), std::nullopt, blocked ? http::Method::Put : http::Method::Delete,
                              [weak, label, hooks](ApiResult<nlohmann::json> result) {
                                if (auto alive = weak.lock()) on_block_saved(*alive, result, label, hooks);
                              },
                              api.generation()});
}

std::optional<CommandError> command_block_set(const std::shared_ptr<EngineContext>& ctx, std::string_view account_id,
                                              bool blocked, const ProfileHooks& hooks) {
  const std::string id(trim_white_space(account_id));
  if (id.empty()) return failed("沒有帳號");
  if (blocked) {
    const std::vector<std::string> list = block_list(*ctx);
    // With 200 ids listed a new one is refused, while one already listed passes, since
    // apply_change would not lengthen the list; at 199 a new id still fits.
    if (!list_contains(list, id) && list.size() >= kMaxBlocked) {
      return failed(fmt::format("封鎖名單最多 {} 人,先解除一些", kMaxBlocked));
    }
  }
  set_blocked(ctx, id, blocked, hooks);
  return std::nullopt;
}

void on_block_saved(EngineContext& ctx, const ApiResult<nlohmann::json>& result, std::string_view label,
                    const ProfileHooks& hooks) {
  if (result) {
    ctx.profile.with([](Profile& p) { p.block_error.reset(); });
    return;
  }
  // A signed-out result leaves `block_error` as it was, neither cleared nor replaced.
  if (result.error().code == "signed_out") return;
  std::string text = fmt::format("{}沒存到帳號,請再試一次:{}", label, result.error().user_message());
  hooks.write_log(escape_for_log(text));
  ctx.profile.with([&](Profile& p) { p.block_error = std::move(text); });
}

void fetch_block_list(const std::shared_ptr<EngineContext>& ctx, std::uint64_t generation,
                      std::chrono::milliseconds delay, const ProfileHooks& hooks) {
  if (ctx->api == nullptr) return;
  std::weak_ptr<EngineContext> weak = ctx;
  spawn_block_list_fetch(*ctx->api, [weak, generation, delay, hooks](ApiResult<nlohmann::json> result) {
    if (auto alive = weak.lock()) on_block_list(alive, result, generation, delay, hooks);
  });
}

void on_block_list(const std::shared_ptr<EngineContext>& ctx, const ApiResult<nlohmann::json>& result,
                   std::uint64_t generation, std::chrono::milliseconds delay, const ProfileHooks& hooks) {
  if (ctx->api == nullptr) return;
  if (result) {
    static const nlohmann::json none;
    const auto accounts = result->is_object() ? result->find("accounts") : result->end();
    std::vector<std::string> list = account_ids(result->is_object() && accounts != result->end() ? *accounts : none);
    // The generation is read without the sign-in lock, which this may run under.
    const bool apply = ctx->profile.with([&](Profile& p) {
      // Tested and set under one lock, so of two replies for the same sign-in only the first is
      // applied. With [a, b] from the service and (a, false), (c, true) pending, the set becomes b
      // and c.
      if (ctx->api->generation() != generation || p.blocks_loaded) return false;
      for (const auto& [id, blocked] : std::exchange(p.pending_blocks, {})) apply_change(list, id, blocked);
      p.blocks_loaded = true;
      return true;
    });
    // Runs after the profile lock is released, because set_block_list takes the roster and block
    // set locks itself.
    if (apply) set_block_list(*ctx, list);
    return;
  }
  const ApiError& error = result.error();
  hooks.write_log(fmt::format("拿不到封鎖名單:{}", escape_for_log(error.user_message())));
  // The retry thread below owns the context while it waits, so none is started for an engine
  // already closing.
  if (!account_error_retried(error) || engine_closing(*ctx)) return;
  (void)hooks.start_thread("blocks-retry", [ctx, generation, delay, hooks] {
    run_blocks_retry(ctx, generation, delay, hooks);
  });
}

void run_blocks_retry(const std::shared_ptr<EngineContext>& ctx, std::uint64_t generation,
                      std::chrono::milliseconds delay, const ProfileHooks& hooks) {
  if (!hooks.wait(delay, [&] { return engine_closing(*ctx); })) return;
  if (ctx->api == nullptr || ctx->api->generation() != generation) return;
  // From 1 s the next waits are 2, 4, 8 and 16 s, then 30 s, as 32 is cut to the cap.
  fetch_block_list(ctx, generation, std::min(delay * 2, kLastBlocksRetry), hooks);
}

}  // namespace tova
