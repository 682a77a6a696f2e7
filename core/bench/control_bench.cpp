// Control messages on the session thread: reading a roster part that fills a
// whole control body, and writing the member's full report.

#include <string>

#include <benchmark/benchmark.h>

#include "core/src/control.h"
#include "core/tests/control_samples.h"

namespace {

void BM_ParseRosterPart(benchmark::State& state) {
  const std::string text = tova::samples::full_roster_part_text();
  for (auto _ : state) {
    auto c = tova::Control::parse(text);
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRosterPart)->Unit(benchmark::kMicrosecond);

void BM_SerializeFullPing(benchmark::State& state) {
  const tova::Control ping = tova::samples::full_ping();
  std::string out;
  for (auto _ : state) {
    out.clear();
    ping.serialize_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SerializeFullPing)->Unit(benchmark::kMicrosecond);

// The same report as a fresh string each time, as a caller without a buffer of
// its own pays.
void BM_SerializeFullPingFresh(benchmark::State& state) {
  const tova::Control ping = tova::samples::full_ping();
  for (auto _ : state) {
    std::string out = ping.serialize();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SerializeFullPingFresh)->Unit(benchmark::kMicrosecond);

void BM_ParseFullPing(benchmark::State& state) {
  const std::string text = tova::Control(tova::samples::full_ping()).serialize();
  for (auto _ : state) {
    auto c = tova::Control::parse(text);
    benchmark::DoNotOptimize(c);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseFullPing)->Unit(benchmark::kMicrosecond);

}  // namespace
