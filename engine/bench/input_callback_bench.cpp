// One input callback of 64 frames with Opus encoding, sealing and sending to a
// local socket, from a 2-channel and from a 32-channel device (the meters and
// level history run over every channel; the member plays on one). `period_share`
// is the fraction of the 1.333 ms period one call takes.
//
//   BM_InputCallback/channels/stereo_pair

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "engine/src/audio/input_callback.h"
#include "engine/tests/relay_sender.h"

namespace tova {
namespace {

void BM_InputCallback(benchmark::State& state) {
  const auto channels = static_cast<std::uint64_t>(state.range(0));
  const bool stereo = state.range(1) != 0;
  test::RelaySender relay;
  auto session = relay.make_session();
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  ctx->in_room = true;
  ctx->input_mask = stereo ? 0b11 : 0b1;
  ctx->input_stereo = stereo;
  // The monitor's own track is tapped too.
  ctx->ear.set_switches(false, true, false);
  ctx->ear.own_track().set_track_id(1);
  InputSetup setup;
  setup.device_channels = channels;
  auto cb = *InputCallback::create(ctx, setup);

  // A second of a tone on the played channels and low noise on the others.
  std::vector<float> input(48000 * channels);
  std::uint32_t seed = 1;
  for (std::size_t f = 0; f < 48000; ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
      input[f * channels + c] = c < 2 ? 0.4f * std::sin(2.0f * 3.14159265f * (440.0f + 220.0f * c) * f / 48000.0f) : noise;
    }
  }
  std::vector<float> drain(2 * 4096);
  std::size_t at = 0;
  double share = 0.0;
  constexpr double PERIOD = 64.0 / 48000.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    cb->call(std::span<const float>(input.data() + at * channels, 64 * channels), std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    share += seconds / PERIOD;
    at = (at + 64) % (48000 - 64);
    // The output callback's side of the monitor track; the relay's socket just
    // fills and the kernel drops the rest, as a slow relay would.
    (void)ctx->ear.own_track().read(64, drain);
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
  if (ctx->counters->sent.load() == 0) state.SkipWithError("nothing was sent");
}

BENCHMARK(BM_InputCallback)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({32, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
