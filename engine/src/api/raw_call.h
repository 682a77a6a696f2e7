#pragma once

// Pass-through calls: Api::raw_call and the task behind it, the job runners for
// reads and queued writes, and the jobs the profile code builds (block list, skin save).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/src/api/api.h"

namespace tova {

// [any-thread] "invalid_path" "只能轉 /v1/ 底下的路徑:{path}" for a path that does not
// begin with "/v1/", that holds a "#" anywhere, or whose path part (before "?")
// holds a "." or ".." segment, also percent-encoded, with "\", "%2F" and "%5C"
// separating segments as "/" does: the service's URL normalisation would make it
// another endpoint than the one it reads as (/v1/me/blocks/.. is /v1/me), and the
// HTTP client drops a fragment (/v1/..# is /v1/..).
[[nodiscard]] std::optional<ApiError> raw_path_refusal(std::string_view path);

// [any-thread] "/v1/me/blocks/{id}" with the id as one encoded path segment; an id
// that is empty, "." or ".." is "invalid_path".
[[nodiscard]] ApiResult<std::string> block_path(std::string_view account_id);

// [api-thread] One pass-through call as the work of a task, the blocking
// Api::raw_call's and the jobs' alike: the path refusal and the refusals before
// sending; per exchange the authorisation on the pool (the token source may
// block) and the transfer awaited on this thread, so no pool thread is held for
// a whole exchange; one token refresh (on the pool) and repeat after a 401; the
// error hook with `generation`. The generation check is the hand-over's.
asio::awaitable<ApiResult<nlohmann::json>> raw_call_task(Api api, std::uint64_t generation, http::Method method,
                                                         std::string path, std::optional<nlohmann::json> body);

// [any-thread, takes the sign-in lock] Hands a result to a completion under the
// sign-in lock, or "signed_out" when the generation is no longer current.
void deliver_job_result(const Api& api, std::uint64_t generation, ApiResult<nlohmann::json> result,
                        const std::function<void(ApiResult<nlohmann::json>)>& completion);

// [api-thread] The tasks that run one job: its raw_call_task, then the
// hand-over. A write that ends "unreachable" fails every write still waiting with
// a copy of that error, unsent; then the next write starts.
asio::awaitable<void> run_read_job(Api api, ApiCallJob job);
asio::awaitable<void> run_write_job(Api api, ApiCallJob job);

// [any-thread] The skin save's body, keys sorted: `character` ("character." and
// the text, "" for an empty one) only when a character is given, then `skin`.
[[nodiscard]] nlohmann::json skin_save_body(const std::vector<std::string>& look_entries,
                                            const std::optional<std::string>& character);

using JobCompletion = std::function<void(ApiResult<nlohmann::json>)>;

// [any-thread] GET /v1/me/blocks as a read, with the generation current now.
void spawn_block_list_fetch(const Api& api, JobCompletion on_block_list);

// [any-thread] PUT /v1/me/skin as a write, behind earlier writes.
void apply_profile_patch(const Api& api, const std::vector<std::string>& look_entries,
                         const std::optional<std::string>& character, JobCompletion on_profile_saved);

}  // namespace tova
