// The jitter buffer, case by case: priming, arrival statistics and target,
// underruns and concealment, rate trims and catch-up jumps, appending rules.
// Whole-network behaviour is driven by arrival traces in jitter_trace_test.cpp.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/jitter.h"
#include "core/src/mix/playout_clock.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

constexpr double kPeriodUs = 64.0 * 1e6 / 48000.0;

// The value every test stream carries at absolute position p: exact in float and
// different at every position of a ring lap, so an output tells where it was read.
float value_at(std::uint64_t p) { return static_cast<float>(p % 65536) / 65536.0f; }

// Appends n samples of the position stream (allocation-free).
void push_stream(JitterBuffer& jb, std::uint64_t& next, std::size_t n, Gap gap = Gap::none) {
  std::array<float, 256> chunk;
  while (n > 0) {
    const std::size_t take = std::min(n, chunk.size());
    for (std::size_t i = 0; i < take; ++i) chunk[i] = value_at(next + i);
    jb.push(std::span<const float>(chunk.data(), take), gap);
    gap = Gap::none;
    next += take;
    n -= take;
  }
}

void push_constant(JitterBuffer& jb, float v, std::size_t n) {
  std::array<float, 256> chunk;
  chunk.fill(v);
  while (n > 0) {
    const std::size_t take = std::min(n, chunk.size());
    jb.push(std::span<const float>(chunk.data(), take), Gap::none);
    n -= take;
  }
}

JitterConfig fixed(std::uint64_t initial, ConcealMode conceal = ConcealMode::zero) {
  JitterConfig c;
  c.initial = initial;
  c.adaptive = false;
  c.conceal = conceal;
  return c;
}

TEST(JitterBuffer, StaysSilentUntilPrimedThenPlaysFromTheOldestSample) {
  JitterConfig c;
  c.initial = 480;
  JitterBuffer jb(c);
  std::uint64_t next = 0;
  std::array<float, 64> before{}, after{};
  before.fill(-1.0f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_stream(jb, next, 479);
    jb.playout(before);
    push_stream(jb, next, 1);
    jb.playout(after);
  }
  for (float v : before) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(jb.primed());
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], value_at(i)) << i;
  EXPECT_EQ(jb.level(), 480.0 - 64.0);
}

// Arrival times that put each packet `late_us` behind the on-time schedule of
// packet 0 at t0 (rounded up, so the lateness never falls short of it).
std::uint64_t arrival(std::uint64_t t0, std::uint64_t index, double late_us) {
  return t0 + static_cast<std::uint64_t>(std::ceil(static_cast<double>(index) * kPeriodUs + late_us));
}

TEST(JitterBuffer, TargetNeeds200ArrivalsThenCoversTheQuantileAtOnce) {
  struct Case {
    std::uint64_t margin, maximum;
    double target, raw;
  };
  // One on-time arrival and 199 arrivals 12 ms late: the quantile lands in bin 24.
  for (const Case k : {Case{64, 4800, 640, 640}, Case{64, 600, 600, 640}, Case{480, 1200, 1056, 1056}}) {
    JitterConfig c;
    c.margin = k.margin;
    c.maximum = k.maximum;
    c.initial = 480;
    JitterBuffer jb(c);
    std::array<double, 200> q{};
    {
      rt_guard::ExpectRealtimeSafe rt;
      for (std::uint64_t i = 0; i < 200; ++i) q[i] = jb.note_arrival(i, arrival(5'000'000, i, i == 0 ? 0.0 : 12'000.0));
    }
    for (std::size_t i = 0; i < 199; ++i) ASSERT_EQ(q[i], 480.0) << i;
    EXPECT_EQ(q[199], k.target);
    EXPECT_EQ(jb.target(), std::max(480.0, k.target));
    EXPECT_EQ(jb.raw_target(), k.raw);
  }

  JitterConfig c = fixed(480);
  c.margin = 64;
  JitterBuffer jb(c);
  for (std::uint64_t i = 0; i < 1000; ++i) jb.note_arrival(i, arrival(0, i, i == 0 ? 0.0 : 12'000.0));
  EXPECT_EQ(jb.target(), 480.0);
  EXPECT_EQ(jb.quantile_target(), 480.0);
}

// Feeds on-time arrivals at the packet rate from packet `from` for `seconds`,
// returning the target seen after each arrival.
void on_time(JitterBuffer& jb, std::uint64_t t0, std::uint64_t from, double seconds, std::vector<double>& targets) {
  const auto count = static_cast<std::uint64_t>(seconds * 1e6 / kPeriodUs);
  for (std::uint64_t i = from; i < from + count; ++i) {
    jb.note_arrival(i, arrival(t0, i, 0.0));
    targets.push_back(jb.target());
  }
}

TEST(JitterBuffer, TargetFallsByAtMost96PerWindowRotationAndOnlyWhilePacketsArrive) {
  JitterConfig c;
  c.margin = 64;
  c.initial = 64;
  JitterBuffer jb(c);
  for (std::uint64_t i = 0; i < 200; ++i) jb.note_arrival(i, arrival(0, i, i == 0 ? 0.0 : 12'000.0));
  ASSERT_EQ(jb.target(), 640.0);

  std::vector<double> targets;
  targets.reserve(20000);
  {
    rt_guard::ExpectRealtimeSafe rt;
    on_time(jb, 0, 200, 6.5, targets);
  }
  // The late window still counts for five rotations; then the target steps down
  // by 96 at each rotation, never more.
  double previous = 640.0;
  int steps = 0;
  for (const double t : targets) {
    ASSERT_LE(previous - t, 96.0);
    ASSERT_GE(previous - t, 0.0);
    if (t < previous) ++steps;
    previous = t;
  }
  EXPECT_EQ(steps, 2);  // the fifth and sixth rotations fall within 6.5 s
  EXPECT_EQ(jb.target(), 640.0 - 2 * 96.0);

  // Ten seconds without packets: nothing rotates while nothing arrives, and the
  // first packet after the pause rotates once, so the target falls by 96 only.
  const std::uint64_t resume = 200 + static_cast<std::uint64_t>(16.5e6 / kPeriodUs);
  targets.clear();
  on_time(jb, 0, resume, 0.01, targets);
  EXPECT_EQ(targets.front(), 640.0 - 3 * 96.0);
  on_time(jb, 0, resume + targets.size(), 4.0, targets);
  EXPECT_EQ(jb.target(), 64.0);
}

TEST(JitterBuffer, OneGapPerUnderrunAndTheFirstRealSampleIsOneNinetySixthReal) {
  JitterBuffer jb(fixed(128, ConcealMode::decay));
  std::array<float, 64> out{};
  std::vector<float> played;
  played.reserve(64 * 40);
  std::uint64_t concealed_before_resume = 0;
  std::uint64_t gaps_while_refilling = 0;
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_constant(jb, 1.0f, 128);
    for (int b = 0; b < 5; ++b) {
      jb.playout(out);
      played.insert(played.end(), out.begin(), out.end());
    }
    // Refilled to below the target: still the same gap.
    push_constant(jb, 0.5f, 50);
    jb.playout(out);
    played.insert(played.end(), out.begin(), out.end());
    gaps_while_refilling = jb.gaps();
    push_constant(jb, 0.5f, 150);
    concealed_before_resume = jb.concealed();
    jb.playout(out);
    played.insert(played.end(), out.begin(), out.end());
  }
  EXPECT_EQ(gaps_while_refilling, 1u);
  EXPECT_EQ(jb.gaps(), 1u);
  // 127 samples were playable (two are needed to interpolate), then the gap.
  EXPECT_EQ(played[126], 1.0f);
  EXPECT_FLOAT_EQ(played[127], 0.995f);
  EXPECT_EQ(concealed_before_resume, 64u * 6 - 127);

  // The gap ends with 201 samples buffered: 73 beyond the target are skipped.
  EXPECT_EQ(jb.skipped(), 73u);
  float decay = 1.0f;
  for (std::uint64_t i = 0; i <= concealed_before_resume; ++i) decay *= 0.995f;
  const float g = 1.0f - 95.0f / 96.0f;
  const std::size_t resume = 64 * 6;
  EXPECT_FLOAT_EQ(played[resume], 0.5f * g + (1.0f - g) * decay);
  EXPECT_NEAR(played[resume + 63], 0.5f * (1.0f - 32.0f / 96.0f) + (32.0f / 96.0f) * decay * std::pow(0.995f, 63.0f),
              1e-6);

  // Running dry again is a second gap.
  for (int b = 0; b < 4; ++b) jb.playout(out);
  EXPECT_EQ(jb.gaps(), 2u);
}

// Holds the buffer at a constant level F for one retarget period (2 s), so that
// the retarget sees excess = 24 x floor(F / 24) - target.
struct Retarget {
  double rate;
  std::uint64_t skipped;
  double read_before;
  std::array<float, 64> block;
};

Retarget hold_level(JitterBuffer& jb, std::uint64_t level) {
  std::uint64_t next = 0;
  const auto target = static_cast<std::uint64_t>(jb.target());
  const std::uint64_t prime = std::max(target, level);
  Retarget r{};
  std::array<float, 64> out{};
  rt_guard::ExpectRealtimeSafe rt;
  // Primed at the target (an empty call: a surplus at priming would be jumped
  // over), filled to the level, then drained to 64 below it: every block appends
  // 64 and then plays out with exactly `level` buffered.
  push_stream(jb, next, target);
  jb.playout(std::span<float>());
  push_stream(jb, next, prime - target);
  std::array<float, 1024> drain{};
  jb.playout(std::span<float>(drain.data(), prime - level + 64));
  std::uint64_t played = prime - level + 64;
  while (played + 64 < JitterBuffer::kRetargetSamples) {
    push_stream(jb, next, 64);
    jb.playout(out);
    played += 64;
  }
  push_stream(jb, next, 64);
  r.read_before = jb.read_pos();
  jb.playout(r.block);
  r.rate = jb.rate();
  r.skipped = jb.skipped();
  return r;
}

TEST(JitterBuffer, RetargetTrimsTheRateOutsideTheDeadBand) {
  struct Case {
    double excess;
    double rate;
  };
  for (const Case k : {Case{100, 1.0}, Case{200, 1.0 + 80.0 / 192000.0}, Case{-60, 1.0 - 12.0 / 192000.0},
                       Case{-40, 1.0}, Case{700, 1.0005}, Case{-300, 0.9995}}) {
    // Level 732 sits in bin 30 (720).
    JitterBuffer jb(fixed(static_cast<std::uint64_t>(720.0 - k.excess)));
    const Retarget r = hold_level(jb, 732);
    EXPECT_DOUBLE_EQ(r.rate, k.rate) << "excess " << k.excess;
    EXPECT_EQ(r.skipped, 0u);
  }
}

TEST(JitterBuffer, RetargetJumpsAheadWhenFarAboveTheTarget) {
  JitterBuffer jb(fixed(480));
  // Level 1253 sits in bin 52: 1248 - 480 = 768 beyond the target.
  const Retarget r = hold_level(jb, 1253);
  EXPECT_EQ(r.rate, 1.0);
  // The fade-out spans the retarget block and half of the next; the jump and
  // the fade-in follow.
  std::array<float, 128> played{};
  std::copy(r.block.begin(), r.block.end(), played.begin());
  {
    rt_guard::ExpectRealtimeSafe rt;
    std::array<float, 64> chunk{};
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = value_at(jb.write_pos() + i);
    jb.push(chunk, Gap::none);
    jb.playout(std::span<float>(played.data() + 64, 64));
  }
  EXPECT_EQ(jb.skipped(), 768u);
  const auto p0 = static_cast<std::uint64_t>(r.read_before);
  for (std::size_t i = 0; i < 96; ++i) {
    ASSERT_FLOAT_EQ(played[i], value_at(p0 + i) * (95.0f - static_cast<float>(i)) / 96.0f) << i;
  }
  EXPECT_EQ(played[95], 0.0f);
  EXPECT_FLOAT_EQ(played[96], value_at(p0 + 96 + 768) * (1.0f / 96.0f));
  EXPECT_FLOAT_EQ(played[97], value_at(p0 + 97 + 768) * (2.0f / 96.0f));
  EXPECT_NEAR(jb.level(), 1253.0 - 768.0 - 64.0, 1e-9);
}

TEST(JitterBuffer, AFullRingDropsTheRestOfThePush) {
  JitterBuffer jb(fixed(480));
  std::uint64_t next = 0;
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_stream(jb, next, 480);
    jb.playout(std::span<float>());  // primed at the target, so nothing is jumped over
    push_stream(jb, next, 65530 - 480);
    push_stream(jb, next, 10);
  }
  EXPECT_EQ(jb.write_pos(), 65535u);
  EXPECT_EQ(jb.dropped(), 5u);
  push_stream(jb, next, 64);
  EXPECT_EQ(jb.write_pos(), 65535u);
  EXPECT_EQ(jb.dropped(), 69u);

  // Played out, the buffered samples are all intact (nothing overwritten).
  std::vector<float> out(65533);
  jb.playout(out);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], value_at(i)) << i;
}

// Steady playout reads and appends run over the ring's wrap in pieces: blocks of
// 61 put the wrap at every offset of a block, pushes of 100 at every offset of a
// push. Every sample comes from its own position, and a gap after laps of the
// ring continues from the sample played last.
TEST(JitterBuffer, PlayoutAcrossTheRingsWrapReadsEveryPositionOnce) {
  JitterBuffer jb(fixed(480, ConcealMode::decay));
  std::uint64_t next = 0;
  std::uint64_t played = 0;
  std::array<float, 61> block{};
  std::array<float, 100> chunk{};
  push_stream(jb, next, 480);
  jb.playout(std::span<float>());  // primed at the target, so nothing is jumped over
  bool all_in_place = true;
  {
    rt_guard::ExpectRealtimeSafe rt;
    while (played < 2 * JitterBuffer::kRingSamples + 1000) {
      // Held between 520 and 620 samples: within the retarget's dead band, so
      // the rate stays 1.
      while (next < played + 520) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = value_at(next + i);
        jb.push(chunk, Gap::none);
        next += chunk.size();
      }
      jb.playout(block);
      for (std::size_t i = 0; i < block.size(); ++i) all_in_place = all_in_place && block[i] == value_at(played + i);
      played += block.size();
    }
  }
  EXPECT_TRUE(all_in_place);
  EXPECT_EQ(jb.gaps(), 0u);
  EXPECT_EQ(jb.dropped(), 0u);
  // Dry: the newest sample has none after it to interpolate towards, so the
  // decay starts from the one before it, the last played.
  std::vector<float> rest(next - played);
  jb.playout(rest);
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) ASSERT_EQ(rest[i], value_at(played + i)) << i;
  EXPECT_EQ(jb.gaps(), 1u);
  EXPECT_EQ(rest.back(), value_at(next - 2) * 0.995f);
}

TEST(JitterBuffer, AppendingAfterAHoleCrossfadesFromTheLastSample) {
  JitterBuffer jb(fixed(0));
  std::vector<float> out(298);
  {
    rt_guard::ExpectRealtimeSafe rt;
    jb.playout(std::span<float>());  // primed empty, so nothing is jumped over
    push_constant(jb, 1.0f, 100);
    std::array<float, 200> zeros{};
    jb.push(zeros, Gap::before);
    jb.playout(out);
  }
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i], 1.0f);
  for (std::size_t j = 0; j < 96; ++j) {
    const float u = static_cast<float>(j + 1) / 96.0f;
    ASSERT_FLOAT_EQ(out[100 + j], 1.0f - u) << j;
  }
  EXPECT_EQ(out[195], 0.0f);  // the 96th sample is entirely new
  for (std::size_t i = 196; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);

  // Into an empty buffer there is nothing to fade from.
  JitterBuffer empty(fixed(0));
  std::array<float, 4> in{0.5f, 0.5f, 0.5f, 0.5f}, got{};
  empty.push(in, Gap::before);
  empty.playout(std::span<float>(got.data(), 2));
  EXPECT_EQ(got[0], 0.5f);
}

// Little-endian signed 16-bit samples.
std::vector<std::uint8_t> pcm16(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> bytes;
  for (int v : samples) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

TEST(JitterBuffer, Pcm16PacketsTrackTheFrameCounterAndSplitStereo) {
  JitterBuffer left(fixed(0)), right(fixed(0));
  auto stereo = pcm16({32767, -32767, 16384, 0, -32768, 100});
  stereo.push_back(0x7F);  // a stray odd byte is ignored
  std::array<float, 2> l{}, r{};
  {
    rt_guard::ExpectRealtimeSafe rt;
    left.push_pcm16(41, 1000, stereo, 2, 0);
    right.push_pcm16(41, 1000, stereo, 2, 1);
    left.playout(std::span<float>(l.data(), 1));
    right.playout(std::span<float>(r.data(), 1));
  }
  EXPECT_EQ(left.write_pos(), 3u);
  EXPECT_EQ(right.write_pos(), 3u);
  EXPECT_FLOAT_EQ(l[0], 1.0f);
  EXPECT_FLOAT_EQ(r[0], -1.0f);

  JitterBuffer mono(fixed(0));
  mono.push_pcm16(10, 1000, pcm16({16384, -32768}));
  std::array<float, 1> m{};
  mono.playout(m);
  EXPECT_FLOAT_EQ(m[0], 16384.0f / 32767.0f);

  // Counters wrap modulo 2^32; the packet index counts every frame, lost ones
  // included; a step of more than one is a gap.
  JitterBuffer jb(fixed(0));
  struct Step {
    std::uint32_t counter;
    std::uint64_t index;
    Gap gap;
  };
  const Step steps[] = {{0xFFFFFFFEu, 0, Gap::none}, {0xFFFFFFFFu, 1, Gap::none}, {0u, 2, Gap::none},
                        {3u, 5, Gap::before},        {4u, 6, Gap::none}};
  for (const Step& s : steps) {
    const FrameTrack t = jb.track_frame(s.counter);
    EXPECT_EQ(t.packet_index, s.index) << s.counter;
    EXPECT_EQ(t.gap, s.gap) << s.counter;
  }
}

// A whole life of a buffer: priming, statistics, a gap, the retarget.
void exercise(JitterBuffer& jb, std::vector<float>& out) {
  std::array<float, 64> block{};
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < 1600; ++k) {
    if (k % 50 != 49) {
      jb.note_arrival(k, arrival(3'000'000, k, static_cast<double>((k * 7919) % 5000)));
      push_stream(jb, next, 64, k % 50 == 0 ? Gap::before : Gap::none);
    }
    jb.playout(block);
    out.insert(out.end(), block.begin(), block.end());
  }
}

TEST(JitterBuffer, ResetGivesTheBehaviourOfANewBuffer) {
  JitterConfig c;
  c.margin = 64;
  c.conceal = ConcealMode::pitch;
  JitterBuffer used(c), fresh(c);
  std::vector<float> first, again, reference;
  first.reserve(64 * 1600);
  again.reserve(64 * 1600);
  reference.reserve(64 * 1600);
  exercise(used, first);
  ASSERT_GT(used.gaps(), 0u);
  {
    rt_guard::ExpectRealtimeSafe rt;
    used.reset();
  }
  EXPECT_EQ(used.target(), 480.0);
  EXPECT_EQ(used.level(), 0.0);
  EXPECT_EQ(used.gaps() + used.skipped() + used.concealed() + used.dropped(), 0u);
  EXPECT_FALSE(used.primed());
  exercise(used, again);
  exercise(fresh, reference);
  ASSERT_EQ(again.size(), reference.size());
  for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], reference[i]) << i;
  EXPECT_EQ(used.target(), fresh.target());
  EXPECT_EQ(used.gaps(), fresh.gaps());
  EXPECT_EQ(used.skipped(), fresh.skipped());
}

// With a target below two samples, the end of a gap must still leave two samples
// to interpolate between; jumping to the target would read ring slots that hold
// nothing of this stream (here: the previous life's 7.0).
TEST(JitterBuffer, AGapEndingAtATinyTargetNeverReadsStaleSlots) {
  JitterBuffer jb(fixed(0));
  push_constant(jb, 7.0f, 300);
  std::vector<float> drain(298);
  jb.playout(drain);
  jb.reset();

  std::array<float, 8> out{};
  {
    rt_guard::ExpectRealtimeSafe rt;
    jb.playout(std::span<float>(out.data(), 4));  // primed at once, and dry
    push_constant(jb, 0.25f, 100);
    jb.playout(std::span<float>(out.data() + 4, 1));  // the jump leaves two samples: one step
  }
  EXPECT_EQ(jb.gaps(), 1u);
  EXPECT_EQ(jb.skipped(), 98u);
  EXPECT_NEAR(out[4], 0.25f / 96.0f, 1e-7);  // zero concealer: 1/96 of the real sample
}

// For 50 ms after a gap a burst of late packets is jumped over at once instead of
// waiting for the next retarget.
TEST(JitterBuffer, ABurstSoonAfterAGapIsCaughtUp) {
  struct Case {
    int blocks_after_gap;
    bool caught_up;
  };
  for (const Case k : {Case{10, true}, Case{37, true}, Case{40, false}}) {
    JitterBuffer jb(fixed(480));
    std::uint64_t next = 0;
    std::array<float, 64> out{};
    double amount = 0.0;
    {
      rt_guard::ExpectRealtimeSafe rt;
      push_stream(jb, next, 480);
      for (int b = 0; b < 10; ++b) jb.playout(out);  // runs dry
      // With the next block's 64 the gap ends 21 over the target: no jump.
      push_stream(jb, next, 436);
      for (int b = 0; b < k.blocks_after_gap; ++b) {
        push_stream(jb, next, 64);
        jb.playout(out);
      }
      push_stream(jb, next, 1000 + 64);
      amount = jb.level() - 480.0;
      jb.playout(out);
      for (int b = 0; b < 2; ++b) {
        push_stream(jb, next, 64);
        jb.playout(out);
      }
    }
    EXPECT_EQ(jb.gaps(), 1u);
    // The jump, worked out when the 96-sample fade-out ends, lands on the target:
    // the surplus less the 96 samples the fade played plus the 64 appended
    // meanwhile.
    EXPECT_EQ(jb.skipped(), k.caught_up ? static_cast<std::uint64_t>(amount) - 96 + 64 : 0u) << k.blocks_after_gap;
  }
}

// The test tone of the fade tests: 0.5 x sin of 220 Hz at absolute position p, so
// a jump in the read position shows as a jump in phase.
constexpr double kToneW = 2.0 * 3.14159265358979323846 * 220.0 / 48000.0;
const float kToneStep = static_cast<float>(0.5 * kToneW);  // its largest step between samples

void push_tone(JitterBuffer& jb, std::uint64_t& next, std::size_t n) {
  std::array<float, 256> chunk;
  while (n > 0) {
    const std::size_t take = std::min(n, chunk.size());
    for (std::size_t i = 0; i < take; ++i) chunk[i] = static_cast<float>(0.5 * std::sin(kToneW * static_cast<double>(next + i)));
    jb.push(std::span<const float>(chunk.data(), take), Gap::none);
    next += take;
    n -= take;
  }
}

// Plays `n` samples in calls of at most `block` (up to 4096) and returns the
// largest step between consecutive samples, counting from `previous`, which is
// left at the last one.
float play_steps(JitterBuffer& jb, std::size_t n, float& previous, std::size_t block = 64) {
  std::array<float, 4096> out{};
  float largest = 0.0f;
  while (n > 0) {
    const std::size_t take = std::min({n, block, out.size()});
    jb.playout(std::span<float>(out.data(), take));
    for (std::size_t i = 0; i < take; ++i) {
      largest = std::max(largest, std::fabs(out[i] - previous));
      previous = out[i];
    }
    n -= take;
  }
  return largest;
}

// A stream that comes back after a long silence with its backlog in one burst
// (a reset buffer, as an idle receive slot has) starts at the target, not at the
// oldest sample of the backlog, and fades in.
TEST(JitterBuffer, ABacklogAtPrimingIsJumpedToTheTarget) {
  JitterBuffer jb(fixed(480));
  std::uint64_t next = 0;
  std::array<float, 64> out{};
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_stream(jb, next, 600 * 64);
    jb.playout(out);
  }
  EXPECT_EQ(jb.skipped(), 600u * 64 - 480);
  EXPECT_EQ(jb.level(), 480.0 - 64.0);
  EXPECT_FLOAT_EQ(out[0], value_at(600 * 64 - 480) / 96.0f);
  EXPECT_FLOAT_EQ(out[63], value_at(600 * 64 - 480 + 63) * 64.0f / 96.0f);

  // Exactly one frame above the target: played from the oldest sample as before.
  JitterBuffer near(fixed(480));
  next = 0;
  push_stream(near, next, 480 + 64);
  near.playout(out);
  EXPECT_EQ(near.skipped(), 0u);
  EXPECT_EQ(out[0], value_at(0));
}

// The same backlog opened by the receive path over fifty calls (eleven frames a
// call, its budget deferring the rest): while more is queued a buffer that has
// yet to start, or to end a gap, keeps waiting and keeps only the newest target;
// once the burst is all in it starts from the target as if the burst had come
// at once. A buffer already playing is left alone.
TEST(JitterBuffer, ABurstOpenedOverSeveralCallsStartsAtTheTargetOnceItIsIn) {
  struct Case {
    const char* name;
    bool in_a_gap;  // playing, then run dry; else never primed
  };
  for (const Case k : {Case{"start", false}, Case{"gap end", true}}) {
    JitterBuffer jb(fixed(480));
    std::uint64_t next = 0;
    std::array<float, 64> out{};
    double level_before = 0.0;  // what a gap left unread (fewer than two samples)
    double highest = 0.0;
    {
      rt_guard::ExpectRealtimeSafe rt;
      if (k.in_a_gap) {
        push_stream(jb, next, 480);
        for (int c = 0; c < 9; ++c) jb.playout(out);
        ASSERT_TRUE(jb.concealing());
        level_before = jb.level();
      }
      for (int c = 0; c < 50; ++c) {
        push_stream(jb, next, 11 * 64);
        jb.playout(out, Backlog::queued);
        highest = std::max(highest, jb.level());
        for (const float v : out) ASSERT_EQ(v, 0.0f) << k.name << " call " << c;
      }
      push_stream(jb, next, 11 * 64);
      jb.playout(out, Backlog::none);
    }
    EXPECT_EQ(jb.concealing(), false) << k.name;
    EXPECT_LE(highest, 480.0 + 64.0) << k.name << ": the stale part is dropped as it comes";
    EXPECT_EQ(jb.level(), 480.0 - 64.0) << k.name;
    EXPECT_EQ(static_cast<double>(jb.skipped()), level_before + 51.0 * 11 * 64 - 480) << k.name;
    // From the newest 480 samples, faded in from silence, or crossfaded from the
    // zero concealer.
    const float first_gain = k.in_a_gap ? 1.0f - 95.0f / 96.0f : 1.0f / 96.0f;
    EXPECT_FLOAT_EQ(out[0], value_at(next - 480) * first_gain) << k.name;
    EXPECT_EQ(jb.gaps(), k.in_a_gap ? 1u : 0u) << k.name;
  }

  JitterBuffer playing(fixed(480));
  std::uint64_t next = 0;
  std::array<float, 64> out{};
  push_stream(playing, next, 480);
  playing.playout(out);
  push_stream(playing, next, 11 * 64);
  playing.playout(out, Backlog::queued);
  EXPECT_EQ(playing.skipped(), 0u);
  EXPECT_EQ(playing.level(), 480.0 + 11 * 64 - 128);
  EXPECT_EQ(out[0], value_at(64));
}

// A surplus far above the playout histogram's top bin (4776 samples) is caught
// up by one retarget, not 4300 samples per retarget.
TEST(JitterBuffer, RetargetSeesASurplusBeyondItsTopBin) {
  JitterBuffer jb(fixed(480));
  std::uint64_t next = 0;
  std::array<float, 64> out{};
  std::uint64_t played = 0;
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_stream(jb, next, 480);
    // One retarget period at the target, then a surplus without a gap: only
    // the next retarget can find it.
    for (; played < JitterBuffer::kRetargetSamples + 64 * 10; played += 64) {
      push_stream(jb, next, 64);
      jb.playout(out);
    }
    push_stream(jb, next, 30'000);
    for (; played < 2 * JitterBuffer::kRetargetSamples + 64 * 4; played += 64) {
      push_stream(jb, next, 64);
      jb.playout(out);
    }
  }
  EXPECT_GT(jb.skipped(), 29'000u);
  EXPECT_NEAR(jb.level(), jb.target(), 64.0);
}

// After a gap, a burst is caught up to the target as it stands when the fade-out
// ends: the 96 samples the fade played come off the jump, so the buffer does not
// land 96 below its target and run dry again.
TEST(JitterBuffer, ACatchUpAfterAGapLandsOnTheTarget) {
  JitterBuffer jb(fixed(128, ConcealMode::decay));
  std::uint64_t next = 0;
  std::array<float, 96> block{};
  {
    rt_guard::ExpectRealtimeSafe rt;
    push_stream(jb, next, 128);
    for (int b = 0; b < 4; ++b) jb.playout(std::span<float>(block.data(), 64));  // dry
    push_stream(jb, next, 128 + 40);  // the gap ends 40 over the target: no jump
    jb.playout(std::span<float>(block.data(), 64));
    push_stream(jb, next, 64);  // the crossfade back ends
    jb.playout(std::span<float>(block.data(), 64));
    push_stream(jb, next, 1000);  // a late burst within 50 ms of the gap
    jb.playout(block);            // fade-out, then the jump
  }
  EXPECT_EQ(jb.level(), 128.0);
  // One more block of 64 without arrivals plays real audio.
  jb.playout(std::span<float>(block.data(), 64));
  EXPECT_EQ(jb.gaps(), 1u);
}

// A gap that starts while a catch-up fades out, or while the stream fades back
// in after the jump, ends the fade: after the crossfade back the stream plays at
// full level, not at the stale fade's gain (a step of ~20 x the tone's own).
TEST(JitterBuffer, AGapEndsAPendingFade) {
  struct Case {
    const char* name;
    std::uint64_t level_at_retarget;  // 40: dry within the fade-out; 200: dry two samples into the fade-in
  };
  for (const Case k : {Case{"fade-out", 40}, Case{"fade-in", 200}}) {
    JitterBuffer jb(fixed(480, ConcealMode::decay));
    std::uint64_t next = 0;
    float previous = 0.0f;
    float largest = 0.0f;
    std::uint64_t played = 0;
    std::uint64_t gaps_in_retarget_call = 0;
    {
      rt_guard::ExpectRealtimeSafe rt;
      // Two seconds 768 above the target: the retarget schedules a catch-up.
      push_tone(jb, next, 480 + 768 + 64);
      largest = std::max(largest, play_steps(jb, 64, previous));
      for (played = 64; played + 64 * 20 < JitterBuffer::kRetargetSamples; played += 64) {
        push_tone(jb, next, 64);
        largest = std::max(largest, play_steps(jb, 64, previous));
      }
      // The level sinks (no retarget yet); then one call starts with the
      // retarget's fade and runs dry.
      const auto sink = static_cast<std::size_t>(jb.level()) - k.level_at_retarget;
      ASSERT_LT(played + sink, JitterBuffer::kRetargetSamples);
      largest = std::max(largest, play_steps(jb, sink, previous));
      played += sink;
      largest = std::max(largest, play_steps(jb, JitterBuffer::kRetargetSamples - played + 300, previous, 4096));
      gaps_in_retarget_call = jb.gaps();
      // The stream comes back; the gap ends at the target.
      for (int b = 0; b < 20; ++b) {
        push_tone(jb, next, 64 + (b == 0 ? 480 : 0));
        largest = std::max(largest, play_steps(jb, 64, previous));
      }
    }
    EXPECT_EQ(gaps_in_retarget_call, 1u) << k.name;
    EXPECT_EQ(jb.gaps(), 1u) << k.name;
    EXPECT_LE(largest, 2.0f * kToneStep) << k.name << ": " << largest / kToneStep << " x the tone's own step";
  }
}

// The device clock's mapping of arrivals, one call at a time (48 kHz, 64-frame
// calls of 1333 us, then one 10 ms late).
TEST(PlayoutClock, MapsArrivalsOntoTheFramesTheDeviceConsumed) {
  PlayoutClock clock(48000);
  clock.begin_call(1'000'000, 64);
  EXPECT_EQ(clock.now_us(), 0u);
  EXPECT_EQ(clock.arrival_us(500), 0u);  // nothing known before the first call
  clock.begin_call(1'001'333, 64);
  EXPECT_EQ(clock.now_us(), 1333u);
  struct Case {
    std::uint64_t before_us, device_us;
  };
  for (const Case k : {Case{0, 1333}, Case{333, 1000}, Case{1333, 0}, Case{5000, 0}}) {
    EXPECT_EQ(clock.arrival_us(k.before_us), k.device_us) << k.before_us;
  }
  // A stall: the call comes 10 ms late, the device having played its 64 frames
  // and nothing since. Whatever arrived during the stall stands where it froze.
  clock.begin_call(1'001'333 + 1333 + 10'000, 64);
  EXPECT_EQ(clock.now_us(), 2666u);
  for (const Case k : {Case{0, 2666}, Case{9'000, 2666}, Case{10'000, 2666}, Case{10'333, 2333}, Case{12'000, 1333}}) {
    EXPECT_EQ(clock.arrival_us(k.before_us), k.device_us) << k.before_us;
  }
  // 44.1 kHz: positions from the whole count of frames, not summed roundings.
  PlayoutClock slow(44100);
  for (int i = 0; i <= 44100; ++i) slow.begin_call(static_cast<std::uint64_t>(i) * 1000, 1);
  EXPECT_EQ(slow.now_us(), 1'000'000u);
}

// A member's packets (one per 64-frame period) and the output device's 64-frame
// calls on the wall clock, 12 s of them, one side stalling for 10 ms after 8 s:
// at each call the packets that arrived since the last one are noted, timed on
// the device's clock from their arrival stamps, or (as before that clock) at the
// call's wall time.
enum class Stall { device, device_hearing_self, sender };
enum class TimeBase { device_clock, wall_clock_at_read };

struct StallTargets {
  double before = 0.0;  // just before the stall
  double after = 0.0;   // the highest from the stall on
};

StallTargets run_stall(Stall stall, TimeBase base) {
  JitterConfig c;
  c.margin = 64;
  c.initial = 480;
  c.maximum = 1200;
  JitterBuffer jb(c);
  PlayoutClock clock(48000);
  constexpr double kStallUs = 10'000.0;
  constexpr std::uint64_t kCalls = 12 * 750;
  constexpr std::uint64_t kStallAt = 8 * 750;
  // The device keeps its period after a stall: it played nothing meanwhile.
  const auto call_at = [&](std::uint64_t k) {
    const double w = 5'000.0 + static_cast<double>(k) * kPeriodUs;
    return stall != Stall::sender && k >= kStallAt ? w + kStallUs : w;
  };
  const auto arrives = [&](std::uint64_t i) {
    // Our own stream comes back 300 us after the call that captured it.
    if (stall == Stall::device_hearing_self) return call_at(i) + 300.0;
    const double a = 5'700.0 + static_cast<double>(i) * kPeriodUs;
    // The sender holds what it captured during its stall and then sends it all.
    const double resume = 5'700.0 + static_cast<double>(kStallAt) * kPeriodUs + kStallUs;
    return stall == Stall::sender && i >= kStallAt && a < resume ? resume : a;
  };
  StallTargets seen;
  std::uint64_t next = 0;
  for (std::uint64_t k = 0; k < kCalls; ++k) {
    const double w = call_at(k);
    clock.begin_call(static_cast<std::uint64_t>(w), 64);
    for (; arrives(next) <= w; ++next) {
      const auto before = static_cast<std::uint64_t>(w - arrives(next));
      jb.note_arrival(next, base == TimeBase::device_clock ? clock.arrival_us(before) : static_cast<std::uint64_t>(w));
    }
    if (k + 1 == kStallAt) seen.before = jb.target();
    if (k >= kStallAt) seen.after = std::max(seen.after, jb.target());
  }
  return seen;
}

TEST(JitterBuffer, OnTheDeviceClockOnlyTheSendersStallsRaiseTheTarget) {
  // A stall of our own device: nothing was played meanwhile, the target stays.
  for (const Stall stall : {Stall::device, Stall::device_hearing_self}) {
    const StallTargets device = run_stall(stall, TimeBase::device_clock);
    const StallTargets wall = run_stall(stall, TimeBase::wall_clock_at_read);
    EXPECT_EQ(device.before, 64.0);
    EXPECT_EQ(device.after, device.before) << static_cast<int>(stall);
    // The same stall timed on the wall clock counted as lateness: the quantile
    // (all but three of the 3750 arrivals the windows hold) reaches the fourth
    // latest of the stall's packets, 6 ms late.
    EXPECT_EQ(wall.before, 64.0);
    EXPECT_GE(wall.after, wall.before + 240.0) << static_cast<int>(stall);
  }
  // A stall of the sender is lateness for playout on any clock: as on the wall
  // clock, within the two bins by which reading at the call rounded it there.
  const StallTargets device = run_stall(Stall::sender, TimeBase::device_clock);
  const StallTargets wall = run_stall(Stall::sender, TimeBase::wall_clock_at_read);
  EXPECT_EQ(device.before, 64.0);
  EXPECT_GE(device.after, device.before + 240.0);
  EXPECT_NEAR(device.after, wall.after, 48.0);
}

}  // namespace
}  // namespace tova
