// Device streams: the format conversion of one 64-frame stereo block each way for
// every format, and the wake-up jitter of the "null-audio" clock thread.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/audio/null_backend.h"
#include "engine/src/audio/sample_convert.h"

namespace tova {
namespace {

constexpr std::uint32_t FRAMES = 64;
constexpr std::uint64_t CHANNELS = 2;

// The index is the benchmark argument and isn't bounds-checked, so it must stay within 0 to 3, the
// ends that both DenseRange registrations use.
SampleFormat format_of(std::int64_t i) {
  constexpr SampleFormat formats[] = {SampleFormat::f32, SampleFormat::i32, SampleFormat::i24, SampleFormat::i16};
  return formats[i];
}

void BM_InputConversion(benchmark::State& state) {
  const SampleFormat f = format_of(state.range(0));
  state.SetLabel(std::string(sample_format_name(f)));
  auto conv = *InputConverter::create(f, CHANNELS, conversion_frames(FRAMES));
  // Four bytes a sample fit the widest format, 512 bytes in all; i16 needs only the first 256. The
  // repeated byte is non-zero in every format, and as f32 it is a small normal number, not a
  // denormal.
  std::vector<unsigned char> device(FRAMES * CHANNELS * 4, 0x35);
  float sink = 0;
  for (auto _ : state) {
    // Adding one sample to the sink keeps the converted block in use, so the optimiser can't drop
    // the work.
    conv.process(device.data(), FRAMES, [&](std::span<const float> x) { sink += x[7]; });
    benchmark::DoNotOptimize(sink);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES * CHANNELS);
}
BENCHMARK(BM_InputConversion)->DenseRange(0, 3);

void BM_OutputConversion(benchmark::State& state) {
  const SampleFormat f = format_of(state.range(0));
  state.SetLabel(std::string(sample_format_name(f)));
  auto conv = *OutputConverter::create(f, CHANNELS, conversion_frames(FRAMES));
  std::vector<unsigned char> device(FRAMES * CHANNELS * 4);
  std::vector<float> engine(FRAMES * CHANNELS);
  // A ramp from -1.2 through 0 at i = 64 to about 1.18 at i = 127, so both ends go past full scale
  // and the out-of-range samples are measured too.
  for (std::size_t i = 0; i < engine.size(); ++i) engine[i] = static_cast<float>(i) / engine.size() * 2.4f - 1.2f;
  for (auto _ : state) {
    conv.process(device.data(), FRAMES, [&](std::span<float> x) { std::copy(engine.begin(), engine.end(), x.begin()); });
    benchmark::DoNotOptimize(device.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * FRAMES * CHANNELS);
}
BENCHMARK(BM_OutputConversion)->DenseRange(0, 3);

// Records the instant of every output call of the null clock.
struct Stamps final : NullCallbacks {
  // Reserved up front, so that stamping doesn't allocate on the clock thread.
  explicit Stamps(std::size_t n) { at.reserve(n); }
  void input(std::span<const float>) noexcept override {}
  void output(std::span<float>) noexcept override {
    // Once the reserved room is full, later calls go unrecorded, since growing the vector here
    // would allocate.
    if (at.size() < at.capacity()) at.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::chrono::steady_clock::time_point> at;
};

// The stream takes ownership of its callbacks; handing it this forwarder leaves the stamps with
// the benchmark, to be read after the stream is gone. The referenced Stamps must outlive the
// stream.
struct Forward final : NullCallbacks {
  explicit Forward(Stamps& s) : to(s) {}
  void input(std::span<const float> x) noexcept override { to.input(x); }
  void output(std::span<float> x) noexcept override { to.output(x); }
  Stamps& to;
};

// The period error of the "null-audio" thread at 64-frame periods (1,333,333 ns):
// each wake-up's distance from the one before, minus the period. Runs 10 s, or
// NULL_JITTER_SECONDS when set (the label says how long it ran).
void BM_NullClockWakeupJitter(benchmark::State& state) {
  const char* env = std::getenv("NULL_JITTER_SECONDS");
  // atof gives 0 for text that isn't a number, which the lower bound turns into half a second.
  const double seconds = env ? std::max(0.5, std::atof(env)) : 10.0;
  for (auto _ : state) {
    OpenPlan plan;
    plan.fixed_buffer = FRAMES;
    plan.input_channels = 1;
    plan.output_channels = 2;
    const auto period = std::chrono::nanoseconds(FRAMES * 1'000'000'000ull / 48000);
    // For 10 s this is 7500 periods plus 16 spare.
    Stamps stamps(static_cast<std::size_t>(seconds * 1e9 / period.count()) + 16);
    {
      // The inner scope destroys the stream before the stamps are read below.
      auto stream = start_null_stream(std::make_shared<NullState>(), plan, std::make_unique<Forward>(stamps),
                                      system_period_timer());
      if (!stream) {
        state.SkipWithError("the null clock did not start");
        return;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    std::vector<double> errors;
    for (std::size_t i = 1; i < stamps.at.size(); ++i) {
      // Early and late wake-ups count alike: a gap of 1,350,000 ns gives about 16.7 µs.
      errors.push_back(std::abs(std::chrono::duration<double, std::micro>(stamps.at[i] - stamps.at[i - 1] - period).count()));
    }
    std::sort(errors.begin(), errors.end());
    // Fewer than two stamps leave no gap to index.
    if (errors.empty()) continue;
    state.counters["periods"] = static_cast<double>(errors.size());
    state.counters["p50_us"] = errors[errors.size() / 2];
    // With 7500 errors this is index 7425; the integer division keeps it below the size.
    state.counters["p99_us"] = errors[errors.size() * 99 / 100];
    state.counters["max_us"] = errors.back();
    state.SetLabel("|period error| over " + std::to_string(seconds) + " s");
  }
}
BENCHMARK(BM_NullClockWakeupJitter)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tova
