#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/error.h"
#include "core/src/packet.h"

// The two datagrams with which a connection presents itself to a relay, and the
// derivation of child keys. Both bodies are sealed with the all-zero nonce: each
// key seals exactly one body (see JoinSealer), and a link never sends sequence 0,
// so the zero nonce is never used by anything else under the same key.
//
// Join (kind 2), main connection, carrying the ticket from the service:
//
//   0        10          18         20           20+n              20+n+m  36+n+m
//   +--------+-----------+----------+------------+-----------------+-------+
//   | header | cookie u64| n (u16)  | ticket     | JSON (sealed)   | tag   |
//   +--------+-----------+----------+------------+-----------------+-------+
//    kind 2, key id 0, sequence 0
//   key: the ticket's connection key
//   associated data: header | n | ticket   (not the cookie, so a new cookie
//                                           keeps the sealed body valid)
//
// Child join (kind 6), a secondary connection riding on a parent link:
//
//   0        10          18            20     21              37            37+m   53+m
//   +--------+-----------+-------------+------+---------------+-------------+------+
//   | header | cookie u64| parent key  | kind | child id (16) | JSON (sealed)| tag  |
//   +--------+-----------+-------------+------+---------------+-------------+------+
//    kind 6, key id 0, sequence 0
//   key: derive_child_key(parent key, child id, kind)
//   associated data: header | parent key id | kind | child id   (29 bytes)
//
// The cookie field is always present; it holds 0 while the relay has sent none.

namespace tova {

inline constexpr std::size_t JOIN_HEAD_BYTES = HEADER_BYTES + 8 + 2;  // header, cookie, ticket length
inline constexpr std::size_t CHILD_JOIN_PREFIX_BYTES = HEADER_BYTES + 2 + 1 + 16;  // 29
inline constexpr std::size_t CHILD_JOIN_HEAD_BYTES = CHILD_JOIN_PREFIX_BYTES + 8;  // 37, with the cookie
inline constexpr std::size_t CHILD_ID_BYTES = 16;

using ChildId = std::array<std::uint8_t, CHILD_ID_BYTES>;

// The label of child-key derivation; the relay uses the same 14 bytes.
inline constexpr std::array<std::uint8_t, 14> CHILD_KEY_LABEL = {'t', 'o', 'v', 'a', 'l', 'u', 'n',
                                                                  'e', ' ', 'c', 'h', 'i', 'l', 'd'};

// [any-thread] ChaCha20-Poly1305 of `plaintext` under `key` with the all-zero nonce
// and `ad`: the ciphertext followed by the 16-byte tag. The caller guarantees that
// `key` seals nothing else with that nonce.
[[nodiscard]] std::vector<std::uint8_t> seal_with_key(const Key& key, Bytes plaintext, Bytes ad);

// A join body as sealed, with the ticket it was sealed with (the ticket is part of
// its associated data, so the two only travel together).
struct SealedJoin {
  std::vector<std::uint8_t> ticket;
  std::vector<std::uint8_t> body;  // ciphertext and tag
};

// Seals the body of a join once per connection key.
//
// The join body is sealed with the all-zero nonce, so sealing a second, different
// body under the same connection key (the service handing out a key again with a
// later ticket) would reuse a nonce. The sealer remembers a keyed fingerprint of the
// last key it sealed for and hands back the body it sealed then; the caller sends
// the ticket stored with it. The session keeps one sealer for its whole life.
class JoinSealer {
 public:
  // Longest ticket the u16 length field can carry.
  static constexpr std::size_t MAX_TICKET_BYTES = 0xFFFF;

  // [control-thread] The sealed join for `key`: `json` sealed now under `key` with
  // `ticket` as associated data, or, when `key` is the one sealed for last, the body
  // and ticket sealed then (`ticket` and `json` are then not used). A ticket longer
  // than MAX_TICKET_BYTES is refused.
  [[nodiscard]] Result<SealedJoin> seal_join(const Key& key, Bytes ticket, std::string_view json);

 private:
  std::optional<Fingerprint> fingerprint_;
  SealedJoin sealed_;
};

// [any-thread] The whole join datagram: header, `cookie`, the stored ticket, the
// stored body.
[[nodiscard]] std::vector<std::uint8_t> join_datagram(std::uint64_t cookie, const SealedJoin& sealed);

// [any-thread] The 29 bytes that are the associated data of a child join body:
// header (kind 6, key id 0, sequence 0), parent key id, child kind, child id.
[[nodiscard]] std::array<std::uint8_t, CHILD_JOIN_PREFIX_BYTES> child_join_prefix(std::uint16_t parent_key_id,
                                                                                  std::uint8_t child_kind,
                                                                                  const ChildId& child_id) noexcept;

// [any-thread] The sealed body of a child join: `json` under the child key, zero
// nonce, child_join_prefix as associated data. The child key must be fresh (a new
// random child id) for every body sealed.
[[nodiscard]] std::vector<std::uint8_t> seal_child_join(const Key& child_key, std::uint16_t parent_key_id,
                                                        std::uint8_t child_kind, const ChildId& child_id,
                                                        std::string_view json);

// [any-thread] The whole child join datagram (37 + body bytes), the cookie field 0
// when there is no cookie.
[[nodiscard]] std::vector<std::uint8_t> child_join_prefix_with_cookie(std::optional<std::uint64_t> cookie,
                                                                      std::uint16_t parent_key_id,
                                                                      std::uint8_t child_kind,
                                                                      const ChildId& child_id, Bytes sealed_body);

// [any-thread] The key of a child link: HKDF-SHA256 with salt = child id, input key
// = the parent link's key, info = CHILD_KEY_LABEL | child kind, 32 bytes out.
[[nodiscard]] Key derive_child_key(const Key& parent_key, const ChildId& child_id, std::uint8_t child_kind) noexcept;

}  // namespace tova
