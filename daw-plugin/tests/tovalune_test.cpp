// The plug-in object in one process, on a manual clock with its Ticker stepped
// by hand: the status each cycle works out, ownership moving between instances,
// the block passed through or exchanged in every layout, the host's rate, the
// life cycle, and failed opens.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include <gtest/gtest.h>

#include "core/src/rt/realtime_scope.h"
#include "daw-plugin/src/core/tovalune.h"
#include "daw-plugin/tests/plugin_rig.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova::plugin {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::Instance;
using testing::Rig;

constexpr std::uint64_t OTHER_TOKEN = 0x5eed;

// ---- Ticker ---------------------------------------------------------------------

struct StatusCase {
  const char* name;
  // Writes the other ends' fields at time now (ms) before the first cycle.
  void (*setup)(daw::DawLinkHeader& h, std::uint64_t now);
  LinkStatus status;
  bool owner;
};

TEST(TovaluneTicker, StatusFromTheClaimAndTheAppHeartbeat) {
  const StatusCase cases[] = {
      {"no app", [](daw::DawLinkHeader&, std::uint64_t) {}, LinkStatus::app_not_open, true},
      {"fresh app", [](daw::DawLinkHeader& h, std::uint64_t now) { h.app_heartbeat_ms = now - 499; },
       LinkStatus::connected, true},
      {"app 500 ms silent", [](daw::DawLinkHeader& h, std::uint64_t now) { h.app_heartbeat_ms = now - 500; },
       LinkStatus::app_not_open, true},
      // A wall clock set back must not keep a dead app fresh for ever.
      {"app heartbeat over 10 s ahead",
       [](daw::DawLinkHeader& h, std::uint64_t now) { h.app_heartbeat_ms = now + 10'001; },
       LinkStatus::app_not_open, true},
      {"app heartbeat 10 s ahead", [](daw::DawLinkHeader& h, std::uint64_t now) { h.app_heartbeat_ms = now + 10'000; },
       LinkStatus::connected, true},
      {"fresh other owner",
       [](daw::DawLinkHeader& h, std::uint64_t now) {
         h.plugin_token = OTHER_TOKEN;
         h.plugin_heartbeat_ms = now - 499;
         h.app_heartbeat_ms = now;
       },
       LinkStatus::other_plugin_owns, false},
      {"other owner 500 ms silent",
       [](daw::DawLinkHeader& h, std::uint64_t now) {
         h.plugin_token = OTHER_TOKEN;
         h.plugin_heartbeat_ms = now - 500;
         h.app_heartbeat_ms = now;
       },
       LinkStatus::connected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig.header(), rig.now_ms());
    Instance a(rig);
    ASSERT_TRUE(a.start(2, 48000.0));
    EXPECT_EQ(a.status(), c.status);
    if (c.owner) {
      EXPECT_EQ(rig.header().plugin_token.load(), a.plugin.link_token());
      EXPECT_EQ(rig.header().plugin_heartbeat_ms.load(), rig.now_ms());
      EXPECT_EQ(rig.header().sample_rate.load(), 48000u);
    } else {
      EXPECT_EQ(rig.header().plugin_token.load(), OTHER_TOKEN);
      EXPECT_EQ(rig.header().sample_rate.load(), 0u);  // only an owner publishes
    }
  }
}

TEST(TovaluneTicker, TheStatusFollowsTheAppFromCycleToCycle) {
  Rig rig;
  Instance a(rig);
  ASSERT_TRUE(a.start());
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);
  rig.app_beat();
  ASSERT_TRUE(a.wait->step());
  EXPECT_EQ(a.status(), LinkStatus::connected);
  rig.clock->advance(499ms);
  ASSERT_TRUE(a.wait->step());
  EXPECT_EQ(a.status(), LinkStatus::connected);
  rig.clock->advance(1ms);
  ASSERT_TRUE(a.wait->step());
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);  // the app quit or hung
  // The owner keeps its claim with the app gone, renewing its heartbeat.
  EXPECT_EQ(rig.header().plugin_token.load(), a.plugin.link_token());
  EXPECT_EQ(rig.header().plugin_heartbeat_ms.load(), rig.now_ms());
  for (const auto period : a.wait->periods()) EXPECT_EQ(period, 100ms);
}

TEST(TovaluneTicker, ASecondInitializeKeepsLinkAndTickerAndTheNextCyclePublishesTheRate) {
  Rig rig;
  Instance a(rig);
  ASSERT_TRUE(a.start(2, 48000.0, 512));
  rig.app_beat();
  ASSERT_TRUE(a.wait->step());
  const std::uint64_t token = a.plugin.link_token();
  ASSERT_NE(token, 0u);

  EXPECT_TRUE(a.plugin.initialize(1, 44100.0, 64));
  EXPECT_EQ(a.plugin.link_token(), token);
  EXPECT_EQ(a.plugin.state()->sample_rate.load(), 44100u);
  EXPECT_EQ(a.status(), LinkStatus::connected);       // no new claim, no reset
  EXPECT_EQ(rig.header().sample_rate.load(), 48000u);  // published by the Ticker only
  ASSERT_TRUE(a.wait->step());
  EXPECT_EQ(rig.header().sample_rate.load(), 44100u);
  EXPECT_EQ(rig.header().plugin_token.load(), token);
  EXPECT_EQ(a.wait->threads(), 1u);

  // The new buffer and channel count hold: 64 frames pass, 65 do not; mono in.
  Block fits(2, 64);
  EXPECT_EQ(a.plugin.process(fits.channels(), 64), ProcessStatus::keep_alive);
  EXPECT_EQ(fits.data[1], fits.data[0]);
  Block too_long(2, 65);
  const Block untouched(2, 65);
  EXPECT_EQ(a.plugin.process(too_long.channels(), 65), ProcessStatus::normal);
  EXPECT_EQ(too_long.data, untouched.data);
}

TEST(TovaluneTicker, AStoppedOwnerIsTakenOverAt500MsAndStandsAsideWhenItResumes) {
  Rig rig;
  rig.app_beat();
  Instance a(rig);
  Instance b(rig);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  EXPECT_EQ(a.status(), LinkStatus::connected);
  EXPECT_EQ(b.status(), LinkStatus::other_plugin_owns);

  // A's DAW hangs: its Ticker is held in its pause, B's goes on.
  for (int i = 0; i < 4; ++i) {
    rig.clock->advance(100ms);
    rig.app_beat();
    ASSERT_TRUE(b.wait->step());
    EXPECT_EQ(b.status(), LinkStatus::other_plugin_owns);
  }
  rig.clock->advance(99ms);  // A's heartbeat 499 ms old
  rig.app_beat();
  ASSERT_TRUE(b.wait->step());
  EXPECT_EQ(b.status(), LinkStatus::other_plugin_owns);
  rig.clock->advance(1ms);  // 500 ms
  rig.app_beat();
  ASSERT_TRUE(b.wait->step());
  EXPECT_EQ(b.status(), LinkStatus::connected);
  EXPECT_EQ(rig.header().plugin_token.load(), b.plugin.link_token());

  // A's DAW resumes. Its first block, before its Ticker has noticed anything,
  // already passes through untouched and sends nothing.
  const std::uint64_t sent = rig.header().send_write.load();
  Block block(2, 128);
  const Block input(2, 128);
  EXPECT_EQ(a.plugin.process(block.channels(), 128), ProcessStatus::keep_alive);
  EXPECT_EQ(block.data, input.data);
  EXPECT_EQ(rig.header().send_write.load(), sent);
  EXPECT_EQ(a.status(), LinkStatus::connected);  // stale until its next cycle
  ASSERT_TRUE(a.wait->step());
  EXPECT_EQ(a.status(), LinkStatus::other_plugin_owns);
  EXPECT_EQ(rig.header().plugin_token.load(), b.plugin.link_token());
}

TEST(TovaluneTicker, DeactivatingTheOwnerHandsTheLinkToAnotherAtItsNextCycle) {
  Rig rig;
  rig.app_beat();
  Instance a(rig);
  std::optional<Instance> b;
  b.emplace(rig);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b->start());
  ASSERT_EQ(b->status(), LinkStatus::other_plugin_owns);

  // Returns although A's Ticker is in the middle of its pause.
  a.plugin.deactivate();
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);
  EXPECT_EQ(a.plugin.link_token(), 0u);
  EXPECT_EQ(rig.header().plugin_token.load(), 0u);
  EXPECT_EQ(rig.header().plugin_heartbeat_ms.load(), 0u);
  const std::uint64_t a_cycles = a.wait->cycles();

  ASSERT_TRUE(b->wait->step());  // no clock move: a free side is taken at once
  EXPECT_EQ(b->status(), LinkStatus::connected);
  EXPECT_EQ(rig.header().plugin_token.load(), b->plugin.link_token());
  EXPECT_EQ(a.wait->cycles(), a_cycles);  // A's thread is gone

  // Destroying B without deactivating it joins its Ticker in the middle of its
  // pause and releases the side as well.
  b.reset();
  EXPECT_EQ(rig.header().plugin_token.load(), 0u);
  EXPECT_EQ(rig.header().plugin_heartbeat_ms.load(), 0u);
}

// ---- Life cycle ------------------------------------------------------------------

// Threads of this process whose name is `name` (as Linux keeps it, 15 bytes).
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(TovaluneLifecycle, TheHostRateTruncatesTowardZeroAndSaturates) {
  const struct {
    double rate;
    std::uint32_t hz;
  } cases[] = {
      {48000.9, 48000},
      {44100.0, 44100},
      {0.5, 0},
      {-1.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {4294967295.5, 4294967295u},
      {5e9, 4294967295u},
      {std::numeric_limits<double>::infinity(), 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig rig;
    Instance a(rig);
    ASSERT_TRUE(a.start(2, c.rate));
    EXPECT_EQ(a.plugin.state()->sample_rate.load(), c.hz);
    EXPECT_EQ(rig.header().sample_rate.load(), c.hz);
  }
}

TEST(TovaluneLifecycle, InitialValuesDeactivateAndInitializeAgain) {
  Rig rig;
  Instance a(rig);
  EXPECT_EQ(a.plugin.params()->editor_state.size(), (EditorSize{340, 150}));
  EXPECT_EQ(a.plugin.state()->block_frames.load(), 0u);
  EXPECT_EQ(a.plugin.state()->sample_rate.load(), 0u);
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);
  EXPECT_EQ(a.plugin.link_token(), 0u);

  rig.app_beat();
  ASSERT_TRUE(a.start());
  const std::uint64_t first = a.plugin.link_token();
  EXPECT_EQ(a.status(), LinkStatus::connected);
  EXPECT_EQ(threads_named("tovalune-daw-li"), 1);  // "tovalune-daw-link", cut by Linux
  a.plugin.deactivate();
  EXPECT_EQ(threads_named("tovalune-daw-li"), 0);
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);
  a.plugin.deactivate();  // a second deactivate is harmless
  EXPECT_EQ(rig.header().plugin_token.load(), 0u);

  ASSERT_TRUE(a.start());
  EXPECT_NE(a.plugin.link_token(), 0u);
  EXPECT_NE(a.plugin.link_token(), first);  // a new end, a new token
  EXPECT_EQ(rig.header().plugin_token.load(), a.plugin.link_token());
  EXPECT_EQ(a.status(), LinkStatus::connected);
  EXPECT_EQ(a.wait->threads(), 2u);
}

// ---- process ----------------------------------------------------------------------

constexpr float RET_L = 0.25f;
constexpr float RET_R = -0.125f;

// An owner with a live app, past its first exchanged block (whose new epoch drops
// whatever return audio waited before it).
struct Exchanging {
  explicit Exchanging(std::optional<std::uint32_t> inputs, std::uint32_t max_block = 512) : a(rig) {
    rig.app_beat();
    EXPECT_TRUE(a.start(inputs, 48000.0, max_block));
    EXPECT_EQ(a.status(), LinkStatus::connected);
    Block first(2, 16);
    EXPECT_EQ(a.plugin.process(first.channels(), 16), ProcessStatus::keep_alive);
    (void)rig.app_take();
  }
  Rig rig;
  Instance a;
};

TEST(TovaluneProcess, EveryLayoutSendsItsBlockAndGetsTheReturnAdded) {
  const struct {
    const char* name;
    std::optional<std::uint32_t> inputs;
    std::size_t channels;
  } cases[] = {
      {"stereo", 2, 2},
      {"no main input counts as stereo", std::nullopt, 2},
      {"mono 1 to 1", 1, 1},
      {"mono 1 to 2", 1, 2},
      {"surround out: channels past the second untouched", 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchanging x(c.inputs);
    constexpr std::uint32_t frames = 300;  // more than one return portion
    Block block(c.channels, frames);
    const Block input(c.channels, frames);
    x.rig.app_return(frames, RET_L, RET_R);
    EXPECT_EQ(x.a.plugin.process(block.channels(), frames), ProcessStatus::keep_alive);

    const bool mono_in = c.inputs == 1u;
    const auto& in_l = input.data[0];
    const auto& in_r = c.channels == 1 || mono_in ? input.data[0] : input.data[1];
    const std::vector<float> sent = x.rig.app_take();
    ASSERT_EQ(sent.size(), 2u * frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      ASSERT_EQ(sent[2 * i], in_l[i]) << i;
      ASSERT_EQ(sent[2 * i + 1], in_r[i]) << i;
      if (c.channels == 1) {
        ASSERT_EQ(block.data[0][i], in_l[i] + (RET_L + RET_R) * 0.5f) << i;
      } else {
        ASSERT_EQ(block.data[0][i], in_l[i] + RET_L) << i;
        ASSERT_EQ(block.data[1][i], in_r[i] + RET_R) << i;
      }
    }
    for (std::size_t ch = 2; ch < c.channels; ++ch) EXPECT_EQ(block.data[ch], input.data[ch]);
    EXPECT_EQ(x.a.plugin.state()->block_frames.load(), frames);
    EXPECT_EQ(x.rig.header().block_frames.load(), frames);
  }
}

TEST(TovaluneProcess, BlocksThatAreNotExchanged) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::uint32_t frames;
    bool app_alive;
    ProcessStatus result;
  };
  const Case cases[] = {
      // The buffer was sized for 256 frames at initialize.
      {"longer than announced", 2, 257, true, ProcessStatus::normal},
      {"no channels", 0, 128, true, ProcessStatus::normal},
      {"app absent", 2, 128, false, ProcessStatus::keep_alive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchanging x(2, 256);
    if (!c.app_alive) {
      x.rig.clock->advance(500ms);
      ASSERT_TRUE(x.a.wait->step());
      EXPECT_EQ(x.a.status(), LinkStatus::app_not_open);
    }
    x.rig.app_return(c.frames, RET_L, RET_R);
    const std::uint64_t sent = x.rig.header().send_write.load();
    const std::uint32_t wake = x.rig.header().wake.load();
    Block block(c.channels, c.frames);
    const Block input(c.channels, c.frames);
    EXPECT_EQ(x.a.plugin.process(block.channels(), c.frames), c.result);
    EXPECT_EQ(block.data, input.data);
    EXPECT_EQ(x.rig.header().send_write.load(), sent);
    EXPECT_EQ(x.rig.header().wake.load(), wake);
    EXPECT_EQ(x.rig.header().block_frames.load(), 16u);  // the priming block's
    EXPECT_EQ(x.a.plugin.state()->block_frames.load(), c.frames);
  }
}

TEST(TovaluneProcess, AnEmptyBlockIsAnExchangeOfNothing) {
  Exchanging x(2);
  x.rig.app_return(64, RET_L, RET_R);
  const std::uint32_t wake = x.rig.header().wake.load();
  Block block(2, 0);
  EXPECT_EQ(x.a.plugin.process(block.channels(), 0), ProcessStatus::keep_alive);
  EXPECT_EQ(x.a.plugin.state()->block_frames.load(), 0u);
  EXPECT_EQ(x.rig.header().block_frames.load(), 0u);
  EXPECT_EQ(x.rig.header().wake.load(), wake + 1);
  EXPECT_TRUE(x.rig.app_take().empty());
}

TEST(TovaluneProcess, MonoInStereoOutCopiesTheInputWithoutALinkToo) {
  Rig rig;
  // The folder is a file: the open fails, the instance passes through.
  std::filesystem::create_directories(rig.home.home() / "unopenable");
  std::ofstream(rig.home.home() / "unopenable" / "Tova Lune") << "x";
  Tovalune plugin(testing::seams_for(rig.home.home() / "unopenable" / "Tova Lune" / "daw-link", rig.clock,
                                     std::make_shared<testing::SteppedWait>()));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(plugin.initialize(1, 48000.0, 128));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(plugin.state()->link_status(), LinkStatus::file_unavailable);
  Block block(2, 128);
  const Block input(2, 128);
  EXPECT_EQ(plugin.process(block.channels(), 128), ProcessStatus::normal);
  EXPECT_EQ(block.data[0], input.data[0]);
  EXPECT_EQ(block.data[1], input.data[0]);
}

TEST(TovaluneProcess, ExchangingAllocatesAndLocksNothing) {
  for (const std::uint32_t frames : {64u, 128u, 512u}) {
    for (const std::size_t channels : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, " << channels << " channels");
      Exchanging x(channels == 1 ? std::optional<std::uint32_t>(1) : std::optional<std::uint32_t>(2), 512);
      Block block(channels, frames);
      const std::uint32_t wake = x.rig.header().wake.load();
      {
        const rt_guard::ExpectRealtimeSafe guard;
        for (int i = 0; i < 50; ++i) {
          const rt::RealtimeScope rt;
          (void)x.a.plugin.process(block.channels(), frames);
        }
      }
      EXPECT_EQ(x.rig.header().wake.load(), wake + 50);  // every block was exchanged
    }
  }
}

// ---- A Ticker that cannot start --------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes of address space the calling process uses (statm's first field), read
// without allocating.
std::uint64_t address_space_bytes() {
  char text[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 ? std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// In the process the death test starts, a fresh one: glibc keeps the stacks of
// ended threads for reuse, and a forked child of this busy process would start
// the Ticker on one of them. Its address space is capped at what it uses plus
// half a megabyte, so the thread's stack (megabytes) cannot be mapped, even as
// root. Exit code: 0 when every check held, else the number of the first that
// failed.
[[noreturn]] void initialize_without_room_for_a_thread() {
  Rig rig;
  rig.app_beat();
  Tovalune plugin(testing::seams_for(rig.home.link(), rig.clock, std::make_shared<testing::SteppedWait>()));
  Block block(2, 128);
  const Block input(2, 128);
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  rlimit capped = old;
  capped.rlim_cur = address_space_bytes() + 512 * 1024;
  if (::setrlimit(RLIMIT_AS, &capped) != 0) std::_Exit(1);
  const bool initialized = plugin.initialize(2, 48000.0, 128);
  ::setrlimit(RLIMIT_AS, &old);
  if (!initialized) std::_Exit(2);
  if (plugin.state()->link_status() != LinkStatus::app_not_open) std::_Exit(3);  // unchanged
  if (plugin.link_token() == 0) std::_Exit(4);                                   // the link stays open
  if (rig.header().plugin_token.load() != 0) std::_Exit(5);                       // but is never claimed
  (void)plugin.process(block.channels(), 128);
  if (block.data != input.data) std::_Exit(6);
  std::_Exit(0);
}

TEST(TovaluneTickerStart, AThreadThatCannotStartIsLoggedAndTheInstanceNeverExchanges) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line = "^\\[ERROR tovalune_daw_plugin\\] Tova Lune:背景執行緒開不起來:" +
                           std::generic_category().message(EAGAIN) + "\n$";
  EXPECT_EXIT(initialize_without_room_for_a_thread(), ::testing::ExitedWithCode(0), line);
  GTEST_FLAG_SET(death_test_style, style);
}
#endif

// ---- Failed opens -----------------------------------------------------------------

TEST(TovaluneOpenFailures, StatusThreeTheLibrarysReasonInOneLineAndAudioUntouched) {
  using Setup = void (*)(const std::filesystem::path& home, const std::filesystem::path& link);
  const struct {
    const char* name;
    Setup setup;
  } cases[] = {
      {"a file where the folder goes",
       [](const std::filesystem::path&, const std::filesystem::path& link) {
         std::filesystem::create_directories(link.parent_path().parent_path());
         std::ofstream(link.parent_path()) << "not a folder";
       }},
      {"a symbolic link for the file",
       [](const std::filesystem::path& home, const std::filesystem::path& link) {
         std::filesystem::create_directories(link.parent_path());
         std::ofstream(home / "elsewhere") << "";
         ::chmod((home / "elsewhere").c_str(), 0600);
         std::filesystem::create_symlink(home / "elsewhere", link);
       }},
      {"a file others may write",
       [](const std::filesystem::path&, const std::filesystem::path& link) {
         std::filesystem::create_directories(link.parent_path());
         std::ofstream(link) << "";
         ::chmod(link.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daw::testing::TempHome home;
    c.setup(home.home(), home.link());
    auto wait = std::make_shared<testing::SteppedWait>();
    Tovalune plugin(testing::seams_for(home.link(), std::make_shared<ManualClock>(), wait));
    ::testing::internal::CaptureStderr();
    const bool ok = plugin.initialize(2, 48000.0, 128);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok);
    EXPECT_EQ(plugin.state()->link_status(), LinkStatus::file_unavailable);
    EXPECT_EQ(plugin.link_token(), 0u);
    const auto expected = daw::daw_link_open(home.link());
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(logged, "[INFO tovalune_daw_plugin] Tova Lune:共享檔案打不開:" + expected.error().full() + "\n");

    Block block(2, 128);
    const Block input(2, 128);
    EXPECT_EQ(plugin.process(block.channels(), 128), ProcessStatus::normal);
    EXPECT_EQ(block.data, input.data);
    EXPECT_EQ(wait->cycles(), 0u);  // no Ticker
    plugin.deactivate();
    EXPECT_EQ(plugin.state()->link_status(), LinkStatus::app_not_open);
  }
}

TEST(TovaluneOpenFailures, NoHomeFolderIsAFailedOpenToo) {
  TovaluneSeams seams;
  seams.link_path = []() -> Result<std::filesystem::path> { return fail("找不到家目錄"); };
  seams.ticker_wait = std::make_shared<testing::SteppedWait>();
  Tovalune plugin(std::move(seams));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(plugin.initialize(2, 48000.0, 128));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[INFO tovalune_daw_plugin] Tova Lune:共享檔案打不開:找不到家目錄\n");
  EXPECT_EQ(plugin.state()->link_status(), LinkStatus::file_unavailable);
}

TEST(TovaluneOpenFailures, AFailedOpenIsRetriedAtTheNextInitialize) {
  Rig rig;
  const std::filesystem::path folder = rig.home.home() / "later";
  std::ofstream(folder) << "in the way";
  Instance a(rig, folder / "daw-link");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(a.plugin.initialize(2, 48000.0, 128));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.status(), LinkStatus::file_unavailable);
  a.plugin.deactivate();
  std::filesystem::remove(folder);
  ASSERT_TRUE(a.start());
  EXPECT_NE(a.plugin.link_token(), 0u);
  EXPECT_EQ(a.status(), LinkStatus::app_not_open);
}

}  // namespace
}  // namespace tova::plugin
