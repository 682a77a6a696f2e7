// Serving one request of the web view from the page's table: the look-up and the
// decompression into a new buffer, which every request pays again (nothing is
// cached). Target: well under 8 ms (half a 60 Hz frame) for the largest files,
// so a page load never stalls the window's main thread for a frame.
//
//   noise: 1.5 MB that Brotli cannot shrink, like the page's largest sprite sheet
//   text:  1.75 MB of script-like text stored at about 40 %, like the page's
//          minified script
//
// The table is made here at start, with the build's own compressor.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/src/assets/asset_table.h"
#include "app/src/assets/compress.h"

namespace tova::app {
namespace {

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545f4914f6cdd1dull;
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

std::vector<std::uint8_t> noise(std::size_t size) {
  Random random{0x9e3779b97f4a7c15ull};
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random.next() >> 56);
  return out;
}

// Identifiers drawn with a skewed frequency (a few very common, a long tail),
// numbers and punctuation: minified script compresses to about the same ratio.
std::vector<std::uint8_t> script_like_text(std::size_t size) {
  Random random{12345};
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$";
  static const char* const punctuation[] = {"(", ")", "{", "}", ";", ",", ".", "=", "+", "&&", "||", "!", "?",
                                            ":", "[", "]", "\"", " "};
  std::vector<std::string> vocabulary(8000);
  for (auto& word : vocabulary) {
    const std::size_t length = 2 + random.next() % 8;
    for (std::size_t i = 0; i < length; ++i) word += letters[random.next() % (sizeof letters - 1)];
  }
  std::string text;
  text.reserve(size + 32);
  while (text.size() < size) {
    if (random.unit() < 0.2) {
      text += std::to_string(random.next() % 100000);
    } else {
      // u^8 puts half the draws on the first 0.4 % of the words.
      const double skewed = std::pow(random.unit(), 8.0);
      text += vocabulary[static_cast<std::size_t>(skewed * static_cast<double>(vocabulary.size()))];
    }
    text += punctuation[random.next() % std::size(punctuation)];
  }
  text.resize(size);
  return {text.begin(), text.end()};
}

struct BenchTable {
  std::vector<std::uint8_t> noise_stored;
  std::vector<std::uint8_t> text_stored;
  std::vector<AssetEntry> entries;
  AssetTable table;

  BenchTable() {
    noise_stored = compress_asset(noise(1572864)).value();
    text_stored = compress_asset(script_like_text(1750000)).value();
    // Sorted keys, with neighbours, as a real table has them.
    entries = {
        {"/app/app.min.js", text_stored},
        {"/app/assets/characters/shadow/manifest.json", text_stored},
        {"/app/assets/characters/shadow/sprites.png", noise_stored},
        {"/app/fonts/Cubic_11.woff2", noise_stored},
        {"/app/index.html", text_stored},
    };
    table = AssetTable{entries};
  }
};

const BenchTable& bench_table() {
  static const BenchTable table;
  return table;
}

void serve(benchmark::State& state, const char* key, std::size_t plain_size) {
  const BenchTable& t = bench_table();
  const AssetEntry* entry = find_asset(t.table, key);
  for (auto _ : state) {
    const AssetEntry* found = find_asset(t.table, key);
    auto bytes = decompress_asset(*found);
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_size));
  state.counters["stored_percent"] = 100.0 * static_cast<double>(entry->stored.size()) / static_cast<double>(plain_size);
}

void BM_ServeIncompressible1_5MB(benchmark::State& state) {
  serve(state, "/app/assets/characters/shadow/sprites.png", 1572864);
}
BENCHMARK(BM_ServeIncompressible1_5MB)->Unit(benchmark::kMicrosecond);

void BM_ServeText1_75MB(benchmark::State& state) { serve(state, "/app/app.min.js", 1750000); }
BENCHMARK(BM_ServeText1_75MB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tova::app
