// Wake-to-callback latency of the DAW link across two processes: a forked child
// plays a DAW (the library's PluginEnd, 128-frame blocks at 48 kHz) and stamps
// the monotonic time just before it hands each block over; this process runs the
// DAW device's "daw-audio" thread, whose input callback stamps the block's
// arrival. Both loops run at SCHED_FIFO when the process may, as a DAW's audio
// thread and "daw-audio" do. Reported: p50 and p99 of arrival minus hand-over, in microseconds,
// with the futex wake and with the 500 µs polling fallback.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daw-link/src/sys/unix/os_sync.h"
#include "daw-link/tests/plugin_peer.h"
#include "daw-link/tests/temp_home.h"
#include "engine/src/audio/daw/daw_backend.h"
#include "engine/src/audio/null_backend.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using daw::testing::monotonic_ns;

constexpr std::uint32_t BLOCK = 128;
constexpr std::size_t BLOCKS = 1500;  // 4 s of a 48 kHz DAW
constexpr std::size_t WARM_UP = 50;   // the first blocks include the claim and the thread's start

class QuietLog final : public AudioLog {
 public:
  void write(std::string_view) override {}
};

// Stamps each arriving block; room for every block is reserved beforehand.
struct Stamps final : DawCallbacks {
  explicit Stamps(daw::testing::PeerReport& r) : report(r), latency_ns(BLOCKS + 16, 0) {}
  void input(std::span<const float> s) noexcept override {
    const std::uint64_t now = monotonic_ns();
    if (s.empty() || s[0] < 1.0f) return;
    // The block's first frame is (k − 1) × BLOCK + 1 for block k.
    const auto k = static_cast<std::size_t>((static_cast<std::uint64_t>(s[0]) - 1) / BLOCK + 1);
    if (k < latency_ns.size()) {
      const std::uint64_t sent = report.sent_at_ns[k].load(std::memory_order_acquire);
      if (sent != 0 && now >= sent) latency_ns[k] = now - sent;
    }
    arrived.fetch_add(1, std::memory_order_release);
  }
  void output(std::span<float>, std::optional<PlaybackDelay>) noexcept override {}

  daw::testing::PeerReport& report;
  std::vector<std::uint64_t> latency_ns;
  std::atomic<std::size_t> arrived{0};
};

void BM_DawWakeToCallback(benchmark::State& state) {
  const auto mode = static_cast<daw::WaitMode>(state.range(0));
  daw::set_wait_mode(mode);
  for (auto _ : state) {
    daw::testing::TempHome home;
    QuietLog log;
    OwnTokens tokens;
    DawDeps deps{&log, &system_clock(), &system_daw_waiter(), &tokens};
    daw::testing::PluginPeer peer(home.link(), daw::testing::PeerConfig{48000, BLOCK, 0ns, BLOCKS + WARM_UP, 0ns, true});
    DawBackend backend(home.link(), std::make_unique<NullBackend>(log), open_link_probe(home.link(), log), deps);
    OpenRequest request;
    request.input_device = std::string(DAW_DEVICE_NAME);
    Result<OpenPlan> plan = fail("not yet");
    for (int i = 0; i < 2000 && !(plan && plan->backend_name == "DAW"); ++i) {
      std::this_thread::sleep_for(1ms);
      plan = backend.open(request);
    }
    if (!plan || plan->backend_name != "DAW") {
      state.SkipWithError("the plug-in peer never showed up");
      return;
    }
    auto stamps = std::make_unique<Stamps>(peer.report());
    Stamps& s = *stamps;
    auto stream = open_daw_device(DawDriver{home.link(), plan->input_rate, deps}, *plan, std::move(stamps));
    if (!stream) {
      state.SkipWithError(stream.error().message.c_str());
      return;
    }
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (peer.report().blocks_exchanged.load() < BLOCKS && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);  // the last blocks' callbacks
    stream->reset();
    peer.stop();

    std::vector<std::uint64_t> got;
    for (std::size_t k = WARM_UP; k < s.latency_ns.size(); ++k) {
      if (s.latency_ns[k] != 0) got.push_back(s.latency_ns[k]);
    }
    if (got.empty()) {
      state.SkipWithError("no block arrived");
      return;
    }
    std::sort(got.begin(), got.end());
    const auto at = [&](double q) { return static_cast<double>(got[static_cast<std::size_t>(q * (got.size() - 1))]); };
    state.SetIterationTime(at(0.5) / 1e9);
    state.counters["p50_us"] = at(0.50) / 1e3;
    state.counters["p99_us"] = at(0.99) / 1e3;
    state.counters["max_us"] = static_cast<double>(got.back()) / 1e3;
    state.counters["blocks"] = static_cast<double>(got.size());
  }
  daw::set_wait_mode(daw::WaitMode::os_sync);
}

BENCHMARK(BM_DawWakeToCallback)
    ->Arg(static_cast<int>(daw::WaitMode::os_sync))
    ->Arg(static_cast<int>(daw::WaitMode::polling))
    ->ArgNames({"polling"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
