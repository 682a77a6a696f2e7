// Chimes: the synthesised sounds at two rates, the built-in time warning read
// through the WAV reader, the arbitration of requests; and the WAV reader itself.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "engine/src/chimes/chimes.h"
#include "engine/src/chimes/time_warning_clip.h"
#include "engine/src/record/wav.h"
#include "engine/tests/file_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using test::make_wav;

// Takes the largest magnitude on either side of zero. An empty or silent buffer gives 0, so a
// chime that came out blank fails the peak checks instead of slipping through.
float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

TEST(ChimesTest, LengthsAndPeaksAtBothRates) {
  struct Case {
    std::uint32_t rate;
    std::array<std::size_t, 4> lengths;
    std::size_t time_warning;
  };
  // The two rows are the same durations at two rates: 28320 samples at 48000 Hz are 0.59 s, which
  // at 44100 Hz makes 26019. The time warning's 99072 samples last 2.064 s, which makes 91022.4 at
  // 44100 Hz, so 91022 whole samples.
  for (const Case& c : {Case{48000, {28320, 5760, 32160, 24000}, 99072},
                        Case{44100, {26019, 5292, 29547, 22050}, 91022}}) {
    SCOPED_TRACE(c.rate);
    const Chimes chimes(c.rate);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(chimes.chime(i).size(), c.lengths[i]) << "chime " << i + 1;
      // The tolerance leaves room for float rounding only, so the level has to be reached at each
      // rate and not just at 48000 Hz.
      EXPECT_NEAR(peak(chimes.chime(i)), Chimes::CHIME_PEAK, 1e-7) << "chime " << i + 1;
    }
    EXPECT_EQ(chimes.time_warning().size(), c.time_warning);
    EXPECT_NEAR(peak(chimes.time_warning()), Chimes::TIME_WARNING_PEAK, 1e-7);
  }
}

TEST(ChimesTest, TheBuiltInClipHasItsForm) {
  const auto bytes = time_warning_wav();
  const auto clip = parse_wav_pcm16(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  ASSERT_TRUE(clip.has_value()) << clip.error().message;
  EXPECT_EQ(clip->channels, 1);
  EXPECT_EQ(clip->sample_rate, 48000u);
  EXPECT_EQ(clip->frames, 99072u);
  int peak16 = 0;
  // Widening to int first matters for -32768, whose magnitude does not fit in 16 bits.
  for (auto s : clip->samples) peak16 = std::max(peak16, std::abs(static_cast<int>(s)));
  // A level of -15 dB below full scale is a peak near 5827 of 32768; the 0.05 dB margin admits
  // roughly 5794 to 5860. A silent clip gives minus infinity and fails.
  EXPECT_NEAR(20.0 * std::log10(peak16 / 32768.0), -15.0, 0.05);
}

// Plays one block and returns what the chimes played in it.
struct Player {
  // The chimes live as long as the player, so each block continues where the last one stopped, 64
  // samples further on.
  Chimes chimes{48000};
  std::vector<float> out = std::vector<float>(64);
  void block(std::uint8_t room, std::uint8_t request, bool time_warning = false, bool in_room = true) {
    // The guard covers the whole block, which is why `out` gets its size beforehand and is only
    // written here.
    rt_guard::ExpectRealtimeSafe rt;
    chimes.begin_block(room, request, time_warning, in_room);
    for (float& x : out) x = chimes.next();
  }
};

TEST(ChimesTest, RequestsAreArbitrated) {
  struct Case {
    const char* name;
    std::uint8_t room, request;
    std::uint64_t chime;
    bool cut;
  };
  // Room and request numbers count from 1 and the expected chime from 0, so room 2 expects chime
  // 1. The higher number wins from either side, and `cut` is expected only where no request came
  // along with the room's chime.
  for (const Case& c : {Case{"room 2 over request 1", 2, 1, 1, false}, Case{"1 and 1", 1, 1, 0, false},
                        Case{"room 3 over request 2", 3, 2, 2, false}, Case{"request 3 over room 2", 2, 3, 2, false},
                        Case{"room alone is cut on leaving", 3, 0, 2, true}, Case{"request alone", 0, 4, 3, false},
                        Case{"out of range room chime dropped, request 5+ is none", 9, 5, 0, false}}) {
    SCOPED_TRACE(c.name);
    Player p;
    p.block(c.room, c.request);
    const bool any = c.room <= 4 || c.request <= 4;
    EXPECT_EQ(p.chimes.playing(), any && (c.room != 9));
    // With nothing playing there is no current chime to compare, so the dropped row ends here.
    if (!p.chimes.playing()) continue;
    EXPECT_EQ(p.chimes.current(), c.chime);
    EXPECT_EQ(p.chimes.cut(), c.cut);
    for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(p.out[i], p.chimes.chime(c.chime)[i]);
  }
}

TEST(ChimesTest, LeavingTheRoomCutsOnlyRoomChimes) {
  Player p;
  p.block(2, 0);
  EXPECT_TRUE(p.chimes.cut());
  p.block(0, 0, false, false);
  EXPECT_FALSE(p.chimes.playing());
  // The cut takes effect within the same block: its very first sample is already silent.
  for (float x : p.out) ASSERT_EQ(x, 0.0f);

  p.block(0, 4);  // the test tone plays to its end
  p.block(0, 0, false, false);
  EXPECT_TRUE(p.chimes.playing());

  // A room chime interrupting the test tone keeps its uncut flag; room chimes
  // are dropped outside the room.
  p.block(3, 0);
  // Room chime 3 is index 2 and has replaced the test tone, index 3.
  EXPECT_EQ(p.chimes.current(), 2u);
  EXPECT_FALSE(p.chimes.cut());
  p.block(1, 0, false, false);
  EXPECT_EQ(p.chimes.current(), 2u);
}

TEST(ChimesTest, TheTimeWarningPlaysBesideAChimeAndRestarts) {
  Player p;
  p.block(0, 1, true);
  for (std::size_t i = 0; i < 64; ++i) {
    ASSERT_FLOAT_EQ(p.out[i], p.chimes.chime(0)[i] + p.chimes.time_warning()[i]);
  }
  p.block(0, 0);
  p.block(0, 0, true);
  // Two blocks of 64 have passed, so sample 10 of the third block is chime sample 128 + 10 = 138.
  // The warning was asked for anew and is back at its own sample 10.
  EXPECT_FLOAT_EQ(p.out[10], p.chimes.chime(0)[138] + p.chimes.time_warning()[10]);
}

TEST(WavTest, ReadsPcm16AndRefusesTheRest) {
  const std::vector<std::int16_t> pcm = {1, -2, 300, -32768, 32767, 7};
  auto plain = parse_wav_pcm16(make_wav({.list_first = true}, pcm));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->channels, 2);
  // The form leaves the channels at two, so six samples make three frames.
  EXPECT_EQ(plain->frames, 3u);
  EXPECT_EQ(plain->samples, pcm);

  auto extensible = parse_wav_pcm16(make_wav({.format = 0xFFFE, .channels = 1, .fmt_length = 40, .pcm_sub_format = true}, pcm));
  ASSERT_TRUE(extensible.has_value());
  EXPECT_EQ(extensible->frames, 6u);

  // A streaming writer's open-ended data chunk: the whole frames there are.
  auto open_ended = parse_wav_pcm16(make_wav({.data_claims = 0xFFFFFFFF}, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(open_ended.has_value());
  // Five samples in stereo are two whole frames; the fifth has no partner and is left out.
  EXPECT_EQ(open_ended->frames, 2u);

  EXPECT_FALSE(parse_wav_pcm16(make_wav({.format = 3, .channels = 1, .bits = 32}, {})).has_value());  // float
  EXPECT_FALSE(parse_wav_pcm16(make_wav({.channels = 1, .bits = 24}, {})).has_value());
  EXPECT_FALSE(parse_wav_pcm16(make_wav({.channels = 0}, {})).has_value());
  EXPECT_FALSE(parse_wav_pcm16(std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}).has_value());
  auto cut = make_wav({.channels = 1}, pcm);
  cut.resize(30);  // inside the fmt chunk
  EXPECT_FALSE(parse_wav_pcm16(cut).has_value());
}

TEST(WavTest, MangledFilesGiveAnErrorOrAClipNeverACrash) {
  const auto good = make_wav({.list_first = true}, std::vector<std::int16_t>(64, 100));
  // The fixed seed gives the same 5000 files on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    auto bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    // Cutting comes after the edits because they need a non-empty file to index into; the new
    // length may be anything from 0 to one byte short.
    if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
    const auto clip = parse_wav_pcm16(bytes);
    if (clip) {
      EXPECT_EQ(clip->samples.size(), clip->frames * clip->channels);
      // Each sample takes two bytes, so a clip may never hold more than the file could, whatever
      // size a mangled header claims.
      EXPECT_LE(clip->samples.size() * 2, bytes.size());
    }
  }
}

}  // namespace
}  // namespace tova
