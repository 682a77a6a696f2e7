// The "listen" thread's work for one 4-s media segment the live packager made
// (a tone with a levels box of two members): the box walk, 200 Opus frames
// decoded, the level spans and the push into a ring the size of the listen's.
// Counters: ms per segment and its share of the 4 s the segment plays.

#include <atomic>
#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "engine/src/listen/segment_reader.h"
#include "engine/tests/listen_test_support.h"

namespace tova {
namespace {

void BM_DemuxAndDecodeOneSegment(benchmark::State& state) {
  test::ToneStream tone(1000.0, 0, {3, 9});
  (void)tone.next();  // the second segment: no pre-skip, a steady decoder
  const ByteList segment = tone.next();
  auto opus = OpusDecoder::create(OPUS_BROADCAST_FRAME, 2);
  if (!opus) std::abort();
  ListenDecoder decoder(std::move(*opus));
  rt::SpscRing<float> audio(ListenTap::kAudioCapacity);
  rt::SpscRing<MeterSpan> meters(ListenTap::kMeterCapacity);
  std::atomic<bool> stop{false};
  const auto consumer = std::make_shared<const int>(0);
  ReaderContext c;
  c.decoder = &decoder;
  c.audio = &audio;
  c.meters = &meters;
  c.stop = &stop;
  c.consumer = consumer;
  c.nap = [](std::chrono::milliseconds) {};
  const PlaylistEntry entry{"s/1-1.m4s", nullptr, 1, 4.0, false};
  for (auto _ : state) {
    const ReadResult r = demux_segment(entry, std::span<const std::uint8_t>(segment), true, 0, c);
    if (r.kind != ReadResult::Kind::done) state.SkipWithError("segment not decoded");
    state.PauseTiming();
    audio.clear();
    meters.clear();
    state.ResumeTiming();
  }
  // Inverted rates over CPU time: (time / iterations) x 1000 is ms per segment,
  // and / 4 x 100 its share of the 4 s it plays.
  const auto n = static_cast<double>(state.iterations());
  const auto inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["ms_per_segment"] = benchmark::Counter(n / 1000.0, inverted);
  state.counters["share_of_4s_pct"] = benchmark::Counter(n * 4.0 / 100.0, inverted);
}
BENCHMARK(BM_DemuxAndDecodeOneSegment)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tova
