// The state snapshot's JSON forms for the largest room the page draws (ten
// members, 50 chat lines, ten streams, 32 inputs, 20 faders), against the
// 1 ms tick that builds and sends it: the value form as text (what the events
// carry), the value form as text and then as an in-memory value (what the pump
// splits), and the shell's text form. Reported in microseconds per snapshot.

#include <string>

#include <benchmark/benchmark.h>

#include "core/src/json/value.h"
#include "engine/src/ui/ui_snapshot.h"
#include "engine/tests/snapshot_samples.h"

namespace tova {
namespace {

void BM_SnapshotValueFormText(benchmark::State& state) {
  const UiSnapshot s = snapshot_samples::full_room_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(s, json::value_form);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotValueFormText)->Unit(benchmark::kMicrosecond);

void BM_SnapshotToValue(benchmark::State& state) {
  const UiSnapshot s = snapshot_samples::full_room_snapshot();
  for (auto _ : state) {
    nlohmann::json value = snapshot_to_value(s);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_SnapshotToValue)->Unit(benchmark::kMicrosecond);

void BM_SnapshotTextForm(benchmark::State& state) {
  const UiSnapshot s = snapshot_samples::full_room_snapshot();
  for (auto _ : state) {
    std::string text = snapshot_text(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SnapshotTextForm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova
