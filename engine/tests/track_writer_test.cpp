// The WAV track writer: 24-bit conversion and headers, leading silence for late
// tracks, one length for all files at the end, the size cap, the header refresh
// that keeps a growing file readable, every failure of the disk through the file
// seam, a stalled disk under a running audio callback, and an hour at both
// device rates on a manual clock.

#include "engine/src/record/track_writer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/tests/record_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace track_writer_tests {
namespace {

using namespace std::chrono_literals;
using Call = test::FaultyFiles::Call;

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::int32_t sample_at(const std::vector<std::uint8_t>& b, std::size_t index) {
  const std::size_t at = 44 + 3 * index;
  const std::uint32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
  return static_cast<std::int32_t>(v << 8) >> 8;
}

// A shell command's output, its error output included ("" where it cannot start).
std::string command_output(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

// What soxi says of a file: "channels rate bits samples".
std::string soxi(const std::filesystem::path& p) {
  std::string out = command_output(
      fmt::format("soxi -c '{0}' && soxi -r '{0}' && soxi -b '{0}' && soxi -s '{0}' 2>&1", p.string()));
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool have_soxi() { return std::system("command -v soxi >/dev/null 2>&1") == 0; }

// Checks that a finished file is what its header says and soxi agrees; returns
// its frames.
std::uint64_t check_wav(const std::filesystem::path& p, std::uint16_t channels) {
  const std::vector<std::uint8_t> b = read_file(p);
  EXPECT_GE(b.size(), 44u) << p;
  if (b.size() < 44) return 0;
  const std::uint32_t data = u32_at(b, 40);
  EXPECT_EQ(data + 44u, b.size()) << p;
  EXPECT_EQ(u32_at(b, 4), data + 36u) << p;
  EXPECT_EQ(b[22], channels) << p;
  const std::uint64_t frames = data / (3u * channels);
  if (have_soxi()) {
    EXPECT_EQ(soxi(p), fmt::format("{} 48000 24 {}", channels, frames)) << p;
  }
  return frames;
}

TEST(WavTrack, SamplesAndHeader) {
  struct Case {
    float in;
    std::int32_t out;
  };
  const Case cases[] = {{1.5f, 8388607},  {-1.5f, -8388607}, {NAN, 0},       {0.5f, 4194304},
                        {-0.5f, -4194304}, {0.0f, 0},        {1.0f, 8388607}, {INFINITY, 8388607}};
  for (const Case& c : cases) EXPECT_EQ(pcm24(c.in), c.out) << c.in;

  const auto h = wav_header(2, 600);
  const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 0x7C, 0x02, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16,  0,   0,   0,   1,    0,    2, 0, 0x80, 0xBB, 0, 0, 0x00, 0x65, 0x04, 0,
                                     6,   0,   24,  0,   'd',  'a',  't', 'a', 0x58, 0x02, 0, 0};
  EXPECT_TRUE(std::equal(h.begin(), h.end(), std::begin(expected)));
  const auto mono = wav_header(1, 0);
  EXPECT_EQ(mono[22], 1);
  EXPECT_EQ(mono[28] | (mono[29] << 8) | (mono[30] << 16), 144000);
  EXPECT_EQ(mono[32], 3);
  // Sizes saturate past what 32 bits hold.
  const auto big = wav_header(2, 0xFFFFFFDCull);
  EXPECT_EQ(big[4] & big[5] & big[6] & big[7], 0xFF);
  EXPECT_EQ(big[43], 0xFF);
  const auto huge = wav_header(2, 0x1'0000'0005ull);
  EXPECT_EQ(huge[40] & huge[41] & huge[42] & huge[43], 0xFF);
}

TEST(WavTrack, ErrorReasons) {
  EXPECT_EQ(write_error_reason(ENOSPC),
            (RecordFailure{RecordFailureKind::disk_full, "硬碟滿了,錄音停止;已經錄好的檔案留著"}));
  EXPECT_EQ(write_error_reason(EDQUOT).kind, RecordFailureKind::disk_full);
  EXPECT_EQ(write_error_reason(EIO),
            (RecordFailure{RecordFailureKind::write_error,
                           "寫不進錄音檔(Input/output error),錄音停止;已經錄好的檔案留著"}));
}

// The writer on its own thread over rings the test fills by hand.
struct WriterRig {
  explicit WriterRig(std::shared_ptr<RecordFiles> files = posix_record_files(), RecordLimits limits = {},
                     std::size_t ring_samples = TrackRings::kDefaultCapacity)
      : rings(std::make_shared<TrackRings>(ring_samples)) {
    folder = dir.path();
    thread = std::thread([this, files, limits] {
      write_tracks(WriterSetup{rings, folder, limits, shared, files, &clock});
    });
  }
  ~WriterRig() { stop(); }

  void request(std::string name, std::uint8_t slot, std::optional<std::uint16_t> channels) {
    shared->add_requests({TrackRequest{std::move(name), slot, channels}});
  }
  // Pushes `frames` stereo frames of (l, r) into the slots given, all at once.
  void push(std::initializer_list<std::size_t> slots, std::size_t frames, float l, float r) {
    std::vector<float> block(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
      block[2 * i] = l;
      block[2 * i + 1] = r;
    }
    for (const std::size_t s : slots) ASSERT_TRUE(rings->ring(s).push_all(block)) << s;
    shared->wake();
  }
  // Waits until the writer has taken everything pushed.
  void drained(std::initializer_list<std::size_t> slots) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const std::size_t s : slots) {
      while (rings->ring(s).readable() != 0 && !shared->failed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  void wait_failed() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!shared->failure.get().has_value() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  void stop() {
    if (!thread.joinable()) return;
    shared->stop_requested.store(true);
    shared->wake();
    thread.join();
  }
  std::filesystem::path file(const std::string& name) const { return folder / name; }

  test::RecordDir dir;
  std::filesystem::path folder;
  ManualClock clock;
  std::shared_ptr<RecordShared> shared = std::make_shared<RecordShared>();
  std::shared_ptr<TrackRings> rings;
  std::thread thread;
};

TEST(WavTrack, MonoIsTheMeanAndLateTracksStartWithSilence) {
  ::testing::internal::CaptureStderr();
  WriterRig rig;
  rig.request("混音", kRecordMixSlot, 2);
  rig.request("節拍器", kRecordMetronomeSlot, 1);
  rig.push({kRecordMixSlot, kRecordMetronomeSlot, 0, 1}, 48000, 0.5f, -0.25f);
  rig.drained({0, 1});
  // A member heard from 1 s on, in stereo; a member never heard.
  rig.shared->channels[0].store(2);
  rig.request("Anna", 0, std::nullopt);
  rig.request("Ben", 1, std::nullopt);
  rig.push({kRecordMixSlot, kRecordMetronomeSlot, 0, 1}, 24000, 0.25f, 0.25f);
  rig.drained({0});
  // The mix runs on a little longer than the others when stop comes.
  rig.push({kRecordMixSlot}, 100, 0.1f, 0.1f);
  rig.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  EXPECT_EQ(rig.shared->failure.get(), std::nullopt);
  EXPECT_EQ(rig.shared->files.load(), 4u);
  for (const std::size_t slot : {std::size_t{0}, std::size_t{1}, kRecordMixSlot, kRecordMetronomeSlot}) {
    EXPECT_EQ(rig.shared->claimed[slot].load(), 1) << slot;
  }
  // Counted as written before the cut to one length.
  EXPECT_EQ(rig.shared->bytes.load(), 4u * 44u + 72100u * 6u + 72000u * 3u + 72000u * 6u + 72000u * 3u);

  EXPECT_EQ(check_wav(rig.file("混音.wav"), 2), 72000u);
  EXPECT_EQ(check_wav(rig.file("節拍器.wav"), 1), 72000u);
  EXPECT_EQ(check_wav(rig.file("Anna.wav"), 2), 72000u);
  EXPECT_EQ(check_wav(rig.file("Ben.wav"), 1), 72000u);

  const auto mix = read_file(rig.file("混音.wav"));
  EXPECT_EQ(sample_at(mix, 0), 4194304);
  EXPECT_EQ(sample_at(mix, 1), -2097152);
  const auto click = read_file(rig.file("節拍器.wav"));
  EXPECT_EQ(sample_at(click, 0), pcm24(0.125f));  // the mean of 0.5 and -0.25
  EXPECT_EQ(sample_at(click, 50000), pcm24(0.25f));
  const auto anna = read_file(rig.file("Anna.wav"));
  EXPECT_EQ(sample_at(anna, 2 * 47999 + 1), 0);  // 1 s of silence in front
  EXPECT_EQ(sample_at(anna, 2 * 48000), pcm24(0.25f));
  const auto ben = read_file(rig.file("Ben.wav"));
  EXPECT_EQ(sample_at(ben, 71999), 0);
}

// The system's file calls, counting the bytes each file is sent by sequential
// writes (the leading silence went that way once; the header refresh does not).
class CountingFiles final : public RecordFiles {
 public:
  int create(const std::filesystem::path& path) override {
    const int fd = real_->create(path);
    const std::lock_guard lock(mutex_);
    if (fd >= 0) names_[fd] = path.filename().string();
    return fd;
  }
  long write(int fd, std::span<const std::uint8_t> bytes) override {
    const long n = real_->write(fd, bytes);
    const std::lock_guard lock(mutex_);
    if (n > 0) written_[names_[fd]] += static_cast<std::uint64_t>(n);
    return n;
  }
  long write_at(int fd, std::span<const std::uint8_t> b, std::uint64_t at) override { return real_->write_at(fd, b, at); }
  int sync(int fd) override { return real_->sync(fd); }
  int truncate(int fd, std::uint64_t length) override { return real_->truncate(fd, length); }
  long long seek(int fd, std::uint64_t offset) override { return real_->seek(fd, offset); }
  long long size(int fd) override { return real_->size(fd); }
  int close(int fd) override { return real_->close(fd); }
  int unlink(const std::filesystem::path& path) override { return real_->unlink(path); }
  std::uint64_t written(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return written_[name];
  }

 private:
  std::shared_ptr<RecordFiles> real_ = posix_record_files();
  std::mutex mutex_;
  std::map<int, std::string> names_;
  std::map<std::string, std::uint64_t> written_;
};

// What ffprobe says of a file's audio: "codec,rate,channels,samples".
std::string ffprobe(const std::filesystem::path& p) {
  std::string out = command_output(fmt::format(
      "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate,duration_ts -of csv=p=0 '{}' 2>&1",
      p.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

// The silence in front of a late track is a hole the file grows past, never
// zeros written: a member heard from 2 s on, and one never heard (opened in the
// stop pass, the whole recording long), cost their header and their own
// samples only. The files read as silence in front, with one length for all,
// for soxi and ffprobe alike.
TEST(WavTrack, ALateTracksSilenceIsNotWritten) {
  if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "ffprobe is not installed";
  auto files = std::make_shared<CountingFiles>();
  WriterRig rig(files);
  rig.request("混音", kRecordMixSlot, 2);
  rig.push({kRecordMixSlot, 0, 1}, 96000, 0.5f, 0.5f);
  rig.drained({kRecordMixSlot, 0, 1});
  rig.shared->channels[0].store(2);
  rig.request("Anna", 0, std::nullopt);
  rig.request("Ben", 1, std::nullopt);
  rig.push({kRecordMixSlot, 0, 1}, 24000, 0.25f, 0.25f);
  rig.drained({kRecordMixSlot, 0, 1});
  rig.stop();
  EXPECT_EQ(rig.shared->failure.get(), std::nullopt);

  EXPECT_EQ(files->written("Anna.wav"), 44u + 24000u * 6u);
  EXPECT_EQ(files->written("Ben.wav"), 44u);
  EXPECT_EQ(files->written("混音.wav"), 44u + 120000u * 6u);
  // Counted as the files hold them, silence included.
  EXPECT_EQ(rig.shared->bytes.load(), 3u * 44u + 120000u * 6u + 120000u * 6u + 120000u * 3u);

  EXPECT_EQ(check_wav(rig.file("Anna.wav"), 2), 120000u);
  EXPECT_EQ(check_wav(rig.file("Ben.wav"), 1), 120000u);
  const auto anna = read_file(rig.file("Anna.wav"));
  EXPECT_EQ(sample_at(anna, 0), 0);
  EXPECT_EQ(sample_at(anna, 2 * 95999 + 1), 0);
  EXPECT_EQ(sample_at(anna, 2 * 96000), pcm24(0.25f));
  const auto ben = read_file(rig.file("Ben.wav"));
  EXPECT_TRUE(std::all_of(ben.begin() + 44, ben.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(ffprobe(rig.file("Anna.wav")), "pcm_s24le,48000,2,120000");
  EXPECT_EQ(ffprobe(rig.file("Ben.wav")), "pcm_s24le,48000,1,120000");
}

TEST(WavTrack, TheSizeCapStopsBeforeTheBlock) {
  RecordLimits limits;
  limits.max_file_data_bytes = 6000;  // 1,000 stereo frames
  ::testing::internal::CaptureStderr();
  WriterRig rig(posix_record_files(), limits);
  rig.request("混音", kRecordMixSlot, 2);
  rig.push({kRecordMixSlot}, 900, 0.5f, 0.5f);
  rig.drained({kRecordMixSlot});
  rig.push({kRecordMixSlot}, 200, 0.5f, 0.5f);
  rig.wait_failed();
  EXPECT_TRUE(rig.shared->failed.load());
  rig.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "錄音寫檔出錯:單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著\n");
  EXPECT_EQ(rig.shared->failure.get(),
            (RecordFailure{RecordFailureKind::write_error, "單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著"}));
  EXPECT_EQ(check_wav(rig.file("混音.wav"), 2), 900u);
}

TEST(WavTrack, ARefreshedFileIsReadableWhileItGrows) {
  RecordLimits limits;
  limits.header_refresh = 1s;
  auto files = std::make_shared<test::FaultyFiles>();
  WriterRig rig(files, limits);
  rig.request("混音", kRecordMixSlot, 2);
  rig.push({kRecordMixSlot}, 30000, 0.25f, 0.25f);
  rig.drained({kRecordMixSlot});
  rig.clock.advance(1s);
  rig.shared->wake();
  // The refresh flushes the buffer and writes the sizes: a copy taken now is a
  // whole WAV file of the frames so far.
  const std::filesystem::path live = rig.file("混音.wav");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::uint8_t> copy;
  do {
    std::this_thread::sleep_for(1ms);
    copy = read_file(live);
  } while ((copy.size() < 44 || u32_at(copy, 40) != 180000u) && std::chrono::steady_clock::now() < deadline);
  const std::filesystem::path copied = rig.dir.path() / "copy.wav";
  std::ofstream(copied, std::ios::binary).write(reinterpret_cast<const char*>(copy.data()),
                                                static_cast<std::streamsize>(copy.size()));
  EXPECT_EQ(check_wav(copied, 2), 30000u);
  rig.stop();
  EXPECT_EQ(check_wav(live, 2), 30000u);
}

TEST(WavTrack, ShortWritesGoOnWithTheRest) {
  auto files = std::make_shared<test::FaultyFiles>();
  files->short_writes = 1000;
  WriterRig rig(files);
  rig.request("混音", kRecordMixSlot, 2);
  rig.push({kRecordMixSlot}, 40000, 0.5f, -0.5f);
  rig.stop();
  EXPECT_EQ(rig.shared->failure.get(), std::nullopt);
  EXPECT_EQ(check_wav(rig.file("混音.wav"), 2), 40000u);
  const auto b = read_file(rig.file("混音.wav"));
  EXPECT_EQ(sample_at(b, 2 * 39999 + 1), -4194304);
}

TEST(WavTrack, EveryDiskFailureLeavesTheOtherFilesFinished) {
  // The member track "Anna" is the one that meets the fault: it opens 1 s late,
  // after the other two.
  const auto anna = [](const std::filesystem::path& p) { return p.filename() == "Anna.wav"; };
  struct Case {
    const char* name;
    std::function<int(Call, const std::filesystem::path&, int&)> fault;
    RecordFailure expected;
    enum { gone, whole, as_left } anna;  // Anna's file at the end
    RecordLimits limits;
  };
  RecordLimits quick;
  quick.header_refresh = 1s;
  const std::string eio = "寫不進錄音檔(Input/output error),錄音停止;已經錄好的檔案留著";
  const RecordFailure full{RecordFailureKind::disk_full, "硬碟滿了,錄音停止;已經錄好的檔案留著"};
  const Case cases[] = {
      {"ENOSPC on samples",
       // Anna's header and first buffer of samples, then the disk is full.
       [&](Call c, const auto& p, int& writes) { return c == Call::write && anna(p) && ++writes > 2 ? ENOSPC : 0; },
       full, Case::whole, {}},
      {"EDQUOT at refresh", [&](Call c, const auto& p, int&) { return c == Call::sync && anna(p) ? EDQUOT : 0; },
       full, Case::whole, quick},
      {"EIO on the final header",
       [&](Call c, const auto& p, int&) { return c == Call::write_at && anna(p) ? EIO : 0; },
       RecordFailure{RecordFailureKind::write_error, eio}, Case::as_left, {}},
      {"ENOSPC in leading silence",
       [&](Call c, const auto& p, int&) { return c == Call::write && anna(p) ? ENOSPC : 0; }, full, Case::gone, {}},
      {"EIO growing the file past its silence",
       [&](Call c, const auto& p, int&) { return c == Call::truncate && anna(p) ? EIO : 0; },
       RecordFailure{RecordFailureKind::write_error, eio}, Case::gone, {}},
      {"a crash", [&](Call c, const auto& p, int& writes) -> int {
         if (c == Call::write && anna(p) && ++writes > 2) throw std::runtime_error("boom");
         return 0;
       },
       RecordFailure{RecordFailureKind::write_error, "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著"}, Case::as_left, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int writes = 0;
    auto files = std::make_shared<test::FaultyFiles>(
        [&](Call call, const std::filesystem::path& p) { return c.fault(call, p, writes); });
    ::testing::internal::CaptureStderr();
    WriterRig rig(files, c.limits);
    rig.request("混音", kRecordMixSlot, 2);
    rig.request("我-Me", kRecordOwnSlot, 1);
    rig.push({kRecordMixSlot, kRecordOwnSlot, 0}, 48000, 0.5f, 0.5f);
    rig.drained({0});
    rig.request("Anna", 0, 2);
    for (int i = 0; i < 4; ++i) {
      rig.push({kRecordMixSlot, kRecordOwnSlot, 0}, 12000, 0.25f, 0.25f);
      rig.drained({0});
    }
    if (c.limits.header_refresh == 1s) {
      rig.clock.advance(1s);
      rig.shared->wake();
      rig.wait_failed();
    }
    rig.stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rig.shared->failed.load());
    EXPECT_EQ(rig.shared->failure.get(), c.expected);
    EXPECT_EQ(log, fmt::format("錄音寫檔出錯:{}\n", c.expected.message));
    // The files that did not fail are whole, of one length.
    const std::uint64_t mix = check_wav(rig.file("混音.wav"), 2);
    EXPECT_EQ(check_wav(rig.file("我-Me.wav"), 1), mix);
    EXPECT_GE(mix, 48000u);
    EXPECT_EQ(std::filesystem::exists(rig.file("Anna.wav")), c.anna != Case::gone);
    if (c.anna == Case::whole) {
      EXPECT_EQ(check_wav(rig.file("Anna.wav"), 2), mix);
    }
  }
}

TEST(WavTrack, ACreateFailureNamesTheFileAndTakenNamesGetANumber) {
  ::testing::internal::CaptureStderr();
  WriterRig rig;
  std::ofstream(rig.file("混音.wav")) << "someone else's";
  for (int n = 2; n <= 99; ++n) std::ofstream(rig.file(fmt::format("伴奏-{}.wav", n))) << "x";
  std::ofstream(rig.file("伴奏.wav")) << "x";
  rig.request("混音", kRecordMixSlot, 2);
  rig.push({kRecordMixSlot, kRecordPgmSlot, kRecordMetronomeSlot}, 100, 0.5f, 0.5f);
  rig.drained({kRecordMixSlot, kRecordPgmSlot});
  rig.request("伴奏", kRecordPgmSlot, 2);  // "伴奏-100.wav" is the last free name
  rig.request("伴奏", kRecordMetronomeSlot, 1);  // and then none is left
  rig.wait_failed();
  rig.stop();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(rig.file("混音.wav")).size(), 14u);  // untouched
  EXPECT_EQ(check_wav(rig.file("混音-2.wav"), 2), 100u);
  EXPECT_EQ(check_wav(rig.file("伴奏-100.wav"), 2), 100u);
  const std::optional<RecordFailure> f = rig.shared->failure.get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, RecordFailureKind::write_error);
  EXPECT_EQ(f->message, fmt::format("開不了錄音檔 {}(File exists),錄音停止;已經錄好的檔案留著",
                                    rig.file("伴奏-100.wav").string()));
}

// A disk that stalls for 3 s of audio while the output callback keeps running:
// the callback never waits, the blocks that find no room are counted, and the
// files hold exactly the frames that went into the rings.
TEST(WavTrack, AStalledDiskNeverBlocksTheCallback) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  auto files = std::make_shared<test::FaultyFiles>([&](Call c, const std::filesystem::path&) {
    if (c == Call::write) {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return open_gate; });
    }
    return 0;
  });
  test::RecordDir dir;
  auto ctx = test::lobby_context();
  ctx->recorder.files = files;
  RecordPlan plan;
  plan.members = plan.pgm = false;
  ::testing::internal::CaptureStderr();
  test::start_test_recording(*ctx, dir.path(), plan);
  std::shared_ptr<RecordTaps> taps = ctx->recorder_taps.load();
  ASSERT_NE(taps, nullptr);
  constexpr std::size_t kBlock = 64;
  constexpr std::size_t kBlocks = 3 * 48000 / kBlock;
  {
    rt_guard::ExpectRealtimeSafe guard;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      auto block = taps->open(kBlock);
      if (block) block->finish();
    }
  }
  EXPECT_GT(taps->dropped(), 0u);
  EXPECT_EQ(taps->frames() + taps->dropped() * kBlock, kBlocks * kBlock);
  {
    const std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  const std::optional<RecordingSummary> summary = stop_recording(*ctx);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::saved);
  EXPECT_EQ(summary->dropped, taps->dropped());
  std::vector<std::filesystem::path> made;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::directory_iterator(dir.path())->path())) {
    made.push_back(e.path());
  }
  ASSERT_EQ(made.size(), 2u);
  for (const auto& p : made) {
    EXPECT_EQ(check_wav(p, p.filename() == "混音.wav" ? 2 : 1), taps->frames()) << p;
  }
}

// Files that keep their size and the head of each file in memory only: an hour
// of audio needs no gigabytes on disk.
class SizedFiles final : public RecordFiles {
 public:
  struct File {
    std::uint64_t size = 0;
    std::uint64_t at = 0;
    std::array<std::uint8_t, 44> head{};
    int syncs = 0;
  };
  int create(const std::filesystem::path& path) override {
    const std::lock_guard lock(mutex_);
    names[next_] = path.filename().string();
    files[next_] = File{};
    return next_++;
  }
  long write(int fd, std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(mutex_);
    File& f = files[fd];
    put(f, bytes, f.at);
    f.at += bytes.size();
    return static_cast<long>(bytes.size());
  }
  long write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) override {
    const std::lock_guard lock(mutex_);
    put(files[fd], bytes, offset);
    return static_cast<long>(bytes.size());
  }
  int sync(int fd) override {
    const std::lock_guard lock(mutex_);
    ++files[fd].syncs;
    return 0;
  }
  int truncate(int fd, std::uint64_t length) override {
    const std::lock_guard lock(mutex_);
    files[fd].size = length;
    return 0;
  }
  long long seek(int fd, std::uint64_t offset) override {
    const std::lock_guard lock(mutex_);
    files[fd].at = offset;
    return static_cast<long long>(offset);
  }
  long long size(int fd) override {
    const std::lock_guard lock(mutex_);
    return static_cast<long long>(files[fd].size);
  }
  int close(int) override { return 0; }
  int unlink(const std::filesystem::path&) override { return 0; }

  std::map<int, File> files;
  std::map<int, std::string> names;

 private:
  static void put(File& f, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    for (std::size_t i = 0; i < bytes.size() && offset + i < 44; ++i) f.head[offset + i] = bytes[i];
    f.size = std::max<std::uint64_t>(f.size, offset + bytes.size());
  }
  std::mutex mutex_;
  int next_ = 3;
};

// An hour recorded from a device at 44.1 or 48 kHz, fed block by block as the
// output callback produces 48 kHz frames from the device's periods, on a manual
// clock: the header is refreshed every 10 s of the hour, and the final files
// hold the hour to the frame.
TEST(WavTrack, AnHourAtEitherDeviceRate) {
  for (const std::uint64_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto files = std::make_shared<SizedFiles>();
    WriterRig rig(files);
    rig.request("混音", kRecordMixSlot, 2);
    rig.request("節拍器", kRecordMetronomeSlot, 1);
    // The refresh interval counts from the writer's start.
    const auto started = std::chrono::steady_clock::now() + 30s;
    while (rig.shared->claimed[kRecordMixSlot].load() == 0 && std::chrono::steady_clock::now() < started) {
      std::this_thread::yield();
    }
    constexpr std::uint64_t kPeriod = 256;  // device frames per callback
    std::uint64_t device = 0;
    std::uint64_t frames = 0;
    std::vector<float> block(2 * 600, 0.25f);
    for (std::uint64_t second = 1; second <= 3600; ++second) {
      // The clock first: every pass that sees this second's frames sees its time.
      rig.clock.advance(1s);
      // One second of device time, in whole periods and the part of one.
      while (device < second * rate) {
        const std::uint64_t next = std::min(device + kPeriod, second * rate);
        const std::uint64_t n = next * 48000 / rate - device * 48000 / rate;
        for (const std::size_t s : {kRecordMixSlot, kRecordMetronomeSlot}) {
          ASSERT_TRUE(rig.rings->ring(s).push_all(std::span<const float>(block.data(), 2 * n)));
        }
        frames += n;
        device = next;
      }
      rig.shared->wake();
      // The pass that took this second (and its refresh) is done when the
      // bytes counter holds it.
      const std::uint64_t expected = 2 * 44 + frames * 9;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (rig.shared->bytes.load() != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      ASSERT_EQ(rig.shared->bytes.load(), expected) << second;
    }
    EXPECT_EQ(frames, 3600u * 48000u);
    rig.stop();
    EXPECT_EQ(rig.shared->failure.get(), std::nullopt);
    ASSERT_EQ(files->files.size(), 2u);
    for (const auto& [fd, f] : files->files) {
      const std::uint16_t channels = files->names[fd] == "混音.wav" ? 2 : 1;
      const std::uint64_t data = 3600ull * 48000ull * 3ull * channels;
      EXPECT_EQ(f.size, 44 + data);
      const std::vector<std::uint8_t> head(f.head.begin(), f.head.end());
      EXPECT_EQ(u32_at(head, 40), data);
      EXPECT_EQ(u32_at(head, 4), data + 36);
      EXPECT_EQ(f.syncs, 360 + 1);  // every 10 s, and once at the end
    }
  }
}

// The real kernel's file-size limit: the write that passes it fails (EFBIG, the
// signal ignored), the recording ends as a write error, and the file is cut to
// whole frames with a header soxi agrees with.
TEST(WavTrack, TheKernelsFileSizeLimitEndsAsAWriteError) {
  if (!have_soxi()) TOVA_PEER_MISSING() << "soxi (sox) is not installed";
  test::RecordDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200000, 200000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto shared = std::make_shared<RecordShared>();
    auto rings = std::make_shared<TrackRings>();
    shared->add_requests({TrackRequest{"混音", static_cast<std::uint8_t>(kRecordMixSlot), 2}});
    std::vector<float> second(2 * 48000, 0.5f);
    (void)rings->ring(kRecordMixSlot).push_all(second);
    shared->stop_requested.store(true);
    ManualClock clock;
    write_tracks(WriterSetup{rings, dir.path(), RecordLimits{}, shared, posix_record_files(), &clock});
    const std::optional<RecordFailure> f = shared->failure.get();
    const bool as_expected =
        f.has_value() && f->kind == RecordFailureKind::write_error &&
        f->message == "寫不進錄音檔(File too large),錄音停止;已經錄好的檔案留著";
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::uint64_t frames = check_wav(dir.path() / "混音.wav", 2);
  EXPECT_GT(frames, 0u);
  EXPECT_LE(44 + frames * 6, 200000u);
}

}  // namespace
}  // namespace track_writer_tests
}  // namespace tova
