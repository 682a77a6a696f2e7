/*
 * Pins the wire format byte by byte in both directions. Outgoing audio and control are sealed
 * through a Link and opened again by a small reader in the test, while incoming datagrams are
 * built by hand and given to the parsing functions and RelayAudioReader. The sending tests also
 * follow the link's sequence number, which audio and control share and which, with the direction,
 * makes up the nonce. The last test feeds random and damaged bytes to the readers and to a link
 * with a key, and expects the link to open none.
 */
#include "core/src/packet.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/link.h"
#include "core/tests/wire_test_support.h"

namespace tova {
namespace {

using Out = std::array<std::uint8_t, MAX_AUDIO_DATAGRAM>;

// Opens an app-sealed datagram as the relay would, with the test's own reading of
// the format (the relay double cross-checks with independent code).
std::optional<std::vector<std::uint8_t>> open_as_relay(const Key& key, Bytes datagram) {
  // Below 26 bytes there is no room for both header and tag, and the body length computed below
  // would wrap around.
  if (datagram.size() < MIN_SEALED_DATAGRAM) return std::nullopt;
  std::vector<std::uint8_t> d(datagram.begin(), datagram.end());
  const auto h = DatagramHeader::read(d);
  const MutableBytes b(d);
  if (!crypto::aead_open(key, datagram_nonce(Direction::App, h->sequence), b.first(HEADER_BYTES),
                         b.subspan(HEADER_BYTES, d.size() - MIN_SEALED_DATAGRAM), b.last<TAG_BYTES>())) {
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(d.begin() + HEADER_BYTES, d.end() - TAG_BYTES);
}

TEST(DatagramHeader, LayoutIsLittleEndianAfterTheMagic) {
  std::array<std::uint8_t, HEADER_BYTES> h{};
  // After two magic bytes come two single-byte fields, then the key id and the sequence, low byte
  // first: 0x1234 is written as 34 12.
  DatagramHeader{6, 1, 0x1234, 0xA1B2C3D4}.write(h);
  EXPECT_EQ(test::to_hex(h), "5456" "06" "01" "3412" "d4c3b2a1");
  const auto back = DatagramHeader::read(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key_id, 0x1234);
  EXPECT_EQ(back->sequence, 0xA1B2C3D4u);
  EXPECT_TRUE(back->is_current());
  EXPECT_FALSE((DatagramHeader{6, 7, 0, 0}.is_current()));
  EXPECT_FALSE((DatagramHeader{5, 0, 0, 0}.is_current()));
  // The nonce is 12 bytes: the direction, seven zeros, then the sequence low byte first. The
  // direction byte keeps the app and the relay from sharing a nonce when both use the same number
  // under one key.
  EXPECT_EQ(test::to_hex(datagram_nonce(Direction::Relay, 0x01020304)), "010000000000000004030201");
}

TEST(AudioLengthWord, Fields) {
  const auto w = AudioLengthWord::make(512, 1, 2);
  // The length fills bits 0 to 9, the codec starts at bit 10 and stereo is bit 12, so this word is
  // 512 + 1024 + 4096 = 5632, or 0x1600.
  EXPECT_EQ(w.bits, 512 | (1 << 10) | (1 << 12));
  EXPECT_EQ(w.length(), 512u);
  EXPECT_EQ(w.codec(), 1);
  EXPECT_TRUE(w.stereo());
  EXPECT_FALSE(w.own_stream());
  EXPECT_TRUE(AudioLengthWord{0x2000 | 0x0040}.own_stream());
  EXPECT_EQ(AudioLengthWord{0xC000 | 0x0040}.length(), 64u) << "bits 14 and 15 are ignored";
}

class SealTest : public testing::Test {
 protected:
  void SetUp() override { link.install_key(0x0102, key); }
  Link link;
  const Key key = test::test_key(0x20);
  Out out{};
};

TEST_F(SealTest, AudioDatagramLayout) {
  std::vector<std::uint8_t> payload(512);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  // 512 payload bytes gain 10 of header, 10 of audio head and 16 of tag, 548 in all. The opened
  // body keeps only the audio head, which makes 522.
  const std::size_t n = seal_audio(link, 0xAABBCCDD, 0x11223344, 1, 2, payload, out);
  ASSERT_EQ(n, 548u);
  EXPECT_EQ(test::to_hex(Bytes(out).first(10)), "5456" "06" "00" "0201" "01000000");
  const auto body = open_as_relay(key, Bytes(out).first(n));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 522u);
  EXPECT_EQ(test::to_hex(Bytes(*body).first(10)), "0016" "ddccbbaa" "44332211");  // 512 | opus | stereo
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), body->begin() + 10));
}

// A payload must be 1 to 512 bytes with one or two channels. PCM must also hold whole 16-bit
// frames, 2 bytes for mono and 4 for stereo, so 6 stereo bytes are refused (6 mod 4 is 2) while 8
// give 8 + 36 = 44. Opus payloads have no such step, so 511 bytes pass.
TEST_F(SealTest, PayloadRulesAndTheSequenceTheyUse) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint8_t codec;
    unsigned channels;
    std::size_t sealed;  // 0: refused
  };
  const Case cases[] = {
      {"513 bytes", 513, 1, 1, 0},
      {"1024 bytes", 1024, 1, 1, 0},
      {"empty", 0, 1, 1, 0},
      {"3 channels", 64, 1, 3, 0},
      {"pcm stereo, 6 bytes", 6, 0, 2, 0},
      {"pcm mono, odd", 7, 0, 1, 0},
      {"pcm stereo, 8 bytes", 8, 0, 2, 44},
      {"opus stereo, 1 byte", 1, 1, 2, 37},
      {"opus stereo, 511 bytes", 511, 1, 2, 547},
      {"pcm mono, 512 bytes", 512, 0, 1, 548},
  };
  std::vector<std::uint8_t> payload(1024, 0x5A);
  std::uint64_t seq = link.send_seq();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seal_audio(link, 0, 0, c.codec, c.channels, Bytes(payload).first(c.length), out), c.sealed);
    EXPECT_EQ(link.send_seq(), ++seq) << "every call with a key uses a sequence number";
  }
}

TEST_F(SealTest, NoKeyUsesNoSequenceAndAnExhaustedCounterStaysExhausted) {
  Link bare;
  const std::uint8_t payload[2] = {};
  EXPECT_EQ(seal_audio(bare, 0, 0, 0, 1, payload, out), 0u);
  EXPECT_FALSE(seal_control(bare, "{}"));
  // The counter still has its first value, 1, since the key is looked for before a number is
  // taken.
  EXPECT_EQ(bare.send_seq(), 1u);

  link.force_send_seq(LAST_SEQUENCE);
  EXPECT_EQ(seal_audio(link, 0, 0, 0, 1, payload, out), 38u);
  EXPECT_EQ(DatagramHeader::read(out)->sequence, 0xFFFFFFFEu);
  // Three rounds show that the counter stays at its end. If it wrapped, an old sequence would
  // return and with it an old nonce under the same key.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seal_audio(link, 0, 0, 0, 1, payload, out), 0u);
    EXPECT_FALSE(seal_control(link, "{}"));
  }
}

TEST_F(SealTest, ControlSharesTheSequenceWithAudio) {
  const std::uint8_t payload[2] = {};
  ASSERT_GT(seal_audio(link, 0, 0, 0, 1, payload, out), 0u);
  const std::string json = R"({"type":"ping","t":5})";
  const auto d = seal_control(link, json);
  ASSERT_TRUE(d);
  // A control body has no audio head, so only the header's 10 bytes and the tag's 16 are added.
  ASSERT_EQ(d->size(), json.size() + 26);
  const auto h = DatagramHeader::read(*d);
  EXPECT_EQ(h->kind, 1);
  EXPECT_EQ(h->key_id, 0x0102);
  EXPECT_EQ(h->sequence, 2u);
  const auto body = open_as_relay(key, *d);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), json);
}

// Mended fault: a body above the receivers' limit used to be sealed and sent, and
// then dropped by every receiver.
TEST_F(SealTest, ControlAboveTheReceiversLimitIsRefusedWithoutUsingASequence) {
  const std::string at_limit(MAX_CONTROL_BODY, ' ');
  const std::string over(MAX_CONTROL_BODY + 1, ' ');
  const std::uint64_t before = link.send_seq();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(seal_control(link, over));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(link.send_seq(), before);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("1227"), std::string::npos) << log;

  const auto d = seal_control(link, at_limit);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), MAX_CONTROL_BODY + 26);
}

// ---------------------------------------------------------------------------------
// Relay audio bodies

struct FrameSpec {
  std::uint16_t word;
  std::uint32_t counter;
  std::uint16_t source;
  std::size_t payload;  // bytes actually present
};

// Builds the plaintext a relay would seal: a 4-byte clock, then for each frame a 12-byte head and
// its payload. Nothing is checked, so `payload` may disagree with the length in `word`. Payload
// bytes count up from the source id, which ties the first byte to its frame.
std::vector<std::uint8_t> relay_body(std::uint32_t clock, const std::vector<FrameSpec>& frames) {
  std::vector<std::uint8_t> b(4);
  wire::put_u32(b.data(), clock);
  for (const auto& f : frames) {
    const std::size_t at = b.size();
    // Growing the vector can move its storage, so the head is addressed by the index `at`, taken
    // before the resize.
    b.resize(at + 12);
    wire::put_u16(&b[at], f.word);
    wire::put_u32(&b[at + 2], f.counter);
    wire::put_u16(&b[at + 6], f.source);
    wire::put_u32(&b[at + 8], 0xDEADBEEF);  // skipped by receivers
    for (std::size_t i = 0; i < f.payload; ++i) b.push_back(static_cast<std::uint8_t>(f.source + i));
  }
  return b;
}

std::vector<std::uint16_t> sources_of(Bytes body) {
  RelayAudioReader r(body);
  std::vector<std::uint16_t> ids;
  while (auto f = r.next()) ids.push_back(f->source_id);
  return ids;
}

// A frame that fits but breaks a rule is stepped over by its own length, so the reader finds the
// next head. Each bad frame here carries as many bytes as its word claims; only then can sources 7
// and 8 be reached after 2 to 6.
TEST(RelayAudioReader, WalksValidFramesAndSkipsInvalidOnes) {
  const auto body = relay_body(0x01020304, {
                                               {AudioLengthWord::make(20, 1, 2).bits, 7, 1, 20},
                                               {0, 0, 2, 0},                                         // length 0
                                               {AudioLengthWord::make(4, 2, 1).bits, 0, 3, 4},       // codec 2
                                               {AudioLengthWord::make(4, 3, 1).bits, 0, 4, 4},       // codec 3
                                               {AudioLengthWord::make(6, 0, 2).bits, 0, 5, 6},       // pcm stereo 6
                                               {AudioLengthWord::make(3, 0, 1).bits, 0, 6, 3},       // pcm mono odd
                                               {AudioLengthWord::make(8, 0, 2).bits, 9, 7, 8},       // valid
                                               {static_cast<std::uint16_t>(AudioLengthWord::make(2, 0, 1).bits |
                                                                           AudioLengthWord::OWN_STREAM_BIT),
                                                10, 8, 2},
                                           });
  RelayAudioReader r(body);
  ASSERT_TRUE(r.has_clock());
  EXPECT_EQ(r.relay_clock(), 0x01020304u);
  auto f = r.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source_id, 1);
  EXPECT_EQ(f->frame_counter, 7u);
  EXPECT_EQ(f->payload.size(), 20u);
  EXPECT_EQ(f->payload[0], 1);
  EXPECT_EQ(f->word.channels(), 2u);
  f = r.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source_id, 7);
  f = r.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source_id, 8);
  EXPECT_TRUE(f->word.own_stream());
  EXPECT_FALSE(r.next());
  EXPECT_FALSE(r.next());
}

TEST(RelayAudioReader, StopsAtTheFirstFrameThatDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    std::vector<std::uint16_t> sources;
  };
  auto valid = [](std::uint16_t src) { return FrameSpec{AudioLengthWord::make(4, 1, 1).bits, 0, src, 4}; };
  auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  // Each valid frame is 16 bytes, so two of them after the clock make 36. Cutting 1 leaves the
  // second payload with 3 of its 4 bytes; cutting 5 leaves 11 of the 12 head bytes. In the
  // long-word case 1000 bytes are claimed but 26 remain, so the walk ends and the valid third
  // frame is lost: without a usable length there is no next head to find.
  const Case cases[] = {
      {"payload runs past the end", cut(relay_body(0, {valid(1), valid(2)}), 1), {1}},
      {"head runs past the end", cut(relay_body(0, {valid(1), valid(2)}), 5), {1}},
      {"long length word", relay_body(0, {valid(1), {AudioLengthWord::make(1000, 1, 1).bits, 0, 2, 10}, valid(3)}),
       {1}},
      {"clock only", relay_body(0, {}), {}},
      {"shorter than the clock", {1, 2, 3}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sources_of(c.body), c.sources);
  }
  EXPECT_FALSE(RelayAudioReader(std::vector<std::uint8_t>{1, 2, 3}).has_clock());
}

// ---------------------------------------------------------------------------------
// The relay's clear replies

TEST(ClearReplies, ExactSizesAndHeaders) {
  // A cookie reply is exactly 18 bytes: a 10-byte header with kind 4, then the value low byte
  // first.
  const auto cookie = test::from_hex("5456 06 04 0000 00000000 0807060504030201");
  EXPECT_EQ(parse_cookie(cookie), 0x0102030405060708u);
  auto longer = cookie;
  longer.push_back(0);
  EXPECT_FALSE(parse_cookie(longer));
  auto wrong_kind = cookie;
  wrong_kind[3] = 5;
  EXPECT_FALSE(parse_cookie(wrong_kind));

  EXPECT_EQ(parse_key_ack(test::from_hex("5456 06 05 3412")), 0x1234);
  EXPECT_FALSE(parse_key_ack(test::from_hex("5456 06 05 3412 00")));
  EXPECT_FALSE(parse_key_ack(test::from_hex("5456 07 05 3412")));

  // A notice is exactly four bytes with ff in the third place. The fourth passes at 07 and ff but
  // not at 06.
  EXPECT_TRUE(is_relay_notice(test::from_hex("5456 ff 07")));
  EXPECT_TRUE(is_relay_notice(test::from_hex("5456 ff ff")));
  EXPECT_FALSE(is_relay_notice(test::from_hex("5456 ff 06")));
  EXPECT_FALSE(is_relay_notice(test::from_hex("5456 06 07")));
  EXPECT_FALSE(is_relay_notice(test::from_hex("5456 ff 07 00")));
}

// Seals as the relay does: the same layout as the app's datagrams, but with the relay's direction
// in the nonce. The header is written before sealing because it is authenticated along with the
// body; changing it afterwards makes the opening fail.
std::vector<std::uint8_t> relay_sealed(const Key& key, PacketKind kind, std::uint16_t key_id, std::uint32_t seq,
                                       std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> d(MIN_SEALED_DATAGRAM + body.size());
  const MutableBytes b(d);
  DatagramHeader{6, static_cast<std::uint8_t>(kind), key_id, seq}.write(b.first<HEADER_BYTES>());
  std::copy(body.begin(), body.end(), d.begin() + HEADER_BYTES);
  crypto::aead_seal(key, datagram_nonce(Direction::Relay, seq), b.first(HEADER_BYTES),
                    b.subspan(HEADER_BYTES, body.size()), b.last<TAG_BYTES>());
  return d;
}

TEST(ClearReplies, JoinAcceptedChecks) {
  const Key key = test::test_key(3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<std::uint16_t> accepted;
  };
  // An acceptance needs kind JoinAccepted, sequence 0 and a 2-byte body that repeats the header's
  // key id, which may not be 0. Each refused row breaks one of these rules or uses another key,
  // and is otherwise sealed correctly.
  const Case cases[] = {
      {"accepted", relay_sealed(key, PacketKind::JoinAccepted, 0x0203, 0, {0x03, 0x02}), 0x0203},
      {"sequence 1", relay_sealed(key, PacketKind::JoinAccepted, 0x0203, 1, {0x03, 0x02}), std::nullopt},
      {"body differs from header", relay_sealed(key, PacketKind::JoinAccepted, 0x0203, 0, {0x04, 0x02}), std::nullopt},
      {"key id 0", relay_sealed(key, PacketKind::JoinAccepted, 0, 0, {0, 0}), std::nullopt},
      {"3-byte body", relay_sealed(key, PacketKind::JoinAccepted, 0x0203, 0, {0x03, 0x02, 0}), std::nullopt},
      {"kind 1", relay_sealed(key, PacketKind::Control, 0x0203, 0, {0x03, 0x02}), std::nullopt},
      {"other key", relay_sealed(test::test_key(4), PacketKind::JoinAccepted, 0x0203, 0, {0x03, 0x02}), std::nullopt},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_join_accepted(key, c.datagram), c.accepted);
  }

  auto control = relay_sealed(key, PacketKind::Control, 0, 5, test::bytes_of("{}"));
  // open_with_key returns the plaintext's length and leaves the text in the datagram, right after
  // the header at offset 10. Key id 0 and sequence 5 pass here, as the stricter rules belong to
  // the acceptance.
  const auto n = open_with_key(key, control);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(control[10], '{');
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

// Outside bytes: random and mutated datagrams through every reader. Nothing may
// crash or read out of bounds (the sanitizer builds check the latter), and the
// link accepts nothing it did not get from the relay.
TEST(OutsideBytes, RandomAndMutatedDatagramsAreHandledSafely) {
  std::mt19937 rng(11);
  const Key key = test::test_key(0x60);
  Link link;
  link.install_key(9, key);
  // Untouched, this one would open, since its key and key id are the link's. So the refusal of a
  // mutated copy comes from the damage.
  const auto valid = relay_sealed(key, PacketKind::Audio, 9, 1, std::vector<std::uint8_t>(60, 7));
  std::size_t opened = 0;
  for (int i = 0; i < 20000; ++i) {
    std::vector<std::uint8_t> d;
    if (i % 2 == 0) {
      d.resize(rng() % 80);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      if (d.size() >= 4 && rng() % 2 == 0) d[0] = 'T', d[1] = 'V', d[2] = 6, d[3] = static_cast<std::uint8_t>(rng() % 8);
    } else {
      d = valid;
      // The XOR value is 1 to 255, never 0, so the byte does change. The shortening below removes
      // at least one byte whenever it runs.
      d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (rng() % 4 == 0) d.resize(rng() % d.size());
    }
    (void)parse_cookie(d);
    (void)parse_key_ack(d);
    (void)is_relay_notice(d);
    // The opening functions may overwrite their input, so each gets its own copy and the later
    // readers still see `d` unchanged. The link comes last because it works on `d` itself.
    auto copy = d;
    (void)open_join_accepted(key, copy);
    copy = d;
    (void)open_with_key(key, copy);
    RelayAudioReader body_reader(d);
    while (body_reader.next()) {
    }
    if (link.open(d, d.size())) ++opened;
  }
  EXPECT_EQ(opened, 0u);
}

}  // namespace
}  // namespace tova
