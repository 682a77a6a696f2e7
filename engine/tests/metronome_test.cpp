// The metronome: the Clicker's words under local and room changes, and the click
// synthesis that the output callback runs, sample for sample.

#include <vector>

#include <gtest/gtest.h>

#include "engine/src/metronome/click_synth.h"
#include "engine/src/metronome/clicker.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace metronome_tests {
namespace {

constexpr std::uint16_t ME = 7;

struct BlockCollector final : ClickBlockSink {
  std::vector<float> sent;
  std::size_t blocks = 0;
  std::size_t last_size = 0;
  void send_click_block(std::span<const float> block) noexcept override {
    // Reserved ahead, so no allocation on the audio thread.
    sent.insert(sent.end(), block.begin(), block.end());
    ++blocks;
    last_size = block.size();
  }
};

MetronomeState room_state(double bpm, std::uint8_t beats, std::uint16_t accents, std::uint8_t sub,
                          std::optional<std::uint16_t> of = ME, std::uint8_t restart = 0) {
  MetronomeState s;
  s.on = true;
  s.bpm = bpm;
  s.beats = beats;
  s.accents = accents;
  s.subdivision = sub;
  s.of = of;
  s.restart = restart;
  return s;
}

struct Rig {
  ManualClock clock;
  Clicker clicker{clock, clock.now()};
  ClickSynth synth{64};
  BlockCollector sink;
  std::vector<float> clicks;

  Rig() { sink.sent.reserve(1 << 20); }

  // Runs `frames` samples in blocks of 64, advancing the clock with them.
  void run(std::size_t frames, ClickSynth* s = nullptr) {
    ClickSynth& synth_used = s != nullptr ? *s : synth;
    std::vector<float> block(64);
    clicks.reserve(clicks.size() + frames);
    for (std::size_t done = 0; done < frames; done += 64) {
      {
        rt_guard::ExpectRealtimeSafe rt;
        synth_used.run(clicker, clicker.process_now_us(), block, sink);
      }
      clicks.insert(clicks.end(), block.begin(), block.end());
      clock.advance(std::chrono::microseconds(64'000'000 / 48000) + std::chrono::nanoseconds(333));
    }
  }
  // The room names this member; beat one is now.
  void start(const MetronomeState& s) { clicker.apply_room(s, 0, ME, clicker.process_now_us(), 0.0); }
};

// Checks that a click of (f, A) starts at `at` and that the rest of its slot is silent.
void expect_click(const std::vector<float>& x, std::size_t at, double f, double a, std::size_t slot) {
  SCOPED_TRACE(::testing::Message() << "click at " << at << ", " << f << " Hz");
  ASSERT_LE(at + slot, x.size());
  for (std::size_t j = 0; j < ClickSynth::CLICK_SAMPLES; ++j) {
    ASSERT_EQ(x[at + j], ClickSynth::click_sample(f, a, j)) << j;
  }
  for (std::size_t j = ClickSynth::CLICK_SAMPLES; j < slot; ++j) ASSERT_EQ(x[at + j], 0.0f) << j;
}

TEST(ClickerTest, PackedWords) {
  EXPECT_EQ(MetronomeSettings{}.pack(), METRONOME_OFF_WORD);
  const MetronomeSettings s{true, 2, 12, 0x0FFF, 30000, 255};
  EXPECT_EQ(MetronomeSettings::unpack(s.pack()).pack(), s.pack());
  EXPECT_EQ(tempo_from_bpm(120.0), 12000);
  EXPECT_EQ(tempo_from_bpm(99.995), 10000);  // half away from zero
  EXPECT_EQ(tempo_from_bpm(-5.0), 0);
  EXPECT_EQ(tempo_from_bpm(NAN), 0);
  EXPECT_EQ(tempo_from_bpm(700.0), static_cast<std::uint16_t>(70000));  // cut to 16 bits, as the room sends it
}

TEST(ClickerTest, LocalChangesClampAndNeedTheWordOnAndABeatOne) {
  Rig rig;
  MetronomeChange fast;
  fast.bpm = 500;
  fast.beat_one_ago_ms = 0;
  rig.clicker.set(fast);  // word off: nothing changes
  EXPECT_EQ(rig.clicker.word(), METRONOME_OFF_WORD);

  rig.start(room_state(120, 4, 1, 1));
  const std::uint64_t anchor = rig.clicker.anchor();
  rig.clicker.set(fast);
  auto s = MetronomeSettings::unpack(rig.clicker.word());
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.tempo, 30000);
  EXPECT_EQ(s.restart, 1);
  EXPECT_EQ(anchor_generation(rig.clicker.anchor()), anchor_generation(anchor) + 1);

  MetronomeChange slow;
  slow.bpm = 20;
  slow.subdivision = 0;
  slow.beats = 40;
  slow.accents = 0xFFFF;
  slow.beat_one_ago_ms = 0;
  rig.clicker.set(slow);
  s = MetronomeSettings::unpack(rig.clicker.word());
  EXPECT_EQ(s.tempo, 3000);
  EXPECT_EQ(s.subdivision, 1);
  EXPECT_EQ(s.beats, 12);
  EXPECT_EQ(s.accents, 0x0FFF);

  const std::uint64_t before = rig.clicker.word();
  MetronomeChange no_beat_one;
  no_beat_one.bpm = 90;
  rig.clicker.set(no_beat_one);
  MetronomeChange off = fast;
  off.on = false;
  rig.clicker.set(off);
  EXPECT_EQ(rig.clicker.word(), before);
}

TEST(ClickerTest, TheRoomTurnsItOnAndOff) {
  Rig rig;
  rig.clicker.apply_room(room_state(100, 3, 1, 1, ME + 1), 0, ME, 5000, 0.0);
  EXPECT_EQ(rig.clicker.word(), METRONOME_OFF_WORD);
  // Beat one 250 ms + half the round trip (10 ms) before the state was received.
  rig.clicker.apply_room(room_state(100, 3, 1, 1), 250, ME, 1'000'000, 10.0);
  EXPECT_TRUE(rig.clicker.word() & 1u);
  EXPECT_EQ(anchor_time(rig.clicker.anchor()), 1'000'000u - 260'000u);
  EXPECT_EQ(MetronomeSettings::unpack(rig.clicker.word()).tempo, 10000);
  // Another member takes it over: off at once.
  rig.clicker.apply_room(room_state(100, 3, 1, 1, ME + 1), 0, ME, 2'000'000, 0.0);
  EXPECT_EQ(rig.clicker.word(), METRONOME_OFF_WORD);
}

TEST(ClickerTest, ARecentLocalChangeIsNotUndoneByTheRoomsOlderState) {
  Rig rig;
  rig.start(room_state(120, 4, 1, 1));
  MetronomeChange c;
  c.bpm = 90;
  c.beat_one_ago_ms = 0;
  rig.clicker.set(c);
  // The room still sends its old state (same restart): kept for 2 s.
  rig.clicker.apply_room(room_state(120, 4, 1, 1), std::nullopt, ME, rig.clicker.process_now_us(), 0.0);
  EXPECT_EQ(MetronomeSettings::unpack(rig.clicker.word()).tempo, 9000);
  rig.clock.advance(std::chrono::milliseconds(2100));
  rig.clicker.apply_room(room_state(120, 4, 1, 1), std::nullopt, ME, rig.clicker.process_now_us(), 0.0);
  EXPECT_EQ(MetronomeSettings::unpack(rig.clicker.word()).tempo, 12000);
}

TEST(ClickSynthTest, ClicksAt120BpmFourBeatsAccentOneSubdivisionTwo) {
  Rig rig;
  rig.start(room_state(120, 4, 1, 2));
  rig.run(96000);
  // spb 24000, slot 12000; beat one accented, the others not, eighths at 800 Hz.
  expect_click(rig.clicks, 0, 1500, 1.0, 12000);
  expect_click(rig.clicks, 12000, 800, 0.35, 12000);
  expect_click(rig.clicks, 24000, 1000, 0.6, 12000);
  expect_click(rig.clicks, 36000, 800, 0.35, 12000);
  expect_click(rig.clicks, 48000, 1000, 0.6, 12000);
  expect_click(rig.clicks, 72000, 1000, 0.6, 12000);
  // The same samples left in blocks of 64.
  EXPECT_EQ(rig.sink.blocks, 96000u / 64);
  EXPECT_EQ(rig.sink.last_size, 64u);
  EXPECT_EQ(rig.sink.sent, rig.clicks);

  // A new bar begins at 96000 with the accent again.
  rig.run(1440);
  expect_click(rig.clicks, 96000, 1500, 1.0, ClickSynth::CLICK_SAMPLES);
}

TEST(ClickSynthTest, OneBeatBarsAccentEveryBeat) {
  Rig rig;
  rig.start(room_state(120, 1, 1, 1));
  rig.run(72000);
  for (std::size_t at : {0u, 24000u, 48000u}) expect_click(rig.clicks, at, 1500, 1.0, 24000);
}

TEST(ClickSynthTest, ARoomTempoChangeWaitsForTheBeatAndRestartsTheBar) {
  Rig rig;
  rig.start(room_state(60, 4, 1, 1));
  rig.run(30016);  // 469 blocks: position 30016, spb 48000
  EXPECT_EQ(rig.synth.position(), 30016u);
  rig.clicker.apply_room(room_state(120, 4, 1, 1), std::nullopt, ME, rig.clicker.process_now_us(), 0.0);
  rig.run(48000);
  // The new tempo starts at the next beat of the old one, sample 48000, as a
  // new bar: accented.
  for (std::size_t i = 30016; i < 48000; ++i) ASSERT_EQ(rig.clicks[i], 0.0f) << i;
  expect_click(rig.clicks, 48000, 1500, 1.0, 24000);
  expect_click(rig.clicks, 72000, 1000, 0.6, 4000);
}

// The room goes to 130 bpm and back to 120 within one beat: nothing of 130 may
// play, and every click stays on the 120 bpm grid of beat one.
TEST(ClickSynthTest, AChangeTakenBackBeforeTheBeatIsNeverPlayed) {
  Rig rig;
  rig.start(room_state(120, 4, 1, 1));
  rig.run(6400);
  rig.clicker.apply_room(room_state(130, 4, 1, 1), std::nullopt, ME, rig.clicker.process_now_us(), 0.0);
  rig.run(640);
  rig.clicker.apply_room(room_state(120, 4, 1, 1), std::nullopt, ME, rig.clicker.process_now_us(), 0.0);
  rig.run(4 * 24000 + 1440);
  for (std::size_t beat = 0; beat <= 4; ++beat) {
    const bool one = beat % 4 == 0;
    expect_click(rig.clicks, beat * 24000, one ? 1500 : 1000, one ? 1.0 : 0.6,
                 beat == 4 ? ClickSynth::CLICK_SAMPLES : 24000);
  }
}

// Blocks of 480 frames are exactly 10 ms, so the manual clock and the sample
// count never part over an hour.
constexpr std::size_t TEN_MS = 480;

// Runs `synth` from the rig's clock for `frames` frames; keeps the clicks from
// frame `keep_from` on.
std::vector<float> run_exact(Rig& rig, ClickSynth& synth, std::uint64_t frames, std::uint64_t keep_from) {
  std::vector<float> kept, block(TEN_MS);
  kept.reserve(frames > keep_from ? frames - keep_from : 0);
  for (std::uint64_t done = 0; done < frames; done += TEN_MS) {
    synth.run(rig.clicker, rig.clicker.process_now_us(), block, rig.sink);
    rig.sink.sent.clear();
    for (std::size_t i = 0; i < TEN_MS; ++i) {
      if (done + i >= keep_from) kept.push_back(block[i]);
    }
    rig.clock.advance(std::chrono::milliseconds(10));
  }
  return kept;
}

// One member drives a 130 bpm metronome for an hour. Two members take it over
// then: one with that member's beat one (an hour old, beyond the 35.8 minutes a
// signed 32-bit microsecond difference holds), one with the room's latest beat
// one, a whole number of bars later on the tempo's true grid. All three must
// click together, sample for sample.
TEST(ClickSynthTest, MembersTakingOverAfterAnHourClickWithTheDriver) {
  constexpr std::uint64_t HOUR = 3600 * 48000;  // 7800 beats, 1950 bars at 130 bpm
  constexpr std::uint64_t HALF_SECOND = 24000;
  constexpr std::uint64_t COMPARED = 3 * 48000;
  const auto state = room_state(130, 4, 0b0101, 2);

  Rig driver;
  driver.start(state);
  const std::vector<float> heard = run_exact(driver, driver.synth, HOUR + HALF_SECOND + COMPARED, HOUR + HALF_SECOND);

  // Both join half a second after the hour.
  Rig same_beat_one, later_beat_one;
  for (Rig* r : {&same_beat_one, &later_beat_one}) r->clock.advance(std::chrono::milliseconds(3'600'500));
  same_beat_one.clicker.apply_room(state, 3'600'500, ME, same_beat_one.clicker.process_now_us(), 0.0);
  later_beat_one.clicker.apply_room(state, 500, ME, later_beat_one.clicker.process_now_us(), 0.0);
  const std::vector<float> a = run_exact(same_beat_one, same_beat_one.synth, COMPARED, 0);
  const std::vector<float> b = run_exact(later_beat_one, later_beat_one.synth, COMPARED, 0);

  std::size_t clicks = 0, apart_a = 0, apart_b = 0;
  for (std::size_t i = 0; i < COMPARED; ++i) {
    clicks += heard[i] != 0.0f;
    apart_a += a[i] != heard[i];
    apart_b += b[i] != heard[i];
  }
  EXPECT_GT(clicks, 5u * 1000);  // five or six beats and their eighths are in the window
  EXPECT_EQ(apart_a, 0u) << "samples apart, the driver's beat one";
  EXPECT_EQ(apart_b, 0u) << "samples apart, the room's latest beat one";
}

TEST(ClickSynthTest, AReopenedDeviceContinuesTheBeat) {
  Rig rig;
  rig.start(room_state(120, 4, 1, 1));
  rig.run(6400);
  const std::uint64_t reached = rig.synth.position();
  // The device reopens 50 ms later: a new synthesis (a new output callback)
  // continues from the phase record instead of counting from beat one again.
  rig.clock.advance(std::chrono::milliseconds(50));
  ClickSynth again(64);
  rig.run(64, &again);
  EXPECT_NEAR(static_cast<double>(again.position()), reached + 2400.0 + 64.0, 2.0);

  // More than 10 s later the phase restarts at 0 with the word's settings.
  rig.clock.advance(std::chrono::seconds(11));
  ClickSynth late(64);
  rig.run(64, &late);
  EXPECT_EQ(late.position(), 64u);
}

TEST(ClickSynthTest, OffMakesSilenceAndZeroTempoNeverDivides) {
  Rig rig;
  rig.run(640);
  for (float x : rig.clicks) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(rig.sink.blocks, 0u);
  rig.start(room_state(0, 4, 1, 1));  // a room state with bpm 0
  rig.run(640);
  for (float x : rig.clicks) ASSERT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace metronome_tests
}  // namespace tova
