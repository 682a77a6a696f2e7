#pragma once

// The secrets of one browser sign-in: the PKCE code verifier and its S256
// challenge (RFC 7636), and the state that ties the browser's redirect to this
// sign-in. Both secrets are drawn from the system's random source and written as
// unpadded Base64url, so they stand in a URL as they are.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace tova::signin {

// Random bytes per secret: 32 for the verifier (43 characters, RFC 7636's
// recommended length and 256 bits of entropy), 16 for the state (22 characters).
inline constexpr std::size_t kVerifierBytes = 32;
inline constexpr std::size_t kStateBytes = 16;

// [any-thread] Fills `out` with random bytes; false when the source failed.
using EntropySource = std::function<bool(std::span<unsigned char> out)>;

// [any-thread] The system's random source (getentropy). A failure is reported
// rather than ended in an abort, as libsodium's own generator would: a sign-in
// that cannot start must not take the program and the rehearsal with it.
[[nodiscard]] bool system_entropy(std::span<unsigned char> out) noexcept;

// [any-thread] `bytes` as unpadded Base64url (A-Z, a-z, 0-9, "-", "_").
[[nodiscard]] std::string base64url(std::span<const unsigned char> bytes);

// [any-thread] The S256 code challenge of `verifier`: Base64url of the SHA-256
// digest of its ASCII text, 43 characters.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

struct PkceSecrets {
  std::string verifier;  // 43 characters
  std::string state;     // 22 characters
};

// [any-thread] Draws the verifier, then the state, from `entropy`. Fails with
// "讀不到系統亂數" when the source does.
[[nodiscard]] Result<PkceSecrets> draw_pkce_secrets(const EntropySource& entropy);

// [any-thread] Whether `a` and `b` are the same text, in time that depends on
// their lengths only: the state is a secret that a page in the browser could
// otherwise probe byte by byte.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b) noexcept;

}  // namespace tova::signin
