// Who reads the session's socket: the output callback on every call, and the
// session thread while no call comes (no device, a stalled or failed one, a
// switch). Real loopback UDP from an in-process relay; the session thread's side
// steps on a manual clock, except where two real threads race for the socket.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/src/rt/realtime_scope.h"
#include "engine/src/audio/receive.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/control_drain.h"
#include "engine/tests/relay_sender.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SOURCE = 5;
// A pong whose round trip always counts (t = 0 lies before any receive time).
constexpr std::string_view PONG = R"({"type":"pong","t":0,"hold_us":0,"members":[]})";

class ReceiveTurnTest : public ::testing::Test {
 protected:
  ReceiveTurnTest() {
    state_.consumer.emplace(std::move(ring_.consumer));
    env_.clock = &clock_;
    receiver_.check_session(*session_, slots_, counters());
  }

  EngineCounters& counters() { return *ctx_->counters; }
  ReceiveTurn& turn() { return session_->receive_turn; }

  // One PCM frame of the member SOURCE in one audio datagram.
  std::vector<std::uint8_t> audio(std::uint32_t counter) {
    return relay_.seal(counter * 1333, {{SOURCE, counter, 0, false, std::vector<std::uint8_t>(128, 0)}});
  }
  // The output callback's receive loop, as one call runs it.
  void callback_call() {
    rt_guard::ExpectRealtimeSafe guard;
    receiver_.drain(*session_, {now_us_, 42}, false, slots_, counters(), std::nullopt);
  }
  // The session thread's step 14: the ring, then the socket while no call reads it.
  void session_pass() {
    drain_control_ring(*ctx_, state_, env_);
    read_socket_unattended(*ctx_, state_, env_);
  }
  // Frames the callback took: accepted or counted late by the slots.
  std::uint64_t frames_to_slots() { return counters().received.load() + counters().late.load(); }

  ManualClock clock_;
  test::RelaySender relay_;
  std::shared_ptr<Session> session_ = relay_.make_session();
  std::shared_ptr<EngineContext> ctx_ = std::make_shared<EngineContext>(session_, std::make_shared<EngineCounters>());
  ControlRing ring_ = make_control_ring();
  Receiver receiver_{ring_.producer};
  MemberSlots slots_ = *MemberSlots::create(JitterConfig{});
  ControlRingState state_;
  CheckinEnv env_;
  std::uint64_t now_us_ = 1'000'000;
};

// 10 ms device periods with one relay datagram each, a session pass every 50 ms:
// the device runs, stalls for a second, and comes back. The session thread stays
// off the socket while calls come and for the threshold after the last one, then
// reads the backlog in one burst and every pass after; the first call after the
// stall has the socket again. Every datagram is read once, by one of them.
TEST_F(ReceiveTurnTest, AStallHandsTheSocketToTheSessionThreadAndTheNextCallTakesItBack) {
  std::uint32_t counter = 0;
  std::uint64_t pongs = 0;
  std::vector<std::uint64_t> reads_after_pass;
  const auto period = [&](bool device, bool pong) {
    relay_.send_datagram(*session_, audio(++counter));
    if (pong) {
      relay_.send_datagram(*session_, relay_.seal_control(PONG));
      ++pongs;
    }
    if (device) callback_call();
    now_us_ += 10'000;
    clock_.advance(10ms);
    if (counter % 5 == 0) {
      session_pass();
      reads_after_pass.push_back(turn().session_reads());
    }
  };

  for (int i = 0; i < 50; ++i) period(true, false);
  EXPECT_EQ(turn().session_reads(), 0u);
  EXPECT_EQ(frames_to_slots(), 50u);

  // The stall: a pong every 100 ms, the last one read at the stall's last pass.
  reads_after_pass.clear();
  for (int i = 1; i <= 100; ++i) period(false, i % 10 == 0);
  // Passes at 50 .. 200 ms after the last call leave the socket alone; the one at
  // 250 ms reads the 25 frames and the pong queued so far at once.
  ASSERT_EQ(reads_after_pass.size(), 20u);
  for (std::size_t p = 0; p < 4; ++p) EXPECT_EQ(reads_after_pass[p], 0u) << "pass " << p;
  EXPECT_EQ(reads_after_pass[4], 25u + 2u);
  EXPECT_EQ(turn().session_reads(), 100u + 10u);
  EXPECT_EQ(counters().rtt_count.load(), pongs) << "each pong read during the stall is handled at once";
  EXPECT_EQ(frames_to_slots(), 50u) << "the frames read during the stall are dropped";

  // The device comes back: its calls read everything; the passes read nothing.
  for (int i = 0; i < 50; ++i) period(true, false);
  EXPECT_EQ(turn().session_reads(), 110u);
  EXPECT_EQ(frames_to_slots(), 100u);

  EXPECT_EQ(counters().rejected.load(), 0u) << "a datagram read twice would fail the replay window";
  EXPECT_EQ(frames_to_slots() + turn().session_reads() - pongs, counter);
  // The frames dropped on the session thread are no loss of the network's.
  EXPECT_EQ(counters().link_lost.load(), 0u);
  EXPECT_EQ(counters().link_packets.load(), 100u);
}

// A call that finds the session thread reading skips its receive loop, and its
// mark alone keeps the session thread off the socket at the next pass.
TEST_F(ReceiveTurnTest, ACallMeetingTheSessionThreadsReadSkipsItsLoopAndItsMarkKeepsTheSocketItsOwn) {
  for (std::uint32_t c = 1; c <= 3; ++c) relay_.send_datagram(*session_, audio(c));
  session_pass();  // the first look
  clock_.advance(CALLBACK_ABSENT_AFTER);

  ASSERT_TRUE(turn().session_try_take());  // as in the middle of one of its reads
  callback_call();
  EXPECT_EQ(frames_to_slots(), 0u);
  turn().session_release(0);

  session_pass();
  EXPECT_EQ(turn().session_reads(), 0u);
  callback_call();
  EXPECT_EQ(frames_to_slots(), 3u);
}

// What the session thread reads late is timed by its arrival: the session's
// socket carries the system's stamp, and the stamp moves the reading's time back.
TEST_F(ReceiveTurnTest, TheSessionThreadTimesADatagramByItsArrival) {
  const auto unix_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = unix_ns();
  relay_.send_datagram(*session_, audio(1));
  std::array<std::uint8_t, RECEIVE_BUFFER_BYTES> buffer{};
  ASSERT_TRUE(turn().session_try_take());
  const std::optional<ReadDatagram> got = read_datagram(*session_, buffer, counters());
  turn().session_release(1);
  const std::int64_t after = unix_ns();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->arrived_unix_ns.has_value());
  EXPECT_LE(before, *got->arrived_unix_ns);
  EXPECT_LE(*got->arrived_unix_ns, after);

  constexpr std::int64_t NOW = 1'800'000'000'000'000'000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> arrived;
    std::uint32_t sender_now;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"no stamp", std::nullopt, 5'000'000, 5'000'000},
      {"30 ms before the reading", NOW - 30'000'000, 5'000'000, 4'970'000},
      {"at the reading", NOW, 5'000'000, 5'000'000},
      {"across the sender clock's wrap", NOW - 2'000'000'000, 1'000'000, 4'293'967'296u},
      {"ahead of the reading: the clock was set back", NOW + 1'000'000, 5'000'000, 5'000'000},
      {"the longest wait believed", NOW - 10'000'000'000, 20'000'000, 10'000'000},
      {"a longer one: the clock was set forward", NOW - 10'000'001'000, 20'000'000, 20'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(arrival_stamp(c.arrived, NOW, c.sender_now), c.want) << c.what;
}

// Two real threads: an output callback that runs, stops for longer than the
// threshold and runs again, and a session thread passing all along. However the
// two meet, each datagram is read exactly once and none is refused as a replay.
TEST(ReceiveTurnThreads, ACallbackAndTheSessionThreadNeverReadTheSameDatagram) {
  test::RelaySender relay;
  const std::shared_ptr<Session> session = relay.make_session();
  auto ctx = std::make_shared<EngineContext>(session, std::make_shared<EngineCounters>());
  EngineCounters& counters = *ctx->counters;
  ControlRing ring = make_control_ring();
  Receiver receiver{ring.producer};
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  receiver.check_session(*session, slots, counters);

  // Paced at a datagram a millisecond: the quarter second before the session
  // thread takes over queues far less than a default receive buffer holds.
  constexpr std::uint32_t COUNT = 600;
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint32_t c = 1; c <= COUNT; ++c) {
    datagrams.push_back(relay.seal(c, {{SOURCE, c, 0, false, std::vector<std::uint8_t>(128, 0)}}));
  }

  std::atomic<bool> callback_runs{true};
  std::atomic<bool> done{false};
  std::thread callback([&] {
    std::uint64_t now_us = 1'000'000;
    while (!done.load()) {
      if (callback_runs.load()) {
        rt::RealtimeScope realtime;
        receiver.drain(*session, {now_us += 1333, 42}, false, slots, counters, std::nullopt);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread control([&] {
    ControlRingState state;
    state.consumer.emplace(std::move(ring.consumer));
    while (!done.load()) {
      read_socket_unattended(*ctx, state);
      std::this_thread::sleep_for(1ms);
    }
  });

  const auto read_by_both = [&] { return counters.received.load() + counters.late.load() + session->receive_turn.session_reads(); };
  // Each phase sends its third and waits until it is read: by the callback, by
  // the session thread once the callback has been away long enough, and by the
  // callback again, which meets the session thread still reading at first.
  const auto send_third = [&](std::uint32_t third) {
    for (std::uint32_t i = third * COUNT / 3; i < (third + 1) * COUNT / 3; ++i) {
      relay.send_datagram(*session, datagrams[i]);
      std::this_thread::sleep_for(1ms);
    }
  };
  send_third(0);
  EXPECT_TRUE(test::eventually([&] { return read_by_both() >= COUNT / 3; }));
  callback_runs.store(false);
  send_third(1);
  EXPECT_TRUE(test::eventually([&] { return read_by_both() >= 2 * COUNT / 3; }));
  EXPECT_GT(session->receive_turn.session_reads(), 0u);
  callback_runs.store(true);
  send_third(2);
  const bool all_read = test::eventually([&] { return read_by_both() >= COUNT; });
  done.store(true);
  callback.join();
  control.join();

  EXPECT_TRUE(all_read) << read_by_both();
  EXPECT_EQ(read_by_both(), COUNT);
  EXPECT_EQ(counters.rejected.load(), 0u);
  EXPECT_EQ(counters.late.load(), 0u);
}

}  // namespace
}  // namespace tova
