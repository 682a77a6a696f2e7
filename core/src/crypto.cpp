#include "core/src/crypto.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include <sodium.h>

namespace tova::crypto {

namespace {

// sodium_init picks the fastest implementations for this CPU and seeds the random
// source. It takes a lock, so it must run before any audio thread seals: it runs
// when the program loads, and again (a cheap no-op) from the control-thread calls
// below that need it.
bool init_sodium() noexcept {
  if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can be made safe
  return true;
}
[[maybe_unused]] const bool sodium_ready = init_sodium();

// The secret of fingerprint(); drawn once per process.
struct FingerprintSecret {
  std::array<std::uint8_t, crypto_generichash_KEYBYTES> bytes;
  FingerprintSecret() noexcept {
    init_sodium();
    randombytes_buf(bytes.data(), bytes.size());
  }
};

}  // namespace

void aead_seal(const Key& key, const Nonce& nonce, Bytes ad, MutableBytes inout,
               std::span<std::uint8_t, TAG_BYTES> tag) noexcept {
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(inout.data(), tag.data(), &tag_len, inout.data(), inout.size(),
                                                     ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool aead_open(const Key& key, const Nonce& nonce, Bytes ad, MutableBytes inout,
               std::span<const std::uint8_t, TAG_BYTES> tag) noexcept {
  // The RFC 8439 construction spelled out, because libsodium's detached decrypt
  // zeroes its output on a bad tag, and an unopened datagram must stay as it came
  // (the receiving loop hands it on to the session). Verify first, then decrypt.
  std::array<std::uint8_t, 64> block0{};
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), key.data());  // Poly1305 key: first 32 bytes
  crypto_onetimeauth_poly1305_state st;
  crypto_onetimeauth_poly1305_init(&st, block0.data());
  static constexpr std::uint8_t zeros[16] = {};
  std::array<std::uint8_t, 8> le{};
  auto put_le64 = [&le](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - ad.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&st, inout.data(), inout.size());
  crypto_onetimeauth_poly1305_update(&st, zeros, (16 - inout.size() % 16) % 16);
  put_le64(ad.size());
  crypto_onetimeauth_poly1305_update(&st, le.data(), le.size());
  put_le64(inout.size());
  crypto_onetimeauth_poly1305_update(&st, le.data(), le.size());
  std::array<std::uint8_t, TAG_BYTES> computed;
  crypto_onetimeauth_poly1305_final(&st, computed.data());
  sodium_memzero(block0.data(), block0.size());
  sodium_memzero(&st, sizeof st);

  if (crypto_verify_16(computed.data(), tag.data()) != 0) return false;
  crypto_stream_chacha20_ietf_xor_ic(inout.data(), inout.data(), inout.size(), nonce.data(), 1, key.data());
  return true;
}

void hkdf_sha256(Bytes salt, Bytes input_key, Bytes info, MutableBytes out) noexcept {
  assert(out.size() <= HKDF_SHA256_MAX_OUTPUT);
  constexpr std::size_t hash_len = crypto_auth_hmacsha256_BYTES;

  // Extract: PRK = HMAC(salt, IKM). The streaming HMAC takes a key of any length
  // (the one-shot call assumes 32 bytes, and a child id salt is 16).
  const std::array<std::uint8_t, hash_len> zero_salt{};
  if (salt.empty()) salt = zero_salt;
  std::array<std::uint8_t, hash_len> prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, input_key.data(), input_key.size());
  crypto_auth_hmacsha256_final(&st, prk.data());

  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), output = T(1) | T(2) | ...
  std::array<std::uint8_t, hash_len> block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    const std::size_t n = std::min(hash_len, out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  sodium_memzero(prk.data(), prk.size());
  sodium_memzero(block.data(), block.size());
  sodium_memzero(&st, sizeof st);
}

Fingerprint fingerprint(const Key& key) noexcept {
  static const FingerprintSecret secret;
  Fingerprint out;
  crypto_generichash(out.data(), out.size(), key.data(), key.size(), secret.bytes.data(), secret.bytes.size());
  return out;
}

bool equal(Bytes a, Bytes b) noexcept {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(MutableBytes bytes) noexcept { sodium_memzero(bytes.data(), bytes.size()); }

void random_bytes(MutableBytes out) noexcept {
  init_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace tova::crypto
