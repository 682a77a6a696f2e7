#include "engine/src/netwatch/net_watch.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/api/api.h"
#include "engine/src/audio_host/host_env.h"
#include "engine/src/context/engine_context.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/net_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// Each sleep moves the manual clock by its length and first tells the test which
// tick (from 1) is about to run.
class TickSleeper final : public Sleeper {
 public:
  explicit TickSleeper(ManualClock& clock) : clock_(clock) {}
  std::function<void(int tick)> before_tick;
  int ticks = 0;
  void sleep_for(std::chrono::nanoseconds d) override {
    clock_.advance(d);
    ++ticks;
    if (before_tick) before_tick(ticks);
  }

 private:
  ManualClock& clock_;
};

// A context on a service double, with a platform that answers nothing.
struct WatchRig {
  test::ServiceDouble svc;
  std::shared_ptr<EngineContext> context = test::lobby_context();
  std::shared_ptr<test::FakeNetPlatform> platform = std::make_shared<test::FakeNetPlatform>();
  test::KeptLog log;
  ManualClock clock;
  TickSleeper sleeper{clock};

  WatchRig() {
    ApiSettings s;
    s.api_url = svc.base_url();
    s.dev_account = "alice";
    context->api = std::make_shared<Api>(*make_api(s));
    svc.set_default("GET", "/v1/probe", test::ScriptedReply::json(200, "{}"));
  }
  NetWatchEnv env() {
    NetWatchEnv e;
    e.clock = &clock;
    e.sleeper = &sleeper;
    e.platform = platform;
    e.log = &log;
    // Loopback stands for the internet here: its address gives no report.
    e.lobby_targets.ipv4 = *SocketAddress::parse("127.0.0.1", 53);
    return e;
  }
  std::optional<asio::ip::address> bound() const { return context->api->clients().local_address; }
  std::size_t moved_lines() const { return test::count_lines(log, test::MOVED_LINE); }
};

TEST(NetWatchLoop, FirstPassOnTheFirstTickThenEveryFiveSeconds) {
  WatchRig rig;
  // A pass out of a room clears net_info: a mark put back before every tick
  // shows on which ticks a pass ran.
  const Net mark{NetKind::wired, std::nullopt};
  std::vector<int> passes;
  rig.sleeper.before_tick = [&](int tick) {
    if (tick > 1 && !rig.context->net_info.get().has_value()) passes.push_back(tick - 1);
    rig.context->net_info.set(mark);
    if (tick == 160) rig.context->closing.store(true);
  };
  net_watch_loop(rig.context, rig.env());
  // 100 ms ticks: the first at 0.1 s, then 5.1 s and 10.1 s (ticks 51 and 101), 15.1 s.
  EXPECT_EQ(passes, (std::vector<int>{1, 51, 101, 151}));
  EXPECT_EQ(rig.sleeper.ticks, 160);  // closing ends it on the tick that sees it
}

TEST(NetWatchLoop, EndsWhenTheContextIsGone) {
  WatchRig rig;
  std::weak_ptr<EngineContext> weak = rig.context;
  rig.sleeper.before_tick = [&](int tick) {
    if (tick == 3) rig.context.reset();  // the engine released it; nothing else holds it
  };
  net_watch_loop(weak, rig.env());
  EXPECT_EQ(rig.sleeper.ticks, 3);
  EXPECT_TRUE(weak.expired());
}

TEST(NetWatchLoop, OnItsOwnThreadItNeitherKeepsTheEngineAliveNorOutlivesClosing) {
  // The real clock and sleep: a few 100 ms ticks.
  for (const bool by_closing : {true, false}) {
    WatchRig rig;
    NetWatchEnv env = rig.env();
    env.clock = nullptr;
    env.sleeper = nullptr;
    std::atomic<bool> ended{false};
    std::weak_ptr<EngineContext> weak = rig.context;
    std::thread probe([&ended, weak, env]() mutable {
      net_watch_loop(weak, std::move(env));
      ended = true;
    });
    std::this_thread::sleep_for(150ms);  // let it tick at least once
    if (by_closing) {
      rig.context->closing.store(true);
    } else {
      rig.context.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended) << (by_closing ? "closing" : "released");
    probe.join();
    if (!by_closing) {
      EXPECT_TRUE(weak.expired());
    }
  }
}

TEST(NetWatchPass, InARoomTheApiFollowsTheAddressTowardTheRelayOnce) {
  WatchRig rig;
  NetWatch watch(rig.env());
  const auto before = rig.context->api->request_client();

  test::enter_room(*rig.context, *SocketAddress::parse("127.0.0.1", 9));
  watch.probe_pass(*rig.context);
  EXPECT_EQ(rig.bound(), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(rig.context->api->clients_epoch(), 1u);
  EXPECT_EQ(rig.moved_lines(), 1u);
  EXPECT_FALSE(rig.context->api->request_client().same_as(before));
  // The default headers travel with the new clients, and requests go out from them.
  EXPECT_EQ(rig.context->api->clients().default_headers, default_app_headers(std::nullopt, std::nullopt));
  ASSERT_TRUE(rig.context->api->raw_call(rig.context->api->generation(), http::Method::Get, "/v1/probe", std::nullopt));

  // Later passes over the same path change nothing.
  watch.probe_pass(*rig.context);
  watch.probe_pass(*rig.context);
  EXPECT_EQ(rig.context->api->clients_epoch(), 1u);
  EXPECT_EQ(rig.moved_lines(), 1u);

  // Leaving: unbound again on the next pass, quietly, and the relay report goes.
  rig.context->net_info.set(Net{NetKind::wifi, std::nullopt});
  rig.context->in_room.store(false);
  watch.probe_pass(*rig.context);
  EXPECT_FALSE(rig.bound());
  EXPECT_EQ(rig.context->api->clients_epoch(), 2u);
  EXPECT_EQ(rig.moved_lines(), 1u);
  EXPECT_FALSE(rig.context->net_info.get());
}

TEST(NetWatchPass, WithoutAnApiTheReportsAreStillKept) {
  WatchRig rig;
  rig.context->api.reset();
  rig.context->path_info.set(Net{NetKind::wired, std::nullopt});
  rig.context->net_info.set(Net{NetKind::wired, std::nullopt});
  NetWatch watch(rig.env());
  watch.probe_pass(*rig.context);
  EXPECT_FALSE(rig.context->net_info.get());
  EXPECT_FALSE(rig.context->path_info.get());  // the lobby address (loopback here) gives no report
  EXPECT_TRUE(rig.log.lines().empty());
}

}  // namespace
}  // namespace tova
