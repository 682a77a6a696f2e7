// The current session as the output callback takes it: pin the session cell's
// value, read the generation, let go, while another thread publishes pre-bound
// sessions in a tight loop (a switch storm far beyond any member's clicking).
// Reported: p50 and p99 of one load-and-release in nanoseconds, and the most
// replaced sessions the cell held at once. The cell frees them whenever it sees
// no reader inside, so that peak is the swap rate times the reader's longest stay
// (a reader preempted inside its guard holds back every swap meanwhile), and it
// falls back to 0 once the reader lets go (`retired_at_end`). At the engine's
// rate of a switch per member action it stays at one or two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/context/engine_context.h"

namespace tova {
namespace {

void BM_SessionLoadDuringSwaps(benchmark::State& state) {
  auto ctx = std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
  std::vector<std::shared_ptr<Session>> pool;
  for (std::uint64_t g = 1; g <= 8; ++g) {
    SessionInit init;
    init.generation = g;
    pool.push_back(*Session::bind(init));
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::atomic<std::size_t> most_retired{0};
  std::thread swapper([&] {
    for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      ctx->session.store(pool[i % pool.size()]);
      const std::size_t retired = ctx->session.retired_count();
      if (retired > most_retired.load(std::memory_order_relaxed)) most_retired.store(retired, std::memory_order_relaxed);
      swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });

  constexpr std::size_t kPerIteration = 1024;
  std::vector<std::uint32_t> samples;
  samples.reserve(std::size_t{1} << 22);
  for (auto _ : state) {
    for (std::size_t k = 0; k < kPerIteration; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      {
        const auto s = ctx->session.read();
        benchmark::DoNotOptimize(s->generation);
      }
      const auto t1 = std::chrono::steady_clock::now();
      if (samples.size() < samples.capacity()) {
        samples.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
      }
    }
  }
  stop = true;
  swapper.join();

  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))]); };
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["max_ns"] = static_cast<double>(samples.back());
  state.counters["swaps"] = static_cast<double>(swaps.load());
  state.counters["most_retired"] = static_cast<double>(most_retired.load());
  state.counters["retired_at_end"] = static_cast<double>(ctx->session.retired_count());
}
BENCHMARK(BM_SessionLoadDuringSwaps)->MinTime(1.0)->UseRealTime();

}  // namespace
}  // namespace tova
