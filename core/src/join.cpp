/*
 * Builds the join and child join datagrams in two stages: a body is sealed first, then laid out
 * behind a plain head that carries the cookie. Because the cookie stays outside the associated
 * data, a datagram can be rebuilt with a new cookie around the same sealed body. Main joins go
 * through JoinSealer, which keeps its last result; child joins rely on a key from derive_child_key
 * instead and keep no state.
 */
#include "core/src/join.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

namespace tova {

using namespace wire;

namespace {
constexpr Nonce ZERO_NONCE{};

std::array<std::uint8_t, HEADER_BYTES> join_header(PacketKind kind) noexcept {
  std::array<std::uint8_t, HEADER_BYTES> h{};
  DatagramHeader{PROTOCOL_VERSION, static_cast<std::uint8_t>(kind), 0, 0}.write(h);
  return h;
}
}  // namespace

// The plaintext is copied into a buffer with room for the tag and encrypted there, so 100 bytes of
// plaintext give 116 bytes out.
std::vector<std::uint8_t> seal_with_key(const Key& key, Bytes plaintext, Bytes ad) {
  std::vector<std::uint8_t> out(plaintext.size() + TAG_BYTES);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  const MutableBytes bytes(out);
  crypto::aead_seal(key, ZERO_NONCE, ad, bytes.first(plaintext.size()), bytes.last<TAG_BYTES>());
  return out;
}

Result<SealedJoin> JoinSealer::seal_join(const Key& key, Bytes ticket, std::string_view json) {
  const Fingerprint fp = crypto::fingerprint(key);
  // This test comes before the ticket check and any sealing: a repeated key gets the stored pair
  // back even if the new ticket is too long, and the zero nonce is not used again.
  if (fingerprint_ && crypto::equal(*fingerprint_, fp)) return sealed_;
  if (ticket.size() > MAX_TICKET_BYTES) return fail(fmt::format("入場票太長({} 位元組,最多 {})", ticket.size(), MAX_TICKET_BYTES));

  // Associated data: header, ticket length, ticket.
  std::vector<std::uint8_t> ad(HEADER_BYTES + 2 + ticket.size());
  const auto header = join_header(PacketKind::Join);
  std::copy(header.begin(), header.end(), ad.begin());
  // The size check above makes this cast lossless. A 5-byte ticket gives 17 bytes of associated
  // data: 10 of header, 2 of length, 5 of ticket.
  put_u16(&ad[HEADER_BYTES], static_cast<std::uint16_t>(ticket.size()));
  std::copy(ticket.begin(), ticket.end(), ad.begin() + HEADER_BYTES + 2);

  const Bytes text(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  sealed_.body = seal_with_key(key, text, ad);
  sealed_.ticket.assign(ticket.begin(), ticket.end());
  // Set only after body and ticket are both replaced, so a refused ticket leaves the earlier key
  // and its pair in force.
  fingerprint_ = fp;
  return sealed_;
}

std::vector<std::uint8_t> join_datagram(std::uint64_t cookie, const SealedJoin& sealed) {
  const std::size_t n = sealed.ticket.size();
  std::vector<std::uint8_t> d(JOIN_HEAD_BYTES + n + sealed.body.size());
  const auto header = join_header(PacketKind::Join);
  std::copy(header.begin(), header.end(), d.begin());
  put_u64(&d[HEADER_BYTES], cookie);
  // The ticket must fit in 16 bits, which seal_join ensures for the pairs it returns.
  put_u16(&d[HEADER_BYTES + 8], static_cast<std::uint16_t>(n));
  std::copy(sealed.ticket.begin(), sealed.ticket.end(), d.begin() + JOIN_HEAD_BYTES);
  std::copy(sealed.body.begin(), sealed.body.end(), d.begin() + static_cast<std::ptrdiff_t>(JOIN_HEAD_BYTES + n));
  return d;
}

std::array<std::uint8_t, CHILD_JOIN_PREFIX_BYTES> child_join_prefix(std::uint16_t parent_key_id,
                                                                    std::uint8_t child_kind,
                                                                    const ChildId& child_id) noexcept {
  std::array<std::uint8_t, CHILD_JOIN_PREFIX_BYTES> p{};
  const auto header = join_header(PacketKind::ChildJoin);
  std::copy(header.begin(), header.end(), p.begin());
  put_u16(&p[HEADER_BYTES], parent_key_id);
  p[HEADER_BYTES + 2] = child_kind;
  std::copy(child_id.begin(), child_id.end(), p.begin() + HEADER_BYTES + 3);
  return p;
}

std::vector<std::uint8_t> seal_child_join(const Key& child_key, std::uint16_t parent_key_id, std::uint8_t child_kind,
                                          const ChildId& child_id, std::string_view json) {
  const auto prefix = child_join_prefix(parent_key_id, child_kind, child_id);
  const Bytes text(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return seal_with_key(child_key, text, prefix);
}

// Returns the full datagram, not just a prefix. The cookie moves the later fields 8 bytes on from
// their place in child_join_prefix: the parent key id is at 10 there and at 18 here. Key id, kind
// and child id must equal those given to seal_child_join, or the tag will not verify.
std::vector<std::uint8_t> child_join_prefix_with_cookie(std::optional<std::uint64_t> cookie,
                                                        std::uint16_t parent_key_id, std::uint8_t child_kind,
                                                        const ChildId& child_id, Bytes sealed_body) {
  std::vector<std::uint8_t> d(CHILD_JOIN_HEAD_BYTES + sealed_body.size());
  const auto header = join_header(PacketKind::ChildJoin);
  std::copy(header.begin(), header.end(), d.begin());
  put_u64(&d[HEADER_BYTES], cookie.value_or(0));
  put_u16(&d[HEADER_BYTES + 8], parent_key_id);
  d[HEADER_BYTES + 10] = child_kind;
  std::copy(child_id.begin(), child_id.end(), d.begin() + HEADER_BYTES + 11);
  std::copy(sealed_body.begin(), sealed_body.end(), d.begin() + CHILD_JOIN_HEAD_BYTES);
  return d;
}

Key derive_child_key(const Key& parent_key, const ChildId& child_id, std::uint8_t child_kind) noexcept {
  std::array<std::uint8_t, CHILD_KEY_LABEL.size() + 1> info{};
  std::copy(CHILD_KEY_LABEL.begin(), CHILD_KEY_LABEL.end(), info.begin());
  // The kind as last byte of info gives different keys to different kinds under the same parent
  // key and child id.
  info.back() = child_kind;
  Key out;
  // Salt and input key are both plain byte spans, so swapping them would still compile but derive
  // another key.
  crypto::hkdf_sha256(child_id, parent_key, info, out);
  return out;
}

}  // namespace tova
