// The live mix bus: fader gains and pan, delay lines, reverb switching, meter
// periods and the 0.891 peak limiter; mixing on the audio thread allocates nothing.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/live/live_bus.h"
#include "engine/src/live/live_mix_change.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

// Drives a LiveBus block by block: a test builds interleaved sample buffers, wraps them as sources
// carrying a channel count, an id, a default mute and a dry flag, calls mix and checks the output
// samples. Settings reach the bus beforehand as a LiveMixChange or a delay, and are matched to
// sources by id. The bus carries limiter gain, delayed samples and reverb from one block to the
// next, so the table cases build a fresh bus per row, while the delay, reverb and meter tests
// depend on the order of their mix calls. The closing tests check the merge, apply and from_state
// functions on plain values, without a bus.
std::vector<float> constant_stereo(std::size_t frames, float l, float r) {
  std::vector<float> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = l;
    v[2 * i + 1] = r;
  }
  return v;
}

// A mono source goes to both sides at full level, so the left sum is 0.25 + 0.1 = 0.35 and the
// right 0.125 + 0.1 = 0.225. If the default-muted third source leaked in, the left side would read
// 0.6.
TEST(LiveBus, UnfadedSourcesPlayAtUnityAndDefaultMuteSilences) {
  LiveBus bus;
  const auto a = constant_stereo(64, 0.25f, 0.125f);
  const std::vector<float> mono(64, 0.1f);
  std::vector<MixSource> sources = {
      {a, 2, 1, false, false},
      {mono, 1, 2, false, false},
      {a, 2, 3, true, false},  // muted by default and no fader says otherwise
  };
  // Filled with 9 so that a mix which added to the buffer instead of overwriting it would show. It
  // is allocated out here because the guarded scope below must not allocate.
  std::vector<float> out(128, 9.0f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    // mix returns the limiter's gain, which stays at 1 because the loudest sum, 0.35, is under
    // 0.891.
    EXPECT_FLOAT_EQ(bus.mix(sources, out), 1.0f);
  }
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_FLOAT_EQ(out[2 * i], 0.35f);
    EXPECT_FLOAT_EQ(out[2 * i + 1], 0.225f);
  }
}

TEST(LiveBus, ShortSourcesPlaySilenceForTheRest) {
  LiveBus bus;
  const auto a = constant_stereo(10, 0.5f, 0.5f);
  std::vector<MixSource> sources = {{a, 2, 1, false, false}};
  std::vector<float> out(2 * 32);
  bus.mix(sources, out);
  // Index 18 is the left sample of frame 9, the last one the source has; index 20 is frame 10, the
  // first past its end.
  EXPECT_FLOAT_EQ(out[18], 0.5f);
  EXPECT_FLOAT_EQ(out[20], 0.0f);
  EXPECT_FLOAT_EQ(out[63], 0.0f);
}

// A level is the amplitude 10^(dB/20), zero at -60 dB and below, and held at +24 dB. Pan only
// lowers the far side: 0.5 leaves the right at 1 and halves the left. An unset field falls back to
// 0 dB, centre and the source's own default mute.
TEST(LiveBus, FaderGainsPanAndMute) {
  struct Case {
    const char* what;
    std::optional<float> db;
    std::optional<float> pan;
    std::optional<bool> mute;
    bool default_mute;
    float left;
    float right;
  };
  const float g6 = std::pow(10.0f, -6.0f / 20.0f);
  const float g24 = std::pow(10.0f, 24.0f / 20.0f);
  const float g599 = std::pow(10.0f, -59.9f / 20.0f);
  const Case cases[] = {
      {"no settings", std::nullopt, std::nullopt, std::nullopt, false, 1, 1},
      {"-6 dB", -6.0f, std::nullopt, std::nullopt, false, g6, g6},
      {"-60 dB is silence", -60.0f, std::nullopt, std::nullopt, false, 0, 0},
      {"-59.9 dB is not", -59.9f, std::nullopt, std::nullopt, false, g599, g599},
      {"+30 dB plays at +24", 30.0f, std::nullopt, std::nullopt, false, g24, g24},
      {"NaN dB is silence", NAN, std::nullopt, std::nullopt, false, 0, 0},
      {"pan -1 is left only", std::nullopt, -1.0f, std::nullopt, false, 1, 0},
      {"pan 0 keeps full level", std::nullopt, 0.0f, std::nullopt, false, 1, 1},
      {"pan 0.5", std::nullopt, 0.5f, std::nullopt, false, 0.5f, 1},
      {"pan beyond 1 clamps", std::nullopt, 3.0f, std::nullopt, false, 0, 1},
      {"NaN pan centres", std::nullopt, NAN, std::nullopt, false, 1, 1},
      {"mute on", std::nullopt, std::nullopt, true, false, 0, 0},
      {"mute off overrides default mute", std::nullopt, std::nullopt, false, true, 1, 1},
      {"unchanged keeps default mute", std::nullopt, std::nullopt, std::nullopt, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveBus bus;
    // Fader 7 matches the id of the source below; the empty first and last fields leave the master
    // and the reverb alone.
    bus.set_mix_state(LiveMixChange{std::nullopt, {FaderChange{7, c.db, c.pan, c.mute}}, std::nullopt});
    // Quiet enough that +24 dB (about 15.8 times) gives only 0.158, so the limiter stays out of
    // the comparison.
    const std::vector<float> mono(16, 0.01f);
    std::vector<MixSource> sources = {{mono, 1, 7, c.default_mute, false}};
    std::vector<float> out(32);
    bus.mix(sources, out);
    EXPECT_NEAR(out[0], 0.01f * c.left, 1e-7);
    EXPECT_NEAR(out[1], 0.01f * c.right, 1e-7);
  }
}

// The master follows the fader's floor: -60 dB, minus infinity and NaN all silence the mix. -12 dB
// is a factor of 0.251, so 0.1 becomes 0.0251.
TEST(LiveBus, MasterLevel) {
  const float g = std::pow(10.0f, -12.0f / 20.0f);
  const std::pair<std::optional<float>, float> cases[] = {
      {std::nullopt, 1.0f}, {-12.0f, g}, {-INFINITY, 0.0f}, {NAN, 0.0f}, {-60.0f, 0.0f}};
  for (const auto& [master, gain] : cases) {
    LiveBus bus;
    bus.set_mix_state(LiveMixChange{master, {}, std::nullopt});
    const auto a = constant_stereo(8, 0.1f, 0.2f);
    std::vector<MixSource> sources = {{a, 2, 1, false, false}};
    std::vector<float> out(16);
    bus.mix(sources, out);
    EXPECT_NEAR(out[0], 0.1f * gain, 1e-7);
    EXPECT_NEAR(out[1], 0.2f * gain, 1e-7);
  }
}

TEST(LiveBus, DelayLineShiftsBySourceAndZeroRemovesIt) {
  LiveBus bus;
  bus.set_delay(4, 3);
  bus.set_delay(4, 5);  // replaces the first
  EXPECT_EQ(bus.delay_line_count(), 1u);
  EXPECT_EQ(bus.delay_frames(4), 5u);
  std::vector<float> ramp(2 * 8);
  // Each frame has its own value, 0.01 to 0.08, so an output sample tells which source frame it
  // came from.
  for (std::size_t i = 0; i < 8; ++i) ramp[2 * i] = ramp[2 * i + 1] = 0.01f * static_cast<float>(i + 1);
  std::vector<MixSource> sources = {{ramp, 2, 4, false, false}};
  std::vector<float> out(16);
  {
    rt_guard::ExpectRealtimeSafe rt;
    bus.mix(sources, out);
  }
  // With 5 frames of delay, output frame n holds source frame n - 5. Frames 0 to 4 are silent,
  // frame 5 (index 10) has 0.01 and frame 7 (index 14) has 0.03; the values 0.04 to 0.08 are still
  // in the line.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out[2 * i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[10], 0.01f);
  EXPECT_FLOAT_EQ(out[14], 0.03f);
  // The line keeps what it holds across blocks.
  std::vector<MixSource> none = {{std::span<const float>(), 2, 4, false, false}};
  // A source without samples still drains its line: the five held frames come out as frames 0 to
  // 4, and frame 5 (index 10) is silent again.
  bus.mix(none, out);
  EXPECT_FLOAT_EQ(out[0], 0.04f);
  EXPECT_FLOAT_EQ(out[8], 0.08f);
  EXPECT_EQ(out[10], 0.0f);
  // A delay of 0 drops the line itself, and an id without a line reports 0 frames.
  bus.set_delay(4, 0);
  EXPECT_EQ(bus.delay_line_count(), 0u);
  EXPECT_EQ(bus.delay_frames(4), 0u);
}

TEST(LiveBus, LimiterHoldsThenReleasesWithItsTimeConstant) {
  LiveBus bus;
  // One frame at 2.0, then quiet frames at 0.1.
  std::vector<float> block(2 * 4000, 0.1f);
  // Both sides share one gain, set by the louder: 0.891 / 2.0 = 0.4455 brings the left to 0.891
  // and the right from 0.5 to 0.2228. There is no attack ramp, so the very first frame is already
  // limited.
  block[0] = 2.0f;
  block[1] = 0.5f;
  std::vector<MixSource> sources = {{block, 2, 1, false, false}};
  std::vector<float> out(block.size());
  const float end_gain = bus.mix(sources, out);
  EXPECT_NEAR(out[0], 0.891f, 1e-6);
  EXPECT_NEAR(out[1], 0.5f * 0.891f / 2.0f, 1e-6);  // 0.2228
  const float held = 0.891f / 2.0f;
  // 1200 quiet frames keep the gain.
  EXPECT_FLOAT_EQ(out[2 * 1200], 0.1f * held);
  // Then it releases: g += (1 - g) x 0.00020831823 per frame.
  float g = held;
  // Frame 1200 is the last held one, so the release runs from frame 1201 to 3999. This repeats the
  // recurrence step by step to match the rounding of the bus.
  for (std::size_t i = 1201; i < 4000; ++i) g += (1.0f - g) * LiveBus::kRelease;
  EXPECT_NEAR(end_gain, g, 1e-6);
  EXPECT_NEAR(out[2 * 3999], 0.1f * g, 1e-6);
  // About one time constant (4800 frames) after the hold, 63 % of the way back.
  EXPECT_NEAR(1.0f - (1.0f - held) * std::exp(-(4000.0f - 1200.0f) / 4800.0f), g, 1e-3);
}

TEST(LiveBus, FullScaleBlockIsLimitedAtOnceAndClamped) {
  LiveBus bus;
  // The limiter goes by absolute value: the -3.0 side sets the gain to 0.297, which also takes the
  // 1.0 side down to 0.297.
  const auto a = constant_stereo(64, 1.0f, -3.0f);
  std::vector<MixSource> sources = {{a, 2, 1, false, false}};
  std::vector<float> out(128);
  bus.mix(sources, out);
  EXPECT_NEAR(out[0], 0.891f / 3.0f, 1e-6);
  EXPECT_NEAR(out[1], -0.891f, 1e-6);
  EXPECT_NEAR(bus.limiter_gain(), 0.891f / 3.0f, 1e-6);
}

TEST(LiveBus, ReverbShareStartsClearedAndDrySourcesStayDry) {
  const std::vector<float> impulse = [] {
    std::vector<float> v(2 * 4096, 0.0f);
    v[0] = v[1] = 0.5f;
    return v;
  }();
  const std::vector<float> silence(2 * 4096, 0.0f);
  // A dry impulse never reaches the reverb: the output is the impulse alone.
  {
    LiveBus bus;
    // The share of 50 is on here, so silence after frame 0 comes from the source's dry flag and
    // not from a reverb that is off.
    bus.merge_change(LiveMixChange{std::nullopt, {}, 50});
    std::vector<MixSource> sources = {{impulse, 2, 1, false, true}};
    std::vector<float> out(impulse.size());
    bus.mix(sources, out);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    for (std::size_t i = 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
  }
  // A wet impulse leaves a tail; switching the share off and on again starts
  // from silence.
  LiveBus bus;
  bus.merge_change(LiveMixChange{std::nullopt, {}, 50});
  std::vector<MixSource> wet = {{impulse, 2, 1, false, false}};
  std::vector<float> out(impulse.size());
  bus.mix(wet, out);
  float tail = 0.0f;
  // Starts at index 2 to leave out frame 0, which holds the impulse itself.
  for (std::size_t i = 2; i < out.size(); ++i) tail = std::max(tail, std::fabs(out[i]));
  EXPECT_GT(tail, 1e-4f);
  bus.merge_change(LiveMixChange{std::nullopt, {}, 0});
  std::vector<MixSource> quiet = {{silence, 2, 1, false, false}};
  // A block is mixed while the share is 0, between switching off and on, so the bus runs once
  // without reverb before it returns.
  bus.mix(quiet, out);
  bus.merge_change(LiveMixChange{std::nullopt, {}, 200});  // anything above 100 counts as 100
  {
    rt_guard::ExpectRealtimeSafe rt;
    bus.mix(quiet, out);
  }
  // The input is silent, so a sample other than exact zero would be a leftover of the earlier
  // impulse's tail. The block after switching on also runs under the guard, so starting the reverb
  // must not allocate.
  for (const float s : out) ASSERT_EQ(s, 0.0f);
}

TEST(LiveBus, MeterPeriodsSplitBlocksAtTheirBoundaries) {
  LiveBus bus;
  bus.set_mix_state(LiveMixChange{std::nullopt, {FaderChange{9, std::nullopt, std::nullopt, true}}, std::nullopt});
  MeterLog log;
  // A period is 4800 frames. Starting at 4000, the block crosses boundaries at frames 800 and 5600
  // and ends at 4000 + 6000 - 2 x 4800 = 400 into the third period.
  log.position = 4000;
  std::vector<float> src(2 * 6000, 0.0f);
  src[2 * 100] = 0.3f;   // period 0 (position 4100)
  src[2 * 900] = 0.6f;   // period 1 (frame 900 = position 4900)
  src[2 * 5700] = 0.2f;  // period 2 (position 9700)
  // Both sources have the same samples, but id 9 is muted by its fader. Its peaks are listed as 0,
  // so meters follow the mute and a silent source keeps its row.
  std::vector<MixSource> sources = {{src, 2, 5, false, false}, {src, 2, 9, false, false}};
  std::vector<float> out(src.size());
  bus.mix(sources, out, &log);
  EXPECT_EQ(log.position, 400u);
  ASSERT_EQ(log.completed.size(), 2u);
  ASSERT_EQ(log.open.size(), 1u);
  EXPECT_EQ(log.completed[0].sequence, 0u);
  EXPECT_EQ(log.completed[1].sequence, 1u);
  EXPECT_EQ(log.open[0].sequence, 2u);
  const std::vector<SourcePeak> p0 = {{5, 0.3f}, {9, 0.0f}};
  const std::vector<SourcePeak> p1 = {{5, 0.6f}, {9, 0.0f}};
  const std::vector<SourcePeak> p2 = {{5, 0.2f}, {9, 0.0f}};
  EXPECT_EQ(log.completed[0].peaks, p0);
  EXPECT_EQ(log.completed[1].peaks, p1);
  EXPECT_EQ(log.open[0].peaks, p2);
  // The sequence counts completed periods; the open one already carries number 2 but has not
  // advanced it.
  EXPECT_EQ(log.next_sequence, 2u);
  // Ending exactly on a boundary completes the period and opens the next later.
  std::vector<float> rest(2 * 4400, 0.0f);
  std::vector<MixSource> one = {{rest, 2, 5, false, false}};
  std::vector<float> out2(rest.size());
  // 400 + 4400 is exactly 4800, so the third period completes, the position wraps to 0 and no
  // empty period is opened.
  bus.mix(one, out2, &log);
  EXPECT_EQ(log.position, 0u);
  EXPECT_EQ(log.completed.size(), 3u);
  EXPECT_TRUE(log.open.empty());
  EXPECT_EQ(log.next_sequence, 3u);
}

TEST(LiveMixChange, MergeKeepsWhatTheLaterChangeLeavesOut) {
  LiveMixChange earlier{-3.0f, {FaderChange{3, -6.0f, std::nullopt, true}, FaderChange{4, 1.0f, 0.5f, false}}, 20};
  const LiveMixChange later{std::nullopt,
                            {FaderChange{3, std::nullopt, 0.2f, std::nullopt}, FaderChange{9, -1.0f, std::nullopt, std::nullopt}},
                            40};
  // Merging goes field by field: fader 3 takes the new pan 0.2 but keeps -6 dB and its mute, fader
  // 4 is untouched, and the unknown fader 9 is appended at the end.
  live_mix::merge(earlier, later);
  const LiveMixChange want{-3.0f,
                           {FaderChange{3, -6.0f, 0.2f, true}, FaderChange{4, 1.0f, 0.5f, false},
                            FaderChange{9, -1.0f, std::nullopt, std::nullopt}},
                           40};
  EXPECT_EQ(earlier, want);
  live_mix::merge(earlier, LiveMixChange{-10.0f, {FaderChange{4, std::nullopt, std::nullopt, true}}, std::nullopt});
  EXPECT_EQ(earlier.master_db, -10.0f);
  EXPECT_EQ(earlier.reverb, 40);
  EXPECT_EQ(earlier.faders[1], (FaderChange{4, 1.0f, 0.5f, true}));
}

TEST(LiveMixChange, ApplyUpdatesFadersAndAppendsNewOnes) {
  float master = 0.0f;
  std::uint8_t reverb = 10;
  std::vector<Fader> faders = {{3, -6.0f, 0.0f, true}};
  // Unlike a merge, apply writes real values, so a new fader needs defaults: id 8 arrives with
  // nothing set and becomes 0 dB, centred and unmuted.
  live_mix::apply(LiveMixChange{std::nullopt,
                                {FaderChange{3, std::nullopt, -0.5f, std::nullopt},
                                 FaderChange{8, std::nullopt, std::nullopt, std::nullopt},
                                 FaderChange{9, -2.0f, std::nullopt, true}},
                                std::nullopt},
                  master, reverb, faders);
  EXPECT_EQ(master, 0.0f);
  EXPECT_EQ(reverb, 10);
  const std::vector<Fader> want = {{3, -6.0f, -0.5f, true}, {8, 0.0f, 0.0f, false}, {9, -2.0f, 0.0f, true}};
  EXPECT_EQ(faders, want);
  live_mix::apply(LiveMixChange{4.0f, {FaderChange{3, std::nullopt, std::nullopt, false}}, 70}, master, reverb, faders);
  EXPECT_EQ(master, 4.0f);
  EXPECT_EQ(reverb, 70);
  EXPECT_FALSE(faders[0].mute);
}

TEST(LiveMixChange, FromStateSetsEverythingAndAppliesBackToTheSameState) {
  const std::vector<Fader> faders = {{1, -3.0f, 0.25f, false}, {2, 0.0f, -1.0f, true}};
  const LiveMixChange c = live_mix::from_state(35, faders, -2.0f);
  EXPECT_EQ(c, (LiveMixChange{-2.0f, {FaderChange{1, -3.0f, 0.25f, false}, FaderChange{2, 0.0f, -1.0f, true}}, 35}));
  // The starting values differ from the state and the fader list is empty, so a field missing from
  // the change would show in the comparison.
  float master = 9.0f;
  std::uint8_t reverb = 0;
  std::vector<Fader> rebuilt;
  live_mix::apply(c, master, reverb, rebuilt);
  EXPECT_EQ(rebuilt, faders);
  EXPECT_EQ(master, -2.0f);
  EXPECT_EQ(reverb, 35);
}

}  // namespace
}  // namespace tova
