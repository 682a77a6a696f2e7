#pragma once

// The refresh token in the desktop's Secret Service (GNOME Keyring, KWallet,
// KeePassXC...) through libsecret: one item in the default collection, found by
// the attributes "service" (the application identifier) and "account"
// ("firebase-refresh-token"), its secret the token's UTF-8 bytes. Never a file:
// without a working Secret Service the member signs in again each run.

#include <string>

#include "engine/src/signin/signin_log.h"
#include "engine/src/signin/token_store.h"

namespace tova {

// The item's "account" attribute.
inline constexpr const char* kRefreshTokenAccount = "firebase-refresh-token";

class KeychainTokenStore final : public TokenStore {
 public:
  // [any-thread] Makes no call to the Secret Service yet.
  explicit KeychainTokenStore(std::string service, SignInLog log = stderr_sign_in_log());

  // [storage thread] Searches with unlocking and loading the secret. Nothing
  // found: none. An item the service left locked (no way to ask for the
  // password, or the member refused): an error. A secret that is not valid UTF-8:
  // none, as if nothing were stored. Any failure of the service or the bus: an
  // error with the library's message.
  Result<std::optional<std::string>> get() override;
  // [storage thread] Stores into the default collection, replacing the item with
  // the same attributes; logs "refresh token 存不進鑰匙圈:{}" on failure.
  void set(const std::string& token) override;
  // [storage thread] Clears every matching item; the outcome is ignored.
  void remove() override;

 private:
  std::string service_;
  SignInLog log_;
};

}  // namespace tova
