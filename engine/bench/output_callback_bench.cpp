// The engine's headline audio figure: one output callback with ten Opus members,
// the room reverb, the monitor mix and all taps, at 64 and 256 device frames.
// Only the callback is timed (manual time); sealing and sending the relay's
// datagrams happens outside the timed stretch. `period_share` is the fraction of
// the device period (64 frames: 1.333 ms, 256 frames: 5.333 ms) one call takes.
//
// Variants that say where the time goes:
//   BM_OutputCallback/frames/reverb/members/taps
// the worst case, every member starting pitch concealment in the same call, and
// a hostile member's datagram asking for 1206 decodes and concealments per call.
// `decodes_per_call`: frames the slots decoded or concealed per call; with every
// member's frame arriving once, members x frames / 64, so no frame is decoded twice.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "core/src/opus.h"
#include "engine/src/audio/output_callback.h"
#include "engine/tests/output_rig.h"

namespace tova {
namespace {

constexpr std::uint64_t FRAME_NS = 1'333'333;  // 64 samples at 48 kHz

OutputSetup conceal_setup(ConcealMode conceal) {
  OutputSetup setup;
  setup.jitter.conceal = conceal;
  return setup;
}

struct BenchRig : test::OutputRig {
  int members;
  std::vector<std::vector<std::vector<std::uint8_t>>> packets_of;  // per member, a loop of Opus packets
  std::uint32_t counter = 1;
  std::uint32_t sent = 0;

  // Taps, when on.
  std::shared_ptr<RecordShared> record_shared;
  std::shared_ptr<TrackRings> record_rings;
  std::shared_ptr<rt::SpscRing<float>> packets;
  std::shared_ptr<rt::SpscRing<float>> listen_audio;
  std::vector<float> sink = std::vector<float>(PushTap::kRingCapacity);

  BenchRig(int member_count, bool reverb, bool taps, ConcealMode conceal = ConcealMode::decay)
      : OutputRig(conceal_setup(conceal)), members(member_count) {
    ctx->space = reverb ? (30u << SPACE_REVERB_SHIFT) : 0u;
    for (int s = 1; s <= members; ++s) {
      ctx->member_mixes.set(static_cast<std::uint16_t>(s),
                            MixWord::make(-6, false, false, (s % 3 - 1) * 60, s % 4 == 0 ? 30 : 0));
      // A voiced, harmonic signal per member, 100 frames looped.
      OpusEncoder enc = *OpusEncoder::create(64, s % 2 == 0 ? 2 : 1);
      std::vector<std::vector<std::uint8_t>> loop;
      std::vector<float> pcm(64 * enc.channels());
      std::uint64_t t = 0;
      for (int f = 0; f < 100; ++f) {
        for (unsigned i = 0; i < 64; ++i, ++t) {
          const double x = static_cast<double>(t) / 48000.0;
          const float v = static_cast<float>(0.2 * std::sin(2 * M_PI * (110.0 + 20 * s) * x) +
                                             0.1 * std::sin(2 * M_PI * 3 * (110.0 + 20 * s) * x));
          for (unsigned c = 0; c < enc.channels(); ++c) pcm[i * enc.channels() + c] = v;
        }
        std::vector<std::uint8_t> p(512);
        p.resize(static_cast<std::size_t>(std::max(0, enc.encode(pcm, p, enc.budget()))));
        loop.push_back(std::move(p));
      }
      this->packets_of.push_back(std::move(loop));
    }
    if (taps) open_taps();
  }

  // Every tap: a recording taking every track with four members on rows of their
  // own, the broadcast with its own track, the monitor mix rendered for its meters
  // and heard, and a broadcast being listened to.
  void open_taps() {
    record_shared = std::make_shared<RecordShared>();
    record_rings = std::make_shared<TrackRings>();
    auto recorder = std::make_shared<RecordTaps>(RecordTaps::Takes{true, true, true, true}, record_shared, record_rings);
    for (std::uint8_t k = 0; k < 4; ++k) {
      recorder->route(static_cast<std::uint16_t>(k + 1), static_cast<std::uint8_t>(k + 1));
      record_shared->claimed[k] = 1;
    }
    ctx->recorder_taps.store(recorder);
    packets = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
    auto push = std::make_shared<PushTap>(packets);
    ctx->push_state.publish_tap(push);
    ctx->ear.set_switches(true, true, false);
    listen_audio = std::make_shared<rt::SpscRing<float>>(ListenTap::kAudioCapacity);
    ctx->listen_state.install_tap(
        ListenTap{listen_audio, std::make_shared<rt::SpscRing<MeterSpan>>(ListenTap::kMeterCapacity), 0, nullptr});
  }

  // Untimed: what the record, push and listen threads do between calls.
  void service_taps() {
    if (!packets) return;
    for (std::size_t r = 0; r < kRecordSlots; ++r) record_rings->ring(r).pop(std::span<float>(sink));
    packets->pop(std::span<float>(sink));
    if (listen_audio->readable() < 4096) listen_audio->push_all(std::span<const float>(sink.data(), 65536));
  }

  // One relay datagram with one frame of every member.
  void send_period() {
    if (members == 0) return;
    std::vector<test::SyntheticFrame> frames;
    for (int s = 1; s <= members; ++s) {
      frames.push_back({static_cast<std::uint16_t>(s), counter, 1, s % 2 == 0, packets_of[s - 1][sent % 100]});
    }
    ++counter;
    ++sent;
    relay.send(*session, sent * 1333, frames);
  }

  // Untimed: the relay's side for `frames` device frames, then the clock.
  void feed(std::size_t frames) {
    service_taps();
    for (std::size_t k = 0; k < frames / 64; ++k) send_period();
  }
  void advance(std::size_t frames) { clock.advance(std::chrono::nanoseconds(FRAME_NS * frames / 64)); }

  // Room frames the slots have decoded or concealed so far (appended or dropped by
  // a full ring), counted on the left buffers.
  std::uint64_t frames_handled() const {
    std::uint64_t samples = 0;
    for (std::size_t k = 0; k < cb->slots().size(); ++k) {
      const auto& left = cb->slots()[k].left();
      samples += left.write_pos() + left.dropped();
    }
    return samples / 64;
  }
};

void BM_OutputCallback(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  BenchRig rig(static_cast<int>(state.range(2)), state.range(1) != 0, state.range(3) != 0);
  std::vector<float> out(frames * 2);
  // Warm up past the jitter buffers' priming.
  for (int i = 0; i < 400; ++i) {
    rig.feed(frames);
    rig.cb->call(out, std::nullopt);
    rig.advance(frames);
  }
  double share = 0.0;
  const double period = static_cast<double>(frames) / 48000.0;
  const std::uint64_t handled_before = rig.frames_handled();
  for (auto _ : state) {
    rig.feed(frames);
    const auto start = std::chrono::steady_clock::now();
    rig.cb->call(out, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds);
    share += seconds / period;
    rig.advance(frames);
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
  // Each member's frame decoded once: members x frames / 64 per call.
  state.counters["decodes_per_call"] =
      benchmark::Counter(static_cast<double>(rig.frames_handled() - handled_before), benchmark::Counter::kAvgIterations);
  if (rig.members > 0 && rig.ctx->counters->received.load() == 0) state.SkipWithError("no member frames arrived");
  if (rig.packets) {
    const auto recorder = rig.ctx->recorder_taps.load();
    if (recorder->dropped() != 0 || rig.ctx->push_state.read_tap()->dropped() != 0) {
      state.SkipWithError("a tap ring overflowed");
    }
  }
}
BENCHMARK(BM_OutputCallback)
    ->ArgNames({"frames", "reverb", "members", "taps"})
    ->Args({64, 1, 10, 1})
    ->Args({256, 1, 10, 1})
    ->Args({64, 1, 10, 0})
    ->Args({64, 0, 10, 0})
    ->Args({64, 1, 0, 1})
    ->Args({64, 1, 0, 0})
    ->Args({64, 0, 0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The worst call: all ten members' buffers run dry in the same call and every
// one of the 20 jitter buffers starts a pitch concealment.
void BM_OutputCallbackAllStartPitchConcealment(benchmark::State& state) {
  constexpr std::size_t frames = 64;
  BenchRig rig(10, true, true, ConcealMode::pitch);
  std::vector<float> out(frames * 2);
  for (int i = 0; i < 400; ++i) {
    rig.feed(frames);
    rig.cb->call(out, std::nullopt);
    rig.advance(frames);
  }
  double share = 0.0;
  std::uint64_t timed = 0;
  std::uint64_t all_started = 0;
  for (auto _ : state) {
    // Stop sending and play until every buffer holds less than one call's worth
    // (plus the two samples the interpolation needs): the next call starts all
    // concealments.
    for (;;) {
      bool ready = true;
      for (std::size_t k = 0; k < 10; ++k) {
        const auto& slot = rig.cb->slots()[k];
        if (slot.left().concealing() || slot.left().level() >= 64.0 + 2.0) ready = false;
      }
      if (ready) break;
      rig.cb->call(out, std::nullopt);
      rig.advance(frames);
    }
    std::uint64_t gaps_before = 0;
    for (std::size_t k = 0; k < 10; ++k) gaps_before += rig.cb->slots()[k].left().gaps() + rig.cb->slots()[k].right().gaps();
    const auto start = std::chrono::steady_clock::now();
    rig.cb->call(out, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    share += seconds / (frames / 48000.0);
    ++timed;
    std::uint64_t gaps_after = 0;
    for (std::size_t k = 0; k < 10; ++k) gaps_after += rig.cb->slots()[k].left().gaps() + rig.cb->slots()[k].right().gaps();
    if (gaps_after - gaps_before == 20) ++all_started;
    rig.advance(frames);
    // Refill: send again until the buffers play real audio.
    state.PauseTiming();
    for (int i = 0; i < 60; ++i) {
      rig.feed(frames);
      rig.cb->call(out, std::nullopt);
      rig.advance(frames);
    }
    state.ResumeTiming();
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
  state.counters["all_20_started"] = benchmark::Counter(static_cast<double>(all_started) / static_cast<double>(timed));
}
BENCHMARK(BM_OutputCallbackAllStartPitchConcealment)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// A hostile member's datagram in every call, beside nine ordinary members: 134
// three-byte stereo Opus frames (as many as a datagram holds) whose counters step
// by 9, so that each costs eight codec concealments and a decode. Both datagrams
// are sealed and sent outside the timed stretch. `decodes_per_call`: frames the
// slots decoded or concealed per call (appended or dropped by a full ring).
void BM_OutputCallbackHostileDatagram(benchmark::State& state) {
  constexpr std::size_t frames = 64;
  constexpr std::uint16_t hostile_source = 10;
  constexpr std::size_t hostile_frames = 134;
  BenchRig rig(9, true, false);
  std::vector<float> out(frames * 2);
  std::uint32_t hostile_counter = 1;
  std::vector<test::SyntheticFrame> hostile(hostile_frames);
  const auto send_hostile = [&] {
    for (auto& f : hostile) {
      f = {hostile_source, hostile_counter, 1, true, {0x44, 0x7F, 0x92}};
      hostile_counter += 9;
    }
    rig.relay.send(*rig.session, rig.sent * 1333, hostile);
  };
  for (int i = 0; i < 400; ++i) {
    rig.feed(frames);
    rig.cb->call(out, std::nullopt);
    rig.advance(frames);
  }
  double share = 0.0;
  std::uint64_t handled = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    rig.feed(frames);
    send_hostile();
    const std::uint64_t before = rig.frames_handled();
    const auto start = std::chrono::steady_clock::now();
    rig.cb->call(out, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    share += seconds / (frames / 48000.0);
    handled += rig.frames_handled() - before;
    ++calls;
    rig.advance(frames);
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
  state.counters["decodes_per_call"] = benchmark::Counter(static_cast<double>(handled) / static_cast<double>(calls));
}
BENCHMARK(BM_OutputCallbackHostileDatagram)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Where a member's time goes: the receive slots alone, without sockets. Decode:
// ten Opus frames (five mono, five stereo) into their slots, each appended to two
// jitter buffers with its arrival noted. Playout: ten slots' 64 samples per side.
void BM_SlotsReceiveTenOpusFrames(benchmark::State& state) {
  BenchRig rig(10, false, false);
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  EngineCounters counters;
  std::uint32_t counter = 1;
  std::uint64_t now = 0;
  for (auto _ : state) {
    for (int s = 1; s <= 10; ++s) {
      const auto& p = rig.packets_of[s - 1][counter % 100];
      slots.receive(ReceivedFrame{1, s % 2 == 0, false, counter, static_cast<std::uint16_t>(s), p}, now, counters,
                    std::nullopt);
    }
    ++counter;
    now += 1333;
    state.PauseTiming();
    for (std::size_t k = 0; k < slots.size(); ++k) slots[k].playout(64);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SlotsReceiveTenOpusFrames)->Unit(benchmark::kMicrosecond);

void BM_SlotsPlayoutTen(benchmark::State& state) {
  BenchRig rig(10, false, false);
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  EngineCounters counters;
  std::uint32_t counter = 1;
  std::uint64_t now = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 1; s <= 10; ++s) {
      const auto& p = rig.packets_of[s - 1][counter % 100];
      slots.receive(ReceivedFrame{1, s % 2 == 0, false, counter, static_cast<std::uint16_t>(s), p}, now, counters,
                    std::nullopt);
    }
    ++counter;
    now += 1333;
    state.ResumeTiming();
    for (std::size_t k = 0; k < slots.size(); ++k) benchmark::DoNotOptimize(slots[k].playout(64));
  }
}
BENCHMARK(BM_SlotsPlayoutTen)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
