/*
 * Checks the Opus encoder and decoder wrappers on their own, then the path from float samples to a
 * sealed audio datagram. The EncodeAndSeal fixture gives each test a Link with one key, and its
 * tests read back what encode_and_seal_audio wrote by opening it with that key. An encoder passed
 * in selects the Opus path, while a null one selects 16-bit PCM. Several checks turn on the link's
 * sequence number, since some refusals leave it alone and another uses it up.
 */
#include "core/src/opus.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/link.h"
#include "core/tests/wire_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using Out = std::array<std::uint8_t, MAX_AUDIO_DATAGRAM>;

// `start` counts frames, so calls with start 0, 64, 128 give one unbroken wave instead of a phase
// jump at each frame. Channel 0 carries 440 Hz and channel 1 660 Hz, so the two sides of a stereo
// frame differ.
std::vector<float> sine(std::size_t frames, unsigned channels, std::size_t start = 0) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(start + i) / 48000.0;
    for (unsigned c = 0; c < channels; ++c) {
      v[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (440.0 + 220.0 * c) * t));
    }
  }
  return v;
}

// The opened body of a datagram sealed by the app (the relay's reading).
std::vector<std::uint8_t> body_of(const Key& key, Bytes d) {
  // Opening decrypts in place, so the work is done on a copy. `d` must hold at least
  // MIN_SEALED_DATAGRAM bytes, or the length subtraction below wraps. A 164-byte datagram gives a
  // 138-byte body: 10 bytes of audio head and 128 of samples.
  std::vector<std::uint8_t> b(d.begin(), d.end());
  const MutableBytes m(b);
  const auto seq = DatagramHeader::read(b)->sequence;
  EXPECT_TRUE(crypto::aead_open(key, datagram_nonce(Direction::App, seq), m.first(HEADER_BYTES),
                                m.subspan(HEADER_BYTES, b.size() - MIN_SEALED_DATAGRAM), m.last<TAG_BYTES>()));
  return {b.begin() + HEADER_BYTES, b.end() - TAG_BYTES};
}

std::vector<std::int16_t> pcm_of(const std::vector<std::uint8_t>& body) {
  std::vector<std::int16_t> s;
  for (std::size_t i = AUDIO_BODY_HEAD_BYTES; i + 1 < body.size(); i += 2) {
    s.push_back(static_cast<std::int16_t>(wire::get_u16(&body[i])));
  }
  return s;
}

TEST(Opus, BudgetsAndErrorTexts) {
  struct Case {
    unsigned frame, channels, budget;
  };
  // The stereo budget grows with the frame length: 960 is 15 times 64, and 390 is 15 times 26.
  for (const Case c : {Case{64, 2, 26}, Case{64, 1, 16}, Case{960, 2, 390}}) {
    auto e = OpusEncoder::create(c.frame, c.channels);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->frame(), c.frame);
    EXPECT_EQ(e->channels(), c.channels);
    EXPECT_EQ(e->budget(), c.budget);
    EXPECT_TRUE(OpusDecoder::create(c.frame, c.channels));
  }
  // libopus aborts the process when custom decoders of such sizes decode: refused.
  for (unsigned frame : {128u, 256u, 0u}) {
    SCOPED_TRACE(frame);
    const std::string text = "Opus 自訂模式建立失敗(" + std::to_string(frame) + " 樣本,錯誤 -1)";
    // Both sides give the same text because creating the mode is what fails. Three channels below
    // get past the mode and fail a step later, so those texts name the encoder or the decoder.
    EXPECT_EQ(OpusEncoder::create(frame, 2).error().message, text);
    EXPECT_EQ(OpusDecoder::create(frame, 2).error().message, text);
  }
  EXPECT_EQ(OpusEncoder::create(64, 3).error().message, "Opus 編碼器建立失敗(錯誤 -1)");
  EXPECT_EQ(OpusDecoder::create(64, 3).error().message, "Opus 解碼器建立失敗(錯誤 -1)");
}

TEST(Opus, RoundTripOfASineConvergesAndConcealmentFillsAFrame) {
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    auto enc = OpusEncoder::create(64, channels);
    auto dec = OpusDecoder::create(64, channels);
    ASSERT_TRUE(enc && dec);
    std::vector<float> out(64 * channels);
    double err = 0, energy = 0;
    for (std::size_t f = 0; f < 200; ++f) {
      const auto in = sine(64, channels, f * 64);
      std::array<std::uint8_t, 26> packet{};
      const int n = enc->encode(in, packet, enc->budget());
      ASSERT_GT(n, 0);
      ASSERT_LE(n, static_cast<int>(enc->budget()));
      ASSERT_EQ(dec->decode(Bytes(packet).first(static_cast<std::size_t>(n)), out), 64);
      if (f >= 100) {  // past the codec's delay, compare energies (the delay shifts the phase)
        for (std::size_t i = 0; i < out.size(); ++i) {
          energy += double(in[i]) * in[i];
          err += double(out[i]) * out[i];
        }
      }
    }
    // `err` holds the energy of the output, so the ratio is output over input, and anything from
    // 0.5 to 1.5 passes.
    EXPECT_NEAR(err / energy, 1.0, 0.5) << "decoded level is far from the input's";
    EXPECT_EQ(dec->conceal(out), 64);
    dec->reset();
    std::vector<float> small(10);
    EXPECT_LT(dec->decode(std::vector<std::uint8_t>{1, 2}, small), 0);
  }
}

class EncodeAndSeal : public testing::Test {
 protected:
  void SetUp() override { link.install_key(5, key); }
  Link link;
  const Key key = test::test_key(0x33);
  Out out{};
};

TEST_F(EncodeAndSeal, OpusFrameIsSealedAsCodecOneWithinTheBudget) {
  auto enc = OpusEncoder::create(64, 2);
  auto dec = OpusDecoder::create(64, 2);
  ASSERT_TRUE(enc && dec);
  const auto in = sine(64, 2);
  // 36 is the fixed cost around the payload: 10 bytes of datagram header, 10 of audio head and 16
  // of tag. With at most 26 bytes of Opus, the datagram stays within 62.
  const std::size_t n = encode_and_seal_audio(&*enc, link, 42, 1234, in, 2, out);
  ASSERT_GT(n, 36u);
  ASSERT_LE(n, 26u + 36u);
  const auto body = body_of(key, Bytes(out).first(n));
  const AudioLengthWord w{wire::get_u16(body.data())};
  EXPECT_EQ(w.codec(), 1);
  EXPECT_TRUE(w.stereo());
  EXPECT_EQ(w.length(), n - 36);
  EXPECT_EQ(wire::get_u32(&body[2]), 42u);
  EXPECT_EQ(wire::get_u32(&body[6]), 1234u);
  std::vector<float> decoded(128);
  EXPECT_EQ(dec->decode(Bytes(body).subspan(AUDIO_BODY_HEAD_BYTES), decoded), 64);
}

TEST_F(EncodeAndSeal, MismatchesAreRefusedBeforeTakingASequence) {
  auto stereo = OpusEncoder::create(64, 2);
  auto broadcast = OpusEncoder::create(960, 2);
  ASSERT_TRUE(stereo && broadcast);
  const std::uint64_t before = link.send_seq();
  EXPECT_EQ(encode_and_seal_audio(&*stereo, link, 0, 0, sine(128, 2), 2, out), 0u)
      << "128 stereo samples to a 64-sample encoder";
  EXPECT_EQ(encode_and_seal_audio(&*stereo, link, 0, 0, sine(128, 1), 1, out), 0u) << "channel mismatch";
  EXPECT_EQ(encode_and_seal_audio(&*broadcast, link, 0, 0, sine(960, 2), 2, out), 0u) << "budget above 26";
  // The refusals above happen before the link is asked for a number, so the next good frame
  // follows the last one without a gap.
  EXPECT_EQ(link.send_seq(), before);
}

TEST_F(EncodeAndSeal, PcmIsAlwaysMonoClampedAndTruncated) {
  // 128 interleaved stereo samples: 64 averaged mono samples, a 164-byte datagram.
  std::vector<float> stereo(128);
  // The two channels are averaged, clamped to the range -1 to 1 and scaled by 32767, which is why
  // -32768 cannot come out.
  stereo[0] = 1.5f, stereo[1] = 1.5f;     // 32767
  stereo[2] = -1.5f, stereo[3] = -1.5f;   // -32767, not -32768
  stereo[4] = 0.5f, stereo[5] = 0.5f;     // 16383.5 truncates to 16383
  stereo[6] = -0.5f, stereo[7] = -0.5f;   // toward zero: -16383
  stereo[8] = 1.0f, stereo[9] = -1.0f;    // averages to 0
  // A NaN has to come out as silence; pcm[5] checks it.
  stereo[10] = std::nanf(""), stereo[11] = std::nanf("");
  std::size_t n = encode_and_seal_audio(nullptr, link, 0, 0, stereo, 2, out);
  ASSERT_EQ(n, 164u);
  auto body = body_of(key, Bytes(out).first(n));
  const AudioLengthWord w{wire::get_u16(body.data())};
  EXPECT_EQ(w.codec(), 0);
  EXPECT_FALSE(w.stereo());
  EXPECT_EQ(w.length(), 128u);
  auto pcm = pcm_of(body);
  ASSERT_EQ(pcm.size(), 64u);
  EXPECT_EQ(pcm[0], 32767);
  EXPECT_EQ(pcm[1], -32767);
  EXPECT_EQ(pcm[2], 16383);
  EXPECT_EQ(pcm[3], -16383);
  EXPECT_EQ(pcm[4], 0);
  EXPECT_EQ(pcm[5], 0);

  // 300 mono samples: the first 256.
  std::vector<float> mono(300);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = float(i) / 1000.0f;
  n = encode_and_seal_audio(nullptr, link, 0, 0, mono, 1, out);
  ASSERT_EQ(n, 548u);
  pcm = pcm_of(body_of(key, Bytes(out).first(n)));
  ASSERT_EQ(pcm.size(), 256u);
  // 0.255 times 32767 is about 8355.6, stored as 8355. It comes from sample 255, the last one that
  // fits in 512 payload bytes.
  EXPECT_EQ(pcm[255], static_cast<std::int16_t>(0.255f * 32767.0f));

  // One sample of a stereo frame: nothing to send, and the sequence number is gone.
  const std::uint64_t before = link.send_seq();
  // Half a stereo pair rounds down to zero mono samples. The empty payload is refused only after
  // the number is taken, unlike the encoder mismatches above.
  EXPECT_EQ(encode_and_seal_audio(nullptr, link, 0, 0, std::vector<float>{0.1f}, 2, out), 0u);
  EXPECT_EQ(link.send_seq(), before + 1);
}

TEST_F(EncodeAndSeal, CallbackPathAllocatesNothing) {
  auto enc1 = OpusEncoder::create(64, 1);
  auto enc2 = OpusEncoder::create(64, 2);
  auto dec2 = OpusDecoder::create(64, 2);
  ASSERT_TRUE(enc1 && enc2 && dec2);
  const auto mono = sine(64, 1);
  const auto stereo = sine(64, 2);
  std::vector<float> decoded(128);
  // The guard covers everything from here to the end of the test, so the codecs, inputs and output
  // buffers are all created before it.
  rt_guard::ExpectRealtimeSafe guard;
  for (int i = 0; i < 10; ++i) {
    EXPECT_GT(encode_and_seal_audio(&*enc1, link, 0, 0, mono, 1, out), 0u);
    const std::size_t n = encode_and_seal_audio(&*enc2, link, 0, 0, stereo, 2, out);
    ASSERT_GT(n, 0u);
    EXPECT_GT(encode_and_seal_audio(nullptr, link, 0, 0, stereo, 2, out), 0u);
    std::array<std::uint8_t, 26> packet{};
    const int len = enc2->encode(stereo, packet, enc2->budget());
    ASSERT_GT(len, 0);
    EXPECT_EQ(dec2->decode(Bytes(packet).first(static_cast<std::size_t>(len)), decoded), 64);
    EXPECT_EQ(dec2->conceal(decoded), 64);
  }
  dec2->reset();
}

}  // namespace
}  // namespace tova
