/*
 * Draws and encodes the secrets of a browser sign-in with libsodium. Raw bytes come from the
 * entropy source the caller passes in, become text through base64url, and are then wiped; the code
 * challenge sends a SHA-256 digest through the same encoder. The functions share no state.
 */
#include "engine/src/signin/pkce.h"

#include <array>

#include <sodium.h>
#include <unistd.h>

namespace tova::signin {

bool system_entropy(std::span<unsigned char> out) noexcept {
  // getentropy gives at most 256 bytes per call.
  constexpr std::size_t kMaxPerCall = 256;
  while (!out.empty()) {
    const std::size_t n = out.size() < kMaxPerCall ? out.size() : kMaxPerCall;
    if (::getentropy(out.data(), n) != 0) return false;
    // A span of 300 bytes is filled as 256 and then 44.
    out = out.subspan(n);
  }
  return true;
}

std::string base64url(std::span<const unsigned char> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest);
}

Result<PkceSecrets> draw_pkce_secrets(const EntropySource& entropy) {
  std::array<unsigned char, kVerifierBytes> verifier{};
  std::array<unsigned char, kStateBytes> state{};
  // The state is not drawn once the verifier has failed.
  const bool drawn = entropy(verifier) && entropy(state);
  PkceSecrets secrets;
  if (drawn) secrets = {base64url(verifier), base64url(state)};
  // The raw bytes are wiped before the failure check, so both ways out leave none on the stack.
  sodium_memzero(verifier.data(), verifier.size());
  sodium_memzero(state.data(), state.size());
  if (!drawn) return fail("讀不到系統亂數");
  return secrets;
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tova::signin
