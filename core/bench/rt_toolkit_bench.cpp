#include <memory>

#include <benchmark/benchmark.h>

#include "core/src/rt/spsc_ring.h"
#include "core/src/rt/swap_cell.h"

namespace {

// What every audio callback pays to pin the current session.
void BM_SwapCellRead(benchmark::State& state) {
  tova::rt::SwapCell<int> cell(std::make_shared<int>(1));
  for (auto _ : state) {
    auto r = cell.read();
    benchmark::DoNotOptimize(*r);
  }
}
BENCHMARK(BM_SwapCellRead);

// One 64-frame stereo block through a ring, in and out.
void BM_SpscRingBlock(benchmark::State& state) {
  tova::rt::SpscRing<float> ring(8192);
  float block[128] = {};
  for (auto _ : state) {
    ring.push_all(block);
    benchmark::DoNotOptimize(ring.pop(std::span<float>(block)));
  }
}
BENCHMARK(BM_SpscRingBlock);

}  // namespace
