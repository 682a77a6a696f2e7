// Chat: the session's chat model, say_chat's request, and how a send's outcome
// settles the pending line (against the service double, then table-driven on
// on_chat_sent itself).

#include <future>

#include "engine/src/api/chat.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Sets only the fields the merge tests vary. Text, name, time and seat keep their defaults, so a
// test that compares text has to set it itself.
UiChatLine ui(std::uint64_t seq, std::string account, std::uint32_t nonce = 0) {
  UiChatLine l;
  l.seq = seq;
  l.account_id = std::move(account);
  l.nonce = nonce;
  return l;
}

TEST(ChatModel, LineFromServer) {
  ChatLine line{"a", "n", -5, UtcTime{784111777, 500'000'000}, Seat::foh, -1, "hi"};
  // Numbers below zero come out as 0: both the nonce -5 and the sequence -1 do. The 500,000,000 ns
  // print as ".500", and the foh seat becomes 2.
  EXPECT_EQ(chat_line_from_server(line), (UiChatLine{"a", "n", "hi", "1994-11-06T08:49:37.500+00:00", 0, 0, 2}));
  // 5,000,000,000 does not fit in 32 bits and must stop at 4,294,967,295. Wrapping would give
  // 705,032,704, which could match some other line's nonce.
  line.nonce = 5'000'000'000;
  line.seq = 9;
  line.seat.reset();
  // With no nanoseconds the time is written without a fraction, and a line without a seat reports
  // seat 0.
  line.said_at.nanos = 0;
  EXPECT_EQ(chat_line_from_server(line), (UiChatLine{"a", "n", "hi", "1994-11-06T08:49:37+00:00", 9, 4294967295u, 0}));
}

TEST(ChatModel, MergeSettlesOwnLinesAndKeepsTheNewest100) {
  SessionChat chat;
  chat.pending = {{"mine", std::nullopt, 7, 1, false}, {"other", std::nullopt, 8, 0, false}};
  // The first poll only notes that it delivered.
  EXPECT_FALSE(merge_chat_lines(chat, {ui(5, "bob")}, FromPoll::yes, "me"));
  EXPECT_TRUE(chat.poll_delivered);
  // The line carries our account and nonce 7, so it settles the pending line with that nonce. The
  // one with nonce 8 must stay.
  EXPECT_FALSE(merge_chat_lines(chat, {ui(6, "me", 7)}, FromPoll::yes, "me")) << "own lines are not news";
  EXPECT_EQ(chat.pending.size(), 1u);
  EXPECT_EQ(chat.pending[0].nonce, 8u);
  EXPECT_FALSE(merge_chat_lines(chat, {ui(4, "bob")}, FromPoll::yes, "me")) << "older than the highest";
  EXPECT_TRUE(merge_chat_lines(chat, {ui(9, "bob")}, FromPoll::yes, std::nullopt));
  EXPECT_FALSE(merge_chat_lines(chat, {ui(20, "bob")}, FromPoll::no, "me")) << "not from the poll";
  EXPECT_EQ(chat.highest_polled_seq, 9u);

  UiChatLine replaced = ui(9, "bob");
  replaced.text = "edited";
  (void)merge_chat_lines(chat, {replaced}, FromPoll::no, "me");
  EXPECT_EQ(chat.history.at(9).text, "edited");

  std::vector<UiChatLine> many;
  for (std::uint64_t s = 100; s < 250; ++s) many.push_back(ui(s, "bob"));
  (void)merge_chat_lines(chat, many, FromPoll::yes, "me");
  EXPECT_EQ(chat.history.size(), kChatHistoryLines);
  EXPECT_EQ(chat.history.begin()->first, 150u);
  EXPECT_EQ(chat.history.rbegin()->first, 249u);
}

ScriptedReply chat_reply(std::int64_t nonce, std::int64_t seq = 11) {
  return ScriptedReply::json(200, R"({"account_id":"me","name":"小明","nonce":)" + std::to_string(nonce) +
                                      R"(,"said_at":"2024-05-01T12:00:00Z","seat":"audience","seq":)" +
                                      std::to_string(seq) + R"(,"text":"hi"})");
}

// The send runs as a task of the Api while the test thread looks on, so tests that start a real
// send take the session's mutex before reading the chat. Tests that call on_chat_sent directly run
// on one thread and read it without the lock.
class ChatTest : public test::ApiFixture {
 protected:
  // The fixture owns the session. A ChatSendTarget refers to it weakly, so a send under way does
  // not keep a closed session alive.
  std::shared_ptr<ChatShared> session = std::make_shared<ChatShared>();
  ManualClock clock;

  ChatSendTarget target(std::uint32_t nonce) { return {"me", session, nonce}; }
  // Puts the chat in the state a send expects: the line pending and its nonce in flight. It has to
  // run before send_chat_line, because settle takes a cleared nonce as the end of the send.
  void queue(std::uint32_t nonce, std::uint32_t attempts = 1) {
    std::lock_guard lock(session->mutex);
    session->chat.pending.push_back({"hi", clock.now(), nonce, attempts, false});
    session->chat.in_flight_nonce = nonce;
  }
  // Waits until the send task has settled the line (the in-flight nonce clears).
  void settle() {
    // Gives up after 2000 sleeps of 1 ms, so after two seconds or a little more. The lock is
    // released before each sleep; held across it, it would keep the send task from settling the
    // line.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(session->mutex);
        if (!session->chat.in_flight_nonce) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the send never settled";
  }
};

TEST_F(ChatTest, ASendPostsItsBodyAndMovesTheLineIntoTheHistory) {
  // The reply echoes another nonce: the line sent is still the one settled.
  svc.script("POST", "/v1/rooms/-3/chat", chat_reply(99));
  Api api = dev_api();
  queue(7);
  send_chat_line(api, api.generation(), -3, SayChatBody{7, "say \"hi\" \\ 你好"}, target(7), clock);
  settle();
  const auto r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/rooms/-3/chat");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Quotes and the backslash are escaped, while the Chinese text goes out as plain UTF-8.
  EXPECT_EQ(r.body, R"({"nonce":7,"text":"say \"hi\" \\ 你好"})");
  std::lock_guard lock(session->mutex);
  EXPECT_TRUE(session->chat.pending.empty());
  ASSERT_EQ(session->chat.history.count(11), 1u);
  EXPECT_EQ(session->chat.history.at(11).seat, 1);
  EXPECT_EQ(json::to_text(SayChatBody{7, "hi"}), R"({"nonce":7,"text":"hi"})");
}

TEST_F(ChatTest, OutcomesSettleThePendingLine) {
  struct Case {
    ScriptedReply reply;
    bool failed;
    std::uint32_t attempts;
    // Counted from the clock's present time. The pending line starts with two attempts and a last
    // attempt 1 s ago, so -1s with 2 attempts means both were left alone.
    std::chrono::seconds last_attempt_from_now;
    std::optional<std::string> log_prefix;
  };
  // A 429 takes the attempt back (2 becomes 1) and moves the last attempt: Retry-After 10 gives
  // now + 9 s, while 0 or no header gives now. Other refusals mark the line failed. A 503 keeps it
  // for a resend unless its code is signed_out, so the code counts as well as the status.
  const std::vector<Case> cases = {
      {test::error_reply(429, "rate_limited").with_header("Retry-After", "10"), false, 1, 9s, std::nullopt},
      {test::error_reply(429, "rate_limited"), false, 1, 0s, std::nullopt},
      {test::error_reply(429, "rate_limited").with_header("Retry-After", "0"), false, 1, 0s, std::nullopt},
      {test::error_reply(403, "blocked"), true, 2, -1s, "聊天被拒絕:403 blocked:m"},
      {test::error_reply(404, "no_room"), true, 2, -1s, "聊天被拒絕:404 no_room:m"},
      {test::error_reply(503, "busy"), false, 2, -1s, "聊天送不出去,等一下重送:503 busy:m"},
      {ScriptedReply::json(503, "<html/>"), false, 2, -1s, "聊天送不出去,等一下重送:503 unreachable:API Server 回了 503"},
      {test::error_reply(503, "signed_out"), true, 2, -1s, "聊天被拒絕:503 signed_out:m"},
      // Status 201 (set below): unexpected, its body no error record: "unreachable".
      {chat_reply(1), false, 2, -1s, "聊天送不出去,等一下重送:201 unreachable:API Server 回了 201"},
  };
  Api api = dev_api();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ScriptedReply reply = cases[i].reply;
    if (i + 1 == cases.size()) reply.status = 201;
    svc.script("POST", "/v1/rooms/1/chat", reply);
    auto outcome = [&] {
      auto [tx, rx] = make_reply_channel<ApiResult<ChatLine>>();
      // The lambda captures nothing and takes its values as parameters, which are copied into the
      // coroutine. The lambda object itself is gone at the end of this statement, so captures
      // would dangle once the coroutine resumes.
      api.tasks().spawn([](Api a, ReplySender<ApiResult<ChatLine>> s) -> asio::awaitable<void> {
        SayChatBody body{1, "x"};  // named: see the GCC 12 note in api_thread.h
        ApiResult<ChatLine> r = co_await say_chat(a, a.generation(), 1, std::move(body));
        s.send(std::move(r));
      }(api, std::move(tx)));
      // Blocks the test thread until the task has sent its result.
      return *rx.wait();
    }();
    session->chat = {};
    // The last attempt lies 1 s back so that an untouched time can be told from one set to now.
    session->chat.pending.push_back({"x", clock.now() - 1s, 1, 2, false});
    session->chat.in_flight_nonce = 1;
    auto logged = on_chat_sent(target(1), outcome, clock);
    const auto& line = session->chat.pending.at(0);
    EXPECT_EQ(line.failed, cases[i].failed) << i;
    EXPECT_EQ(line.attempts, cases[i].attempts) << i;
    EXPECT_EQ(line.last_attempt, clock.now() + cases[i].last_attempt_from_now) << i;
    // Whatever the outcome, the in-flight nonce is cleared; left set, it would still mark a
    // finished send as under way.
    EXPECT_EQ(session->chat.in_flight_nonce, std::nullopt) << i;
    EXPECT_EQ(logged.has_value(), cases[i].log_prefix.has_value()) << i;
    if (logged && cases[i].log_prefix) {
      EXPECT_EQ(*logged, *cases[i].log_prefix) << i;
    }
    EXPECT_TRUE(session->chat.history.empty()) << i;
  }
}

TEST_F(ChatTest, TransportFailureKeepsTheLineAndGoneSessionsChangeNothing) {
  session->chat.pending.push_back({"x", std::nullopt, 3, 1, false});
  // A transport failure has no HTTP status, so the log line goes straight to "unreachable" where
  // the cases above have a number.
  auto logged = on_chat_sent(target(3), tl::unexpected(ApiError::unreachable("connect failed")), clock);
  EXPECT_EQ(logged, "聊天送不出去,等一下重送:unreachable:connect failed");
  EXPECT_FALSE(session->chat.pending[0].failed);

  // No pending line with the nonce: nothing, not even a log.
  EXPECT_EQ(on_chat_sent(target(4), tl::unexpected(ApiError::unreachable("x")), clock), std::nullopt);
  // The session is gone.
  ChatSendTarget orphan{"me", std::weak_ptr<ChatShared>(), 3};
  EXPECT_EQ(on_chat_sent(orphan, tl::unexpected(ApiError::signed_out()), clock), std::nullopt);
}

TEST_F(ChatTest, ASignOutDuringTheSendFailsTheLine) {
  auto hold = std::make_shared<test::Hold>();
  // The reply is a success but is held back, so the sign-out falls after the request has arrived
  // and before its answer. The line must then fail even though the service accepted it.
  svc.script("POST", "/v1/rooms/1/chat", test::held_reply(chat_reply(5), hold));
  Api api = dev_api();
  queue(5);
  send_chat_line(api, api.generation(), 1, SayChatBody{5, "hi"}, target(5), clock);
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  settle();
  std::lock_guard lock(session->mutex);
  ASSERT_EQ(session->chat.pending.size(), 1u);
  EXPECT_TRUE(session->chat.pending[0].failed);
  EXPECT_TRUE(session->chat.history.empty());
}

TEST_F(ChatTest, AClosedListDropsTheSendAndTheNonceStaysInFlight) {
  Api api = dev_api();
  // With the task list closed the send is never started, so nothing runs that could clear the
  // nonce and no request goes out.
  api.tasks().abort_all();
  queue(6);
  send_chat_line(api, api.generation(), 1, SayChatBody{6, "hi"}, target(6), clock);
  std::lock_guard lock(session->mutex);
  EXPECT_EQ(session->chat.in_flight_nonce, 6u);
  EXPECT_EQ(svc.count(), 0u);
}

}  // namespace
}  // namespace tova
