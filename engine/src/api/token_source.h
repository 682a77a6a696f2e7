#pragma once

// What the API client needs of the sign-in service: bearer tokens, one refresh
// after a 401, and the shared sign-in state whose generation a sign-out raises.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/src/api/api_error.h"

namespace tova {

// The sign-in lock and the sign-in generation. The generation is raised only
// while the lock is held, and read without it when a request starts; hand-overs
// of results compare it under the lock, so a result is either handed over before
// a sign-out or turned into "signed_out".
struct AuthState {
  std::mutex lock;
  std::atomic<std::uint64_t> generation{0};

  // [any-thread] Raises the generation by one under the lock.
  void raise_generation() {
    std::lock_guard guard(lock);
    generation.fetch_add(1, std::memory_order_acq_rel);
  }

  // [any-thread, never under this lock] The lock, held, while `seen` (read
  // earlier without it) is still the generation; else "signed_out" and the lock
  // is released. The holder may then change the sign-in and raise the generation.
  [[nodiscard]] ApiResult<std::unique_lock<std::mutex>> lock_if_current(std::uint64_t seen) {
    std::unique_lock held(lock);
    if (generation.load(std::memory_order_acquire) != seen) return tl::unexpected(ApiError::signed_out());
    return held;
  }
};

// Implemented by the sign-in service. Every operation may block; the API client
// calls them only on the runtime's pool for blocking work or on ordinary threads,
// never on the "api" thread itself.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // The current identity token, refreshed first when it has 300 s or less left;
  // "waiting_storage" while the stored sign-in is still being read,
  // "unauthenticated" when nobody is signed in, or the refresh's error.
  virtual ApiResult<std::string> bearer_token() = 0;
  // Exchanges the refresh token for a new identity token now, whatever the cached
  // one's age: "unreachable" or "unauthenticated" on failure.
  virtual ApiResult<Done> refresh() = 0;
  // Drops the cached tokens and raises the generation under the sign-in lock.
  virtual void forget_tokens() = 0;
  // Aborts the sign-in service's own requests.
  virtual void abort_tasks() = 0;
  // The shared sign-in state, alive for the process.
  virtual std::shared_ptr<AuthState> api_state() = 0;
};

}  // namespace tova
