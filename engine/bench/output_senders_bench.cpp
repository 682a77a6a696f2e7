// What the output callback's own senders cost on top of the room: one 64-frame
// call with no members, then with the metronome clicking and sending, the
// backing track playing and sending (Opus), and a chime sounding. `period_share`
// is the fraction of the 1.333 ms period one call takes.
//
//   BM_OutputSenders/metronome/backing_track

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "engine/src/audio/output_callback.h"
#include "engine/tests/relay_sender.h"

namespace tova {
namespace {

void BM_OutputSenders(benchmark::State& state) {
  const bool metronome = state.range(0) != 0;
  const bool track = state.range(1) != 0;
  test::RelaySender relay;
  auto session = relay.make_session();
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  ControlRing ring = make_control_ring();
  OutputSetup setup;
  setup.process_clock_origin = process_clock_origin();
  auto cb = *OutputCallback::create(ctx, std::move(ring.producer), setup);
  ctx->in_room = true;

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (metronome) {
    ctx->click_link.socket = fd;
    ctx->click_link.link.install_key(1, Key{});
    MetronomeState m;
    m.on = true;
    m.bpm = 120;
    m.beats = 4;
    m.accents = 1;
    m.subdivision = 2;
    m.of = 1;
    ctx->clicker.apply_room(m, 0, 1, ctx->clicker.process_now_us(), 0.0);
  }
  if (track) {
    std::vector<std::int16_t> song(2 * 48000 * 60);
    for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.01));
    ctx->pgm.link.install_key(1, Key{});
    auto p = ctx->pgm.player.lock();
    p->socket = fd;
    p->song = PgmSong{std::move(song), 2, 1.0f, "", PgmSource::file};
    ctx->pgm.active = true;
  }

  std::vector<float> out(128);
  double share = 0.0;
  constexpr double PERIOD = 64.0 / 48000.0;
  for (auto _ : state) {
    if (ctx->chime_request.load(std::memory_order_relaxed) == 0) ctx->chime_request = 1;
    if (track && !ctx->pgm.active.load()) {
      ctx->pgm.position = 0;
      ctx->pgm.active = true;
    }
    const auto start = std::chrono::steady_clock::now();
    cb->call(out, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
    state.SetIterationTime(seconds);
    share += seconds / PERIOD;
  }
  state.counters["period_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
  ::close(fd);
}

BENCHMARK(BM_OutputSenders)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
