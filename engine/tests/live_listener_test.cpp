// The "listen" thread end to end: listen_live starts it over the TLS service
// double, which stands for both the API server (the playlist) and the listen
// server (the segments); what it decodes is heard through the real output
// callback. Waits run on a manual clock moved by the naps themselves.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/listen/listen_control.h"
#include "engine/src/listen/listener.h"
#include "engine/tests/listen_test_support.h"
#include "engine/tests/output_rig.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova {
namespace live_listener_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Hooks on a manual clock: every nap moves it by the nap's length and sleeps a
// real millisecond, so a 2-s wait takes 40 ms; log lines are kept.
class TestHooks final : public ListenHooks {
 public:
  explicit TestHooks(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  Instant now() const override { return clock.now(); }
  void nap(std::chrono::milliseconds d) override {
    naps.fetch_add(1);
    clock.advance(d);
    std::this_thread::sleep_for(1ms);
  }
  void log(const std::string& line) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  http::ClientConfig client_config() const override {
    http::ClientConfig c = ListenHooks::client_config();
    c.ca_file = ca_file_;
    if (timeout.has_value()) c.timeout = *timeout;
    return c;
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count_of(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  ManualClock clock;
  std::atomic<int> naps{0};
  std::optional<std::chrono::milliseconds> timeout;

 private:
  std::string ca_file_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string as_text(const ByteList& b) { return std::string(b.begin(), b.end()); }

ScriptedReply body(int status, std::string text) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = "application/octet-stream";
  return r;
}

// Waits (in real time, generously) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// An engine's output callback with a listen over the double.
struct ListenRig : test::OutputRig {
  ListenRig() {
    if (!ca) return;
    server = std::make_unique<test::ServiceDouble>(test::ServiceDouble::Options{ca->localhost, 8});
    hooks = std::make_shared<TestHooks>(ca->ca_file);
    ctx->listen_state.api_base.set(server->base_url());
    ctx->listen_state.listen_base.set(server->base_url());
    ctx->listen_control.hooks = hooks;
  }
  ~ListenRig() { stop(); }

  void start(std::string stream = "s1", std::uint64_t key = 1) {
    listen_live(ctx->listen_state, ctx->listen_control, ListenRequest{key, std::move(stream)}, false);
  }
  void stop(bool remember = false) { listen_live(ctx->listen_state, ctx->listen_control, std::nullopt, remember); }

  // The sequence the running listen last published, -1 before any.
  std::int64_t played() {
    const std::lock_guard lock(ctx->listen_control.listen_mutex);
    return ctx->listen_control.current ? ctx->listen_control.current->played->load() : -2;
  }

  // Publishes a playlist of `count` 4-s tone segments from `first`, serving
  // each segment's bytes at its path.
  void publish(std::uint64_t first, std::size_t count, const std::string& stream = "s1") {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    text += "#EXT-X-MAP:URI=\"s/1-init.mp4\"\n";
    for (std::uint64_t s = first; s < first + count; ++s) {
      while (made.size() <= s) made.push_back(tone.next());
      const std::string name = "s/1-" + std::to_string(s) + ".m4s";
      text += "#EXTINF:4.000,\n" + name + "\n";
      server->set_default("GET", "/live/" + stream + "/" + name, body(200, as_text(made[s])));
    }
    server->set_default("GET", "/v1/live/" + stream + "/index.m3u8", body(200, text));
  }

  // Runs the output callback over `seconds` of 960-frame blocks; the stereo heard.
  std::vector<float> hear(double seconds) {
    std::vector<float> heard;
    std::vector<float> out(2 * 960);
    for (std::size_t n = 0; n < static_cast<std::size_t>(seconds * 50); ++n) {
      cb->call(out, std::nullopt);
      clock.advance(20ms);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    return heard;
  }

  std::optional<test::TestCa> ca = test::TestCa::make();
  std::unique_ptr<test::ServiceDouble> server;
  std::shared_ptr<TestHooks> hooks;
  test::ToneStream tone{1000.0, 0, {3, 9}};
  std::vector<ByteList> made;
};

// The frames of `stereo` before the first sample above `level`, and after the last.
std::pair<std::size_t, std::size_t> loud_stretch(const std::vector<float>& stereo, float level = 0.05f) {
  std::size_t first = stereo.size() / 2, last = 0;
  for (std::size_t i = 0; i < stereo.size() / 2; ++i) {
    if (std::fabs(stereo[2 * i]) > level) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last};
}

// The test CA needs the openssl program.
#define NEED_CA(rig) \
  if (!(rig).ca) TOVA_PEER_MISSING()

TEST(Listener, ASlidingWindowIsHeardFrom6sBehindLiveWithTheMembersMeters) {
  ListenRig rig;
  NEED_CA(rig);
  rig.publish(0, 4);  // 16 s: playback starts 2 s into segment 2
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  std::vector<float> heard = rig.hear(6.5);
  const auto [first, last] = loud_stretch(heard);
  EXPECT_LT(first, 48u);
  EXPECT_NEAR(static_cast<double>(last), 6.0 * 48000, 960);  // 2 s of segment 2, all of 3
  heard.resize(2 * 6 * 48000);
  EXPECT_NEAR(test::left_frequency(heard), 1000.0, 2.0);
  EXPECT_EQ(rig.ctx->listen_state.meter_ids[0].load(), 0u);  // the ring ran dry: the slots emptied

  // The window slides: the next segment plays on from where the last one ended.
  rig.publish(1, 4);
  ASSERT_TRUE(eventually([&] { return rig.played() == 4; }));
  std::vector<float> next = rig.hear(2.0);
  EXPECT_LT(loud_stretch(next).first, 48u);
  EXPECT_NEAR(test::left_frequency(next), 1000.0, 2.0);
  EXPECT_EQ(rig.ctx->listen_state.meter_ids[0].load(), 4u);  // id 3, plus 1
  EXPECT_EQ(rig.ctx->listen_state.meter_ids[1].load(), 10u);
  EXPECT_EQ(rig.ctx->listen_state.meter_ids[2].load(), 0u);
  EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-0.m4s"), 0u);
  EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-4.m4s"), 1u);
  // No authorization and no default headers reach either server.
  for (const test::LoggedRequest& r : rig.server->log()) EXPECT_FALSE(r.header("authorization").has_value());
  EXPECT_TRUE(rig.hooks->lines().empty());
}

TEST(Listener, AnOlderSegmentAnswering404IsBoundedSilenceAndTheNewestIsAskedAgain) {
  ListenRig rig;
  NEED_CA(rig);
  rig.publish(0, 4);
  rig.server->set_default("GET", "/live/s1/s/1-2.m4s", body(404, "gone"));
  rig.server->script("GET", "/live/s1/s/1-3.m4s", body(404, "not yet"));
  rig.start();
  // The newest: refused at first, the pass ends, fetched again at the next poll.
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-3.m4s"), 2u);
  const std::string base = rig.server->base_url();
  EXPECT_EQ(rig.hooks->count_of("收聽直播:" + base +
                                "/live/s1/s/1-2.m4s:404 Not Found(後面已經有段了,跳過、放靜音)"
                                "(這份播放清單共 1 段,同類的之後只計數)"),
            1u);
  EXPECT_EQ(rig.hooks->count_of("收聽直播:" + base + "/live/s1/s/1-3.m4s:404 Not Found"), 1u);
  // 4 s of silence for segment 2; segment 3 then came in a pass that went on
  // from segment 2, so whole.
  const std::vector<float> heard = rig.hear(9.0);
  const auto [first, last] = loud_stretch(heard);
  // A decoder without history fades its first frame in: a few ms below the level.
  EXPECT_NEAR(static_cast<double>(first), 4.0 * 48000, 240);
  EXPECT_NEAR(static_cast<double>(last), 8.0 * 48000, 960);
}

// A playlist listing new refused URIs at every poll, each one different: one
// line per URI filled the disk. Each reason is told once per listen, with how
// many entries of that playlist it hit and one example cut short, and what
// came later is counted in one line when the listen ends.
TEST(Listener, RefusedUrisAreLoggedOncePerReasonWithTheirCountsWhateverThePlaylistLists) {
  ListenRig rig;
  NEED_CA(rig);
  const std::string long_uri = "/" + std::string(1000, 'a') + ".m4s";
  constexpr std::uint64_t kPerPoll = 600;
  const auto playlist = [&](std::uint64_t first) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (std::uint64_t s = first; s < first + kPerPoll; ++s) {
      const std::string n = std::to_string(s);
      const std::string uri = s == 2 ? long_uri
                              : s % 3 == 0 ? "../x" + n + ".m4s"
                              : s % 3 == 1 ? "https://elsewhere.example/live/s1/x" + n + ".m4s"
                                           : "/x" + n + ".m4s";
      text += "#EXTINF:0.001,\n" + uri + "\n";
    }
    return text;
  };
  for (std::uint64_t k = 0; k < 3; ++k) {
    rig.server->script("GET", "/v1/live/s1/index.m3u8", body(200, playlist(k * kPerPoll)));
  }
  rig.server->set_default("GET", "/v1/live/s1/index.m3u8", body(200, playlist(2 * kPerPoll)));
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.played() == static_cast<std::int64_t>(3 * kPerPoll - 1); }));
  // Polls of the last playlist, with nothing new in it.
  ASSERT_TRUE(eventually([&] { return rig.server->count("GET", "/v1/live/s1/index.m3u8") >= 6; }));
  const std::vector<std::string> first_lines = {
      "收聽直播:略過看不懂的片段網址 ../x0.m4s(網址含有「..」;這份播放清單共 200 段,同類的之後只計數)",
      "收聽直播:略過看不懂的片段網址 https://elsewhere.example/live/s1/x1.m4s"
      "(網址不在收聽伺服器底下;這份播放清單共 200 段,同類的之後只計數)",
      "收聽直播:略過看不懂的片段網址 /" + std::string(288, 'a') +
          "…(網址以「/」開頭;這份播放清單共 200 段,同類的之後只計數)",
  };
  EXPECT_EQ(rig.hooks->lines(), first_lines);
  EXPECT_EQ(rig.server->count(), rig.server->count("GET", "/v1/live/s1/index.m3u8")) << "no segment was asked for";

  rig.stop();
  ASSERT_TRUE(eventually([&] { return rig.hooks.use_count() == 2; }));
  std::vector<std::string> all = first_lines;
  all.push_back("收聽直播:含有「..」的片段網址,這次收聽之後又有 400 段");
  all.push_back("收聽直播:不在收聽伺服器底下的片段網址,這次收聽之後又有 400 段");
  all.push_back("收聽直播:以「/」開頭的片段網址,這次收聽之後又有 400 段");
  EXPECT_EQ(rig.hooks->lines(), all);
}

TEST(Listener, AStalledServerAndAnOversizedBodyAreLoggedAndRetriedAndAStopEndsTheThreadAtOnce) {
  ListenRig rig;
  NEED_CA(rig);
  rig.hooks->timeout = 300ms;
  const auto hold = std::make_shared<test::Hold>();
  ScriptedReply stalled = body(200, "#EXTM3U\n");
  stalled.hold = hold;
  rig.server->script("GET", "/v1/live/s1/index.m3u8", stalled);
  rig.server->script("GET", "/v1/live/s1/index.m3u8", body(200, std::string(9u << 20, '#')));
  ScriptedReply second_stall = body(200, "#EXTM3U\n");
  const auto hold2 = std::make_shared<test::Hold>();
  second_stall.hold = hold2;
  rig.server->script("GET", "/v1/live/s1/index.m3u8", second_stall);
  rig.start();
  // The stall runs into the time limit and is logged; the retry gets the
  // oversized body, refused at the cap; the third request stalls again.
  ASSERT_TRUE(hold2->wait_arrived(1, 30s));
  const std::vector<std::string> lines = rig.hooks->lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "收聽直播:" + rig.server->base_url() + "/v1/live/s1/index.m3u8:";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
  EXPECT_NE(lines[0], lines[1]);

  // A stop during the stall: the request is aborted and the thread ends, leaving
  // go of its hooks, with no further request.
  const std::size_t requests = rig.server->count();
  rig.stop();
  EXPECT_TRUE(eventually([&] { return rig.hooks.use_count() == 2; }));  // the rig's and the control's
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.server->count(), requests);
  hold->release();
  hold2->release();
}

TEST(Listener, AnFfmpegStreamPlaysAtItsFrequencyAndItsOneFrameTailIsRefused) {
  ListenRig rig;
  NEED_CA(rig);
  char pattern[] = "/tmp/tova-listen-XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const std::string cmd = std::string("cd ") + dir +
                          " && ffmpeg -hide_banner -loglevel error -f lavfi -i "
                          "sine=frequency=440:sample_rate=48000:duration=12 -ac 2 -c:a libopus -application lowdelay "
                          "-frame_duration 20 -b:a 96k -f hls -hls_segment_type fmp4 -hls_time 4 "
                          "-hls_playlist_type vod index.m3u8 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    TOVA_PEER_MISSING();
  }
  const auto read = [&](const std::string& name) {
    std::ifstream in(std::string(dir) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string playlist = read("index.m3u8");
  for (const char* name : {"index0.m4s", "index1.m4s", "index2.m4s", "index3.m4s"}) {
    rig.server->set_default("GET", std::string("/live/ff1/") + name, body(200, read(name)));
  }
  rig.server->set_default("GET", "/v1/live/ff1/index.m3u8", body(200, playlist));
  std::filesystem::remove_all(dir);
  rig.start("ff1");
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  EXPECT_EQ(rig.hooks->lines(),
            std::vector<std::string>{"收聽直播:index3.m4s:拆不開的片段(這份播放清單共 1 段,同類的之後只計數)"});
  std::vector<float> heard = rig.hear(6.5);
  const auto [first, last] = loud_stretch(heard);
  EXPECT_LT(first, 48u);
  // 8.02 s listed: from 2.02 s into index1 through index2.
  EXPECT_NEAR(static_cast<double>(last), (8.0 - 2.02) * 48000, 960);
  heard.resize(2 * 5 * 48000);
  EXPECT_NEAR(test::left_frequency(heard), 440.0, 1.0);
  EXPECT_EQ(rig.server->count("GET", "/live/ff1/index0.m4s"), 0u);
  EXPECT_EQ(rig.server->count("GET", "/live/ff1/init.mp4"), 0u);
}


TEST(Listener, APauseResumesAfterTheLastSegmentHandledAndAnotherStreamStarts6sBehind) {
  ListenRig rig;
  NEED_CA(rig);
  rig.publish(0, 4);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  rig.stop(true);
  EXPECT_EQ(rig.ctx->listen_control.resume, (ResumePoint{"s1", 3}));

  // The same stream later: on from segment 4, none of the older ones again.
  rig.publish(0, 6);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.played() == 5; }));
  for (int s = 0; s < 6; ++s) {
    EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-" + std::to_string(s) + ".m4s"), s < 2 ? 0u : 1u) << s;
  }
  std::vector<float> heard = rig.hear(8.5);
  EXPECT_NEAR(static_cast<double>(loud_stretch(heard).second), 8.0 * 48000, 960);

  // Paused again, then another stream: its own start, 6 s behind.
  rig.stop(true);
  rig.publish(0, 4, "s2");
  rig.start("s2");
  EXPECT_FALSE(rig.ctx->listen_control.resume.has_value());
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  EXPECT_EQ(rig.server->count("GET", "/live/s2/s/1-1.m4s"), 0u);
  EXPECT_EQ(rig.server->count("GET", "/live/s2/s/1-2.m4s"), 1u);
}

TEST(Listener, AStopWhileTheRingIsFullEndsWithinOneNapAndTheNextListenHasItsOwnRings) {
  ListenRig rig;
  NEED_CA(rig);
  rig.publish(0, 8);
  rig.ctx->listen_control.resume = ResumePoint{"s1", 0};
  rig.start();
  // Segments 1 to 4 fill the 16-s ring; segment 5 waits for room.
  ASSERT_TRUE(eventually([&] { return rig.server->count("GET", "/live/s1/s/1-5.m4s") == 1; }));
  const int waiting = rig.hooks->naps.load();
  ASSERT_TRUE(eventually([&] { return rig.hooks->naps.load() > waiting + 3; }));
  EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-6.m4s"), 0u);

  // The old listen's thread keeps its own hooks; the new one gets others.
  const std::shared_ptr<TestHooks> old = rig.hooks;
  rig.stop();
  const int at_stop = old->naps.load();
  rig.hooks = std::make_shared<TestHooks>(rig.ca->ca_file);
  rig.ctx->listen_control.hooks = rig.hooks;
  rig.publish(0, 4, "s2");
  rig.start("s2");
  ASSERT_TRUE(eventually([&] { return rig.played() == 3; }));
  const std::vector<float> heard = rig.hear(6.5);
  const auto [first, last] = loud_stretch(heard);
  EXPECT_LT(first, 48u);
  EXPECT_NEAR(static_cast<double>(last), 6.0 * 48000, 960);  // nothing of the old listen
  // The old thread ended after at most the one nap it was in.
  EXPECT_TRUE(eventually([&] { return old.use_count() == 1; }));
  EXPECT_LE(old->naps.load() - at_stop, 1);
  EXPECT_EQ(rig.server->count("GET", "/live/s1/s/1-6.m4s"), 0u);
}

TEST(Listener, WithoutAListenServerNothingIsFetchedAndThatIsSaidOnce) {
  ListenRig rig;
  NEED_CA(rig);
  rig.ctx->listen_state.listen_base.set("");
  rig.publish(0, 4);
  ::testing::internal::CaptureStderr();
  rig.start();
  rig.start();
  rig.stop();
  rig.start("s2");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "收聽直播:沒有設定收聽伺服器,不能收聽\n");
  EXPECT_EQ(rig.played(), -2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.server->count(), 0u);
}

}  // namespace
}  // namespace live_listener_tests
}  // namespace tova
