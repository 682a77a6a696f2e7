// The UI event channel: the exact event texts, the "events" thread forwarding
// them to a recording sink in emitter order, the single subscription, and what
// happens before the start and after the release, and a release racing a new
// subscription.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/state/log_path.h"

namespace tova {
namespace ui_events_tests {
namespace {

std::shared_ptr<EngineContext> make_context() {
  return std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
}

// Keeps what the sink was given through the channel, with the name of the
// thread that called it. The pump's own "state", "meters" and "moves" (ui_event_pump_test) are left
// out: when its first tick comes relative to the texts is up to the scheduler.
struct Recording {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::vector<std::string> thread_names;
  std::condition_variable arrived;

  // Whether `count` texts arrived within a generous bound.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return texts.size() >= count; });
  }

  UiEventSink sink() {
    return [this](std::string text) {
      for (const char* tick : {R"(,"type":"state"})", R"(,"type":"meters"})", R"(,"type":"moves"})"}) {
        if (text.ends_with(tick)) return;
      }
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      thread_names.emplace_back(name);
      arrived.notify_all();
    };
  }
};

TEST(UiEventText, CompactSortedUnescapedWithNonFiniteAsNull) {
  nlohmann::json data = nlohmann::json::object();
  data["b"] = 1;
  data["a"] = nlohmann::json::array({1.5, std::numeric_limits<double>::infinity(), std::nan(""), -3, true});
  data["Z"] = {{"y", "小梅 \"quoted\"\n\t\x01"}, {"x", nullptr}, {"é", "🎸"}};
  EXPECT_EQ(ui_event_text("result", data),
            "{\"data\":{\"Z\":{\"x\":null,\"y\":\"小梅 \\\"quoted\\\"\\n\\t\\u0001\",\"é\":\"🎸\"},"
            "\"a\":[1.5,null,null,-3,true],\"b\":1},\"type\":\"result\"}");
  EXPECT_EQ(ui_event_text("moves", nlohmann::json::object()), R"({"data":{},"type":"moves"})");
  EXPECT_EQ(ui_event_text("x", nullptr), R"({"data":null,"type":"x"})");
}

TEST(UiEvents, ForwardsOnlyWhatWasEmittedAfterTheStartOnTheEventsThread) {
  auto ctx = make_context();
  Recording rec;
  emit_ui_event(*ctx, "early", 1);  // no channel yet: lost
  ASSERT_EQ(start_ui_events(ctx, rec.sink()), std::nullopt);
  emit_ui_event(*ctx, "result", {{"id", 7}, {"ok", nlohmann::json::object()}});
  set_log_file_path(std::nullopt);
  emit_fatal(*ctx, "錄音介面壞了");
  set_log_file_path(std::filesystem::path("/logs/Tovalune.log"));
  emit_fatal(*ctx, "again");
  set_log_file_path(std::nullopt);
  stop_ui_events(*ctx);  // delivers what was queued, then joins
  emit_ui_event(*ctx, "late", 2);  // after the release: harmless, lost

  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.texts, (std::vector<std::string>{
                           R"({"data":{"id":7,"ok":{}},"type":"result"})",
                           R"({"data":{"log":null,"message":"錄音介面壞了"},"type":"fatal"})",
                           R"({"data":{"log":"/logs/Tovalune.log","message":"again"},"type":"fatal"})",
                       }));
  for (const auto& name : rec.thread_names) EXPECT_EQ(name, "events");
}

TEST(UiEvents, ASecondSubscriptionIsRefusedAndReleasesItsSink) {
  auto ctx = make_context();
  Recording first;
  Recording second;
  ASSERT_EQ(start_ui_events(ctx, first.sink()), std::nullopt);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  UiEventSink refused = [&second, token](std::string text) { second.sink()(std::move(text)); };
  token.reset();
  EXPECT_EQ(start_ui_events(ctx, std::move(refused)), "已經有人訂閱事件了");
  EXPECT_TRUE(watch.expired());  // the refused sink was released
  emit_ui_event(*ctx, "result", 1);
  stop_ui_events(*ctx);
  EXPECT_EQ(first.texts.size(), 1u);
  EXPECT_TRUE(second.texts.empty());
}

TEST(UiEvents, TextsFromManyThreadsArriveWholeAndInEachEmittersOrder) {
  auto ctx = make_context();
  Recording rec;
  ASSERT_EQ(start_ui_events(ctx, rec.sink()), std::nullopt);
  constexpr int THREADS = 4;
  constexpr int EACH = 500;
  std::vector<std::thread> emitters;
  for (int t = 0; t < THREADS; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) emit_ui_event(*ctx, "n", {{"t", t}, {"i", i}, {"pad", std::string(64, 'x')}});
    });
  }
  for (auto& e : emitters) e.join();
  stop_ui_events(*ctx);

  ASSERT_EQ(rec.texts.size(), static_cast<std::size_t>(THREADS * EACH));
  std::vector<int> next(THREADS, 0);
  for (const auto& text : rec.texts) {
    const auto v = nlohmann::json::parse(text);  // whole, never interleaved
    const int t = v["data"]["t"];
    EXPECT_EQ(v["data"]["i"].get<int>(), next[t]) << text;
    next[t] = v["data"]["i"].get<int>() + 1;
  }
}

TEST(UiEvents, ReleasingTheContextEndsTheEventsThreadAfterDelivering) {
  Recording rec;
  {
    auto ctx = make_context();
    ASSERT_EQ(start_ui_events(ctx, rec.sink()), std::nullopt);
    for (int i = 0; i < 50; ++i) emit_ui_event(*ctx, "n", i);
  }  // the context's destructor closes the channel and joins
  // Unless a tick of the pump held the last reference at that moment: then the
  // destructor ran on "events" itself, which cannot join itself, and the
  // thread delivers the rest on its own after this scope. Either way every
  // text arrives.
  ASSERT_TRUE(rec.wait_for(50));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.texts.size(), 50u);
  EXPECT_EQ(rec.texts.back(), R"({"data":49,"type":"n"})");
}

// A page that subscribes again while the engine releases the last subscription:
// one thread starts as soon as the slot is free, the other stops whatever is
// there, round after round. A stop that joined the newer subscription's thread
// would wait for good on a channel nobody closes, and the starter, refused while
// that channel holds the slot, with it; the watchdog turns that into a failure.
// In a process of its own, so a hang ends only this case. Both threads share
// one core: a stop preempted by the start it wakes is the interleaving at stake.
TEST(UiEventsDeathTest, StartsAndStopsRacingNeverJoinAnotherSubscriptionsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
          for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)sched_setaffinity(0, sizeof one, &one);  // inherited by the threads below
            break;
          }
        }

        std::mutex mutex;
        std::condition_variable finished_cv;
        bool finished = false;
        std::thread watchdog([&] {
          std::unique_lock lock(mutex);
          if (!finished_cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
            std::fprintf(stderr, "start and stop hung\n");
            std::fflush(stderr);
            std::_Exit(3);
          }
        });

        constexpr int ROUNDS = 500;  // the old order hung within a few hundred rounds
        auto ctx = make_context();
        // Held by every subscription's sink: once the last stop returns, every
        // "events" thread has ended and released its sink.
        auto sinks = std::make_shared<int>(0);
        std::atomic<bool> starting{true};
        std::thread starter([&] {
          for (int round = 0; round < ROUNDS; ++round) {
            while (start_ui_events(ctx, [sinks](std::string) {}).has_value()) std::this_thread::yield();
          }
          starting.store(false);
        });
        std::thread stopper([&] {
          while (starting.load()) stop_ui_events(*ctx);
        });
        starter.join();
        stopper.join();
        stop_ui_events(*ctx);
        const bool all_joined = sinks.use_count() == 1;
        {
          std::lock_guard lock(mutex);
          finished = true;
        }
        finished_cv.notify_one();
        watchdog.join();
        if (!all_joined) std::fprintf(stderr, "an events thread outlived its stop\n");
        std::fflush(stderr);
        std::_Exit(all_joined ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UiEventChannel, ReceiverWaitsWithADeadlineAndDrainsAfterClosing) {
  auto channel = make_ui_event_channel();
  std::string text;
  EXPECT_EQ(channel.receiver.receive_until(std::chrono::steady_clock::now(), text), UiEventQueue::Wait::timeout);
  EXPECT_TRUE(channel.sender.send("a"));
  EXPECT_TRUE(channel.sender.send("b"));
  {
    UiEventSender gone = std::move(channel.sender);
  }  // the last sender closes the channel
  EXPECT_EQ(channel.receiver.receive_until(std::chrono::steady_clock::now(), text), UiEventQueue::Wait::text);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(channel.receiver.receive(text), UiEventQueue::Wait::text);
  EXPECT_EQ(text, "b");
  EXPECT_EQ(channel.receiver.receive(text), UiEventQueue::Wait::closed);

  auto other = make_ui_event_channel();
  {
    UiEventReceiver gone = std::move(other.receiver);
  }
  EXPECT_FALSE(other.sender.send("dropped"));
}

}  // namespace
}  // namespace ui_events_tests
}  // namespace tova
