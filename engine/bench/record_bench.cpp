// The recording writer "record" with 12 stereo tracks (10 members, the own
// signal, the mix):
//   - its share of one core and its conversion and buffered-writing rate, with
//     the file calls going to /dev/null, against the 3.456 MB/s those tracks
//     produce (12 x 48,000 frames x 2 samples x 3 bytes);
//   - the longest pass when every pass refreshes its 12 real files (sizes
//     patched, fsync), against the 2 s of slack the rings give.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/src/record/track_writer.h"

namespace tova {
namespace {

constexpr std::size_t kTracks = 12;
constexpr std::size_t kSlots[kTracks] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kRecordOwnSlot, kRecordMixSlot};
constexpr double kProducedBytesPerSecond = 12.0 * 48000.0 * 2.0 * 3.0;

// The system's calls, with every file opened on /dev/null: the writer's own
// work and the write calls, without a disk.
class NullDeviceFiles final : public RecordFiles {
 public:
  int create(const std::filesystem::path&) override {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  long write(int fd, std::span<const std::uint8_t> b) override {
    const ssize_t n = ::write(fd, b.data(), b.size());
    written_.fetch_add(static_cast<std::uint64_t>(std::max<ssize_t>(n, 0)), std::memory_order_relaxed);
    return n < 0 ? -errno : static_cast<long>(n);
  }
  long write_at(int, std::span<const std::uint8_t> b, std::uint64_t) override { return static_cast<long>(b.size()); }
  int sync(int) override { return 0; }
  int truncate(int, std::uint64_t) override { return 0; }
  long long seek(int, std::uint64_t offset) override { return static_cast<long long>(offset); }
  long long size(int) override { return 44; }
  int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
  int unlink(const std::filesystem::path&) override { return 0; }

 private:
  std::atomic<std::uint64_t> written_{0};
};

struct BenchWriter {
  BenchWriter(std::shared_ptr<RecordFiles> files, const std::filesystem::path& folder, RecordLimits limits) {
    for (std::size_t k = 0; k < kTracks; ++k) {
      shared->add_requests({TrackRequest{"track" + std::to_string(k), static_cast<std::uint8_t>(kSlots[k]), 2}});
    }
    thread = std::thread([=, this] { write_tracks(WriterSetup{rings, folder, limits, shared, files, &clock}); });
    (void)pthread_getcpuclockid(thread.native_handle(), &cpu_clock);
  }
  ~BenchWriter() {
    shared->stop_requested.store(true);
    shared->wake();
    thread.join();
  }
  // Pushes `frames` of audio into the 12 rings and waits until the writer has
  // taken them (and finished that pass).
  void feed(const std::vector<float>& block, std::size_t frames) {
    for (const std::size_t s : kSlots) (void)rings->ring(s).push_all(std::span<const float>(block.data(), 2 * frames));
    expected += 12u * frames * 6u;
    shared->wake();
    while (shared->bytes.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
  }
  double cpu_seconds() const {
    timespec ts{};
    clock_gettime(cpu_clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

  ManualClock clock;
  std::shared_ptr<RecordShared> shared = std::make_shared<RecordShared>();
  std::shared_ptr<TrackRings> rings = std::make_shared<TrackRings>();
  std::uint64_t expected = 12u * 44u;
  std::thread thread;
  clockid_t cpu_clock{};
};

std::vector<float> test_block(std::size_t frames) {
  std::vector<float> block(2 * frames);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i % 1000) - 0.5f;
  return block;
}

// One second of 12 stereo tracks per iteration.
void BM_RecordWriterThroughput(benchmark::State& state) {
  BenchWriter w(std::make_shared<NullDeviceFiles>(), "/nonexistent", RecordLimits{});
  const std::vector<float> block = test_block(48000);
  w.feed(block, 1);  // the files are open from here on
  const double cpu_start = w.cpu_seconds();
  std::int64_t seconds = 0;
  for (auto _ : state) {
    w.feed(block, 48000);
    ++seconds;
  }
  const double cpu = w.cpu_seconds() - cpu_start;
  const double rate = cpu > 0 ? kProducedBytesPerSecond * static_cast<double>(seconds) / cpu : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(kProducedBytesPerSecond) * seconds);
  // The writer thread's CPU time per second of recorded audio.
  state.counters["core_share_percent"] = cpu / static_cast<double>(std::max<std::int64_t>(seconds, 1)) * 100.0;
  state.counters["writer_MB_per_s"] = rate / 1e6;
  state.counters["produced_MB_per_s"] = kProducedBytesPerSecond / 1e6;
}
BENCHMARK(BM_RecordWriterThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass of 20 ms of audio that refreshes 12 real files every time: the sizes
// patched and a full fsync of each. The longest such pass is what the rings'
// 2 s of slack must cover.
void BM_RecordRefreshPass(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tova-record-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder = tmpl;
  double longest_ms = 0;
  {
    RecordLimits limits;
    limits.header_refresh = std::chrono::nanoseconds(0);  // every pass refreshes
    BenchWriter w(posix_record_files(), folder, limits);
    const std::vector<float> block = test_block(960);
    w.feed(block, 1);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      w.feed(block, 960);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      longest_ms = std::max(longest_ms, ms);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  state.counters["longest_pass_ms"] = longest_ms;
  state.counters["ring_slack_ms"] = 2000;
}
BENCHMARK(BM_RecordRefreshPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace tova
