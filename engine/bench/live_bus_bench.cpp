// LiveBus per block: the monitor mix's 13 tracks, with and without reverb, and
// the broadcast packager's block with its meter log.

#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/live/live_bus.h"

namespace tova {
namespace {

// Times one LiveBus::mix call per iteration at the block size given as the benchmark's argument.
// Tracks, faders and buffers are built once before the loop, so only mixing and, with meters on,
// the upkeep of the log are timed; the three wrappers below choose reverb and meters.
void mix_block(benchmark::State& state, bool reverb, bool meters) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kSources = 13;
  std::vector<std::vector<float>> tracks(kSources, std::vector<float>(2 * frames));
  // The multipliers k + 3 run from 3 to 15, none a multiple of 17, so no track is all zeros;
  // samples stay between 0 and 0.16.
  for (std::size_t k = 0; k < kSources; ++k)
    for (std::size_t i = 0; i < 2 * frames; ++i) tracks[k][i] = 0.01f * static_cast<float>((i * (k + 3)) % 17);
  LiveBus bus;
  LiveMixChange mix;
  for (std::uint16_t k = 0; k < kSources; ++k) mix.faders.push_back({k, -6.0f, 0.3f, std::nullopt});
  mix.master_db = -1.0f;
  if (reverb) mix.reverb = 30;
  bus.set_mix_state(std::move(mix));
  bus.set_delay(0, 960);
  std::vector<MixSource> sources;
  for (std::uint16_t k = 0; k < kSources; ++k) sources.push_back({tracks[k], 2, k, k == 12, k >= 11});
  std::vector<float> out(2 * frames);
  MeterLog log;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bus.mix(sources, out, meters ? &log : nullptr));
    // The log lives across iterations, so it is emptied once it passes 64 entries; otherwise it
    // could grow for the whole run.
    if (meters && log.completed.size() > 64) log.completed.clear();
    benchmark::ClobberMemory();
  }
  // 64 frames last 1333.3 us. A block taking 20 us then reports 20e-6 / (1333.3 x 1e-8), or 1.5
  // percent.
  const double period_us = static_cast<double>(frames) * 1e6 / 48000.0;
  state.counters["us_per_block"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["period_us"] = period_us;
  // Seconds per block over the period's seconds, in percent.
  state.counters["percent_of_period"] = benchmark::Counter(static_cast<double>(state.iterations()) * period_us * 1e-8,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LiveBusMix(benchmark::State& s) { mix_block(s, false, false); }
void BM_LiveBusMixReverb(benchmark::State& s) { mix_block(s, true, false); }
void BM_LiveBusMixReverbMeters(benchmark::State& s) { mix_block(s, true, true); }

BENCHMARK(BM_LiveBusMix)->Arg(64)->Arg(256)->Arg(960);
BENCHMARK(BM_LiveBusMixReverb)->Arg(64)->Arg(256)->Arg(960);
// Metered only at 960 frames, which is 20 ms at 48 kHz.
BENCHMARK(BM_LiveBusMixReverbMeters)->Arg(960);

}  // namespace
}  // namespace tova
