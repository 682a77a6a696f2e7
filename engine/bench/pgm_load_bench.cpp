// A five-minute stereo backing track from the member's file to a queued song, as
// the "pgm-load" thread does it: read the file, convert it with ffmpeg, parse the
// WAV, measure the loudness. Reported as the total and per phase, in ms; the
// target is under 2 s for the whole.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/src/pgm/pgm_load.h"

namespace tova {
namespace {

namespace fs = std::filesystem;

// The test files, made once by ffmpeg in a private folder.
const fs::path& folder() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "pgm-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return fs::path();
    const fs::path p = pattern;
    const std::string source =
        "ffmpeg -nostdin -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=300' -f lavfi -i "
        "'anoisesrc=r=44100:color=pink:amplitude=0.1:duration=300' -filter_complex '[0][1]amerge=inputs=2' ";
    (void)std::system((source + "-c:a libmp3lame -b:a 192k '" + (p / "song.mp3").string() + "' >/dev/null 2>&1").c_str());
    (void)std::system((source + "-c:a flac '" + (p / "song.flac").string() + "' >/dev/null 2>&1").c_str());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(folder(), ec);
    });
    return p;
  }();
  return path;
}

void load(benchmark::State& state, const char* name) {
  const fs::path file = folder() / name;
  if (!fs::exists(file)) {
    state.SkipWithError("no ffmpeg to make the file");
    return;
  }
  double read_ms = 0, convert_ms = 0, parse_ms = 0, loudness_ms = 0;
  const PgmConverter converter;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto bytes = read_pgm_file(file, MAX_PGM_FILE_BYTES);
    const auto t1 = std::chrono::steady_clock::now();
    if (!bytes) {
      state.SkipWithError(bytes.error().c_str());
      return;
    }
    ConvertPhases phases;
    auto song = decode_with_afconvert(converter, *bytes, name, &phases);
    if (!song) {
      state.SkipWithError(song.error().c_str());
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    PcmClip clip;
    clip.channels = song->channels;
    clip.samples = std::move(song->samples);
    benchmark::DoNotOptimize(pgm_gain(clip));
    const auto t3 = std::chrono::steady_clock::now();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    read_ms += ms(t1 - t0);
    convert_ms += ms(phases.convert);
    parse_ms += ms(phases.parse);
    loudness_ms += ms(t3 - t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read_ms / n;
  state.counters["convert_ms"] = convert_ms / n;
  state.counters["parse_ms"] = parse_ms / n;
  state.counters["loudness_ms"] = loudness_ms / n;
  state.counters["total_ms"] = (read_ms + convert_ms + parse_ms + loudness_ms) / n;
}

void BM_PgmLoadMp3(benchmark::State& state) { load(state, "song.mp3"); }
void BM_PgmLoadFlac(benchmark::State& state) { load(state, "song.flac"); }
BENCHMARK(BM_PgmLoadMp3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PgmLoadFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tova
