/*
 * Checks the byte layout and the sealing of join datagrams, both for a connection's own join and
 * for a child join. JoinSealer seals the JSON under a key with the ticket bound in, join_datagram
 * sets the header and cookie before it, and open_join takes the result apart again. The child form
 * goes the same way through a derived key, a fixed prefix and a separate body. In both forms the
 * cookie stays outside the associated data, so it can change without sealing again.
 */
#include "core/src/join.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/wire_test_support.h"

namespace tova {
namespace {

using test::from_hex;
using test::to_hex;

// Opens a join the way the relay reads it (the relay double cross-checks with its
// own code): ticket from the clear part, associated data without the cookie.
std::optional<std::string> open_join(const Key& key, std::vector<std::uint8_t> d) {
  // The length field sits at 18, after 10 header bytes and 8 cookie bytes. The ticket starts at 20
  // and the sealed body at 20 + n.
  const std::size_t n = wire::get_u16(&d[18]);
  std::vector<std::uint8_t> ad(d.begin(), d.begin() + 10);
  ad.insert(ad.end(), d.begin() + 18, d.begin() + 20 + static_cast<std::ptrdiff_t>(n));
  const MutableBytes b(d);
  // For the 186-byte datagram below with n = 100 this leaves 186 - 20 - 100 - 16 = 50 bytes, the
  // length of the JSON.
  const MutableBytes sealed = b.subspan(20 + n, d.size() - 20 - n - TAG_BYTES);
  // Opening decrypts in place, which is why the datagram is taken by value: the caller's bytes
  // stay sealed and can be compared afterwards.
  if (!crypto::aead_open(key, Nonce{}, ad, sealed, b.last<TAG_BYTES>())) return std::nullopt;
  return std::string(sealed.begin(), sealed.end());
}

TEST(Join, LayoutAndACookieChangeKeepsTheBodyValid) {
  const Key key = test::test_key(9);
  const std::vector<std::uint8_t> ticket(100, 'T');
  const std::string json(50, 'j');
  JoinSealer sealer;
  const auto first = join_datagram(0, sealer.seal_join(key, ticket, json).value());
  // 20 bytes up to the ticket, 100 of ticket, 50 of JSON and 16 of tag.
  ASSERT_EQ(first.size(), 186u);
  // The last two bytes, 6400, are the ticket length 100 in little-endian order.
  EXPECT_EQ(to_hex(Bytes(first).first(20)), to_hex(from_hex("5456 06 02 0000 00000000 0000000000000000 6400")));
  EXPECT_EQ(open_join(key, first), json);

  const auto later = join_datagram(0x1122334455667788, sealer.seal_join(key, ticket, json).value());
  ASSERT_EQ(later.size(), first.size());
  EXPECT_EQ(to_hex(Bytes(later).subspan(10, 8)), "8877665544332211");
  // Bytes 10 to 17 hold the cookie; everything on either side of them must match, tag included.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 10, later.begin()));
  EXPECT_TRUE(std::equal(first.begin() + 18, first.end(), later.begin() + 18));
  EXPECT_EQ(open_join(key, later), json);
}

// Mended fault: a second join under the same connection key used to seal other
// content under the same key and the all-zero nonce.
TEST(Join, TheSameConnectionKeyNeverSealsASecondBody) {
  const Key key = test::test_key(9);
  const auto ticket1 = test::bytes_of("ticket-one");
  const auto ticket2 = test::bytes_of("ticket-two-later");
  JoinSealer sealer;
  const SealedJoin first = sealer.seal_join(key, ticket1, R"({"type":"ping","name":"a"})").value();
  const SealedJoin again = sealer.seal_join(key, ticket2, R"({"type":"ping","name":"b"})").value();
  // The sealer goes by the key alone: a new ticket and new JSON under a key it has already used
  // get the first body back.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.ticket, ticket1) << "the body only authenticates with the ticket it was sealed with";
  EXPECT_EQ(open_join(key, join_datagram(5, again)), R"({"type":"ping","name":"a"})");

  // A different key lets the same sealer seal new content, with the new ticket.
  const Key other = test::test_key(10);
  const SealedJoin fresh = sealer.seal_join(other, ticket2, R"({"type":"ping","name":"b"})").value();
  EXPECT_EQ(fresh.ticket, ticket2);
  EXPECT_EQ(open_join(other, join_datagram(0, fresh)), R"({"type":"ping","name":"b"})");
}

TEST(Join, ATicketTooLongForItsLengthFieldIsRefused) {
  JoinSealer sealer;
  const std::vector<std::uint8_t> ticket(JoinSealer::MAX_TICKET_BYTES + 1, 'T');
  const auto sealed = sealer.seal_join(test::test_key(1), ticket, "{}");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "入場票太長(65536 位元組,最多 65535)");
  // 65535 is the largest value a 16-bit length holds and must pass. Sealer and key are those of
  // the refused call, so a refusal must not use up the key.
  EXPECT_TRUE(sealer.seal_join(test::test_key(1), std::vector<std::uint8_t>(JoinSealer::MAX_TICKET_BYTES, 'T'), "{}"));
}

TEST(ChildJoin, LayoutPrefixAndCookie) {
  const ChildId id = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  const auto prefix = child_join_prefix(0x0304, 3, id);
  // The prefix has no cookie: 10 header bytes, 0x0304 in little-endian order, the kind 3 and the
  // 16 id bytes make 29.
  EXPECT_EQ(to_hex(prefix), to_hex(from_hex("5456 06 06 0000 00000000 0403 03 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf")));

  const Key child = derive_child_key(test::test_key(1), id, 3);
  const std::string json(40, 'c');
  const auto body = seal_child_join(child, 0x0304, 3, id, json);
  ASSERT_EQ(body.size(), 56u);

  // Mended: the cookie field is always there, 0 when there is none.
  const auto without = child_join_prefix_with_cookie(std::nullopt, 0x0304, 3, id, body);
  // The 29 prefix bytes, 8 of cookie and the 56-byte body.
  ASSERT_EQ(without.size(), 93u);
  EXPECT_EQ(to_hex(Bytes(without).subspan(10, 8)), "0000000000000000");
  std::array<std::uint8_t, CHILD_JOIN_PREFIX_BYTES> ad{};
  std::copy_n(without.begin(), 10, ad.begin());
  // The 19 bytes after the cookie are the number, the kind and the id. Joined to the first 10 they
  // must give the prefix again, since that is what the body is authenticated with.
  std::copy_n(without.begin() + 18, 19, ad.begin() + 10);
  EXPECT_EQ(to_hex(ad), to_hex(prefix));

  const auto with = child_join_prefix_with_cookie(0x0102030405060708, 0x0304, 3, id, body);
  ASSERT_EQ(with.size(), 93u);
  EXPECT_EQ(to_hex(Bytes(with).subspan(10, 8)), "0807060504030201");
  EXPECT_TRUE(std::equal(with.begin() + 18, with.end(), without.begin() + 18));

  // The body starts at 18 + 19 = 37, and the last 16 bytes are the tag.
  std::vector<std::uint8_t> sealed(with.begin() + 37, with.end() - 16);
  Tag tag;
  std::copy(with.end() - 16, with.end(), tag.begin());
  ASSERT_TRUE(crypto::aead_open(child, Nonce{}, prefix, sealed, tag));
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), json);
}

TEST(ChildJoin, KeysDifferByKindAndIdAndRepeatForTheSameInputs) {
  const Key parent = test::test_key(0x50);
  ChildId a{}, b{};
  // The two ids differ in their last byte only, so a derivation that cut the id short would give
  // equal keys.
  b[15] = 1;
  const Key k = derive_child_key(parent, a, 1);
  EXPECT_EQ(derive_child_key(parent, a, 1), k);
  EXPECT_NE(derive_child_key(parent, a, 3), k);
  EXPECT_NE(derive_child_key(parent, b, 1), k);
  EXPECT_NE(derive_child_key(test::test_key(0x51), a, 1), k);

  // The derivation written out with HMAC steps (PRK = HMAC(id, parent); key =
  // HMAC(PRK, label | kind | 0x01)) is checked against the relay double's own code
  // in relay_double_test; here its label is pinned.
  EXPECT_EQ(std::string(CHILD_KEY_LABEL.begin(), CHILD_KEY_LABEL.end()), "tovalune child");
}

}  // namespace
}  // namespace tova
