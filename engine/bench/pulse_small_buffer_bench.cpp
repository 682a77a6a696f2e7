// A device stream's small buffer on a PulseAudio server with a null sink (the
// test servers, started here; never run by the tests): how long a sound played
// out takes to come back through the sink's monitor, and how evenly the output
// is called meanwhile.
//
//   PulseSmallBufferRoundTrip   each round opens the monitor and the sink
//                               through RtAudio at 48 kHz with 64-frame
//                               buffers, plays about a second of silence, then
//                               a loud square wave, and notes when the input
//                               first hears it: onset to monitor (ms: median
//                               and worst of the rounds), the longest wait
//                               between output calls over the half second
//                               before the onset and how many waits were 10 ms
//                               or longer (the output's level history keeps a
//                               level per 10 ms), and the delay the stream
//                               reported. Without the small buffer the null
//                               sink runs in blocks of up to two seconds: the
//                               round trip was ~140 ms then, every other wait
//                               20 ms; with it, 11-14 ms (one test run under
//                               load once took 68).
//
// Knob: TOVA_BENCH_ROUNDS (default 5).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/audio/rtaudio_library_linux.h"
#include "tests/support/audio_servers/audio_servers.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

class QuietLog final : public AudioLog {
 public:
  void write(std::string_view) override {}
};

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Plays silence, then (from `onset_call` on) a loud square wave, noting the
// time of every output call; the input notes when the wave first comes back.
class OnsetTimer final : public DeviceCallbacks {
 public:
  static constexpr std::size_t CALLS = 4096;
  explicit OnsetTimer(std::uint64_t onset_call) : onset_call_(onset_call) {}

  void input(std::span<const float> x, std::optional<CaptureLatency>) noexcept override {
    if (heard_at.load(std::memory_order_relaxed) >= 0) return;
    for (const float v : x) {
      if (std::abs(v) > 0.25f) {
        heard_at.store(now_ns(), std::memory_order_relaxed);
        return;
      }
    }
  }
  void output(std::span<float> x, std::optional<PlaybackDelay> d) noexcept override {
    const std::uint64_t n = calls.load(std::memory_order_relaxed);
    if (n < CALLS) times_[n] = now_ns();
    if (n == onset_call_) played_at.store(now_ns(), std::memory_order_relaxed);
    if (d) delay_ns.store(static_cast<std::int64_t>(d->seconds * 1'000'000'000 + d->nanoseconds));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = n >= onset_call_ ? ((i / 48) % 2 == 0 ? 0.5f : -0.5f) : 0.0f;
    calls.store(n + 1, std::memory_order_release);
  }
  // The waits between output calls `from` to `to`, in ms.
  std::vector<double> gaps_ms(std::uint64_t from, std::uint64_t to) const {
    std::vector<double> gaps;
    for (std::uint64_t i = from + 1; i < to; ++i) gaps.push_back(static_cast<double>(times_[i] - times_[i - 1]) / 1e6);
    return gaps;
  }

  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::int64_t> played_at{-1};
  std::atomic<std::int64_t> heard_at{-1};
  std::atomic<std::int64_t> delay_ns{-1};

 private:
  std::uint64_t onset_call_;
  std::array<std::int64_t, CALLS> times_{};
};

std::optional<DeviceId> device_named(DeviceLibrary& lib, const std::string& name) {
  const auto ids = lib.enumerate();
  if (!ids) return std::nullopt;
  for (const DeviceId id : *ids) {
    if (lib.name(id) == name) return id;
  }
  return std::nullopt;
}

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Round {
  double round_trip_ms = 0;
  double longest_gap_ms = 0;
  double long_gaps = 0;
  double delay_ms = 0;
};

void BM_PulseSmallBufferRoundTrip(benchmark::State& state) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) {
    state.SkipWithError(("no PulseAudio server: " + server.why_not()).c_str());
    return;
  }
  QuietLog log;
  auto lib = RtAudioLibrary::create(LinuxAudioApi::pulse, log);
  if (!lib) {
    state.SkipWithError(lib.error().full().c_str());
    return;
  }
  const auto monitor = device_named(**lib, "Monitor of Null Output");
  const auto sink = device_named(**lib, "Null Output");
  if (!monitor || !sink) {
    state.SkipWithError("the null sink or its monitor is missing");
    return;
  }
  OpenPlan plan;
  plan.display_name = "Monitor of Null Output \u2192 Null Output";
  plan.input_channels = 2;
  plan.output_channels = 2;
  plan.input_rate = 48000;
  plan.output_rate = 48000;
  plan.fixed_buffer = 64;
  StreamPair pair;
  pair.input = DeviceHandle{*monitor, false};
  pair.output = DeviceHandle{*sink, false};

  // About a second of silence first, so the server has settled.
  constexpr std::uint64_t ONSET = 750;
  std::vector<Round> rounds;
  for (auto _ : state) {
    auto loop = std::make_shared<OnsetTimer>(ONSET);
    auto streams = (*lib)->start_device_streams(plan, pair, loop);
    if (!streams) {
      state.SkipWithError(streams.error().full().c_str());
      return;
    }
    // An idle null sink sleeps out its block (up to 2 s) before it hears of a
    // new stream's buffer.
    if (!wait_for([&] { return loop->heard_at.load() >= 0; }, 10s)) {
      state.SkipWithError("the wave never came back through the monitor");
      return;
    }
    (void)wait_for([&] { return loop->calls.load(std::memory_order_acquire) >= ONSET; }, 1s);
    Round round;
    round.round_trip_ms = static_cast<double>(loop->heard_at.load() - loop->played_at.load()) / 1e6;
    const std::vector<double> gaps = loop->gaps_ms(ONSET / 2, ONSET);
    round.longest_gap_ms = *std::max_element(gaps.begin(), gaps.end());
    round.long_gaps = static_cast<double>(std::count_if(gaps.begin(), gaps.end(), [](double g) { return g >= 10.0; }));
    round.delay_ms = static_cast<double>(loop->delay_ns.load()) / 1e6;
    state.SetIterationTime(round.round_trip_ms / 1000.0);
    std::printf("round %zu: onset to monitor %.1f ms; longest gap between output calls %.2f ms (%.0f of %zu at "
                "least 10 ms); reported delay %.2f ms\n",
                rounds.size() + 1, round.round_trip_ms, round.longest_gap_ms, round.long_gaps, gaps.size(),
                round.delay_ms);
    rounds.push_back(round);
    streams->reset();
  }
  if (rounds.empty()) return;
  const auto median = [&](double Round::*field) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(r.*field);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const auto worst = [&](double Round::*field) {
    double most = 0;
    for (const Round& r : rounds) most = std::max(most, r.*field);
    return most;
  };
  state.counters["round_trip_p50_ms"] = median(&Round::round_trip_ms);
  state.counters["round_trip_max_ms"] = worst(&Round::round_trip_ms);
  state.counters["longest_gap_ms"] = worst(&Round::longest_gap_ms);
  state.counters["gaps_10ms_max"] = worst(&Round::long_gaps);
  state.counters["delay_ms"] = median(&Round::delay_ms);
}

int rounds() {
  const char* text = std::getenv("TOVA_BENCH_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 5;
}

BENCHMARK(BM_PulseSmallBufferRoundTrip)->Iterations(rounds())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tova
