#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The raw primitives under the relay link: ChaCha20-Poly1305 (RFC 8439 AEAD,
// detached tag, in place), HKDF-SHA256 (RFC 5869) and the keyed fingerprint that
// lets a Link recognise a key it held before without keeping it.
//
// Everything here is libsodium's; the wrappers only fix the sizes in the types and
// keep its C calling convention out of the packet code.

namespace tova {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t FINGERPRINT_BYTES = 32;

using Key = std::array<std::uint8_t, KEY_BYTES>;
using Nonce = std::array<std::uint8_t, NONCE_BYTES>;
using Tag = std::array<std::uint8_t, TAG_BYTES>;
using Fingerprint = std::array<std::uint8_t, FINGERPRINT_BYTES>;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

namespace crypto {

// [any-thread, audio-thread] Encrypts `inout` in place and writes its tag; `ad` is
// authenticated but not encrypted. Cannot fail for any size below 256 GiB.
void aead_seal(const Key& key, const Nonce& nonce, Bytes ad, MutableBytes inout,
               std::span<std::uint8_t, TAG_BYTES> tag) noexcept;

// [any-thread, audio-thread] Checks `tag` and decrypts `inout` in place. False when
// the tag does not verify; `inout` is then left as it came.
[[nodiscard]] bool aead_open(const Key& key, const Nonce& nonce, Bytes ad, MutableBytes inout,
                             std::span<const std::uint8_t, TAG_BYTES> tag) noexcept;

// Longest output of HKDF-SHA256: 255 blocks of 32 bytes.
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * 32;

// [any-thread] HKDF-SHA256 extract-and-expand into `out` (at most
// HKDF_SHA256_MAX_OUTPUT bytes; longer outputs are a caller bug and assert).
// An empty salt stands for 32 zero bytes, as the RFC says.
void hkdf_sha256(Bytes salt, Bytes input_key, Bytes info, MutableBytes out) noexcept;

// [any-thread] A keyed BLAKE2b hash of `key` under a secret drawn at random once per
// process: equal keys give equal fingerprints within this process, and the
// fingerprint tells nothing about the key outside it.
[[nodiscard]] Fingerprint fingerprint(const Key& key) noexcept;

// [any-thread] Constant-time comparison.
[[nodiscard]] bool equal(Bytes a, Bytes b) noexcept;

// [any-thread] Overwrites `bytes` with zeros in a way the compiler cannot drop.
void wipe(MutableBytes bytes) noexcept;

// [any-thread] Fills `out` from the system's random source.
void random_bytes(MutableBytes out) noexcept;

}  // namespace crypto
}  // namespace tova
