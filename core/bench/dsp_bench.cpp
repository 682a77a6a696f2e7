// The DSP kernels that run on the output thread for every member every 1.333 ms
// (64 samples at 48 kHz): jitter-buffer playout, the start of a pitch concealment,
// the reverb, the member filter and the resampler.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/mix/conceal.h"
#include "core/src/mix/jitter.h"
#include "core/src/mix/member_filter.h"
#include "core/src/mix/resample.h"
#include "core/src/mix/reverb.h"
#include "core/src/rt/denormals.h"
#include "core/tests/fixtures/arrival_traces.h"

namespace {

using namespace tova;

constexpr double kPeriodNs = 64.0 * 1e9 / 48000.0;  // one 64-sample block: 1.333 ms

// A voice-like history: a 180 Hz tone with two harmonics and a little noise, so
// both searches run to the end and the fine one finds the period.
std::vector<float> voiced(std::size_t n, std::uint32_t seed = 1) {
  std::vector<float> x(n);
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    s = s * 1664525u + 1013904223u;
    x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 180 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 360 * t + 0.3) +
                              0.1 * std::sin(2 * std::numbers::pi * 540 * t + 1.1)) +
           0.02f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return x;
}

// Steady state of one stream: a 64-sample packet appended and a 64-sample block
// played out, with an arrival noted, as the output callback does per member.
void BM_JitterPlayoutBlock(benchmark::State& state) {
  JitterConfig c;
  c.conceal = static_cast<ConcealMode>(state.range(0));
  JitterBuffer jb(c);
  const std::vector<float> signal = voiced(64 * 1024);
  std::array<float, 64> out{};
  std::uint64_t k = 0;
  for (int i = 0; i < 16; ++i) jb.push(std::span<const float>(signal.data() + 64 * i, 64), Gap::none);
  for (auto _ : state) {
    const FrameTrack t = jb.track_frame(static_cast<std::uint32_t>(k));
    jb.note_arrival(t.packet_index, 20'000 + static_cast<std::uint64_t>(k * 1333.33 + (k * 7919 % 900)));
    jb.push(std::span<const float>(signal.data() + 64 * (k % 1024), 64), t.gap);
    jb.playout(out);
    benchmark::DoNotOptimize(out.data());
    ++k;
  }
  state.SetLabel(std::string(conceal_mode_name(c.conceal)));
}
BENCHMARK(BM_JitterPlayoutBlock)->Arg(1)->Arg(2);

// Trace-driven: a minute of Wi-Fi-like arrivals through one buffer, per block.
void BM_JitterReplayWifiTrace(benchmark::State& state) {
  const fixtures::ArrivalTrace trace = fixtures::make_trace(fixtures::TraceKind::wifi_bursts, 10'000'000);
  JitterConfig c;
  c.margin = 64;
  c.conceal = ConcealMode::pitch;
  JitterBuffer jb(c);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    jb.reset();
    blocks += fixtures::replay(trace, jb).blocks;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(blocks));
  state.SetLabel("items = 64-sample blocks");
}
BENCHMARK(BM_JitterReplayWifiTrace)->Unit(benchmark::kMillisecond);

// The cost of the first sample of a gap with pitch concealment: both searches.
void BM_PitchConcealStart(benchmark::State& state) {
  const std::vector<float> h = voiced(kConcealHistorySamples);
  PitchConcealer pc;
  for (auto _ : state) {
    pc.start(ConcealHistory(h.data(), kConcealHistorySamples), 0);
    benchmark::DoNotOptimize(pc.next());
  }
  state.SetLabel(pc.mode() == PitchConcealer::Mode::repeat ? "repeat" : "hold");
}
BENCHMARK(BM_PitchConcealStart)->Unit(benchmark::kMicrosecond);

// The worst block: 20 streams (ten members, two channels each) all run dry in
// the same 64-sample block and each starts a pitch concealment. Times the
// playout of that block for all 20 buffers; `period_share` is the fraction of the
// 1.333 ms period it takes.
void BM_PitchConcealStart20InOneBlock(benchmark::State& state) {
  constexpr int kStreams = 20;
  JitterConfig c;
  c.initial = 64;
  c.adaptive = false;
  c.conceal = ConcealMode::pitch;
  std::vector<std::unique_ptr<JitterBuffer>> buffers;
  std::vector<std::vector<float>> signals;
  for (int i = 0; i < kStreams; ++i) {
    buffers.push_back(std::make_unique<JitterBuffer>(c));
    signals.push_back(voiced(4096 + 1, static_cast<std::uint32_t>(i + 1)));
  }
  std::array<float, 64> out{};
  double share = 0.0;
  for (auto _ : state) {
    // Each buffer plays 4096 samples of history and keeps one: the next block
    // starts its concealment at its first sample.
    for (int i = 0; i < kStreams; ++i) {
      JitterBuffer& jb = *buffers[i];
      jb.reset();
      jb.push(signals[i], Gap::none);
      for (int b = 0; b < 64; ++b) jb.playout(out);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& jb : buffers) {
      jb->playout(out);
      benchmark::DoNotOptimize(out.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    share += seconds / (kPeriodNs * 1e-9);
  }
  for (auto& jb : buffers) {
    if (jb->gaps() != 1 || jb->concealer().pitch()->mode() != PitchConcealer::Mode::repeat) {
      state.SkipWithError("a buffer did not start a pitch repetition");
    }
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PitchConcealStart20InOneBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same searches on the portable kernel, for machines without AVX2.
void BM_PitchSearchKernel(benchmark::State& state) {
  const auto kernel = static_cast<detail::PitchKernel>(state.range(0));
  if (!detail::pitch_kernel_available(kernel)) {
    state.SkipWithError("kernel not available on this CPU");
    return;
  }
  const std::vector<float> h = voiced(kConcealHistorySamples);
  std::vector<float> d(kConcealHistorySamples / 4);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = (h[4 * i] + h[4 * i + 1] + h[4 * i + 2] + h[4 * i + 3]) * 0.25f;
  for (auto _ : state) {
    const PitchMatch coarse = detail::pitch_search_with(kernel, d, 256, 12, 400);
    benchmark::DoNotOptimize(detail::pitch_search_with(kernel, h, 1024, 4 * coarse.lag - 6, 4 * coarse.lag + 6));
  }
  state.SetLabel(kernel == detail::PitchKernel::avx2 ? "avx2" : "portable");
}
BENCHMARK(BM_PitchSearchKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One 64-sample stereo block through the room reverb, wet added to the bus.
void BM_ReverbBlock(benchmark::State& state) {
  Reverb reverb;
  std::vector<float> left = voiced(64), right = voiced(64, 7);
  for (auto _ : state) {
    reverb.add_wet(left, right, 0.25f);
    benchmark::DoNotOptimize(left.data());
    for (std::size_t i = 0; i < 64; ++i) {
      left[i] *= 0.5f;
      right[i] *= 0.5f;
    }
  }
}
BENCHMARK(BM_ReverbBlock);

// One 64-sample block of silence through the room reverb, as the output callback
// runs it once a member stopped playing: arg 0 a clean reverb (the reference),
// arg 1 ten seconds after a loud block, arg 2 the same with denormals not flushed
// (as every driver ran before it opened a FlushDenormalsScope): the tail then
// settles in the subnormal range and stays there.
void BM_ReverbSilence(benchmark::State& state) {
  const bool tail = state.range(0) != 0;
  const bool flush = state.range(0) != 2;
  std::optional<rt::FlushDenormalsScope> denormals;
  if (flush) denormals.emplace();
  Reverb reverb;
  std::vector<float> left(64), right(64);
  if (tail) {
    left = voiced(64);
    right = voiced(64, 7);
    reverb.add_wet(left, right, 0.25f);
    for (std::size_t b = 0; b < 10 * 48000 / 64; ++b) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      reverb.add_wet(left, right, 0.25f);
    }
  }
  for (auto _ : state) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    reverb.add_wet(left, right, 0.25f);
    benchmark::DoNotOptimize(left.data());
  }
  state.SetLabel(!tail ? "clean" : flush ? "after a tail, flushed" : "after a tail, not flushed");
}
BENCHMARK(BM_ReverbSilence)->Arg(0)->Arg(1)->Arg(2);

// One member's 64-frame block into the bus, with and without the tone filter.
void BM_RenderMemberBlock(benchmark::State& state) {
  MemberFilter f;
  const std::vector<float> left = voiced(64), right = voiced(64, 3);
  std::vector<float> bus_left(64), bus_right(64);
  for (auto _ : state) {
    render_member(f, bus_left, bus_right, left, right, 64, 0.8f, 0.25f, static_cast<std::uint8_t>(state.range(0)));
    benchmark::DoNotOptimize(bus_left.data());
  }
}
BENCHMARK(BM_RenderMemberBlock)->Arg(0)->Arg(60);

// 64 frames of one channel through the resampler: 44.1 -> 48 kHz (input side),
// 48 -> 44.1 kHz (output side).
void BM_Resample64(benchmark::State& state) {
  const auto from = static_cast<std::uint32_t>(state.range(0));
  const auto to = static_cast<std::uint32_t>(state.range(1));
  CatmullRomResampler r(from, to);
  const std::vector<float> in = voiced(64);
  std::array<float, 128> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.process(in, out).produced);
  }
}
BENCHMARK(BM_Resample64)->Args({44100, 48000})->Args({48000, 44100});

}  // namespace
