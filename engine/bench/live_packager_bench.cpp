// The "push" thread's work for one 4-s media segment in the heaviest room: 13
// sources through the tap ring (960-frame calls), the live bus with reverb, Opus
// at 20 ms, 64 members in the cast and 64 x 40 level bytes, the levels box, the
// ID3 tag and the segment's boxes. Counters: ms per segment and the share of one
// core (a segment is due every 4 s). Separate runs price the parts: the mix
// alone, and the encoder alone.

#include <cstring>
#include <numbers>

#include <benchmark/benchmark.h>

#include "engine/src/push/live_push.h"
#include "engine/src/push/packager.h"

namespace tova {
namespace {

constexpr std::size_t kSources = 13;
constexpr std::size_t kCall = 960;
constexpr std::size_t kCallsPerPass = 20;  // 0.4 s of audio per drain

struct Rig {
  std::shared_ptr<rt::SpscRing<float>> ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  std::optional<PushCommandChannel::Sender> commands;
  std::unique_ptr<PushMixer> mixer;
  std::unique_ptr<Packager> packager;
  std::vector<float> call;  // one tap call of every source
  std::vector<float> samples;
  std::vector<PendingSegment> finished;
  std::vector<MetadataEntry> cast;

  Rig() {
    auto [tx, rx] = PushCommandChannel::make();
    commands = std::move(tx);
    mixer = std::make_unique<PushMixer>(std::move(rx), ring);
    auto encoder = OpusEncoder::create(kLiveFrameSamples, 2);
    if (!encoder) std::abort();
    packager = std::make_unique<Packager>(std::move(*encoder), 1, 0, kLiveSegmentFrames);
    // Every source at its own pitch and a different fader; 30 % reverb.
    LiveMixState mix;
    mix.reverb = 30;
    mix.master_db = -3.0f;
    for (std::uint16_t id = 0; id < kSources; ++id) mix.faders.push_back(Fader{id, -1.0f * id, 0.1f * (id % 3), false});
    (void)commands->send(PushCommand{mix});

    call.resize(2 + kSources * (2 + 2 * kCall));
    call[0] = kCall;
    call[1] = kSources;
    for (std::size_t s = 0; s < kSources; ++s) {
      float* b = call.data() + 2 + s * (2 + 2 * kCall);
      b[0] = static_cast<float>(s);
      b[1] = s == 12 ? 4.0f : 0.0f;  // one dry source (the click)
      for (std::size_t i = 0; i < kCall; ++i) {
        const float v = 0.05f * std::sin(2.0f * std::numbers::pi_v<float> * (110.0f + 37.0f * s) * i / 48000.0f);
        b[2 + 2 * i] = v;
        b[3 + 2 * i] = v;
      }
    }
    for (std::uint16_t id = 0; id < 64; ++id) {
      cast.push_back(MetadataEntry{"成員 " + std::to_string(id), "h=hair" + std::to_string(id) + ",t=top", id,
                                   id >= 13, Spot{static_cast<std::uint8_t>(id), 3, Facing::left}});
    }
    packager->current = std::make_shared<const std::vector<MetadataEntry>>(cast);
    packager->any_metadata = true;
  }

  // Levels for 64 members in each of the segment's 40 slots, beside the bus's own.
  void add_member_levels() {
    const std::uint64_t first = packager->segment_start / kLiveSlotSamples;
    for (std::uint64_t k = 0; k < 40; ++k) {
      MeterPeriod m{first + k, {}};
      for (std::uint16_t id = 13; id < 64; ++id) m.peaks.push_back(SourcePeak{id, 0.01f * id});
      packager->levels.completed.push_back(std::move(m));
    }
  }

  // One pass: 0.4 s of tap calls in, drained, mixed, encoded.
  void pass(bool encode) {
    for (std::size_t c = 0; c < kCallsPerPass; ++c) (void)ring->push_all(call);
    samples.clear();
    mix_live_input(*mixer, samples, packager->levels);
    if (encode) package_samples(*packager, samples, finished);
  }
};

// Inverted rates over CPU time (a loaded machine's waits are not the packager's
// cost): (time / iterations) x 1000 is ms per segment; a segment is
// due every 4 s, so (elapsed / iterations) / 4 x 100 is the share of one core.
void report(benchmark::State& state) {
  const auto n = static_cast<double>(state.iterations());
  const auto inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["ms_per_segment"] = benchmark::Counter(n / 1000.0, inverted);
  state.counters["core_share_pct"] = benchmark::Counter(n * 4.0 / 100.0, inverted);
}

// The whole segment: mix, encode, cut (levels table, cast JSON, ID3, boxes).
void BM_PackageOneSegment(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.add_member_levels();
    for (std::size_t p = 0; p < kLiveSegmentFrames * kLiveFrameSamples / (kCall * kCallsPerPass); ++p) rig.pass(true);
    if (rig.finished.size() != 1) state.SkipWithError("no segment cut");
    benchmark::DoNotOptimize(rig.finished.front().bytes.data());
    rig.finished.clear();
  }
  report(state);
}
BENCHMARK(BM_PackageOneSegment)->Unit(benchmark::kMillisecond);

// The mix alone (ring, bus, reverb, meters) for 4 s.
void BM_MixOneSegment(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    for (std::size_t p = 0; p < kLiveSegmentFrames * kLiveFrameSamples / (kCall * kCallsPerPass); ++p) rig.pass(false);
    rig.packager->levels.completed.clear();
  }
  report(state);
}
BENCHMARK(BM_MixOneSegment)->Unit(benchmark::kMillisecond);

// Opus alone: 200 stereo frames at 320 bytes at most.
void BM_EncodeOneSegment(benchmark::State& state) {
  auto encoder = OpusEncoder::create(kLiveFrameSamples, 2);
  if (!encoder) std::abort();
  std::vector<float> frame(2 * kLiveFrameSamples);
  for (std::size_t i = 0; i < kLiveFrameSamples; ++i) {
    frame[2 * i] = frame[2 * i + 1] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / 48000.0f);
  }
  std::vector<std::uint8_t> out(kMaxLiveFrameBytes);
  for (auto _ : state) {
    for (std::uint32_t f = 0; f < kLiveSegmentFrames; ++f) {
      benchmark::DoNotOptimize(encoder->encode(frame, out, kMaxLiveFrameBytes));
    }
  }
  report(state);
}
BENCHMARK(BM_EncodeOneSegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tova
