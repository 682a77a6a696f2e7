// Switching the connection: directly before the session thread takes its
// channel and after it is gone, through the session thread in arrival order, the
// answers when nobody answers, and the output callback's view of the session
// cell while switches happen.

#include "engine/src/session/switch_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/rt/realtime_scope.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/tests/file_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::code_of;

class SwitchConnection : public ::testing::Test {
 protected:
  std::future<Result<void>> switch_async(std::string name, std::string_view code = "RMAA22") {
    return std::async(std::launch::async, [this, name = std::move(name), code = code_of(code)] {
      return switch_connection(*ctx_, code, relay_, name, std::nullopt, false);
    });
  }
  // Waits (generously) until the session thread's channel holds `n` requests.
  void wait_queued(const ControlChannel::Receiver& rx, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (rx.queued() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(rx.queued(), n);
  }

  std::shared_ptr<EngineContext> ctx_ = test::lobby_context();
  SocketAddress relay_ = *SocketAddress::parse("127.0.0.1", 9);
};

TEST_F(SwitchConnection, BeforeTheSessionThreadStartsTheCallerConnectsItself) {
  const auto lobby = ctx_->session.load();
  ASSERT_TRUE(switch_connection(*ctx_, code_of("RMAA22"), relay_, "Ann", std::nullopt, true));
  const auto s = ctx_->session.load();
  EXPECT_EQ(s->generation, lobby->generation + 1);
  EXPECT_EQ(s->name, "Ann");
  EXPECT_TRUE(s->muted.load());
}

TEST_F(SwitchConnection, TwoRequestsAreServedOneAfterTheOtherInArrivalOrder) {
  auto rx = ctx_->take_control_rx();
  const auto lobby = ctx_->session.load();
  auto first = switch_async("first");
  wait_queued(rx, 1);
  auto second = switch_async("second");
  wait_queued(rx, 2);

  const auto deadline = [] { return std::chrono::steady_clock::now() + 30s; };
  ASSERT_EQ(serve_control_request(*ctx_, rx, deadline()), ControlWait::served);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(ctx_->session.load()->name, "first");
  ASSERT_EQ(serve_control_request(*ctx_, rx, deadline()), ControlWait::served);
  EXPECT_TRUE(second.get());

  const auto s = ctx_->session.load();
  EXPECT_EQ(s->name, "second");
  EXPECT_EQ(s->generation, lobby->generation + 2);
  // The second switch retired the session the first one made.
  const auto retired = ctx_->retired_sessions.get();
  ASSERT_EQ(retired.size(), 2u);
  EXPECT_EQ(retired[1].session->name, "first");
  EXPECT_EQ(serve_control_request(*ctx_, rx, std::chrono::steady_clock::now() + 10ms), ControlWait::timeout);
}

TEST_F(SwitchConnection, WhileNobodyServesTheEngineClosingEndsTheWait) {
  auto rx = ctx_->take_control_rx();
  const auto lobby = ctx_->session.load();
  auto waiting = switch_async("Ann");
  wait_queued(rx, 1);
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);  // there is no time limit of its own
  ctx_->closing = true;
  const Result<void> result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, SWITCH_CLOSING_MESSAGE);
  EXPECT_EQ(ctx_->session.load(), lobby);
}

TEST_F(SwitchConnection, ARequestDroppedUnansweredEndsTheWaitWithTheSameText) {
  auto rx = ctx_->take_control_rx();
  auto waiting = switch_async("Ann");
  std::optional<ConnectRequest> request;
  ASSERT_EQ(rx.receive_for(30s, request), ControlChannel::Wait::value);
  request.reset();  // the session thread ended before answering
  const Result<void> result = waiting.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, SWITCH_CLOSING_MESSAGE);
}

TEST_F(SwitchConnection, OnceTheSessionThreadHasDroppedItsChannelTheCallerConnectsItself) {
  const auto lobby = ctx_->session.load();
  { const auto gone = ctx_->take_control_rx(); }
  ASSERT_TRUE(switch_connection(*ctx_, code_of("RMAA22"), relay_, "Ann", std::nullopt, false));
  EXPECT_EQ(ctx_->session.load()->generation, lobby->generation + 1);
}

TEST_F(SwitchConnection, DirectSwitchesAtOnceNeverPublishTwoSessionsOfOneGeneration) {
  { const auto gone = ctx_->take_control_rx(); }  // as at shutdown: the session thread has ended
  const auto lobby = ctx_->session.load();
  constexpr int kCallers = 6;
  std::vector<std::future<Result<void>>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(switch_async("caller " + std::to_string(i)));
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_EQ(ctx_->session.load()->generation, lobby->generation + kCallers);
  // Every session made was retired by the next one, each generation once.
  std::vector<std::uint64_t> generations;
  for (const auto& r : ctx_->retired_sessions.get()) generations.push_back(r.session->generation);
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < kCallers; ++i) expected.push_back(lobby->generation + static_cast<std::uint64_t>(i));
  EXPECT_EQ(generations, expected);
}

TEST_F(SwitchConnection, AFailedBindIsTheAnswerWithTheSystemsTextAndTheSessionStays) {
  const auto lobby = ctx_->session.load();
  // In a child: the descriptor limit lowered to the next free descriptor.
  EXPECT_EXIT(
      {
        (void)test::use_up_descriptors();
        const auto result = switch_connection(*ctx_, code_of("RMAA22"), relay_, "Ann", std::nullopt, false);
        std::fprintf(stderr, "%s\n", result.has_value() ? "connected" : result.error().message.c_str());
        std::_Exit(!result.has_value() && ctx_->session.load() == lobby ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), std::strerror(EMFILE));
}

TEST(ControlRxDeathTest, ASecondTakeStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto ctx = test::lobby_context();
        const auto first = ctx->take_control_rx();
        const auto second = ctx->take_control_rx();
        (void)first;
        (void)second;
      },
      "只有一條控制執行緒");
}

// A thread acting as the output callback: pins the current session, drains its
// socket, reads its generation, lets go; all under the real-time guard while the
// control side switches, drops retired sessions and collects.
TEST(SwitchUnderAudio, TheOutputCallbacksViewOfTheSessionNeverAllocatesBlocksOrFrees) {
  auto ctx = test::lobby_context();
  const SocketAddress relay = *SocketAddress::parse("127.0.0.1", 9);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> backwards{0};
  std::thread audio([&] {
    rt_guard::ExpectRealtimeSafe guard;
    std::uint64_t last = 0;
    std::array<std::uint8_t, 1500> buffer{};
    while (!stop.load(std::memory_order_relaxed)) {
      const auto s = ctx->session.read();
      while (::recv(s->socket(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
      if (s->generation < last) backwards.fetch_add(1, std::memory_order_relaxed);
      last = s->generation;
      calls.fetch_add(1, std::memory_order_relaxed);
    }
  });
  constexpr int kSwitches = 200;
  ManualClock clock;
  for (int i = 0; i < kSwitches; ++i) {
    ASSERT_TRUE(connect_sockets(*ctx, code_of(i % 2 == 0 ? "RMAA22" : "RMBB33"), relay, "Ann", std::nullopt, false,
                                clock));
    clock.advance(400ms);
    drop_retired_sessions(*ctx, clock.now());
  }
  // Let the callback see the last one, then end it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  const std::uint64_t seen = calls.load();
  while (calls.load() < seen + 100 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(backwards.load(), 0u);
  EXPECT_EQ(ctx->session.load()->generation, static_cast<std::uint64_t>(kSwitches));
  // Only the sessions of the last 2.5 s are still parked.
  EXPECT_LE(ctx->retired_sessions.get().size(), 3u);
}

}  // namespace
}  // namespace tova
