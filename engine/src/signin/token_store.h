#pragma once

// Where the refresh token lives between runs. Only thread "storage" calls a
// store, one call at a time, so implementations need no locking of their own
// against each other's calls.

#include <mutex>
#include <optional>
#include <string>

#include "core/src/error.h"

namespace tova {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // [storage thread] The stored refresh token (possibly empty), none when
  // nothing is stored, or the reason it could not be read.
  [[nodiscard]] virtual Result<std::optional<std::string>> get() = 0;
  // [storage thread] Stores `token` in place of any earlier one; a failure is
  // logged by the store and otherwise ignored.
  virtual void set(const std::string& token) = 0;
  // [storage thread] Forgets the stored token; a failure, or nothing stored, is
  // ignored. (Named for what it does: "delete" is taken by the language.)
  virtual void remove() = 0;
};

// Keeps the token for the life of the process only: for a sign-in state made
// without a keyring. Never a stand-in for a keyring that failed, which would
// look persistent while it is not.
class MemoryTokenStore final : public TokenStore {
 public:
  MemoryTokenStore() = default;
  explicit MemoryTokenStore(std::optional<std::string> token) : token_(std::move(token)) {}

  Result<std::optional<std::string>> get() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(const std::string& token) override {
    std::lock_guard lock(mutex_);
    token_ = token;
  }
  void remove() override {
    std::lock_guard lock(mutex_);
    token_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_;
};

}  // namespace tova
