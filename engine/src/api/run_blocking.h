#pragma once

// The blocking call of every blocking runner of the API client: a thread that
// needs one result starts a task on the engine's task list and waits for it on a
// reply channel of its own, without a deadline (only the HTTP clients' time-outs
// bound a stalled request, and shutdown ends every wait).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/src/api/api.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/api_thread/reply_channel.h"

namespace tova {

// The outcome of a blocking call with the sign-in lock still held, for a runner
// that has more to do for this sign-in before it lets go (storing the account).
// Hold it briefly and never wait on the "api" thread meanwhile: the thread takes
// the lock itself to hand over results and to apply the banned mark.
template <class T>
struct LockedOutcome {
  ApiResult<T> result;
  std::optional<AuthLock> lock;  // held when the generation was still current
};

namespace detail {
template <class A>
struct api_result_value;
template <class T>
struct api_result_value<ApiResult<T>> {
  using type = T;
};
}  // namespace detail

// [any-thread, never the "api" thread] Runs `work(api_copy, generation)`, which
// returns asio::awaitable<ApiResult<T>>, as a task of `thread` and waits for it.
// The outcome is handed over under the sign-in lock, which stays held in the
// result; a closed list or an aborted task gives "unreachable" "引擎正在結束".
template <class Work>
auto run_blocking_locked(const ApiThread& thread, const Api& api, Work work) {
  using Awaitable = std::invoke_result_t<Work, Api, std::uint64_t>;
  using Outcome = typename Awaitable::value_type;
  using T = typename detail::api_result_value<Outcome>::type;

  assert(!thread.runtime().on_api_thread() && "a blocking call on the api thread would wait for itself");
  const std::uint64_t generation = api.generation();
  auto [tx, rx] = make_reply_channel<Outcome>();
  thread.spawn([](Work w, Api copy, std::uint64_t gen, ReplySender<Outcome> sender) -> asio::awaitable<void> {
    Outcome outcome = co_await w(std::move(copy), gen);
    sender.send(std::move(outcome));  // ignored when nobody waits any more
  }(std::move(work), api, generation, std::move(tx)));
  std::optional<Outcome> arrived = rx.wait();

  auto held = api.lock_auth(generation);
  if (!held) return LockedOutcome<T>{tl::unexpected(std::move(held.error())), std::nullopt};
  if (!arrived) return LockedOutcome<T>{tl::unexpected(ApiError::engine_ending()), std::move(*held)};
  return LockedOutcome<T>{std::move(*arrived), std::move(*held)};
}

template <class Work>
auto ApiThread::run_blocking(const Api& api, Work work) const {
  return std::move(run_blocking_locked(*this, api, std::move(work)).result);
}

// [any-thread, never the "api" thread] The blocking call on the Api's own task
// list, the lock released.
template <class Work>
auto run_blocking(const Api& api, Work work) {
  return api.tasks().run_blocking(api, std::move(work));
}

}  // namespace tova
