// The plug-in object against the app's real DAW device in another process: this
// process runs the DAW backend and "daw-audio" on a temporary link, forked
// children play DAWs, each hosting a plug-in object with its real Ticker. Real
// time on a possibly loaded machine: every outcome is waited for with a
// generous deadline; the manual-clock tests pin the cycles.

#include <signal.h>

#include <array>
#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "daw-plugin/tests/daw_child.h"
#include "engine/tests/daw_app_rig.h"

namespace tova::plugin {
namespace {

using namespace std::chrono_literals;
using daw_testing::AppRig;
using daw_testing::eventually;
using testing::DawChild;

constexpr auto LONG = 20s;

// The app's callbacks: the DAW's audio sorted by the child that sent it (its
// right channel), each child's sine checked for order, and the constant return
// audio the children look for. [audio-thread]: no allocation, no lock.
struct SineCheck final : DawCallbacks {
  static constexpr std::size_t CHILDREN = 3;  // ids 1 and 2; slot 0 for anything else

  void input(std::span<const float> s) noexcept override {
    for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
      const float left = s[k];
      const float id = s[k + 1];
      if (left == 0.0f && id == 0.0f) continue;  // the device's silence
      const std::size_t c = id == 1.0f || id == 2.0f ? static_cast<std::size_t>(id) : 0;
      Stream& st = streams[c];
      // Any three consecutive samples of one sine obey s[n] = 2 cos(w) s[n-1] - s[n-2],
      // whatever the phase; a lost, repeated or reordered block breaks it.
      if (st.seen >= 2 && std::fabs(left - (TWO_COS * st.prev1 - st.prev2)) > 1e-4f) st.breaks.fetch_add(1);
      st.prev2 = st.prev1;
      st.prev1 = left;
      ++st.seen;
      st.frames.fetch_add(1);
    }
  }
  void output(std::span<float> s, std::optional<PlaybackDelay>) noexcept override {
    for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
      s[k] = testing::RETURN_LEFT;
      s[k + 1] = testing::RETURN_RIGHT;
    }
  }

  struct Stream {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> breaks{0};
    float prev1 = 0.0f;
    float prev2 = 0.0f;
    std::uint64_t seen = 0;
  };
  static inline const float TWO_COS = static_cast<float>(2.0 * std::cos(2.0 * M_PI * testing::SINE_HZ / 48000.0));
  std::array<Stream, CHILDREN> streams;
};

// The app with its DAW device open over `check` (owned by the test).
struct App {
  AppRig rig;
  SineCheck* check = nullptr;
  std::unique_ptr<StreamHandle> stream;

  struct Forward final : DawCallbacks {
    explicit Forward(SineCheck& c) : to(c) {}
    void input(std::span<const float> s) noexcept override { to.input(s); }
    void output(std::span<float> s, std::optional<PlaybackDelay> d) noexcept override { to.output(s, d); }
    SineCheck& to;
  };

  // Opens the device once a plug-in heartbeat shows; the supervisor's job of
  // reopening after a lost DAW is done here by calling it again.
  ::testing::AssertionResult open(SineCheck& c) {
    check = &c;
    stream.reset();
    if (!eventually([&] { return rig.daw_listed(); }, LONG)) {
      return ::testing::AssertionFailure() << "the plug-in never showed up";
    }
    auto s = rig.open_device(std::make_unique<Forward>(c));
    if (!s) return ::testing::AssertionFailure() << s.error().full();
    stream = std::move(*s);
    return ::testing::AssertionSuccess();
  }
  // The device ended (the DAW lost): open it again, as the app's supervisor does.
  ::testing::AssertionResult reopen_if_lost() {
    if (stream == nullptr || !stream->take_event().has_value()) return ::testing::AssertionSuccess();
    return open(*check);
  }
  std::uint64_t owner() const { return rig.probe->header().plugin_token.load(); }
};

TEST(PluginTwoProcesses, TheAppHearsTheTrackInOrderAndTheRoomComesBackAdded) {
  auto check = std::make_unique<SineCheck>();  // outlives the app's device
  App app;
  DawChild daw(app.rig.home.link(), 1.0f);
  ASSERT_TRUE(app.open(*check));

  ASSERT_TRUE(eventually([&] { return check->streams[1].frames.load() >= 48000u; }, LONG));
  EXPECT_EQ(check->streams[1].breaks.load(), 0u);
  EXPECT_EQ(check->streams[0].frames.load(), 0u);
  ASSERT_TRUE(eventually([&] { return daw.report().return_frames_ok.load() >= 48000u; }, LONG));
  EXPECT_EQ(daw.report().return_frames_bad.load(), 0u);
  ASSERT_TRUE(eventually([&] { return daw.status() == LinkStatus::connected; }, LONG));
  EXPECT_EQ(app.owner(), daw.report().token.load());
  EXPECT_EQ(app.rig.probe->header().sample_rate.load(), 48000u);

  app.stream.reset();
  EXPECT_EQ(daw.stop(), 0);  // exit 3 would be an allocation or lock in process
  EXPECT_EQ(app.owner(), 0u);  // the destroyed instance gave its side back
}

// Two DAWs with the plug-in: A owns the link, B passes its track through.
struct TwoDaws {
  std::unique_ptr<SineCheck> check = std::make_unique<SineCheck>();  // outlives the app's device
  App app;
  std::optional<DawChild> a;
  std::optional<DawChild> b;

  ::testing::AssertionResult start() {
    a.emplace(app.rig.home.link(), 1.0f);
    if (!eventually([&] { return a->report().token.load() != 0 && app.owner() == a->report().token.load(); }, LONG)) {
      return ::testing::AssertionFailure() << "A never claimed the link";
    }
    b.emplace(app.rig.home.link(), 2.0f);
    if (!eventually([&] { return b->status() == LinkStatus::other_plugin_owns; }, LONG)) {
      return ::testing::AssertionFailure() << "B never saw A's claim";
    }
    if (auto opened = app.open(*check); !opened) return opened;
    if (!eventually([&] { return check->streams[1].frames.load() >= 9600u && a->status() == LinkStatus::connected; },
                    LONG)) {
      return ::testing::AssertionFailure() << "A never exchanged";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(PluginTwoProcesses, OneOwnerTheOtherPassesThroughAndTakesOverOnDeactivate) {
  TwoDaws t;
  ASSERT_TRUE(t.start());
  // B plays on, untouched, and none of its track reaches the app.
  const std::uint64_t b_blocks = t.b->report().blocks.load();
  ASSERT_TRUE(eventually([&] { return t.b->report().blocks.load() >= b_blocks + 200; }, LONG));
  EXPECT_EQ(t.b->report().blocks_changed.load(), 0u);
  EXPECT_EQ(t.b->status(), LinkStatus::other_plugin_owns);
  EXPECT_EQ(t.check->streams[2].frames.load(), 0u);
  EXPECT_EQ(t.check->streams[1].breaks.load(), 0u);

  t.a->report().deactivate.store(true);
  ASSERT_TRUE(eventually([&] { return t.a->report().deactivated.load(); }, LONG));
  EXPECT_EQ(t.a->status(), LinkStatus::app_not_open);
  ASSERT_TRUE(eventually([&] { return t.app.owner() == t.b->report().token.load(); }, LONG));
  // The app may have seen the link without an owner for a moment and ended the
  // device; reopened, it hears B.
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_TRUE(t.app.reopen_if_lost());
        return t.check->streams[2].frames.load() >= 9600u && t.b->status() == LinkStatus::connected;
      },
      LONG));
  ASSERT_TRUE(eventually([&] { return t.b->report().return_frames_ok.load() >= 9600u; }, LONG));
  EXPECT_EQ(t.b->report().return_frames_bad.load(), 0u);
  EXPECT_EQ(t.a->stop(), 0);
  EXPECT_EQ(t.b->stop(), 0);
}

TEST(PluginTwoProcesses, AHungDawIsTakenOverAndStandsAsideWhenItResumes) {
  TwoDaws t;
  ASSERT_TRUE(t.start());

  ASSERT_EQ(::kill(t.a->pid(), SIGSTOP), 0);  // A's DAW hangs, Ticker and all
  ASSERT_TRUE(eventually([&] { return t.app.owner() == t.b->report().token.load(); }, LONG));
  // B is the owner now. The app may have ended its device when A went silent (a
  // race of two 100 ms cycles); reopened, it exchanges with B, so A, resumed,
  // finds a live app and must still stand aside.
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_TRUE(t.app.reopen_if_lost());
        return t.b->status() == LinkStatus::connected && t.check->streams[2].frames.load() >= 4800u;
      },
      LONG));
  const std::uint64_t a_blocks = t.a->report().blocks.load();
  const std::uint64_t a_changed = t.a->report().blocks_changed.load();

  ASSERT_EQ(::kill(t.a->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return t.a->status() == LinkStatus::other_plugin_owns; }, LONG));
  ASSERT_TRUE(eventually([&] { return t.a->report().blocks.load() >= a_blocks + 200; }, LONG));
  // At most the block the stop caught between its exchange and its count.
  EXPECT_LE(t.a->report().blocks_changed.load(), a_changed + 1);
  EXPECT_EQ(t.app.owner(), t.b->report().token.load());
  EXPECT_EQ(t.a->report().return_frames_bad.load(), 0u);
  EXPECT_EQ(t.a->stop(), 0);
  EXPECT_EQ(t.b->stop(), 0);
}

}  // namespace
}  // namespace tova::plugin
