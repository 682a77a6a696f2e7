// Starting and releasing the engine, in development mode on the null audio
// driver against the service double on loopback: what the member waits for when
// the program opens and when it quits. Each should stay under 300 ms; the
// release is bounded by the slowest thread's step (the "audio" thread looks at
// `closing` every 100 ms).

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "engine/src/start/start_engine.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

struct BenchRig {
  test::ServiceDouble service;
  fs::path data;
  BuiltInDefaults defaults;

  BenchRig() {
    std::string templ = (fs::temp_directory_path() / "tova-start-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    data = templ;
    defaults.api_base = service.base_url();
  }
  ~BenchRig() {
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  Engine start() {
    EngineConfig config;
    config.data_dir = data;
    config.audio = "null";
    config.dev_account_override = "bench";
    auto engine = start_engine_with(config, "app.bench.TovaLune", [](std::string) {}, defaults);
    if (!engine) std::abort();
    return std::move(*engine);
  }
};

BenchRig& rig() {
  static BenchRig r;
  return r;
}

void BM_EngineStart(benchmark::State& state) {
  for (auto _ : state) {
    Engine engine = rig().start();
    state.PauseTiming();
    tv_engine_free(std::move(engine));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineStart)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_EngineRelease(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Engine engine = rig().start();
    state.ResumeTiming();
    tv_engine_free(std::move(engine));
  }
}
BENCHMARK(BM_EngineRelease)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace tova
