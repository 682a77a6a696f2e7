#pragma once

// The frame around every operation: the refusals before sending, the
// authorisation (on the pool: the token source may block), one token refresh and
// retry after a 401, the location headers, the mapping into ApiError and the error
// hook. One coroutine glues the pure parts of api_gen.h together.

#include <cstdint>
#include <utility>

#include <asio/awaitable.hpp>

#include "engine/src/api/api.h"
#include "engine/src/api/api_gen.h"
#include "engine/src/api_thread/pool_work.h"

namespace tova {

// One call of an operation: which one, its own parts and how to read its success
// record (unused for 204 operations).
template <class T>
struct OperationCall {
  OperationId id;
  OperationArgs args;
  Decoder<T> decode;
};

// The client of one attempt: base address, a copy of the request client, and the
// authorisation header its hook inserts.
struct GeneratedClient {
  std::string base_url;
  http::Client client;
  AuthHeader hook;
};

// [any-thread, may block: on the pool] The authorisation of one attempt.
[[nodiscard]] ApiResult<GeneratedClient> make_generated_client(const Api& api, http::Client request_client);

// [any-thread] Stores the location of the reply's headers in the Api, when it
// names one.
void record_geo_headers(const Api& api, const http::Headers& headers);

// [any-thread, never under the sign-in lock] The error hook, applied to every
// outcome of every call before it is handed over: "banned" marks the call's
// generation (while it is still current), "app_outdated" sets the flag for good.
void on_api_error(const Api& api, std::uint64_t generation, const ApiError* error);

// [any-thread] The refusal before sending, if any: "app_outdated" once the flag is
// set, "banned" while the marker equals the current generation.
[[nodiscard]] std::optional<ApiError> refusal_before_sending(const Api& api);

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch once this coroutine is inlined into its callers (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A success record together with the headers of the reply that carried it.
template <class T>
struct Replied {
  T value;
  http::Headers headers;
};

// [api-thread] Runs one call through the frame and keeps the success reply's
// headers. `generation` is the one the caller read when it started the call; the
// hand-over (run_blocking, hand_over) compares it under the sign-in lock
// afterwards.
template <class T>
asio::awaitable<ApiResult<Replied<T>>> run_operation_replied(Api api, std::uint64_t generation, OperationCall<T> call) {
  if (auto refused = refusal_before_sending(api)) co_return tl::unexpected(std::move(*refused));
  const Operation& op = operation(call.id);
  if (auto refused = operation_path_refusal(op, call.args)) co_return tl::unexpected(std::move(*refused));
  http::Client request_client = api.request_client();
  bool retried = false;
  for (;;) {
    // Authorisation may wait on the token source: the pool, never this thread.
    auto authorise = [api, request_client]() -> ApiResult<GeneratedClient> {
      try {
        return make_generated_client(api, request_client);
      } catch (const std::exception& e) {  // a token source that throws
        return tl::unexpected(ApiError::unreachable(e.what()));
      }
    };
    ApiResult<GeneratedClient> generated = co_await run_on_pool(api.tasks().runtime(), std::move(authorise));
    if (!generated) co_return tl::unexpected(std::move(generated.error()));

    http::Request request = build_operation_request(op, generated->base_url, call.args, generated->hook);
    http::Outcome outcome = co_await generated->client.send(std::move(request));
    Judged<T> judged = judge_reply<T>(op, std::move(outcome), call.decode);
    if (judged.record_geo) record_geo_headers(api, judged.headers);

    ApiResult<Replied<T>> result =
        judged.outcome ? ApiResult<Replied<T>>(Replied<T>{std::move(*judged.outcome), std::move(judged.headers)})
                       : ApiResult<Replied<T>>(tl::unexpect, map_api_error(judged.outcome.error()));

    if (!result && result.error().status == 401 && api.uses_tokens() && !retried) {
      auto refresh = [api]() -> ApiResult<Done> {
        try {
          return std::get<Tokens>(api.auth()).source->refresh();
        } catch (const std::exception& e) {
          return tl::unexpected(ApiError::unreachable(e.what()));
        }
      };
      ApiResult<Done> refreshed = co_await run_on_pool(api.tasks().runtime(), std::move(refresh));
      // A failed refresh is the outcome as it is: it does not pass the hook.
      if (!refreshed) co_return tl::unexpected(std::move(refreshed.error()));
      retried = true;
      continue;
    }
    on_api_error(api, generation, result ? nullptr : &result.error());
    co_return result;
  }
}

// [api-thread] run_operation_replied without the headers.
template <class T>
asio::awaitable<ApiResult<T>> run_operation(Api api, std::uint64_t generation, OperationCall<T> call) {
  ApiResult<Replied<T>> replied = co_await run_operation_replied<T>(std::move(api), generation, std::move(call));
  if (!replied) co_return tl::unexpected(std::move(replied.error()));
  co_return std::move(replied->value);
}

#pragma GCC diagnostic pop

// [any-thread, typically the "api" thread] Hands the outcome of a started task
// over under the sign-in lock: `deliver` gets it while `generation` is current
// (and runs with the lock held: it must not take the lock itself), else the
// "signed_out" error in its place.
template <class T, class Deliver>
void hand_over(const Api& api, std::uint64_t generation, ApiResult<T> outcome, Deliver&& deliver) {
  auto held = api.lock_auth(generation);
  if (!held) {
    deliver(ApiResult<T>(tl::unexpect, std::move(held.error())));
    return;
  }
  deliver(std::move(outcome));
}

}  // namespace tova
