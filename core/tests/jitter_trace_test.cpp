// The jitter buffer against whole networks: arrival traces (steady, Wi-Fi stalls,
// a step change, reordering, loss, clock drift) replayed through it the way the
// receive slots and the output callback drive it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/mix/jitter.h"
#include "core/tests/fixtures/arrival_traces.h"

namespace tova {
namespace {

using fixtures::ArrivalTrace;
using fixtures::ReplayPoint;
using fixtures::ReplayResult;
using fixtures::TraceKind;

// A device buffer of 64 frames: the margin is one block, so the target is almost
// entirely what the statistics learn.
JitterConfig trace_config() {
  JitterConfig c;
  c.frame_samples = 64;
  c.margin = 64;
  c.initial = 480;
  c.quantile = 0.999;
  c.maximum = 1200;
  c.maximum_rate = 0.0005;
  c.conceal = ConcealMode::decay;
  c.adaptive = true;
  return c;
}

// The lateness of every packet the buffer accepted, worked out from the trace
// alone: when the callback saw it (the first block boundary at or after its
// arrival), its offset from the nominal schedule, and how far that lies behind
// the earliest offset of the `horizon_s` seconds before it. Packets behind the
// expected counter are dropped as late, as the receive slot does.
struct Seen {
  std::uint64_t seen_us;
  double lateness_us;
};

std::vector<Seen> lateness_by_arrival(const ArrivalTrace& trace, double horizon_s) {
  std::vector<Seen> seen;
  std::vector<std::pair<std::uint64_t, double>> window;  // (seen_us, offset), increasing offsets
  std::size_t head = 0;
  std::uint64_t expected = 0;
  bool known = false;
  const auto horizon_us = static_cast<std::uint64_t>(horizon_s * 1e6);
  for (const auto& a : trace.arrivals) {
    if (known && static_cast<std::int32_t>(a.counter - expected) < 0) continue;
    expected = a.counter + 1;
    known = true;
    const auto block = (a.arrival_us * 48000 + 64'000'000 - 1) / 64'000'000;
    const std::uint64_t seen_us = block * 64'000'000 / 48000;
    const double offset = static_cast<double>(seen_us) - a.counter * trace.packet_period_us;
    // Sliding minimum over the horizon.
    while (window.size() > head && window.back().second >= offset) window.pop_back();
    window.emplace_back(seen_us, offset);
    while (window[head].first + horizon_us < seen_us) ++head;
    seen.push_back({seen_us, offset - window[head].second});
  }
  return seen;
}

// The packets seen in the `horizon_s` seconds up to `now_us` (`seen` is in time order).
std::span<const Seen> seen_within(const std::vector<Seen>& seen, std::uint64_t now_us, double horizon_s) {
  const auto horizon_us = static_cast<std::uint64_t>(horizon_s * 1e6);
  const auto by_time = [](const Seen& s, std::uint64_t t) { return s.seen_us < t; };
  const auto first = std::lower_bound(seen.begin(), seen.end(), now_us > horizon_us ? now_us - horizon_us + 1 : 0, by_time);
  const auto last = std::lower_bound(first, seen.end(), now_us + 1, by_time);
  return {first, last};
}

// The target that covers the latenesses seen in the `horizon_s` seconds up to
// `now_us` but the `excluded` largest (in 500 us steps, as the buffer bins them).
double target_covering(const std::vector<Seen>& seen, std::uint64_t now_us, double horizon_s, std::size_t excluded,
                       const JitterConfig& c) {
  std::vector<double> bins;
  for (const Seen& s : seen_within(seen, now_us, horizon_s)) bins.push_back(std::floor(s.lateness_us / 500.0));
  if (bins.size() <= excluded) return static_cast<double>(c.margin);
  std::nth_element(bins.begin(), bins.begin() + static_cast<std::ptrdiff_t>(excluded), bins.end(), std::greater<>());
  return std::min(static_cast<double>(c.margin) + 24.0 * std::min(bins[excluded], 99.0), static_cast<double>(c.maximum));
}

struct TraceRun {
  ArrivalTrace trace;
  ReplayResult result;
};

TraceRun run(TraceKind kind) {
  TraceRun r{fixtures::make_trace(kind), {}};
  JitterBuffer jb(trace_config());
  r.result = fixtures::replay(r.trace, jb);
  return r;
}

const ReplayPoint& at(const ReplayResult& r, double seconds) {
  const auto t = static_cast<std::uint64_t>(seconds * 1e6);
  for (const auto& p : r.timeline) {
    if (p.time_us >= t) return p;
  }
  return r.timeline.back();
}

// Gaps per minute from `from` seconds to the end.
double gaps_per_minute(const ReplayResult& r, double from) {
  const ReplayPoint& start = at(r, from);
  const ReplayPoint& end = r.timeline.back();
  return static_cast<double>(end.gaps - start.gaps) * 60e6 / static_cast<double>(end.time_us - start.time_us);
}

double mean_level(const ReplayResult& r, double from, double to) {
  double sum = 0.0;
  int n = 0;
  for (const auto& p : r.timeline) {
    if (p.time_us >= from * 1e6 && p.time_us < to * 1e6) {
      sum += p.level;
      ++n;
    }
  }
  return sum / n;
}

void print_summary(const TraceRun& r) {
  const auto& s = r.result;
  std::printf("%-12s gaps %3llu (%.1f/min after 5 s) concealed %6llu skipped %6llu late %4llu lost %4llu "
              "target@10s %.0f @30s %.0f @59s %.0f mean level 40-60 s %.0f\n",
              std::string(fixtures::trace_name(r.trace.kind)).c_str(), static_cast<unsigned long long>(s.gaps),
              gaps_per_minute(s, 5.0), static_cast<unsigned long long>(s.concealed),
              static_cast<unsigned long long>(s.skipped), static_cast<unsigned long long>(s.late_frames),
              static_cast<unsigned long long>(s.lost_frames), at(s, 10).target, at(s, 30).target, at(s, 59).target,
              mean_level(s, 40, 60));
}

// At most 0.1 % of arrivals may come later than the target covers: 45 a minute
// at 750 packets a second. Each can cost at most one gap.
constexpr double kPromisedGapsPerMinute = (1.0 - 0.999) * 750.0 * 60.0;

TEST(JitterTrace, TargetFollowsTheQuantileOnEveryTrace) {
  const JitterConfig c = trace_config();
  for (const TraceKind kind : fixtures::kAllTraceKinds) {
    const TraceRun r = run(kind);
    print_summary(r);
    EXPECT_LE(gaps_per_minute(r.result, 5.0), kPromisedGapsPerMinute) << fixtures::trace_name(kind);
    EXPECT_EQ(r.result.dropped, 0u);
    // The buffer's statistics span the last four to five seconds, and the
    // quantile leaves out the largest 0.1 % of what they hold. So its target
    // covers the last four seconds but the 0.1 % of five seconds' arrivals, and
    // never asks for more than the last five seconds but the 0.1 % of four
    // seconds' arrivals, plus what it is still falling from (at least 96 a
    // second, a rotation or so after the cause has aged out).
    const std::vector<Seen> four = lateness_by_arrival(r.trace, 4.0);
    const std::vector<Seen> five = lateness_by_arrival(r.trace, 5.0);
    auto share = [&](std::size_t n) { return static_cast<std::size_t>(static_cast<double>(n) * (1.0 - c.quantile)); };
    for (double t = 6.0; t < 60.0; t += 1.3) {
      const ReplayPoint& p = at(r.result, t);
      const double low = target_covering(four, p.time_us, 4.0, share(seen_within(five, p.time_us, 5.0).size()), c);
      double high = 0.0;
      for (std::uint64_t back = 0; back <= 15 && p.time_us > back * 1'000'000; ++back) {
        const std::uint64_t then = p.time_us - back * 1'000'000;
        const std::size_t excluded = share(seen_within(four, then, 4.0).size());
        high = std::max(high, target_covering(five, then, 5.0, excluded > 0 ? excluded - 1 : 0, c) -
                                  96.0 * static_cast<double>(back > 1 ? back - 1 : 0));
      }
      high = std::max(high, static_cast<double>(c.initial) - 96.0 * (t - 1.0));
      EXPECT_GE(p.target, low) << fixtures::trace_name(kind) << " at " << t << " s";
      EXPECT_LE(p.target, high) << fixtures::trace_name(kind) << " at " << t << " s";
    }
  }
}

TEST(JitterTrace, SteadyNetworkHoldsLittleDelayAndNeverRunsDry) {
  for (const TraceKind kind : {TraceKind::steady, TraceKind::loss, TraceKind::reordering}) {
    const TraceRun r = run(kind);
    EXPECT_EQ(r.result.gaps, 0u) << fixtures::trace_name(kind);
    EXPECT_LE(at(r.result, 30).target, 64.0 + 24.0 * 8) << fixtures::trace_name(kind);
    // The buffer plays the initial 480 down towards the target within seconds
    // (what stays above it is the rate trim's dead band and one block).
    EXPECT_LE(mean_level(r.result, 20, 60), at(r.result, 30).target + 250.0) << fixtures::trace_name(kind);
  }
}

TEST(JitterTrace, DelayRisesWithTheStormAndComesBackDownWhenItCalms) {
  const TraceRun r = run(TraceKind::step_change);
  const double calm = at(r.result, 15).target;
  const double rough = at(r.result, 35).target;
  EXPECT_GT(rough, calm + 400.0);
  EXPECT_LE(gaps_per_minute(r.result, 25.0), kPromisedGapsPerMinute);
  // Rough until 40 s: five seconds for the windows to forget it, then 96 a second.
  EXPECT_LE(at(r.result, 40 + 5 + (rough - calm) / 96.0 + 2).target, calm + 24.0);
  EXPECT_LE(mean_level(r.result, 55, 60), calm + 200.0);
  EXPECT_GE(mean_level(r.result, 30, 40), rough - 200.0);
}

TEST(JitterTrace, WifiStallsRaiseTheTargetToCoverThem) {
  const TraceRun r = run(TraceKind::wifi_bursts);
  EXPECT_GT(at(r.result, 30).target, at(run(TraceKind::steady).result, 30).target + 200.0);
  EXPECT_LE(gaps_per_minute(r.result, 5.0), kPromisedGapsPerMinute);
}

// Every fade, jump and crossfade keeps the tone free of clicks: no step between
// two output samples much beyond the tone's own largest. The rough stretch of the
// step change is replayed from 30 seeds: catch-ups there fall on fade-ins and gaps
// on fades only now and then. (The loss and reordering traces are left out: the
// replay's stand-in for codec concealment is a copy of the tone at half level, a
// step of its own.)
TEST(JitterTrace, NoClickOnTheToneWhereverTheBufferFadesOrJumps) {
  struct Run {
    TraceKind kind;
    std::uint64_t seeds;
  };
  for (const Run k : {Run{TraceKind::step_change, 30}, Run{TraceKind::wifi_bursts, 3}, Run{TraceKind::steady, 1},
                      Run{TraceKind::drift, 1}}) {
    float worst = 0.0f;
    for (std::uint64_t seed = 1; seed <= k.seeds; ++seed) {
      const ArrivalTrace trace = fixtures::make_trace(k.kind, 60'000'000, seed);
      JitterBuffer jb(trace_config());
      const ReplayResult r = fixtures::replay(trace, jb);
      ASSERT_EQ(r.codec_concealed_frames, 0u);
      worst = std::max(worst, r.largest_step);
      EXPECT_LE(r.largest_step, 2.0f * fixtures::kToneLargestStep)
          << fixtures::trace_name(k.kind) << " seed " << seed << " at " << r.largest_step_us << " us";
    }
    std::printf("%-12s largest step %.2f x the tone's own (%llu seeds)\n",
                std::string(fixtures::trace_name(k.kind)).c_str(), worst / fixtures::kToneLargestStep,
                static_cast<unsigned long long>(k.seeds));
  }
}

// A sender 200 ppm fast adds 9.6 samples a second, 290 in 30 s; the rate trim
// must play them off as they come, without jumps.
TEST(JitterTrace, ClockDriftIsTrimmedAway) {
  const TraceRun r = run(TraceKind::drift);
  const TraceRun same_clock = run(TraceKind::steady);
  EXPECT_EQ(r.result.skipped, 0u);
  EXPECT_NEAR(mean_level(r.result, 50, 60), mean_level(r.result, 20, 30), 60.0);
  EXPECT_LE(mean_level(r.result, 50, 60), mean_level(same_clock.result, 50, 60) + 100.0);
  double lowest = 2.0, highest = 0.0;
  for (const auto& p : r.result.timeline) {
    if (p.time_us < 10'000'000) continue;
    lowest = std::min(lowest, p.rate);
    highest = std::max(highest, p.rate);
  }
  EXPECT_GE(lowest, 1.0);  // never slowed down
  EXPECT_GT(highest, 1.0);
  EXPECT_LE(highest, 1.0005);
}

}  // namespace
}  // namespace tova
