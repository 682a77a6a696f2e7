// The audio host on real audio servers that the tests start themselves: the room
// mix played out comes back on the input (a JACK port connection, as an
// interface's loopback channel would bring it) and the supervisor's echo test
// pauses sending; 44.1 kHz servers run the engine's callbacks through the host.
//
// The room mix is one member's audio, sealed the way the relay seals it and sent
// in real time to the session's socket. The host runs on the real clock: the
// callbacks stamp the level histories with it.

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/analytics/track_event.h"
#include "engine/src/audio/new_audio_backend.h"
#include "engine/src/audio_host/audio_host.h"
#include "engine/tests/host_test_support.h"
#include "engine/tests/jack_clients.h"
#include "engine/tests/relay_sender.h"
#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using testing::KeptLog;

constexpr std::uint16_t MEMBER = 1;
constexpr double MEMBER_HZ = 1000.0;

// One member playing a 1 kHz tone whose level swells and falls (0.03 to 0.25,
// about 1.1 times a second, with a slower sway on top), in 64-sample PCM frames
// sent at the pace of real time from a thread of its own.
class MemberFeed {
 public:
  MemberFeed(test::RelaySender& relay, std::shared_ptr<Session> session)
      : relay_(relay), session_(std::move(session)), thread_([this] { run(); }) {}
  ~MemberFeed() {
    stop_ = true;
    thread_.join();
  }
  MemberFeed(const MemberFeed&) = delete;
  MemberFeed& operator=(const MemberFeed&) = delete;

  static double amplitude(double seconds) {
    const double swell = 0.5 - 0.5 * std::cos(2.0 * M_PI * 1.1 * seconds);
    const double sway = 0.7 + 0.3 * std::sin(2.0 * M_PI * 0.37 * seconds);
    return 0.03 + 0.22 * swell * sway;
  }

 private:
  static constexpr auto FRAME = std::chrono::nanoseconds(1'333'333);  // 64 samples at 48 kHz

  void run() {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    std::uint64_t t = 0;
    std::uint32_t counter = 1;
    while (!stop_) {
      const auto due = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start) / FRAME) + 1;
      for (; sent < due; ++sent) {
        std::vector<std::uint8_t> pcm(128);
        for (int i = 0; i < 64; ++i, ++t) {
          const double s = static_cast<double>(t) / 48000.0;
          const double v = amplitude(s) * std::sin(2.0 * M_PI * MEMBER_HZ * s);
          wire::put_u16(pcm.data() + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0)));
        }
        relay_.send(*session_, 0, {test::SyntheticFrame{MEMBER, counter++, 0, false, std::move(pcm)}});
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  test::RelaySender& relay_;
  std::shared_ptr<Session> session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The engine's context over a session whose relay is `relay`, in a room, with
// the page asking for the input; the host's environment with the hooks kept.
struct ServerRig {
  explicit ServerRig(const Clock& clock, Sleeper& sleeper, LinuxAudioApi api) {
    ctx->in_room = true;
    ctx->capture_requested = true;
    env.clock = &clock;
    env.sleeper = &sleeper;
    env.log = &log;
    env.fatal = [this](std::string_view m) { fatals.emplace_back(m); };
    env.track = [](std::string_view name, EventParams p) { track_event(name, text_params(p)); };
    env.announce_state = [this] { ++announces; };
    env.make_backend = [this, api](BackendKind kind) { return new_audio_backend(kind, api, log); };
  }

  Result<std::unique_ptr<AudioHost>> open(OpenRequest r) {
    JitterArgs args;
    args.codec = Codec::Pcm16;  // no encoder is wanted here
    return AudioHost::create(ctx, env.make_backend(BackendKind::system), std::move(r), args, env);
  }
  std::uint64_t output_calls() const { return ctx->output_callbacks.load(); }
  float take_input_peak(std::size_t channel) {
    return std::bit_cast<float>(ctx->input_peaks[channel].exchange(0));
  }

  test::RelaySender relay;
  std::shared_ptr<Session> session = relay.make_session();
  std::shared_ptr<EngineContext> ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  KeptLog log;
  HostEnv env;
  std::vector<std::string> fatals;
  int announces = 0;
};

// The analytics sender replaced by one that keeps the posts, for the test's life.
class KeptPosts {
 public:
  KeptPosts() {
    AnalyticsConfig c;
    c.url = "https://analytics.invalid/collect";
    c.app_id = std::string(32, 'a');
    c.session_id = "1";
    c.post = [this](AnalyticsPost p) {
      const std::lock_guard lock(mutex_);
      posts_.push_back(std::move(p));
    };
    replace_analytics_config_for_tests(std::move(c));
  }
  ~KeptPosts() { replace_analytics_config_for_tests(std::nullopt); }
  std::vector<AnalyticsPost> named(std::string_view name) {
    const std::lock_guard lock(mutex_);
    std::vector<AnalyticsPost> out;
    for (const auto& p : posts_) {
      if (p.name == name) out.push_back(p);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<AnalyticsPost> posts_;
};

// Steps `host` every `period` of real time until `done` holds or `limit` passes.
template <class Pred>
bool step_until(AudioHost& host, Pred done, std::chrono::milliseconds limit, std::chrono::milliseconds period = 10ms) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    host.step();
    std::this_thread::sleep_for(period);
  }
  return true;
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// Steps the host with a member playing until the echo test pauses sending, and
// checks what it did: Input 1 found to carry the room mix, taken out of what is
// sent, sending paused with Input 1 saved for "resume", the page told, and one
// "echo_pause" event. `input_2` says whether Input 2 also hears the mix.
enum class SecondInput : std::uint8_t { silent, echo };

// "Input N 是回送軌(你耳機裡的聲音,相似度 0.97):不送、不能選" read as N (1 or 2) and
// the similarity.
std::optional<std::pair<int, double>> parse_verdict(const std::string& line) {
  const std::string head = "Input ";
  const std::string middle = " 是回送軌(你耳機裡的聲音,相似度 ";
  const std::string tail = "):不送、不能選";
  if (line.size() != head.size() + 1 + middle.size() + 4 + tail.size()) return std::nullopt;
  if (line.compare(0, head.size(), head) != 0) return std::nullopt;
  const char n = line[head.size()];
  if (n != '1' && n != '2') return std::nullopt;
  std::size_t at = head.size() + 1;
  if (line.compare(at, middle.size(), middle) != 0) return std::nullopt;
  at += middle.size();
  const std::string number = line.substr(at, 4);
  if (!std::isdigit(static_cast<unsigned char>(number[0])) || number[1] != '.' ||
      !std::isdigit(static_cast<unsigned char>(number[2])) || !std::isdigit(static_cast<unsigned char>(number[3]))) {
    return std::nullopt;
  }
  if (line.compare(at + 4, tail.size(), tail) != 0) return std::nullopt;
  return std::pair{n - '0', std::stod(number)};
}
void expect_echo_pause(ServerRig& rig, AudioHost& h, KeptPosts& posts, SecondInput input_2, bool interface) {
  MemberFeed feed(rig.relay, rig.session);
  // The echo test needs 3.02 s of levels from the moment the input opened, then
  // runs at the next tenth pass. An idle null sink first sleeps out up to 2 s,
  // and a test server's hiccup (an underrun heard on its monitor) can spoil a
  // window's likeness: later windows get their turn.
  const std::string pause_line = "送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」";
  ASSERT_TRUE(step_until(h, [&] { return rig.log.has(pause_line); }, 20s))
      << "no echo pause; the log:\n" << ::testing::PrintToString(rig.log.lines());
  // Read before the input callback's detector can end the pause with a verdict
  // of its own.
  const std::uint64_t input_mask = rig.ctx->input_mask.load();
  const std::uint64_t pause_mask = rig.ctx->echo_pause_mask.load();
  const bool pause_stereo = rig.ctx->echo_pause_stereo.load();
  const std::uint64_t echo_mask = rig.ctx->echo_mask.load();

  std::vector<std::string> lines = rig.log.take();
  std::vector<std::string> echo_lines;
  for (const auto& l : lines) {
    if (l.find("回送軌") != std::string::npos) echo_lines.push_back(l);
  }
  const std::ptrdiff_t removed = index_of(echo_lines, "Input 1 是回送軌,從送出的軌拿掉,改回自動偵測");
  const std::ptrdiff_t paused = index_of(echo_lines, pause_line);
  ASSERT_GE(removed, 1) << ::testing::PrintToString(echo_lines);
  EXPECT_EQ(paused, removed + 1);
  EXPECT_EQ(paused + 1, static_cast<std::ptrdiff_t>(echo_lines.size())) << ::testing::PrintToString(echo_lines);
  // The verdicts came in the pass that removed Input 1.
  std::uint64_t marked = 0;
  for (std::ptrdiff_t i = 0; i < removed; ++i) {
    const auto v = parse_verdict(echo_lines[i]);
    ASSERT_TRUE(v.has_value()) << echo_lines[i];
    EXPECT_GE(v->second, 0.9);
    marked |= v->first == 1 ? 1u : 2u;
  }
  const std::uint64_t expected_echo = input_2 == SecondInput::echo ? 3u : 1u;
  EXPECT_EQ(marked, expected_echo) << ::testing::PrintToString(echo_lines);

  EXPECT_EQ(input_mask, 0u);
  EXPECT_EQ(pause_mask, 1u);
  EXPECT_FALSE(pause_stereo);
  EXPECT_EQ(echo_mask, expected_echo);
  EXPECT_GE(rig.announces, 1);

  const auto pauses = posts.named("echo_pause");
  ASSERT_EQ(pauses.size(), 1u);
  const auto body = nlohmann::json::parse(pauses[0].body);
  EXPECT_EQ(body["events"][0]["name"], "echo_pause");
  EXPECT_EQ(rig.ctx->input_is_interface.load(), interface);
  EXPECT_EQ(body["events"][0]["params"]["interface"], interface ? "yes" : "no");
  EXPECT_EQ(posts.named("audio_open").size(), 1u);
  EXPECT_TRUE(rig.fatals.empty());
}

TEST(AudioHostOnJack, TheRoomMixComingBackOnTheInputPausesSending) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  KeptPosts posts;
  ServerRig rig(system_clock(), system_sleeper(), LinuxAudioApi::jack);
  OpenRequest r;
  r.input_channel = 1;  // the member sends Input 1
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value()) << host.error().full();
  ASSERT_EQ(rig.ctx->input_mask.load(), 1u);
  // The dummy driver captures silence: the mix's left channel goes back into
  // Input 1. JACK's "system" device is taken for a recording interface.
  ASSERT_EQ(server.run_tool({"jack_connect", "tovalune-out:outport 0", "tovalune-in:inport 0"}), 0);
  expect_echo_pause(rig, **host, posts, SecondInput::silent, true);
}

// The null sink's monitor hears both channels of what is played: a member's
// headphone mix recorded back, as a virtual loopback device would bring it.
TEST(AudioHostOnPulse, TheRoomMixComingBackOnTheMonitorPausesSending) {
  test::PulseNullServer server;
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  KeptPosts posts;
  ServerRig rig(system_clock(), system_sleeper(), LinuxAudioApi::pulse);
  OpenRequest r;
  r.input_device = "Monitor of Null Output";
  r.output_device = "Null Output";
  r.input_channel = 1;
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value()) << host.error().full();
  ASSERT_EQ(rig.ctx->input_mask.load(), 1u);
  expect_echo_pause(rig, **host, posts, SecondInput::echo, false);
}

// The JACK server killed under the running host and started again: the stream's
// failure is counted and reopened at once, which finds no server; the stall watch
// tries again 8 s after the last output callback, and again 8 s later, before the
// supervisor would drop the input (a fourth failure). A server back within those
// 16 s has the host running on it as before.
TEST(AudioHostOnJack, ReopensOnAServerStartedAgain) {
  test::JackDummyServer server(48000, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  ServerRig rig(system_clock(), system_sleeper(), LinuxAudioApi::jack);
  auto host = rig.open(OpenRequest{});
  ASSERT_TRUE(host.has_value()) << host.error().full();
  AudioHost& h = **host;
  const std::uint64_t input_channels = h.input_channels();
  ASSERT_GT(input_channels, 0u);
  // The supervisor's own pace: the "audio" thread passes every 100 ms.
  constexpr auto PASS = 100ms;
  const auto calls_grow = [&](std::uint64_t from) { return [&rig, from] { return rig.output_calls() > from + 100; }; };
  ASSERT_TRUE(step_until(h, calls_grow(rig.output_calls()), 5s, PASS));
  static_cast<void>(rig.log.take());

  server.kill_now();
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(step_until(h, [&] { return rig.log.has_prefix("重開音訊失敗:"); }, 5s, PASS))
      << ::testing::PrintToString(rig.log.lines());
  EXPECT_FALSE(h.has_stream());
  const auto status = rig.ctx->audio_status.get();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rfind("音訊開不起來:", 0), 0u) << *status;

  server.start_again();
  ASSERT_TRUE(server.why_not().empty()) << server.why_not();
  // Within the window: the third counted reopening, the last with the same
  // request, comes 16 s after the loss. (The host is not stepped meanwhile, so a
  // slow start costs no attempt.)
  ASSERT_LT(std::chrono::steady_clock::now() - killed_at, 14s);
  const std::uint64_t before = rig.output_calls();
  ASSERT_TRUE(step_until(h, [&] { return h.has_stream() && calls_grow(before)(); }, 20s, PASS))
      << ::testing::PrintToString(rig.log.lines());
  EXPECT_EQ(h.input_channels(), input_channels);
  EXPECT_FALSE(h.gave_up());
  EXPECT_EQ(rig.ctx->audio_status.get(), std::nullopt);
  EXPECT_TRUE(rig.fatals.empty());

  // The loss in the log, then the supervisor's reopenings: the first right away
  // on the stream's failure, each later one on a stall, every one but the last
  // failing while the server was down (a slow machine may take the third).
  const std::string gone = "音訊裝置不見了(線被拔掉、被別的程式獨佔,或驅動重設了)";
  std::vector<std::string> reopens;
  bool loss_logged = false;
  for (const auto& l : rig.log.take()) {
    if (l.rfind("音訊錯誤:", 0) == 0 && l.find("(判讀:" + gone + ")") != std::string::npos) loss_logged = true;
    // The supervisor's lines: its reopenings, going output-only or giving up
    // (which it must not have come to), and the devices opened.
    if (l.find("重開") != std::string::npos || l.rfind("只開輸出", 0) == 0 || l.rfind("輸入裝置不見了", 0) == 0 ||
        l.rfind("音訊:", 0) == 0) {
      reopens.push_back(l.rfind("重開音訊失敗:", 0) == 0 ? "重開音訊失敗:" : l);
    }
  }
  EXPECT_TRUE(loss_logged) << ::testing::PrintToString(rig.log.lines());
  std::vector<std::string> expected = {"音訊串流被系統停掉了:" + gone + ",重開音訊(第 1 次)", "重開音訊失敗:",
                                       "音訊停了(裝置拔掉或卡住?),重開音訊(第 2 次)"};
  if (reopens.size() == 6) {
    expected.insert(expected.end(), {"重開音訊失敗:", "音訊停了(裝置拔掉或卡住?),重開音訊(第 3 次)"});
  }
  // Input and output as before, on the new server.
  expected.push_back("音訊:JACK · system;輸入 2 聲道 48.0 kHz、輸出 2 聲道 48.0 kHz;buffer 64 frames(1.33 ms)");
  EXPECT_EQ(reopens, expected);
}

// The supervisor's time on a manual clock while a real JACK server runs, is
// killed and starts again: its 8 s stall watch and its recovery are moved on by
// the test, the callbacks and the server's loss come in real time.
struct RestartRig {
  test::JackDummyServer server{48000, 64};
  ManualClock clock;
  testing::ClockSleeper sleeper{clock};
  ServerRig rig{clock, sleeper, LinuxAudioApi::jack};
  std::unique_ptr<AudioHost> host;
  std::string input_device;

  static constexpr auto PASS = 100ms;  // the "audio" thread's pace, in real time

  // Empty when the host runs on the server; else why not.
  std::string open() {
    if (!server.why_not().empty()) return server.why_not();
    auto made = rig.open(OpenRequest{});
    if (!made) return made.error().full();
    host = std::move(*made);
    const auto info = rig.ctx->audio_info.get();
    input_device = info ? info->input_device_name : "";
    return host->input_channels() > 0 ? "" : "no input";
  }
  // Steps the host every PASS of real time until `done` holds (10 s at most).
  template <class Pred>
  bool step_until(Pred done) {
    return ::tova::step_until(*host, done, 10s, PASS);
  }
  bool output_runs() {
    const std::uint64_t from = rig.output_calls();
    return step_until([&] { return rig.output_calls() > from + 100; });
  }
  // Kills the server and steps until the supervisor has handled the loss.
  bool kill(std::uint32_t failures_after) {
    server.kill_now();
    return step_until([&] { return !host->has_stream() && host->input_failures() == failures_after; });
  }
  bool start_again() {
    server.start_again();
    return server.why_not().empty();
  }
  // A stall on the supervisor's clock: its retry, on the server started again.
  void stall() {
    host->step();  // takes the count of the callbacks made before the loss
    clock.advance(8s + 1ms);
    host->step();
  }
};

// A server killed and started again until the supervisor gives up, the member
// choosing the device again, and the host destroyed. Giving up kept the failed
// streams, whose JACK clients were then closed after the new server's probe (the
// fixture's own client) had libjack free them: SIGSEGV. Every JACK opening
// costs a few seconds on a busy machine (RtAudio's device listing opens a client
// per question), so the rounds reopen only where the path needs it; one host
// goes through all of them.
TEST(AudioHostOnJack, RestartedServersUntilGivingUpLeaveNoDeadClientToClose) {
  RestartRig r;
  if (!r.server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << r.server.why_not();
  ASSERT_EQ(r.open(), "");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(r.output_runs());
    // Three counted failures while the server is down, then output-only on the
    // server started again.
    ASSERT_TRUE(r.kill(1)) << ::testing::PrintToString(r.rig.log.lines());
    r.stall();
    r.stall();
    ASSERT_EQ(r.host->input_failures(), 3u) << ::testing::PrintToString(r.rig.log.lines());
    ASSERT_TRUE(r.start_again()) << r.server.why_not();
    r.stall();
    ASSERT_TRUE(r.host->has_stream() && r.host->forced_output_only()) << ::testing::PrintToString(r.rig.log.lines());
    ASSERT_TRUE(r.output_runs());
    // Output-only failing too: the supervisor gives up at once.
    r.server.kill_now();
    ASSERT_TRUE(r.step_until([&] { return r.host->gave_up(); })) << ::testing::PrintToString(r.rig.log.lines());
    EXPECT_FALSE(r.host->has_stream());
    ASSERT_TRUE(r.start_again()) << r.server.why_not();
    // The member picks the device again.
    r.rig.ctx->device_request.set(DeviceRequest{r.input_device, std::nullopt, std::nullopt});
    r.host->step();
    ASSERT_FALSE(r.host->gave_up());
    ASSERT_TRUE(r.host->has_stream()) << ::testing::PrintToString(r.rig.log.lines());
    EXPECT_GT(r.host->input_channels(), 0u);
  }
  ASSERT_TRUE(r.output_runs());
  r.host.reset();
}

// The supervisor's recording-interface check lists the JACK devices once a
// second; a listing that comes after the server died but before the supervisor
// took the loss has libjack free the streams' clients.
TEST(AudioHostOnJack, ADeviceListingAfterTheServerDiedLeavesNothingToCloseTwice) {
  RestartRig r;
  if (!r.server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << r.server.why_not();
  ASSERT_EQ(r.open(), "");
  ASSERT_TRUE(r.output_runs());
  r.server.kill_now();
  // The callbacks have stopped: libjack has seen the server go.
  std::uint64_t calls = r.rig.output_calls();
  for (int quiet = 0; quiet < 4;) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = r.rig.output_calls();
    quiet = now == calls ? quiet + 1 : 0;
    calls = now;
  }
  EXPECT_TRUE(r.host->backend().inputs(std::nullopt).empty());
  ASSERT_TRUE(r.step_until([&] { return !r.host->has_stream() && r.host->input_failures() == 1; }));
  ASSERT_TRUE(r.start_again()) << r.server.why_not();
  r.stall();
  EXPECT_TRUE(r.host->has_stream()) << ::testing::PrintToString(r.rig.log.lines());
  r.host.reset();
}

std::size_t entries(const char* dir) {
  std::error_code ec;
  const auto it = std::filesystem::directory_iterator(dir, ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// A server restarted again and again, a little more than 14 s apart on the
// supervisor's clock: each outage costs two counted failures (the loss, then the
// stall on which the server is back) and each time the devices come back. The
// outages were added up: the second went output-only. Threads and file
// descriptors stay as they were after the first outage.
TEST(AudioHostOnJack, EveryRestartOfTheServerIsRecovered) {
  RestartRig r;
  if (!r.server.why_not().empty()) GTEST_SKIP() << "no JACK server for this test: " << r.server.why_not();
  ASSERT_EQ(r.open(), "");
  ASSERT_TRUE(r.output_runs());
  const std::uint64_t input_channels = r.host->input_channels();
  std::size_t threads = 0;
  std::size_t fds = 0;
  constexpr int ROUNDS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(r.kill(1)) << ::testing::PrintToString(r.rig.log.lines());
    ASSERT_TRUE(r.start_again()) << r.server.why_not();
    r.stall();
    ASSERT_EQ(r.host->input_failures(), 2u) << ::testing::PrintToString(r.rig.log.lines());
    ASSERT_TRUE(r.host->has_stream()) << ::testing::PrintToString(r.rig.log.lines());
    ASSERT_EQ(r.host->input_channels(), input_channels);
    ASSERT_FALSE(r.host->forced_output_only());
    // Playing for 6 s on the supervisor's clock, a pass every 100 ms.
    ASSERT_TRUE(r.step_until([&] {
      if (r.host->input_failures() == 0) return true;
      r.clock.advance(500ms);
      return false;
    })) << ::testing::PrintToString(r.rig.log.lines());
    if (round == 0) {
      threads = entries("/proc/self/task");
      fds = entries("/proc/self/fd");
    }
  }
  EXPECT_FALSE(r.host->gave_up());
  EXPECT_EQ(r.rig.ctx->audio_status.get(), std::nullopt);
  EXPECT_TRUE(r.rig.fatals.empty());
  // Helpers closing the last streams may still be ending.
  EXPECT_TRUE(r.step_until([&] { return entries("/proc/self/task") <= threads && entries("/proc/self/fd") <= fds; }))
      << entries("/proc/self/task") << " threads (" << threads << " after the first outage), "
      << entries("/proc/self/fd") << " file descriptors (" << fds << ")";
}

// The host's input and output are one client of the engine on the server, and
// its reopening after the server was killed and started again is one client
// again: the listing shows no other.
TEST(AudioHostOnJack, ItsInputAndOutputAreOneClientAgainAfterARestart) {
  RestartRig r;
  if (!r.server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << r.server.why_not();
  ASSERT_EQ(r.open(), "");
  ASSERT_TRUE(r.output_runs());
  const std::vector<std::string> one_client{"tovalune 2 in, 2 out"};
  EXPECT_EQ(test::engine_jack_clients(), one_client);
  ASSERT_TRUE(r.kill(1)) << ::testing::PrintToString(r.rig.log.lines());
  ASSERT_TRUE(r.start_again()) << r.server.why_not();
  r.stall();
  ASSERT_TRUE(r.host->has_stream()) << ::testing::PrintToString(r.rig.log.lines());
  ASSERT_TRUE(r.output_runs());
  EXPECT_GT(r.host->input_channels(), 0u);
  EXPECT_EQ(test::engine_jack_clients(), one_client);
}

// Opens the host on a 44.1 kHz server with a member playing, and checks that the
// callbacks run at that rate and the member's tone comes round to the input.
void run_at_44k(ServerRig& rig, const OpenRequest& r, const std::function<void()>& loop_back) {
  auto host = rig.open(r);
  ASSERT_TRUE(host.has_value()) << host.error().full();
  AudioHost& h = **host;
  const auto info = rig.ctx->audio_info.get();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->input_rate, 44100u);
  EXPECT_EQ(info->output_rate, 44100u);
  EXPECT_GT(info->input_channels, 0u);
  EXPECT_TRUE(rig.log.has("輸入裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)"));
  EXPECT_TRUE(rig.log.has("輸出裝置用 44.1 kHz:App 內部轉成 48 kHz(多約 0.04 ms)"));

  MemberFeed feed(rig.relay, rig.session);
  loop_back();
  const std::uint64_t first = rig.output_calls();
  // The tone's peak is between 0.03 and 0.25 as it swells.
  float peak = 0.0f;
  EXPECT_TRUE(step_until(
      h,
      [&] {
        peak = std::max(peak, rig.take_input_peak(0));
        return peak > 0.1f && rig.output_calls() > first + 100;
      },
      5s))
      << "input peak " << peak << ", " << rig.output_calls() - first << " output calls";
  EXPECT_LT(peak, 0.3f);
  EXPECT_TRUE(h.has_stream());
  EXPECT_EQ(rig.ctx->audio_status.get(), std::nullopt);
  EXPECT_TRUE(rig.fatals.empty());
}

TEST(AudioHostAt44k, RunsOnAJackServerAt44k) {
  test::JackDummyServer server(44100, 64);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << server.why_not();
  ServerRig rig(system_clock(), system_sleeper(), LinuxAudioApi::jack);
  // The dummy driver captures silence: the output is connected to the input.
  run_at_44k(rig, OpenRequest{}, [&] {
    EXPECT_EQ(server.run_tool({"jack_connect", "tovalune-out:outport 0", "tovalune-in:inport 0"}), 0);
  });
}

TEST(AudioHostAt44k, RunsOnAPulseServerAt44k) {
  test::PulseNullServer server(44100);
  if (!server.why_not().empty()) TOVA_PEER_MISSING() << "no PulseAudio server for this test: " << server.why_not();
  ServerRig rig(system_clock(), system_sleeper(), LinuxAudioApi::pulse);
  OpenRequest r;
  r.input_device = "Monitor of Null Output";
  r.output_device = "Null Output";
  r.rate = 44100;  // PulseAudio would take 48 kHz and resample it itself
  run_at_44k(rig, r, [] {});
}

}  // namespace
}  // namespace tova
