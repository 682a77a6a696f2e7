// The loop of "events" on the real channel with a recording sink and a stepped
// clock: texts before ticks, the tick's schedule, the "state", "meters" and
// "moves" events, the ends of the loop, and failures that must not stop it.
//
// The pump runs on a thread of its own. The first time it would wait for a tick
// time with nothing queued, the stepped wait runs the script's next step on the
// pump's thread (which may queue texts, change the room or drop the context);
// once the channel is empty again it moves the manual clock to the tick time. Every run is therefore one fixed order of
// events, and no test sleeps.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_event_pump.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/state/log_path.h"
#include "engine/src/ui/ui_snapshot.h"

namespace tova {
namespace ui_event_pump_tests {
namespace {

using namespace std::chrono_literals;
using Wait = UiEventQueue::Wait;

std::shared_ptr<EngineContext> make_context() {
  return std::make_shared<EngineContext>(*Session::bind(SessionInit{}), std::make_shared<EngineCounters>());
}

RoomMember member_at(std::uint16_t id, std::optional<Spot> at) {
  RoomMember m;
  m.id = id;
  m.name = "m" + std::to_string(id);
  m.at = at;
  return m;
}

void set_room(EngineContext& ctx, std::vector<RoomMember> members) {
  RoomView view;
  view.members = std::move(members);
  ctx.session.load()->room_view.set(std::move(view));
}

std::string moves_text(std::string_view data) { return std::string(R"({"data":)") + std::string(data) + R"(,"type":"moves"})"; }

std::string type_of(const std::string& text) {
  if (text.ends_with(R"(,"type":"state"})")) return "state";
  if (text.ends_with(R"(,"type":"meters"})")) return "meters";
  if (text.ends_with(R"(,"type":"moves"})")) return "moves";
  return text;  // a channel text, as it was queued
}

struct SteppedPump {
  ManualClock clock;
  std::optional<UiEventSender> sender;
  std::shared_ptr<EngineContext> context = make_context();
  // Run on the pump's thread, one per idle wait; the channel is closed when
  // they are used up.
  std::deque<std::function<void()>> script;
  // What the sink was given (a text it threw on included), in order.
  std::vector<std::string> sunk;
  // Called by the sink after recording, on the pump's thread; may throw.
  std::function<void(const std::string&)> on_sink;
  // The tick time of each wait, one entry per tick scheduled.
  std::vector<Instant> tick_times;
  Instant start = clock.now();
  std::optional<Instant> stepped_for;

  void run() {
    UiEventChannel channel = make_ui_event_channel();
    sender.emplace(std::move(channel.sender));
    PumpTiming timing;
    timing.clock = &clock;
    timing.wait = [this](UiEventReceiver& receiver, Instant deadline, std::string& out) {
      if (tick_times.empty() || tick_times.back() != deadline) tick_times.push_back(deadline);
      for (;;) {
        const Wait got = receiver.receive_until(Instant{}, out);  // never blocks
        if (got != Wait::timeout || clock.now() >= deadline) return got;
        if (stepped_for != deadline) {
          stepped_for = deadline;
          if (script.empty()) {
            sender.reset();  // closes the channel
            continue;
          }
          auto step = std::move(script.front());
          script.pop_front();
          step();
          continue;
        }
        clock.advance(deadline - clock.now());
      }
    };
    UiEventSink sink = [this](std::string text) {
      sunk.push_back(text);
      if (on_sink) on_sink(text);
    };
    std::weak_ptr<EngineContext> weak = context;
    std::thread pump(ui_event_pump, std::move(channel.receiver), std::move(weak), std::move(sink), std::move(timing));
    pump.join();
  }

  void queue(std::string text) { ASSERT_TRUE(sender->send(std::move(text))); }
  // What the sink took, without the snapshot's "state" and "meters".
  std::vector<std::string> without_snapshot() const {
    std::vector<std::string> out;
    for (const std::string& t : sunk) {
      const std::string type = type_of(t);
      if (type != "state" && type != "meters") out.push_back(t);
    }
    return out;
  }
  // The types of what the sink took, in order; channel texts as they are.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const std::string& t : sunk) out.push_back(type_of(t));
    return out;
  }
  void idle(int ticks) {
    for (int i = 0; i < ticks; ++i) script.emplace_back([] {});
  }
};

TEST(UiEventPump, FirstTickSendsStateMetersAndEmptyMovesThenQuietTicksOnlyMeters) {
  SteppedPump p;
  p.idle(5);
  p.run();
  ASSERT_GE(p.types().size(), 3u);
  // Six ticks: the first, then one after each idle step.
  EXPECT_EQ(p.types(), (std::vector<std::string>{"state", "meters", "moves", "meters", "meters", "meters", "meters",
                                                 "meters"}));
  EXPECT_EQ(p.sunk[2], moves_text("{}"));
  const nlohmann::json state = nlohmann::json::parse(p.sunk[0])["data"];
  EXPECT_EQ(state.size(), SNAPSHOT_KEYS - METER_KEYS.size());
  EXPECT_FALSE(state.contains("input_levels"));
  const nlohmann::json meters = nlohmann::json::parse(p.sunk[1])["data"];
  EXPECT_EQ(meters.size(), METER_KEYS.size());
  // One tick at the start, then every 100 ms.
  ASSERT_GE(p.tick_times.size(), 6u);
  for (std::size_t i = 1; i < p.tick_times.size(); ++i) EXPECT_EQ(p.tick_times[i] - p.tick_times[i - 1], UI_TICK);
}

TEST(UiEventPump, AMeterChangeSendsMetersButNoState) {
  SteppedPump p;
  p.context->input_device_channels.store(1);
  p.script.emplace_back([&] { raise_peak(p.context->input_peaks[0], 0.5f); });
  p.idle(1);
  p.run();
  EXPECT_EQ(p.types(), (std::vector<std::string>{"state", "meters", "moves", "meters", "meters"}));
  EXPECT_EQ(nlohmann::json::parse(p.sunk[1])["data"]["input_levels"], nlohmann::json::array({nullptr}));
  EXPECT_EQ(nlohmann::json::parse(p.sunk[3])["data"]["input_levels"], nlohmann::json::array({static_cast<double>(-6.02f)}));
  EXPECT_EQ(nlohmann::json::parse(p.sunk[4])["data"]["input_levels"], nlohmann::json::array({nullptr}));
}

TEST(UiEventPump, AResultQueuedBeforeTheTickGoesBeforeTheStateItChanged) {
  SteppedPump p;
  p.script.emplace_back([&] {
    p.queue("r1");
    p.context->in_room.store(true);
  });
  p.run();
  EXPECT_EQ(p.types(), (std::vector<std::string>{"state", "meters", "moves", "r1", "state", "meters"}));
  EXPECT_EQ(nlohmann::json::parse(p.sunk[4])["data"]["in_room"], true);
}

TEST(UiEventPump, APositionChangeSendsTheWholeMapOnce) {
  SteppedPump p;
  p.idle(1);
  p.script.emplace_back([&] {
    // Member 11 has no place; the later entry of member 9 wins.
    set_room(*p.context, {member_at(9, Spot{1, 2, Facing::down}), member_at(10, Spot{3, 4, Facing::left}),
                          member_at(11, std::nullopt), member_at(9, Spot{5, 6, Facing::up})});
  });
  p.idle(2);
  p.script.emplace_back([&] {
    set_room(*p.context, {member_at(9, Spot{5, 6, Facing::up}), member_at(10, Spot{3, 5, Facing::right})});
  });
  p.idle(2);
  p.script.emplace_back([&] { p.context->session.load()->room_view.set(std::nullopt); });  // left the room
  p.run();
  EXPECT_EQ(p.without_snapshot(), (std::vector<std::string>{
                        moves_text("{}"),
                        moves_text(R"({"10":{"d":"left","x":3,"y":4},"9":{"d":"up","x":5,"y":6}})"),
                        moves_text(R"({"10":{"d":"right","x":3,"y":5},"9":{"d":"up","x":5,"y":6}})"),
                        moves_text("{}"),
                    }));
}

TEST(UiEventPump, QueuedTextsGoBeforeTheTickAndAStreamOfThemDelaysIt) {
  SteppedPump p;
  p.idle(1);
  p.script.emplace_back([&] {
    p.queue("r1");
    set_room(*p.context, {member_at(1, Spot{0, 0, Facing::up})});
  });
  // Each forwarded text of the stream queues the next and takes 30 ms: the
  // channel is never empty for 300 ms, so no tick runs in between.
  int left = 10;
  p.on_sink = [&](const std::string& text) {
    if (text.starts_with("s") && --left > 0) {
      p.queue("s" + std::to_string(10 - left));
      p.clock.advance(30ms);
    }
  };
  p.script.emplace_back([&] {
    p.queue("s0");
    set_room(*p.context, {member_at(1, Spot{0, 1, Facing::up})});
  });
  p.run();
  const std::vector<std::string> expected = {
      moves_text("{}"), "r1", moves_text(R"({"1":{"d":"up","x":0,"y":0}})"),
      "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9",
      moves_text(R"({"1":{"d":"up","x":0,"y":1}})"),
  };
  EXPECT_EQ(p.without_snapshot(), expected);
  // The tick due at 300 ms ran at 470 ms, once.
  EXPECT_EQ(p.tick_times.back(), p.start + 570ms);
}

TEST(UiEventPump, ASlowTickIsFollowedByOneTickNotACatchUp) {
  SteppedPump p;
  bool slow = true;
  p.on_sink = [&](const std::string&) {
    if (std::exchange(slow, false)) p.clock.advance(350ms);  // the page took its time
  };
  p.idle(2);
  p.run();
  ASSERT_GE(p.tick_times.size(), 4u);
  EXPECT_EQ(p.tick_times[0], p.start);
  EXPECT_EQ(p.tick_times[1], p.start + 100ms);  // already past when the first tick ends
  EXPECT_EQ(p.tick_times[2], p.start + 450ms);  // the tick that ran at 350 ms, plus 100
  EXPECT_EQ(p.tick_times[3], p.start + 550ms);
}

TEST(UiEventPump, ClosingWithTextsQueuedDeliversThemAll) {
  SteppedPump p;
  p.script.emplace_back([&] {
    for (int i = 0; i < 20; ++i) p.queue("t" + std::to_string(i));
    p.sender.reset();
  });
  p.run();
  const std::vector<std::string> sunk = p.without_snapshot();
  ASSERT_EQ(sunk.size(), 21u);
  EXPECT_EQ(sunk.front(), moves_text("{}"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sunk[static_cast<std::size_t>(i) + 1], "t" + std::to_string(i));
}

TEST(UiEventPump, TheThreadEndsAtTheNextTickOnceTheContextIsGone) {
  SteppedPump p;
  p.idle(1);
  p.script.emplace_back([&] { p.context.reset(); });
  p.idle(100);  // never reached: the tick after the release ends the loop
  p.run();      // returns although the channel is still open
  EXPECT_EQ(p.without_snapshot(), std::vector<std::string>{moves_text("{}")});
  EXPECT_EQ(p.script.size(), 100u);
  EXPECT_FALSE(p.sender->send("late"));  // the receiver went with the loop
}

TEST(UiEventPump, AThrowingSinkOrTickLeavesTheLoopRunning) {
  SteppedPump p;
  bool first_moves = true;
  p.on_sink = [&](const std::string& text) {
    if (text == "boom") throw 7;
    if (type_of(text) == "moves" && std::exchange(first_moves, false)) throw std::runtime_error("page gone");
  };
  p.script.emplace_back([&] {
    p.queue("boom");
    p.queue("after");
  });
  p.idle(2);
  p.run();
  // The tick whose "moves" threw sends it again at the next tick.
  EXPECT_EQ(p.without_snapshot(), (std::vector<std::string>{moves_text("{}"), "boom", "after", moves_text("{}")}));
}

TEST(UiEventPump, TheEventsThreadRunsThePumpAndWritesBytesThatAreNotUtf8AsReplacements) {
  // The real thread and clock, as the engine starts it: the first tick's
  // "moves" reaches the sink on "events" beside the channel's texts.
  auto ctx = make_context();
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<std::string> texts;
  ASSERT_EQ(start_ui_events(ctx,
                            [&](std::string text) {
                              std::lock_guard lock(mutex);
                              texts.push_back(std::move(text));
                              seen.notify_all();
                            }),
            std::nullopt);
  set_room(*ctx, {member_at(4, Spot{7, 8, Facing::right})});
  emit_ui_event(*ctx, "result", "\xff");  // not UTF-8: written with U+FFFD
  set_log_file_path(std::filesystem::path("/logs/\xE5\xB0.log"));  // a cut character
  emit_fatal(*ctx, "壞了");
  set_log_file_path(std::nullopt);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, 30s, [&] {
      return std::find(texts.begin(), texts.end(), moves_text(R"({"4":{"d":"right","x":7,"y":8}})")) != texts.end();
    }));
  }
  stop_ui_events(*ctx);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "{\"data\":\"\xEF\xBF\xBD\",\"type\":\"result\"}"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "{\"data\":{\"log\":\"/logs/\xEF\xBF\xBD\xEF\xBF\xBD.log\",\"message\":\"壞了\"},\"type\":\"fatal\"}"),
            texts.end());
}

}  // namespace
}  // namespace ui_event_pump_tests
}  // namespace tova
