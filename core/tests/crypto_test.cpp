/*
 * Checks in-place authenticated encryption, HKDF-SHA-256 and key fingerprints through the crypto
 * functions' public interface. The AEAD and HKDF tests turn hex vectors into bytes, run one call
 * and compare the result as hex, so a mismatch prints readably. The tamper test reuses the first
 * AEAD vector with single bits flipped. Fingerprints have no fixed expected value here; they are
 * compared only with each other and with an unkeyed hash.
 */
#include "core/src/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/tests/wire_test_support.h"

namespace tova {
namespace {

using test::from_hex;
using test::to_hex;

// Every field but the name is hex text. Results are compared as strings, so the digits' case must
// match what to_hex writes.
struct AeadVector {
  const char* name;
  std::string key, nonce, ad, plaintext, ciphertext, tag;
};

// RFC 8439 section 2.8.2 and Appendix A.5.
const AeadVector kAeadVectors[] = {
    {"rfc8439_2_8_2", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f", "070000004041424344454647",
     "50515253c0c1c2c3c4c5c6c7",
     test::to_hex(test::bytes_of("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                                 "future, sunscreen would be it.")),
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
     "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
     "c64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"rfc8439_a_5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708",
     "f33388860000000000004e91",
     test::to_hex(test::bytes_of(
         "Internet-Drafts are draft documents valid for a maximum of six months and may be updated, replaced, or "
         "obsoleted by other documents at any time. It is inappropriate to use Internet-Drafts as reference material "
         "or to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d")),
     "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100"
     "d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8559797a06ef4f0ef61c186324e2b350638"
     "3606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa115"
     "5b0047718cbc546a0d072b04b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a10"
     "49e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b",
     "eead9d67890cbb22392336fea1851f38"},
};

template <class A>
A as_array(const std::vector<std::uint8_t>& v) {
  // Zero-filled first, so a vector of the wrong length is reported by the check below and still
  // leaves a fully defined array. The copy stops at the shorter size and cannot overrun either
  // side.
  A a{};
  EXPECT_EQ(v.size(), a.size());
  std::copy_n(v.begin(), std::min(v.size(), a.size()), a.begin());
  return a;
}

TEST(Aead, RfcVectorsSealAndOpenInPlace) {
  for (const auto& v : kAeadVectors) {
    SCOPED_TRACE(v.name);
    const auto key = as_array<Key>(from_hex(v.key));
    const auto nonce = as_array<Nonce>(from_hex(v.nonce));
    const auto ad = from_hex(v.ad);

    auto buf = from_hex(v.plaintext);
    Tag tag{};
    // Overwrites the plaintext in buf with ciphertext of equal length; the tag comes back
    // separately.
    crypto::aead_seal(key, nonce, ad, buf, tag);
    EXPECT_EQ(to_hex(buf), v.ciphertext);
    EXPECT_EQ(to_hex(tag), v.tag);

    // Opens what the seal just produced, in the same buffer. A refusal ends the test, since
    // comparing the plaintext would then mean nothing.
    ASSERT_TRUE(crypto::aead_open(key, nonce, ad, buf, tag));
    EXPECT_EQ(to_hex(buf), v.plaintext);
  }
}

TEST(Aead, TamperedInputIsRefusedAndLeftAsItCame) {
  const auto& v = kAeadVectors[0];
  const auto key = as_array<Key>(from_hex(v.key));
  const auto nonce = as_array<Nonce>(from_hex(v.nonce));
  const auto tag = as_array<Tag>(from_hex(v.tag));

  auto ciphertext = from_hex(v.ciphertext);
  // Flips one bit (0x8e becomes 0x8f) and keeps the length, so only authentication can notice.
  ciphertext[5] ^= 1;
  const auto before = ciphertext;
  EXPECT_FALSE(crypto::aead_open(key, nonce, from_hex(v.ad), ciphertext, tag));
  EXPECT_EQ(ciphertext, before);

  auto other_ad = from_hex(v.ad);
  other_ad[0] ^= 1;
  // Decoded afresh, so the associated data is the only input that differs from the valid vector.
  auto intact = from_hex(v.ciphertext);
  EXPECT_FALSE(crypto::aead_open(key, nonce, other_ad, intact, tag));
}

TEST(Hkdf, Rfc5869TestCases1To3) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    const char* okm;
  };
  // Half-open: range(0xb0, 0x100) yields 80 bytes ending in 0xff. The bounds are int because 0x100
  // does not fit in a byte.
  auto range = [](int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  };
  const std::vector<std::uint8_t> ikm22(22, 0x0b);
  const Case cases[] = {
      {"case1", ikm22, range(0x00, 0x0d), range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case3", ikm22, {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output length selects how much is derived: 84 hex digits ask for 42 bytes, more than one
    // 32-byte SHA-256 block, so expansion has to chain.
    std::vector<std::uint8_t> out(std::string(c.okm).size() / 2);
    // Salt goes before ikm here, the reverse of the order in Case; both are byte vectors, so a
    // swap would still compile.
    crypto::hkdf_sha256(c.salt, c.ikm, c.info, out);
    EXPECT_EQ(to_hex(out), c.okm);
  }
}

TEST(Fingerprint, EqualKeysMatchOthersDoNotAndTheKeyIsNotExposed) {
  const Key a = test::test_key(1), b = test::test_key(2);
  // Computed twice on purpose: a fingerprint that varied from call to call would fail here.
  EXPECT_TRUE(crypto::equal(crypto::fingerprint(a), crypto::fingerprint(a)));
  EXPECT_FALSE(crypto::equal(crypto::fingerprint(a), crypto::fingerprint(b)));
  // Keyed: not the plain hash that anybody holding a guessed key could compare.
  Fingerprint plain;
  // A null key of length 0 selects libsodium's unkeyed hash. The output size matches the
  // fingerprint's, because BLAKE2b's result depends on the requested length.
  crypto_generichash(plain.data(), plain.size(), a.data(), a.size(), nullptr, 0);
  EXPECT_FALSE(crypto::equal(crypto::fingerprint(a), plain));
}

}  // namespace
}  // namespace tova
