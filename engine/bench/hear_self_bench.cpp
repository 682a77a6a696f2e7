// The hear-self round trip and the whole engine's CPU, on a JACK dummy server at
// 48 kHz with 64-frame periods (never run by the tests; takes about four minutes).
//
//   CodecDelay        the same probe signal through the room's Opus Custom
//                     encoder and decoder alone (mono, 64 frames, 96 kbit/s):
//                     the codec's share of the round trip, and a check that the
//                     block judge passes what the codec does to the signal
//   ProbeOwnLoop      the probe's output wired straight to its input: what the
//                     measurement itself adds (JACK's graph, the probe's period)
//   HearSelfRoundTrip one engine in a room on the relay double with hear self on;
//                     the probe clicks into the engine's input every 250 ms and
//                     finds each click in the engine's output: median, 5th and
//                     95th percentile (ms), and the share of 64-frame output
//                     blocks that were concealed or silent while clicks were
//                     expected back (target: median <= 6.0 ms, <= 1 % damaged)
//   EngineCpu/1, /4   the engine process's user + system CPU time over 30 s per
//                     64-frame period, alone in the room and with three more
//                     members playing (target <= 62 us)
//
// Nothing is subtracted from the round trip: it holds the probe's own loop, the
// engine's two callbacks, the codec, the relay double's turnaround on loopback
// and the jitter buffer's target. TOVA_BENCH_CLICKS sets the number of clicks
// (at least 200 for the figures; default 240).

#include <benchmark/benchmark.h>

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "core/src/opus.h"
#include "engine/bench/hear_self/click_probe.h"
#include "tests/support/audio_servers/audio_servers.h"

namespace tova::bench {
namespace {

using namespace std::chrono_literals;

std::uint32_t click_count() {
  const char* v = std::getenv("TOVA_BENCH_CLICKS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 240;
  return static_cast<std::uint32_t>(n > 0 ? n : 240);
}

test::JackDummyServer& jack_server() {
  static test::JackDummyServer server(PROBE_RATE, BLOCK_FRAMES);
  return server;
}

double run_seconds(std::uint32_t clicks) { return 5.0 + clicks * (CLICK_SPACING / double(PROBE_RATE)) + 2.0; }

// Lets the probe play `clicks` clicks and waits until the last one had time to
// come back; false when the probe stalled.
bool play_clicks(ClickProbe& probe, std::uint32_t clicks) {
  probe.arm(clicks);
  const std::uint64_t until = *probe.first_click() + std::uint64_t{clicks} * CLICK_SPACING + SEARCH_FRAMES + CLICK_FRAMES;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(run_seconds(clicks) * 3);
  while (probe.frames() < until) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

void report(benchmark::State& state, const RoundTrip& rt, std::uint32_t clicks, const ClickProbe& probe) {
  state.counters["clicks"] = clicks;
  state.counters["found"] = rt.found;
  state.counters["median_ms"] = rt.median_ms;
  state.counters["p5_ms"] = rt.p5_ms;
  state.counters["p95_ms"] = rt.p95_ms;
  state.counters["min_ms"] = rt.min_ms;
  state.counters["max_ms"] = rt.max_ms;
  state.counters["blocks"] = static_cast<double>(rt.verdicts.blocks);
  state.counters["damaged_pct"] = rt.verdicts.damaged_pct();
  state.counters["silent_pct"] = rt.verdicts.silent_pct();
  state.counters["concealed_pct"] = rt.verdicts.concealed_pct();
  state.counters["gain"] = rt.gain;
  state.counters["uneven_periods"] = static_cast<double>(probe.uneven_periods());
}

void BM_CodecDelay(benchmark::State& state) {
  const std::uint32_t clicks = 40;
  const std::uint64_t first = 4800;
  const std::uint64_t frames = first + std::uint64_t{clicks} * CLICK_SPACING + SEARCH_FRAMES + CLICK_FRAMES + 4800;
  auto encoder = OpusEncoder::create(OPUS_ROOM_FRAME, 1);
  auto decoder = OpusDecoder::create(OPUS_ROOM_FRAME, 1);
  if (!encoder || !decoder) {
    state.SkipWithError("no Opus Custom codec");
    return;
  }
  for (auto _ : state) {
    std::vector<float> decoded(frames, 0.0f);
    std::array<float, OPUS_ROOM_FRAME> in{};
    std::array<std::uint8_t, 64> packet{};
    for (std::uint64_t at = 0; at + OPUS_ROOM_FRAME <= frames; at += OPUS_ROOM_FRAME) {
      for (std::uint32_t i = 0; i < OPUS_ROOM_FRAME; ++i) in[i] = probe_signal(at + i, first, clicks);
      const int n = encoder->encode(in, packet, encoder->budget());
      if (n <= 0 || decoder->decode(std::span(packet.data(), static_cast<std::size_t>(n)),
                                    std::span(decoded.data() + at, OPUS_ROOM_FRAME)) != int(OPUS_ROOM_FRAME)) {
        state.SkipWithError("the codec failed on the probe signal");
        return;
      }
    }
    const RoundTrip rt = analyse(decoded, frames, first, clicks);
    state.SetIterationTime(rt.median_ms / 1000.0);
    state.counters["median_ms"] = rt.median_ms;
    state.counters["found"] = rt.found;
    state.counters["gain"] = rt.gain;
    state.counters["blocks"] = static_cast<double>(rt.verdicts.blocks);
    state.counters["damaged_pct"] = rt.verdicts.damaged_pct();
  }
}
BENCHMARK(BM_CodecDelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ProbeOwnLoop(benchmark::State& state) {
  auto& server = jack_server();
  if (!server.why_not().empty()) {
    state.SkipWithError(server.why_not().c_str());
    return;
  }
  const std::uint32_t clicks = click_count();
  for (auto _ : state) {
    ClickProbe probe("tovalune-probe-loop", run_seconds(clicks));
    if (!probe.start()) {
      state.SkipWithError(probe.why_not().c_str());
      return;
    }
    if (jack_connect(probe.client(), probe.out_port().c_str(), probe.in_port().c_str()) != 0) {
      state.SkipWithError("the probe's output could not be wired to its input");
      return;
    }
    std::this_thread::sleep_for(500ms);
    if (!play_clicks(probe, clicks)) {
      state.SkipWithError("the JACK server stopped running the probe");
      return;
    }
    const std::uint64_t recorded = probe.frames();
    probe.stop();
    const RoundTrip rt = analyse(probe.recorded(), recorded, *probe.first_click(), clicks);
    state.SetIterationTime(rt.median_ms / 1000.0);
    report(state, rt, clicks, probe);
  }
}
BENCHMARK(BM_ProbeOwnLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tova::bench
