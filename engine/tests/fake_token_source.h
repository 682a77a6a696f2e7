/*
 * Lets a test decide what its callers get: bearer_token returns the current token or a set error,
 * and a successful refresh puts the next token in its place, so a retried request carries a
 * visibly different token. Counters and the recorded thread id show how the source was used. One
 * mutex guards the tokens and errors; the atomics are used without it.
 */
#pragma once

// A token source for tests: scripted tokens and refresh outcomes, counted calls.

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <mutex>
#include <stdexcept>

#include "engine/src/api/token_source.h"

namespace tova::test {

class FakeTokenSource final : public TokenSource {
 public:
  ApiResult<std::string> bearer_token() override {
    ++token_calls;
    last_token_thread = std::this_thread::get_id();
    // Waits before the mutex is taken, so refresh and the setters stay usable while the gate is
    // closed.
    if (gate.valid()) gate.wait();
    if (throw_on_token) throw std::runtime_error("keychain exploded");
    std::lock_guard lock(mutex_);
    if (token_error) return tl::unexpected(*token_error);
    return token;
  }
  ApiResult<Done> refresh() override {
    ++refresh_calls;
    std::lock_guard lock(mutex_);
    if (refresh_error) return tl::unexpected(*refresh_error);
    // next_token keeps its value, so a second refresh gives "token-2" again unless set_next_token
    // comes between.
    token = next_token;
    return Done{};
  }
  void forget_tokens() override {
    ++forget_calls;
    state_->raise_generation();
  }
  void abort_tasks() override {}
  std::shared_ptr<AuthState> api_state() override { return state_; }

  void set_token(std::string t) {
    std::lock_guard lock(mutex_);
    token = std::move(t);
  }
  void set_next_token(std::string t) {
    std::lock_guard lock(mutex_);
    next_token = std::move(t);
  }
  void set_token_error(std::optional<ApiError> e) {
    std::lock_guard lock(mutex_);
    token_error = std::move(e);
  }
  void set_refresh_error(std::optional<ApiError> e) {
    std::lock_guard lock(mutex_);
    refresh_error = std::move(e);
  }

  std::atomic<int> token_calls{0};
  std::atomic<int> refresh_calls{0};
  std::atomic<int> forget_calls{0};
  std::atomic<std::thread::id> last_token_thread{};
  // The mutex does not cover it: set it before a call starts on another thread.
  std::shared_future<void> gate;  // when valid, bearer_token waits for it
  std::atomic<bool> throw_on_token{false};

 private:
  std::mutex mutex_;
  std::string token = "token-1";
  std::string next_token = "token-2";
  std::optional<ApiError> token_error;
  std::optional<ApiError> refresh_error;
  std::shared_ptr<AuthState> state_ = std::make_shared<AuthState>();
};

}  // namespace tova::test
