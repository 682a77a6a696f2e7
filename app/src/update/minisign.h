#pragma once

// minisign signatures, read by hand and checked with libsodium's Ed25519.
//
// The public-key file (`minisign -G` writes it) is two lines:
//
//   untrusted comment: minisign public key 7A3F…
//   base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
//
// The signature file (`.minisig`) is four:
//
//   untrusted comment: <anything>
//   base64( algorithm (2) | key id (8) | signature (64) )
//   trusted comment: <text>
//   base64( global signature (64) )
//
// The algorithm must be "ED": the signature is over the file's BLAKE2b-512 hash,
// what minisign writes by default and the release tooling always. minisign's
// legacy "Ed" (over the file's bytes) is refused: the marker is not signed, so
// with both taken a signature over an archive's hash would pass for the hash's
// own 64 bytes. The global
// signature covers the 64 signature bytes followed by the trusted comment's
// text, so that comment cannot be edited without the key; the untrusted comment
// can, and is never read. Both key ids must be equal: a signature by another
// key of the maker is refused before any arithmetic.
//
// Error texts are the member's: they end up after "新版下載失敗:" or
// "新版裝不上:". [any-thread], pure functions of their input.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace tova::app::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a minisign public-key file.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view file_text);

// The build setting: the public-key file in base64 (`base64 -w0 minisign.pub`).
[[nodiscard]] Result<PublicKey> public_key_from_setting(std::string_view base64_file);

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a `.minisig` file. A line break at the end is optional; "\r\n"
// line breaks are taken too.
[[nodiscard]] Result<Signature> parse_signature(std::string_view minisig_text);

// Checks `data` against `minisig_text` with `key`; the signed trusted comment
// when both signatures hold.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, std::string_view data, std::string_view minisig_text);

// The value of the field `name` ("version" for "version:3.17.0") among the
// comment's fields, which are separated by spaces or tabs; none when absent.
[[nodiscard]] std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name);

}  // namespace tova::app::update
