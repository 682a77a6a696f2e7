// The event road in a real view: meter-sized "tv" texts from the engine's sink
// to a listener on the page (the shell's queue, one main-thread turn per batch,
// the script evaluation, the page's JSON.parse). Runs the test host under a
// private Xvfb display with the engine refused (the events come from the host's
// own thread), so only the road is measured.
//
//   burst:  10,000 events back to back: events per second through the road
//   paced:  1,000 events 10 ms apart: the delay of each, p50 and p99
//           (target: p99 under one 60 Hz frame, 16 ms)
//
// Delays are on the wall clock of the one machine (the page has no other clock
// in common with the shell).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/xvfb/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One run of the host with the road case; the page's figures, or null.
nlohmann::json run_road(int count, int pace_us) {
  static tova::test::XvfbDisplay display;
  if (!display.why_not().empty()) return nullptr;
  std::string pattern = (fs::temp_directory_path() / "tovalune-road-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return nullptr;
  const fs::path work = pattern;
  const std::vector<std::string> env = {
      "HOME=" + (work / "home").string(),          "XDG_DATA_HOME=" + (work / "data").string(),
      "XDG_STATE_HOME=" + (work / "state").string(), "XDG_CACHE_HOME=" + (work / "cache").string(),
      "TOVALUNE_API_URL=",                          "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "TOVA_SHELL_HOST_REPORT=" + (work / "report").string(),
      "TOVA_SHELL_HOST_CASE=road?" + std::to_string(count) + "," + std::to_string(pace_us)};
  std::string why;
  const pid_t pid =
      tova::test::start_gui_program(display, {APP_SHELL_HOST, "--null-audio"}, env, (work / "output").string(), why);
  if (pid < 0) return nullptr;
  nlohmann::json figures = nullptr;
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (figures.is_null() && std::chrono::steady_clock::now() < until) {
    std::istringstream lines(read_file(work / "report"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("page\troad=")) figures = nlohmann::json::parse(line.substr(10), nullptr, false);
    }
    std::this_thread::sleep_for(100ms);
  }
  (void)tova::test::wait_gui_program(pid, (work / "output").string(), 0s);
  fs::remove_all(work);
  return figures;
}

void BM_EventRoadBurst(benchmark::State& state) {
  for (auto _ : state) {
    const auto figures = run_road(10000, 0);
    if (figures.is_null()) {
      state.SkipWithError("the host did not report (no display?)");
      return;
    }
    state.counters["events_per_s"] = figures["rate"].get<double>();
  }
}
BENCHMARK(BM_EventRoadBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EventRoadPaced(benchmark::State& state) {
  for (auto _ : state) {
    const auto figures = run_road(1000, 10000);
    if (figures.is_null()) {
      state.SkipWithError("the host did not report (no display?)");
      return;
    }
    state.counters["p50_ms"] = figures["p50"].get<double>();
    state.counters["p99_ms"] = figures["p99"].get<double>();
  }
}
BENCHMARK(BM_EventRoadPaced)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
