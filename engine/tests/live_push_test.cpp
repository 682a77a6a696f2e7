// The broadcast end to end: sources fed through the push's tap, mixed, encoded
// and cut by the "push" thread, written by the folder target, then read by real
// players (ffprobe, ffmpeg from files and as HLS over loopback HTTP).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "engine/src/push/live_mix_form.h"
#include "engine/src/push/live_push.h"
#include "engine/src/push/packager.h"
#include "engine/src/push/push_control.h"
#include "engine/src/push/segment_format.h"
#include "engine/tests/net_test_support.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace live_push_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The packager's 20 ms passes in 1 ms: a 12-s broadcast is packaged in well
// under a second of real time.
class QuickWaits final : public PushWaits {
 public:
  void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Quick waits whose start refuses a thread by name, or the encoder.
class FaultyWaits final : public PushWaits {
 public:
  void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::optional<std::string> refuse_thread(std::string_view name) const override {
    if (refused == name) return "Resource temporarily unavailable";
    return std::nullopt;
  }
  Result<OpusEncoder> open_encoder() const override {
    if (encoder_fails) return fail("memory allocation failed");
    return PushWaits::open_encoder();
  }
  std::optional<std::string_view> refused;
  bool encoder_fails = false;
};

ByteList read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteList(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t be32(const ByteList& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The top-level box of `type` in a segment: its offset, or the size when absent.
std::size_t find_box(const ByteList& b, std::string_view type) {
  for (std::size_t at = 0; at + 8 <= b.size(); at += be32(b, at)) {
    if (std::string_view(reinterpret_cast<const char*>(b.data()) + at + 4, 4) == type) return at;
    if (be32(b, at) < 8) break;
  }
  return b.size();
}

// The Opus frames of a media segment, as its trun sizes cut its mdat.
std::vector<ByteList> frames_of(const ByteList& seg) {
  const std::size_t moof = find_box(seg, "moof");
  const std::size_t mdat = find_box(seg, "mdat");
  const std::uint32_t count = be32(seg, moof + 84);
  std::vector<ByteList> out;
  std::size_t at = mdat + 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t size = be32(seg, moof + 92 + 4 * i);
    out.emplace_back(seg.begin() + at, seg.begin() + at + size);
    at += size;
  }
  return out;
}

// The level row of `id` in a segment's levels box; empty without one.
std::vector<std::uint8_t> level_row(const ByteList& seg, std::uint16_t id) {
  if (find_box(seg, "uuid") != 0) return {};
  const std::size_t k = seg[25];
  const std::size_t s = seg[26];
  for (std::size_t r = 0; r < s; ++r) {
    const std::size_t at = 27 + r * (2 + k);
    if (((seg[at] << 8) | seg[at + 1]) == id) return std::vector<std::uint8_t>(seg.begin() + at + 2, seg.begin() + at + 2 + k);
  }
  return {};
}

// Amplitude of the `hz` component of a mono signal (Goertzel over the span).
double amplitude(std::span<const float> x, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    re += x[i] * std::cos(w * static_cast<double>(i));
    im -= x[i] * std::sin(w * static_cast<double>(i));
  }
  return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

// Threads of this process named "push" or "push-upload".
std::size_t push_threads() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && (name == "push" || name == "push-upload")) ++n;
  }
  return n;
}

// Waits (generously) until every push thread has ended: those of earlier tests
// end within a pass of their stop.
bool push_threads_end() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (push_threads() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// A push writing into a scratch live folder, fed through its tap.
class LivePushFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    push_.live_folder.set(folder_.path().string());
    push_.seams.waits = std::make_shared<QuickWaits>();
  }
  void TearDown() override { set_live_push(push_, std::nullopt); }

  void start(FrameEncode encode = {}) {
    push_.seams.encode = std::move(encode);
    ::testing::internal::CaptureStderr();
    set_live_push(push_, PushTarget{std::nullopt, "st", 2, 0, nullptr});
    log_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(push_.pushing()) << log_;
  }

  // Feeds `seconds` of 440 Hz on source 3 and 1 kHz on source 5 (each 0.25 peak)
  // in 960-frame calls, as the output callback would; a call the ring has no
  // room for is offered again.
  void feed(double seconds) {
    const auto tap = push_.read_tap();
    ASSERT_TRUE(tap);
    std::vector<float> a(960), b(960);
    const auto calls = static_cast<std::size_t>(std::lround(seconds * 50));
    for (std::size_t c = 0; c < calls; ++c) {
      for (std::size_t i = 0; i < 960; ++i) {
        const double t = static_cast<double>(fed_ + i) / 48000.0;
        a[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * t));
        b[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 1000 * t));
      }
      for (;;) {
        const std::uint64_t dropped = tap->dropped();
        std::optional<PushTap::Packet> packet = tap->open(960);
        ASSERT_TRUE(packet.has_value());
        packet->add_mono(3, 0, a);
        packet->add_mono(5, 0, b);
        packet->finish();
        if (tap->dropped() == dropped) break;
        std::this_thread::sleep_for(2ms);
      }
      fed_ += 960;
    }
  }

  fs::path segment_path(const std::string& name) const { return folder_.path() / "live" / "st" / name; }

  // Waits (generously) until the media segment `index` is in the folder.
  bool wait_for_segment(std::uint32_t index) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(segment_path(media_segment_name(2, index)))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // init + media segments 0..count-1 as one file.
  fs::path joined(std::uint32_t count) const {
    const fs::path out = folder_.path() / "joined.mp4";
    std::ofstream o(out, std::ios::binary);
    const auto put = [&](const fs::path& p) {
      const ByteList b = read_file(p);
      o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    put(segment_path(init_segment_name(2)));
    for (std::uint32_t i = 0; i < count; ++i) put(segment_path(media_segment_name(2, i)));
    return out;
  }

  // Decodes `input` with ffmpeg to interleaved stereo floats.
  std::vector<float> decode(const std::string& input, const std::string& options = "") const {
    const fs::path raw = folder_.path() / "decoded.f32";
    const test::CommandRun run = test::run_command(fmt::format("ffmpeg -v error -nostdin -y {} -i {} -f f32le -ac 2 {}",
                                                               options, test::sh_quoted(input),
                                                               test::sh_quoted(raw.string())));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const ByteList bytes = read_file(raw);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  static std::vector<float> left(const std::vector<float>& stereo, std::size_t from, std::size_t count) {
    std::vector<float> out;
    for (std::size_t i = from; i < from + count && 2 * i < stereo.size(); ++i) out.push_back(stereo[2 * i]);
    return out;
  }

  test::ScratchDir folder_;
  LivePush push_;
  std::string log_;
  std::uint64_t fed_ = 0;
};

// The same, read back by real players.
class LivePushRun : public LivePushFolder {
 protected:
  void SetUp() override {
    if (test::run_command("ffprobe -version && ffmpeg -version").exit_code != 0) TOVA_PEER_MISSING() << "ffprobe and ffmpeg are not installed";
    LivePushFolder::SetUp();
  }
};

TEST_F(LivePushRun, TwoTonesBecomeSegmentsThatPlayersDecodeWhole) {
  start();
  EXPECT_EQ(log_, "開始推流 st(紀元 2、從第 0 段)\n");
  feed(4);
  ASSERT_TRUE(wait_for_segment(0));
  // The room mutes source 5 for the rest of the broadcast.
  ASSERT_TRUE(apply_room_live_mix(push_, 1, 0.0f, 0, {Fader{5, 0.0f, 0.0f, true}}, Instant{} + 1h).has_value());
  feed(8);
  ASSERT_TRUE(wait_for_segment(2));

  // The stream as ffprobe sees it: Opus, 48 kHz stereo, a frame every 960 samples.
  const fs::path whole = joined(3);
  const test::CommandRun streams = test::run_command(
      "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of default=nw=1 " +
      test::sh_quoted(whole.string()));
  EXPECT_EQ(streams.output, "codec_name=opus\nsample_rate=48000\nchannels=2\n");
  const test::CommandRun packets = test::run_command("ffprobe -v error -show_entries packet=pts -of csv=p=0 " +
                                                     test::sh_quoted(whole.string()));
  std::vector<long> pts;
  std::istringstream lines(packets.output);
  for (std::string line; std::getline(lines, line);) pts.push_back(std::stol(line));
  ASSERT_EQ(pts.size(), 600u);
  for (std::size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(pts[i] - pts[i - 1], 960) << i;

  // Every frame as the encoder returned it, the table-of-contents byte first.
  for (std::uint32_t s = 0; s < 3; ++s) {
    for (const ByteList& f : frames_of(read_file(segment_path(media_segment_name(2, s))))) {
      ASSERT_FALSE(f.empty());
      ASSERT_LE(f.size(), 320u);
      ASSERT_EQ(f[0], 0xFC);
    }
  }

  // Decoded whole: three segments less the pre-skip, both tones at 0.25 until
  // the mute, then 440 Hz alone.
  const std::vector<float> pcm = decode(whole.string());
  EXPECT_EQ(pcm.size() / 2, 3u * 192000 - 120);
  const std::vector<float> before = left(pcm, 48000, 96000);
  EXPECT_NEAR(amplitude(before, 440), 0.25, 0.03);
  EXPECT_NEAR(amplitude(before, 1000), 0.25, 0.03);
  const std::vector<float> after = left(pcm, 192000 + 9600, 96000);
  EXPECT_NEAR(amplitude(after, 440), 0.25, 0.03);
  EXPECT_LT(amplitude(after, 1000), 0.005);

  // The levels box: -12 dB for both, then 255 for the muted source.
  const ByteList first = read_file(segment_path(media_segment_name(2, 0)));
  const ByteList third = read_file(segment_path(media_segment_name(2, 2)));
  EXPECT_EQ(level_row(first, 3), std::vector<std::uint8_t>(40, 12));
  EXPECT_EQ(level_row(first, 5), std::vector<std::uint8_t>(40, 12));
  EXPECT_EQ(level_row(third, 3), std::vector<std::uint8_t>(40, 12));
  EXPECT_EQ(level_row(third, 5), std::vector<std::uint8_t>(40, 255));

  // The same segments as an HLS stream served over loopback HTTP.
  test::ServiceDouble server;
  std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-MAP:URI=\"s/2-init.mp4\"\n";
  const auto serve = [&](const std::string& name) {
    const ByteList b = read_file(segment_path(name));
    test::ScriptedReply reply;
    reply.body.assign(b.begin(), b.end());
    reply.content_type = name.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp4";
    server.set_default("GET", "/live/st/" + name, reply);
  };
  serve(init_segment_name(2));
  for (std::uint32_t i = 0; i < 3; ++i) {
    playlist += "#EXTINF:4.000,\n" + media_segment_name(2, i) + "\n";
    serve(media_segment_name(2, i));
  }
  playlist += "#EXT-X-ENDLIST\n";
  test::ScriptedReply list;
  list.body = playlist;
  list.content_type = "application/vnd.apple.mpegurl";
  server.set_default("GET", "/live/st/index.m3u8", list);
  const std::vector<float> hls = decode(server.base_url() + "/live/st/index.m3u8");
  EXPECT_EQ(hls.size() / 2, 3u * 192000 - 120);
  EXPECT_NEAR(amplitude(left(hls, 48000, 96000), 1000), 0.25, 0.03);
}

TEST_F(LivePushRun, AFailingEncoderStillFillsEveryFrame) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start([calls](std::span<const float>, std::span<std::uint8_t>) {
    calls->fetch_add(1);
    return -1;
  });
  feed(4);
  ASSERT_TRUE(wait_for_segment(0));
  const ByteList seg = read_file(segment_path(media_segment_name(2, 0)));
  const std::vector<ByteList> frames = frames_of(seg);
  ASSERT_EQ(frames.size(), 200u);
  for (const ByteList& f : frames) ASSERT_EQ(f, ByteList{0xFC});
  EXPECT_EQ(calls->load(), 400);  // each frame tried, then silence tried
  const std::vector<float> pcm = decode(joined(1).string());
  EXPECT_EQ(pcm.size() / 2, 192000u - 120);
}

TEST_F(LivePushRun, AStopDropsTheSegmentInProgressAndARestartGoesOn) {
  start();
  feed(4);
  ASSERT_TRUE(wait_for_segment(0));
  feed(3.98);
  {
    // The index the packager reached, once it has counted segment 0.
    const std::lock_guard lock(push_.running_mutex);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (push_.running->next_index->load() < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  set_live_push(push_, std::nullopt);
  EXPECT_EQ(push_.stopped.get(), (StoppedPush{"st", 2, 1}));
  EXPECT_FALSE(push_.read_tap());

  // The same stream and epoch from index 0 again: it goes on at 1.
  set_live_push(push_, PushTarget{std::nullopt, "st", 2, 0, nullptr});
  ASSERT_TRUE(push_.pushing());
  feed(4);
  ASSERT_TRUE(wait_for_segment(1));
  EXPECT_EQ(be32(read_file(segment_path(media_segment_name(2, 1))), find_box(read_file(segment_path(media_segment_name(2, 1))), "moof") + 20), 1u);
}

// The real encoder refusing calls 200 to 299: the 50 frames from 4 s on (each
// tried, then tried as silence) become bare table-of-contents bytes, the push
// goes on, and the frames after them are the encoder's again.
TEST_F(LivePushRun, AnEncoderFailingMidwayCostsOnlyItsFrames) {
  auto opus = std::make_shared<OpusEncoder>(std::move(*OpusEncoder::create(960, 2)));
  auto calls = std::make_shared<int>(0);  // only "push" encodes
  start([opus, calls](std::span<const float> frame, std::span<std::uint8_t> out) {
    const int call = (*calls)++;
    if (call >= 200 && call < 300) return -1;
    return opus->encode(frame, out, kMaxLiveFrameBytes);
  });
  feed(12);
  ASSERT_TRUE(wait_for_segment(2));
  EXPECT_TRUE(push_.pushing());
  for (std::uint32_t s = 0; s < 3; ++s) {
    const std::vector<ByteList> frames = frames_of(read_file(segment_path(media_segment_name(2, s))));
    ASSERT_EQ(frames.size(), 200u);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const bool lost = s == 1 && f < 50;
      ASSERT_EQ(frames[f].size() == 1, lost) << s << " " << f;
      ASSERT_EQ(frames[f][0], 0xFC);
    }
  }
  const std::vector<float> pcm = decode(joined(3).string());
  EXPECT_EQ(pcm.size() / 2, 3u * 192000 - 120);
  EXPECT_NEAR(amplitude(left(pcm, 192000 + 96000, 48000), 440), 0.25, 0.03);
  EXPECT_NEAR(amplitude(left(pcm, 2 * 192000 + 48000, 96000), 1000), 0.25, 0.03);
}

// Starts the system refuses, or an encoder that does not open: the failure
// logged once however often the session asks, nothing left running or written,
// the tap cell untouched; the same wish starts once the fault is gone.
TEST_F(LivePushFolder, AFailedStartLeavesNothingBehindAndTheNextPassStarts) {
  const struct {
    std::optional<std::string_view> refused;  // the thread refused; none: the encoder
    std::string line;
  } cases[] = {
      {"push-upload", "推不了直播:開不了上傳執行緒:Resource temporarily unavailable\n"},
      {"push", "推不了直播:開不了推流執行緒:Resource temporarily unavailable\n"},
      {std::nullopt, "推不了直播:開不了編碼器:memory allocation failed\n"},
  };
  const PushTarget target{std::nullopt, "st", 2, 0, nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto faulty = std::make_shared<FaultyWaits>();
    faulty->refused = c.refused;
    faulty->encoder_fails = !c.refused.has_value();
    push_.seams.waits = faulty;
    ::testing::internal::CaptureStderr();
    set_live_push(push_, target);
    set_live_push(push_, target);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_FALSE(push_.pushing());
    EXPECT_FALSE(push_.read_tap());
    EXPECT_TRUE(push_threads_end());
    EXPECT_EQ(files_under(folder_.path()), 0u);

    // The fault gone, the session's next pass starts the push.
    push_.seams.waits = std::make_shared<QuickWaits>();
    start();
    EXPECT_EQ(log_, "開始推流 st(紀元 2、從第 0 段)\n");
    feed(4);
    EXPECT_TRUE(wait_for_segment(push_.stopped.get().has_value() ? push_.stopped.get()->next_segment : 0));
    ::testing::internal::CaptureStderr();
    set_live_push(push_, std::nullopt);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(push_threads_end());
    fs::remove_all(folder_.path() / "live");
  }
}

// The live.mix command's local half on its thread, the room's live_mix and the
// session's starts, restarts and stops of the push on another, and the output
// callback feeding whatever tap is current on a third: the thread sanitizer
// build finds any unguarded sharing here.
TEST(LivePushRaces, LiveMixWhileThePushStartsAndStops) {
  test::ScratchDir folder;
  LivePush push;
  push.live_folder.set(folder.path().string());
  push.seams.waits = std::make_shared<QuickWaits>();
  std::atomic<bool> done{false};
  std::thread commands([&] {
    ManualClock clock;
    for (int i = 0; !done.load(); ++i) {
      const LiveMixForm form{static_cast<double>(i % 10) - 5.0,
                             {LiveFaderForm{3, -static_cast<double>(i % 30), 0.0, i % 2 == 0}},
                             static_cast<std::uint8_t>(i % 101)};
      const tl::expected<LiveMixChange, CommandError> change = validate_live_mix(form);
      ASSERT_TRUE(change.has_value());
      apply_live_mix(push, *change, clock.now());
      clock.advance(1ms);
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread output([&] {
    const std::vector<float> tone(960, 0.1f);
    while (!done.load()) {
      if (const auto tap = push.read_tap()) {
        if (std::optional<PushTap::Packet> packet = tap->open(960)) {
          packet->add_mono(3, 0, tone);
          packet->add_mono(5, PushTap::kFlagDry, tone);
          packet->finish();
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });

  ::testing::internal::CaptureStderr();
  ManualClock clock;
  std::size_t starts = 0;
  for (std::uint32_t round = 0; round < 24; ++round) {
    set_live_push(push, PushTarget{std::nullopt, "st", 1, round / 2, nullptr});
    starts += push.pushing() ? 1 : 0;
    (void)apply_room_live_mix(push, round, -1.0f, 20, {Fader{3, -6.0f, 0.0f, false}}, clock.now());
    push.set_own_stream(round % 2 == 0 ? std::optional<std::uint16_t>(7) : std::nullopt);
    {
      const std::lock_guard lock(push.running_mutex);
      if (push.running.has_value()) {
        push.running->metadata->set(std::vector<MetadataEntry>{MetadataEntry{"a", std::nullopt, 3, false, std::nullopt}});
        (void)push.running->commands->send(PushCommand{ExtraSource{std::uint16_t{7}, 480u * round}});
      }
    }
    clock.advance(100ms);
    std::this_thread::sleep_for(10ms);
    if (round % 4 == 3) set_live_push(push, std::nullopt);
  }
  set_live_push(push, std::nullopt);
  done = true;
  commands.join();
  output.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(starts, 24u) << log;
  EXPECT_EQ(log.find("推不了直播"), std::string::npos) << log;
  EXPECT_FALSE(push.read_tap());
  EXPECT_TRUE(push_threads_end());
}

TEST(LiveMixForms, ValidationClampsOrRefuses) {
  const auto fader = [](std::uint16_t id, std::optional<double> db, std::optional<double> pan = std::nullopt) {
    return LiveFaderForm{id, db, pan, std::nullopt};
  };
  LiveMixForm twenty;
  for (std::uint16_t id = 0; id < 20; ++id) twenty.faders.push_back(fader(id, -3));
  EXPECT_TRUE(validate_live_mix(twenty).has_value());
  LiveMixForm too_many = twenty;
  too_many.faders.push_back(fader(20, 0));
  EXPECT_EQ(validate_live_mix(too_many).error().message, "一次改太多軌");
  too_many.faders.back().db = std::nan("");
  EXPECT_EQ(validate_live_mix(too_many).error().message, "推桿的值不是數字");
  EXPECT_EQ(validate_live_mix(too_many).error().code, "bad_command");
  EXPECT_EQ(validate_live_mix(LiveMixForm{INFINITY, {}, std::nullopt}).error().message, "推桿的值不是數字");

  const LiveMixForm wild{30.0, {fader(3, -100, -3), LiveFaderForm{3, std::nullopt, 0.5, true}}, 255};
  const LiveMixChange change = *validate_live_mix(wild);
  EXPECT_EQ(change.master_db, 24.0f);
  EXPECT_EQ(change.reverb, std::optional<std::uint8_t>(100));
  ASSERT_EQ(change.faders.size(), 2u);  // duplicates kept, in order
  EXPECT_EQ(change.faders[0], (FaderChange{3, -60.0f, -1.0f, std::nullopt}));
  EXPECT_EQ(change.faders[1], (FaderChange{3, std::nullopt, 0.5f, true}));
  EXPECT_EQ(validate_live_mix(LiveMixForm{-100.0, {}, std::nullopt})->master_db, -60.0f);
  EXPECT_FALSE(validate_live_mix(LiveMixForm{}).value().reverb.has_value());
}

// A running push whose command channel the test reads.
TEST(LiveMixToPush, EveryNewStateReachesTheRunningPush) {
  LivePush push;
  std::optional<PushCommandChannel::Receiver> receiver;
  push.start_push_session = [&](LivePush&, const PushTarget& t) -> tl::expected<RunningPush, std::string> {
    auto [tx, rx] = PushCommandChannel::make();
    receiver.emplace(std::move(rx));
    RunningPush r;
    r.stream_id = t.stream_id;
    r.epoch = t.epoch;
    r.first_segment = t.first_segment;
    r.commands = std::move(tx);
    return r;
  };
  const auto next_state = [&]() -> std::optional<LiveMixState> {
    std::optional<PushCommand> c;
    if (receiver->try_receive(c) != PushCommandChannel::Wait::value) return std::nullopt;
    return std::get<LiveMixState>(*c);
  };
  ManualClock clock;
  // Without a push the change is only kept.
  apply_live_mix(push, LiveMixChange{std::nullopt, {FaderChange{3, -10.0f, std::nullopt, std::nullopt}}, std::nullopt},
                 clock.now());
  ::testing::internal::CaptureStderr();
  set_live_push(push, PushTarget{std::nullopt, "s", 1, 0, nullptr});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(receiver.has_value());

  apply_live_mix(push, LiveMixChange{2.0f, {}, std::uint8_t{40}}, clock.now());
  const std::optional<LiveMixState> local = next_state();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->master_db, 2.0f);
  EXPECT_EQ(local->reverb, 40);
  EXPECT_EQ(local->faders, (std::vector<Fader>{Fader{3, -10.0f, 0.0f, false}}));

  // The room's state, with the pending change laid over it.
  ASSERT_TRUE(apply_room_live_mix(push, 5, 0.0f, 0, {Fader{3, -20.0f, 0.0f, false}}, clock.now()).has_value());
  const std::optional<LiveMixState> room = next_state();
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->version, 5u);
  EXPECT_EQ(room->faders, (std::vector<Fader>{Fader{3, -10.0f, 0.0f, false}}));
  // An older version inside 3 s is ignored and sends nothing.
  EXPECT_FALSE(apply_room_live_mix(push, 4, 0.0f, 0, {}, clock.now()).has_value());
  EXPECT_FALSE(next_state().has_value());
  set_live_push(push, std::nullopt);
}

// The packager's own rules, driven pass by pass without threads.
struct PackagerRig {
  PackagerRig() : packager(std::move(*OpusEncoder::create(960, 2)), 4, 10, 200) {
    auto [tx, rx] = PushCommandChannel::make();
    commands.emplace(std::move(tx));
    mixer = std::make_unique<PushMixer>(std::move(rx), ring);
  }
  // `ms` of silence through the framing.
  void advance(std::size_t ms) {
    const std::vector<float> silence(ms * 96, 0.0f);
    package_samples(packager, silence, finished);
  }
  void publish(std::vector<MetadataEntry> cast) {
    cell.set(std::move(cast));
    take_metadata(packager, cell);
  }
  std::vector<std::uint64_t> slots() const {
    std::vector<std::uint64_t> out;
    for (const auto& [slot, cast] : packager.slots) out.push_back(slot);
    return out;
  }
  std::shared_ptr<rt::SpscRing<float>> ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  std::optional<PushCommandChannel::Sender> commands;
  std::unique_ptr<PushMixer> mixer;
  Packager packager;
  Guarded<std::optional<std::vector<MetadataEntry>>> cell;
  std::vector<PendingSegment> finished;
};

TEST(PackagerRules, CastListsGoToTheirSlots) {
  const std::vector<MetadataEntry> one = {MetadataEntry{"a", std::nullopt, 1, false, std::nullopt}};
  const std::vector<MetadataEntry> two = {MetadataEntry{"b", std::nullopt, 2, false, std::nullopt}};
  {
    // The first list at time 0 is recorded by the framing, for slot 0; a change
    // at 130 ms waits for slot 2; the same list again changes nothing.
    PackagerRig rig;
    rig.publish(one);
    EXPECT_TRUE(rig.slots().empty());
    rig.advance(120);
    EXPECT_EQ(rig.slots(), (std::vector<std::uint64_t>{0, 1}));
    rig.advance(10);
    rig.publish(two);
    EXPECT_EQ(rig.slots(), (std::vector<std::uint64_t>{0, 1}));
    rig.publish(two);
    rig.advance(80);
    EXPECT_EQ(rig.slots(), (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(rig.packager.slots.back().second->front().id, 2);
  }
  {
    // The session's first list arriving 130 ms in is recorded for slot 1 at once.
    PackagerRig rig;
    rig.advance(130);
    rig.publish(one);
    EXPECT_EQ(rig.slots(), (std::vector<std::uint64_t>{1}));
  }
  {
    // A whole segment: named by epoch and index, the cast in its tag, the queue
    // emptied below the end slot.
    PackagerRig rig;
    rig.publish(one);
    rig.advance(4000);
    ASSERT_EQ(rig.finished.size(), 1u);
    EXPECT_EQ(rig.finished[0].name, "s/4-10.m4s");
    EXPECT_EQ(rig.finished[0].position, (SegmentMark{4, 10}));
    EXPECT_TRUE(rig.packager.slots.empty());
    const ByteList& seg = rig.finished[0].bytes;
    EXPECT_NE(std::string(seg.begin(), seg.end()).find(R"({"k":"pos","t":0,"i":1,"g":[[-1,40]]})"), std::string::npos);
    EXPECT_EQ(rig.packager.index, 11u);
    EXPECT_EQ(rig.packager.segment_start, 192000u);
  }
}

TEST(PackagerRules, ExtraSourceDelayLinesAndOwnTracks) {
  PackagerRig rig;
  std::vector<float> samples;
  const auto send = [&](std::optional<std::uint16_t> id, std::uint64_t delay) {
    (void)rig.commands->send(PushCommand{ExtraSource{id, delay}});
    samples.clear();
    mix_live_input(*rig.mixer, samples, rig.packager.levels);
    return rig.mixer->bus.delay_frames(7);
  };
  EXPECT_EQ(send(7, 1), 1u);  // from none: built
  EXPECT_EQ(send(7, 1000), 1000u);
  EXPECT_EQ(send(7, 1200), 1000u);  // within 240 frames: kept
  EXPECT_EQ(send(7, 1241), 1241u);
  EXPECT_EQ(send(7, 0), 0u);
  EXPECT_EQ(send(7, 500), 500u);
  EXPECT_EQ(send(8, 500), 0u);  // another id: the old line goes
  EXPECT_EQ(rig.mixer->bus.delay_frames(8), 500u);
  EXPECT_EQ(send(std::nullopt, 0), 0u);
  EXPECT_EQ(rig.mixer->bus.delay_frames(8), 0u);

  // An own track that is not the extra source is neither mixed nor metered.
  PushTap tap(rig.ring);
  const std::vector<float> loud(2400, 0.5f);
  const std::vector<float> quiet(2400, 0.0f);
  for (int call = 0; call < 2; ++call) {
    std::optional<PushTap::Packet> packet = tap.open(2400);
    ASSERT_TRUE(packet.has_value());
    packet->add_mono(9, PushTap::kFlagOwn, loud);
    packet->add_mono(3, 0, quiet);
    packet->finish();
  }
  samples.clear();
  mix_live_input(*rig.mixer, samples, rig.packager.levels);
  ASSERT_EQ(samples.size(), 9600u);
  EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 0.0f);
  ASSERT_EQ(rig.packager.levels.completed.size(), 1u);
  ASSERT_EQ(rig.packager.levels.completed[0].peaks.size(), 1u);
  EXPECT_EQ(rig.packager.levels.completed[0].peaks[0].id, 3);
}

}  // namespace
}  // namespace live_push_tests
}  // namespace tova
