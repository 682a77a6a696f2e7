// Cost of one block through the plug-in object while it exchanges: interleave,
// the link's exchange (send, wake, return added), de-interleave. An app thread in
// this process plays the app's end on the same link file: it keeps its
// heartbeat, drains the send ring and answers with return audio, as "daw-audio"
// does. Reported: time per block (µs) at 64 and 512 frames, stereo and mono;
// beside it the library's exchange alone on an interleaved block.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daw-link/src/lib/link_file.h"
#include "daw-link/src/lib/plugin_end.h"
#include "daw-link/tests/temp_home.h"
#include "daw-plugin/src/core/tovalune.h"

namespace tova::plugin {
namespace {

using namespace std::chrono_literals;

// The app's end on its own mapping of the link, on its own thread.
class AppThread {
 public:
  explicit AppThread(const std::filesystem::path& link) : app_(*daw::daw_link_open(link)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AppThread() {
    stop_.store(true);
    thread_.join();
  }

 private:
  void run() {
    daw::DawLinkFile& f = app_.mapping.file();
    std::vector<float> block(2 * 2048);
    auto beat = std::chrono::steady_clock::time_point{};
    while (!stop_.load(std::memory_order_relaxed)) {
      if (std::chrono::steady_clock::now() - beat >= 100ms) {
        beat = std::chrono::steady_clock::now();
        (void)daw::claim_app_side(f.header, app_.token, daw::now_ms());
      }
      const std::uint64_t got = daw::ring_read(daw::send_ring(f), block);
      if (got == 0) {
        std::this_thread::yield();
        continue;
      }
      for (std::uint64_t i = 0; i < 2 * got; ++i) block[i] = 0.125f;
      (void)daw::ring_write(daw::return_ring(f), std::span<const float>(block.data(), 2 * got));
    }
    daw::release_app_side(f.header, app_.token);
  }

  daw::OpenedLink app_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The figure asked of this benchmark, in microseconds of wall time per block.
void report_us_per_block(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  state.counters["us_per_block"] = us / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_TovaluneProcessExchanging(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  daw::testing::TempHome home;
  TovaluneSeams seams;
  seams.link_path = [link = home.link()]() -> Result<std::filesystem::path> { return link; };
  Tovalune plugin(std::move(seams));
  (void)plugin.initialize(static_cast<std::uint32_t>(channels), 48000.0, frames);
  AppThread app(home.link());
  for (int i = 0; i < 5000 && plugin.state()->link_status() != LinkStatus::connected; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  if (plugin.state()->link_status() != LinkStatus::connected) {
    state.SkipWithError("the plug-in never connected to the app thread");
    return;
  }
  std::vector<std::vector<float>> data(channels, std::vector<float>(frames, 0.5f));
  std::vector<float*> pointers;
  for (auto& ch : data) pointers.push_back(ch.data());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(plugin.process(pointers, frames));
    benchmark::ClobberMemory();
  }
  report_us_per_block(state, start);
}
BENCHMARK(BM_TovaluneProcessExchanging)
    ->ArgNames({"frames", "channels"})
    ->Args({64, 2})
    ->Args({64, 1})
    ->Args({512, 2})
    ->Args({512, 1})
    ->UseRealTime();

// The library's exchange alone, for comparison: what the object adds is the
// interleaving and the clock reading.
void BM_PluginEndExchange(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  daw::testing::TempHome home;
  auto end = daw::PluginEnd::open(home.link());
  if (!end) {
    state.SkipWithError(end.error().full().c_str());
    return;
  }
  (void)(*end)->heartbeat(48000);
  AppThread app(home.link());
  std::this_thread::sleep_for(50ms);
  std::vector<float> block(2 * frames, 0.5f);
  std::uint64_t refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!(*end)->process(block)) ++refused;
    benchmark::ClobberMemory();
  }
  report_us_per_block(state, start);
  if (refused != 0) state.SkipWithError("the exchange was refused");
}
BENCHMARK(BM_PluginEndExchange)->ArgName("frames")->Arg(64)->Arg(512)->UseRealTime();

}  // namespace
}  // namespace tova::plugin
