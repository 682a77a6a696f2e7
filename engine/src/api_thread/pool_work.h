#pragma once

// Awaiting work that may block: it runs on the runtime's pool and the awaiting task
// stays parked on the "api" thread, which meanwhile serves everything else.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/src/api_thread/api_thread.h"

namespace tova {

namespace detail {

// The waiting side of one piece of pool work, touched only on the "api" thread:
// either the result or the task's abort completes it, whichever comes first.
template <class T, class Handler>
struct PoolWait {
  explicit PoolWait(Handler h) : handler(std::move(h)) {}
  std::optional<Handler> handler;

  // `thrown` set: the task resumes by that exception (the abort's
  // operation_aborted, or what the work threw).
  void complete(std::exception_ptr thrown, std::optional<T> value) {
    if (!handler) return;
    asio::get_associated_cancellation_slot(*handler).clear();
    Handler h = std::move(*handler);
    handler.reset();
    std::move(h)(thrown, std::move(value));
  }
};

}  // namespace detail

// [api-thread] Runs `fn()` on the pool and resumes the awaiting task with its
// result. An abort of the task resumes it at once with operation_aborted (which
// unwinds it); the work itself runs to its end and its result is discarded. An
// exception thrown by `fn` is rethrown in the awaiting task.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_on_pool(ApiRuntime& runtime, Fn fn) {
  using T = std::invoke_result_t<Fn>;
  auto api_executor = runtime.io().get_executor();
  auto initiation =
      [&runtime, api_executor, work = std::move(fn)](auto handler) mutable {
        using Handler = decltype(handler);
        auto wait = std::make_shared<detail::PoolWait<T, Handler>>(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*wait->handler);
        if (slot.is_connected()) {
          // Called on the "api" thread, inside the abort's emit: complete later,
          // from a fresh handler, never from inside the signal.
          slot.assign([wait, api_executor](asio::cancellation_type) {
            asio::post(api_executor, [wait] {
              wait->complete(std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)), std::nullopt);
            });
          });
        }
        asio::post(runtime.pool(), [wait, api_executor, work = std::move(work)]() mutable {
          // An exception must not escape into the pool (it would end the thread):
          // it is rethrown in the awaiting task instead.
          std::optional<T> value;
          std::exception_ptr thrown;
          try {
            value.emplace(work());
          } catch (...) {
            thrown = std::current_exception();
          }
          // Everything moves along: the exception's last reference must not stay
          // behind on this thread (its reference count is invisible to TSan).
          asio::post(api_executor, [wait = std::move(wait), value = std::move(value), thrown = std::move(thrown)]() mutable {
            wait->complete(std::move(thrown), std::move(value));
          });
        });
      };
  // Named before the co_await: see the GCC 12 note in api_thread.h.
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<T>)>(
      std::move(initiation), asio::use_awaitable);
  std::optional<T> out = co_await std::move(operation);
  co_return std::move(*out);
}

}  // namespace tova
