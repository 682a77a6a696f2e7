#include "engine/src/api/raw_call.h"

#include <fmt/format.h>

#include "core/src/json/value.h"
#include "engine/src/api/api_gen.h"
#include "engine/src/api/frame.h"
#include "engine/src/api/json_reply.h"
#include "engine/src/api_thread/pool_work.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

namespace {

// "." or "..", written plainly or with "%2e"/"%2E" for a dot.
bool dot_segment(std::string_view segment) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      i += 3;
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

// The length of the segment separator at the start of `rest`, 0 when there is
// none: "/", and what some servers read as one: a backslash, and the encoded
// "%2F" and "%5C" (either case).
std::size_t separator_at(std::string_view rest) {
  if (rest.starts_with('/') || rest.starts_with('\\')) return 1;
  if (rest.size() >= 3 && rest[0] == '%') {
    const char hi = rest[1];
    const char lo = static_cast<char>(rest[2] | 0x20);
    if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return 3;
  }
  return 0;
}

}  // namespace

std::optional<ApiError> raw_path_refusal(std::string_view path) {
  if (!path.starts_with("/v1/")) return invalid_path(path);
  // The HTTP client drops a fragment before sending, so a dot segment in front
  // of it would reach the service unseen here; the pass-through has no use for one.
  if (path.find('#') != std::string_view::npos) return invalid_path(path);
  const std::string_view part = path.substr(0, path.find('?'));
  std::size_t from = 1;
  for (std::size_t i = 1; i <= part.size();) {
    const std::size_t separator = i < part.size() ? separator_at(part.substr(i)) : 1;
    if (separator == 0) {
      ++i;
      continue;
    }
    if (dot_segment(part.substr(from, i - from))) return invalid_path(path);
    i += separator;
    from = i;
  }
  return std::nullopt;
}

ApiResult<std::string> block_path(std::string_view account_id) {
  const std::string path = "/v1/me/blocks/" + encode_path_segment(account_id);
  if (account_id.empty() || raw_path_refusal(path)) return tl::unexpected(invalid_path(path));
  return path;
}

namespace {

// One exchange of a raw call: its authorisation, then the request on the regular
// client, the reply read as free JSON.
asio::awaitable<ApiResult<nlohmann::json>> raw_exchange(Api api, http::Method method, std::string url,
                                                        std::optional<nlohmann::json> body) {
  http::Client client = api.request_client();
  // The token source may block: the pool, for this short piece only.
  auto authorise = [api, url]() -> ApiResult<AuthHeader> {
    try {
      return api.auth_header_for(url);
    } catch (const std::exception& e) {  // a token source that throws
      return tl::unexpected(ApiError::unreachable(e.what()));
    }
  };
  ApiResult<AuthHeader> auth = co_await run_on_pool(api.tasks().runtime(), std::move(authorise));
  if (!auth) co_return tl::unexpected(std::move(auth.error()));
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({auth->name, auth->value});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::to_text(*body);
  }
  http::Outcome outcome = co_await client.send(std::move(request));
  co_return read_json_reply(api, std::move(outcome));
}

}  // namespace

asio::awaitable<ApiResult<nlohmann::json>> raw_call_task(Api api, std::uint64_t generation, http::Method method,
                                                         std::string path, std::optional<nlohmann::json> body) {
  if (auto refused = raw_path_refusal(path)) co_return tl::unexpected(std::move(*refused));
  if (auto refused = refusal_before_sending(api)) co_return tl::unexpected(std::move(*refused));
  const std::string url = api.base_url() + path;
  // Named before each co_await: see the GCC 12 note in api_thread.h.
  auto first = raw_exchange(api, method, url, body);
  ApiResult<nlohmann::json> result = co_await std::move(first);
  if (!result && result.error().status == 401 && api.uses_tokens()) {
    auto refresh = [api]() -> ApiResult<Done> {
      try {
        return std::get<Tokens>(api.auth()).source->refresh();
      } catch (const std::exception& e) {
        return tl::unexpected(ApiError::unreachable(e.what()));
      }
    };
    ApiResult<Done> refreshed = co_await run_on_pool(api.tasks().runtime(), std::move(refresh));
    if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
    auto again = raw_exchange(api, method, url, body);
    result = co_await std::move(again);
  }
  on_api_error(api, generation, result ? nullptr : &result.error());
  co_return result;
}

ApiResult<nlohmann::json> Api::raw_call(std::uint64_t generation, http::Method method, const std::string& path,
                                        const std::optional<nlohmann::json>& body) const {
  auto work = [api = *this, generation, method, path, body] { return raw_call_task(api, generation, method, path, body); };
  std::optional<ApiResult<nlohmann::json>> arrived = tasks().call<ApiResult<nlohmann::json>>(std::move(work));
  auto held = lock_auth(generation);
  if (!held) return tl::unexpected(std::move(held.error()));
  if (!arrived) return tl::unexpected(ApiError::engine_ending());
  return std::move(*arrived);
}

void deliver_job_result(const Api& api, std::uint64_t generation, ApiResult<nlohmann::json> result,
                        const std::function<void(ApiResult<nlohmann::json>)>& completion) {
  hand_over(api, generation, std::move(result), completion);
}

namespace {

// The job's raw call as part of its task: the pool only authorises, the
// exchange waits on the "api" thread.
asio::awaitable<ApiResult<nlohmann::json>> job_call(const Api& api, const ApiCallJob& job) {
  auto call = raw_call_task(api, job.generation, job.method, job.path, job.body);
  ApiResult<nlohmann::json> r = co_await std::move(call);
  co_return r;
}

}  // namespace

asio::awaitable<void> run_read_job(Api api, ApiCallJob job) {
  ApiResult<nlohmann::json> result = co_await job_call(api, job);
  deliver_job_result(api, job.generation, std::move(result), job.completion);
}

asio::awaitable<void> run_write_job(Api api, ApiCallJob job) {
  ApiResult<nlohmann::json> result = co_await job_call(api, job);
  std::optional<ApiError> unreachable;
  if (!result && result.error().code == "unreachable") unreachable = result.error();
  deliver_job_result(api, job.generation, std::move(result), job.completion);

  WriteQueue& queue = api.shared_->writes;
  if (unreachable) {
    // No connection now: the writes behind would fail the same way, one time-out
    // after another. They are answered at once, unsent, in queue order.
    std::deque<ApiCallJob> failed;
    {
      std::lock_guard lock(queue.mutex);
      failed.swap(queue.jobs);
    }
    for (auto& waiting : failed) waiting.completion(tl::unexpected(*unreachable));
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.busy = false;
  }
  api.pump_writes();
}

void Api::submit_read(ApiCallJob job) const { shared_->tasks.spawn(run_read_job(*this, std::move(job))); }

void Api::submit_write(ApiCallJob job) const {
  {
    std::lock_guard lock(shared_->writes.mutex);
    shared_->writes.jobs.push_back(std::move(job));
  }
  pump_writes();
}

void Api::pump_writes() const {
  WriteQueue& queue = shared_->writes;
  for (;;) {
    ApiCallJob job;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.busy || queue.jobs.empty()) return;
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
      queue.busy = true;
    }
    if (job.generation == generation()) {
      // A closed list drops the task with its job: `busy` stays set and no later
      // write starts, which is what a closing engine wants.
      shared_->tasks.spawn(run_write_job(*this, std::move(job)));
      return;
    }
    job.completion(tl::unexpected(ApiError::signed_out()));
    std::lock_guard lock(queue.mutex);
    queue.busy = false;
  }
}

nlohmann::json skin_save_body(const std::vector<std::string>& look_entries, const std::optional<std::string>& character) {
  nlohmann::json body = nlohmann::json::object();  // keys kept sorted: character, skin
  if (character) body["character"] = character->empty() ? std::string() : "character." + *character;
  body["skin"] = nlohmann::json::array();
  for (const auto& entry : look_entries) body["skin"].push_back(entry);
  return body;
}

void spawn_block_list_fetch(const Api& api, JobCompletion on_block_list) {
  api.submit_read(ApiCallJob{"/v1/me/blocks", std::nullopt, http::Method::Get, std::move(on_block_list), api.generation()});
}

void apply_profile_patch(const Api& api, const std::vector<std::string>& look_entries,
                         const std::optional<std::string>& character, JobCompletion on_profile_saved) {
  api.submit_write(ApiCallJob{"/v1/me/skin", skin_save_body(look_entries, character), http::Method::Put,
                              std::move(on_profile_saved), api.generation()});
}

}  // namespace tova
