// Opus Custom at the room's 64-sample frames: the codec's share of each frame period.

#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/src/opus.h"

namespace tova {
namespace {

// One 64-sample frame at 48 kHz lasts 1.333 ms.
constexpr double kFramePeriodSeconds = 64.0 / 48000.0;

// Prints "period_%": the time per frame as a share of the frame period. (A rate
// counter inverted gives seconds per iteration divided by the value given.)
void report_share(benchmark::State& state) {
  state.counters["period_%"] = benchmark::Counter(kFramePeriodSeconds / 100.0,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

// 100 frames of a two-tone signal with a little noise, so the encoder sees music-like input.
std::vector<float> signal(unsigned channels) {
  std::vector<float> v(100 * 64 * channels);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < v.size() / channels; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double t = double(i) / 48000.0;
      v[i * channels + c] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * c) * t) +
                                               0.2 * std::sin(2 * std::numbers::pi * 1760.0 * t) +
                                               0.01 * (double(noise >> 8) / double(1u << 24) - 0.5));
    }
  }
  return v;
}

void BM_OpusEncode64(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  auto enc = OpusEncoder::create(64, channels);
  if (!enc) return state.SkipWithError(enc.error().message.c_str());
  const auto in = signal(channels);
  const std::size_t frame = 64 * channels;
  std::array<std::uint8_t, OPUS_MAX_ROOM_PACKET> packet{};
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        enc->encode(std::span<const float>(in).subspan(f * frame, frame), packet, enc->budget()));
    f = (f + 1) % 100;
  }
  report_share(state);
}
BENCHMARK(BM_OpusEncode64)->Arg(1)->Arg(2)->ArgName("channels")->Unit(benchmark::kMicrosecond);

void BM_OpusDecode64(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  auto enc = OpusEncoder::create(64, channels);
  auto dec = OpusDecoder::create(64, channels);
  if (!enc || !dec) return state.SkipWithError("codec");
  const auto in = signal(channels);
  const std::size_t frame = 64 * channels;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t f = 0; f < 100; ++f) {
    std::array<std::uint8_t, OPUS_MAX_ROOM_PACKET> p{};
    const int n = enc->encode(std::span<const float>(in).subspan(f * frame, frame), p, enc->budget());
    if (n <= 0) return state.SkipWithError("encode");
    packets.emplace_back(p.begin(), p.begin() + n);
  }
  std::vector<float> out(frame);
  std::size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dec->decode(packets[f], out));
    f = (f + 1) % 100;
  }
  report_share(state);
}
BENCHMARK(BM_OpusDecode64)->Arg(1)->Arg(2)->ArgName("channels")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
