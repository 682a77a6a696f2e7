// The event long-poll against the service double: the request's exact target
// and headers, the reply's decoding with its texts, and the poll's life: held,
// released, aborted while held, a sign-out, a 401 and its refresh, the refusals.

#include <future>

#include "engine/src/api/events.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/arrived_reply.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Collects the handler's one call.
struct Delivery {
  // The future is taken from the promise in its initializer, so the promise has to stay declared
  // above it.
  std::promise<ApiResult<EventsReply>> promise;
  std::future<ApiResult<EventsReply>> future = promise.get_future();
  std::atomic<int> calls{0};
  // The handler keeps a bare pointer to this Delivery, which therefore has to outlive the poll's
  // last use of it. Further calls are still counted but their result is dropped, since a second
  // set_value on the same promise would throw on the thread delivering it.
  EventsHandler handler() {
    return [this](ApiResult<EventsReply> r) {
      if (calls.fetch_add(1) == 0) promise.set_value(std::move(r));
    };
  }
  // Works once per Delivery: future.get() moves the result out and leaves the future empty.
  ApiResult<EventsReply> get() {
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
};

// Adds a blocking form of the poll to the API fixture. Tests that need to act while a poll is held
// spawn it themselves with their own Delivery.
class EventsTest : public test::ApiFixture {
 protected:
  // Starts one poll under the api's current generation and waits for its answer. The Delivery can
  // be a local because get() returns only after the handler has delivered. Not usable for a poll
  // that gets aborted, as that one never calls its handler.
  ApiResult<EventsReply> poll(const Api& api, PollTarget target = Lobby{}, std::optional<std::string> cursor = {}) {
    Delivery d;
    (void)spawn_poll_events(api, api.generation(), target, std::move(cursor), d.handler());
    return d.get();
  }
};

TEST_F(EventsTest, TheRequestCarriesExactlyItsQueryAndHeaders) {
  svc.set_default("GET", "/v1/events", ScriptedReply::json(200, "{}"));
  Api api = dev_api();
  struct Case {
    PollTarget target;
    std::optional<std::string> cursor;
    const char* target_text;
  };
  // An absent cursor leaves the parameter out, while an empty one is still sent as "cursor=". In
  // the third case the space becomes "+", "&" becomes %26 and "=" becomes %3D, so the cursor
  // cannot add a parameter of its own. A negative room number goes out unchanged.
  const Case cases[] = {
      {Lobby{}, std::nullopt, "/v1/events?wait=25&where=lobby"},
      {Lobby{}, "", "/v1/events?wait=25&where=lobby&cursor="},
      {std::int64_t{42}, "c 1&a=b", "/v1/events?wait=25&where=room&room=42&cursor=c+1%26a%3Db"},
      {std::int64_t{-1}, std::nullopt, "/v1/events?wait=25&where=room&room=-1"},
  };
  for (const auto& c : cases) {
    // The log keeps growing over the cases; its size before the poll is the index of the request
    // this poll sends.
    const auto before = svc.count();
    ASSERT_TRUE(poll(api, c.target, c.cursor));
    const auto r = svc.log().at(before);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target_text);
    // The whole list of names is compared, so an additional header fails the test as much as a
    // missing one. A developer account sends x-dev-account and no authorization.
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"host", "x-app-features", "x-app-platform", "x-app-version",
                                                          "x-dev-account"}));
  }
  (void)poll(token_api());
  EXPECT_EQ(svc.log().back().header("authorization"), "Bearer token-1");
  EXPECT_EQ(svc.log().back().header("api-version"), std::nullopt);
}

TEST_F(EventsTest, RepliesDecode) {
  // A valid chat line. The failing cases below each spoil one part of it, so the refusal can come
  // only from that part.
  const char* line = R"({"account_id":"a","name":"n","nonce":3,"said_at":"2024-05-01T12:00:00Z","seq":8,"text":"t"})";
  struct Case {
    std::string body;
    std::optional<std::string> error;  // the message
  };
  // The three spliced cases turn "nonce":3 into 1.5, insert a "seat" of "stage" before "seq", and
  // make the year of said_at read "soon". An empty body counts as "not an object", whereas text
  // after a complete object gets the general unreadable-reply message.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"", "API Server 的事件回應看不懂:不是物件"},
      {"[1]", "API Server 的事件回應看不懂:不是物件"},
      {R"({"cursor":5})", "API Server 的事件回應看不懂:cursor 不是字串"},
      {R"({"chat":{"lines":null,"room_id":1}})", "API Server 的聊天段看不懂:"},
      {R"({"chat":{"lines":[]}})", "API Server 的聊天段看不懂:"},
      {R"({"cursor":"c","chat":{"lines":[)" + std::string(line).replace(std::string(line).find("3,"), 2, "1.5,") + "],\"room_id\":1}}",
       "API Server 的聊天段看不懂:"},
      {R"({"chat":{"lines":[)" + std::string(line).replace(std::string(line).find("\"seq\""), 0, "\"seat\":\"stage\",") +
           "],\"room_id\":1}}",
       "API Server 的聊天段看不懂:"},
      {R"({"chat":{"lines":[)" + std::string(line).replace(std::string(line).find("2024"), 4, "soon") + "],\"room_id\":1}}",
       "API Server 的聊天段看不懂:"},
      {"{} x", "API Server 的回應看不懂:"},
  };
  Api api = dev_api();
  for (const auto& c : cases) {
    svc.script("GET", "/v1/events", ScriptedReply::json(200, c.body));
    auto r = poll(api);
    if (!c.error) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    // A reply that cannot be decoded is reported like an unreachable service, and without a status
    // although the service answered 200.
    EXPECT_EQ(r.error().code, "unreachable");
    EXPECT_EQ(r.error().status, std::nullopt);
    // Only the beginning is compared, because some of these messages go on with details after the
    // colon.
    EXPECT_TRUE(r.error().message.starts_with(*c.error)) << c.body << " -> " << r.error().message;
  }

  svc.script("GET", "/v1/events",
             ScriptedReply::json(200, R"({"cursor":"c9","gone":null,"topic":{"a":1},"chat":{"room_id":4,"denied":null,)"
                                      R"("lines":[)" + std::string(line) + R"(]}})"));
  auto r = poll(api);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->cursor, "c9");
  // Of the four keys sent, cursor and chat have fields of their own and the null "gone" is
  // dropped, which leaves "topic".
  EXPECT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events.at("topic"), (nlohmann::json{{"a", 1}}));
  ASSERT_TRUE(r->chat);
  EXPECT_EQ(r->chat->room_id, 4);
  EXPECT_EQ(r->chat->denied, std::nullopt);
  ASSERT_EQ(r->chat->lines.size(), 1u);
  EXPECT_EQ(r->chat->lines[0].seq, 8u);
  // The time is rewritten on decoding: the "Z" it was sent with comes back as "+00:00".
  EXPECT_EQ(r->chat->lines[0].said_at, "2024-05-01T12:00:00+00:00");

  svc.script("GET", "/v1/events", ScriptedReply::json(200, R"({"chat":{"room_id":4,"denied":"room_closed","lines":[]}})"));
  auto denied = poll(api);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->chat, (EventsChat{4, "room_closed", {}}));
  EXPECT_EQ(denied->cursor, std::nullopt);
}

TEST_F(EventsTest, HeldThenReleasedDelivers) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, R"({"cursor":"x"})"), hold));
  Api api = dev_api();
  Delivery d;
  (void)spawn_poll_events(api, api.generation(), std::int64_t{1}, std::nullopt, d.handler());
  // Without this wait the zero calls checked next would prove nothing, as the request might not
  // have reached the service yet.
  ASSERT_TRUE(hold->wait_arrived());
  EXPECT_EQ(d.calls.load(), 0);
  hold->release();
  auto r = d.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cursor, "x");
}

TEST_F(EventsTest, AbortedWhileHeldCallsNoHandler) {
  auto hold = std::make_shared<test::Hold>();
  svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  Api api = dev_api();
  Delivery one, all;
  TaskAborter aborter = spawn_poll_events(api, api.generation(), Lobby{}, std::nullopt, one.handler());
  ASSERT_TRUE(hold->wait_arrived(1));
  aborter.abort();  // the session replacing its poll

  (void)spawn_poll_events(api, api.generation(), Lobby{}, std::nullopt, all.handler());
  // The hold counts arrivals over both polls, so the second poll is the second arrival even though
  // the first was aborted.
  ASSERT_TRUE(hold->wait_arrived(2));
  api.tasks().abort_all();  // engine shutdown
  // Each abort is handled on the "api" thread; a blocking call on a fresh list
  // queued behind them proves they ran.
  Api probe = dev_api("probe");
  EXPECT_EQ(probe.tasks().call<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
  // Released only once both aborts have run, so the late replies find no poll left to deliver
  // them.
  hold->release();
  EXPECT_EQ(one.calls.load(), 0);
  EXPECT_EQ(all.calls.load(), 0);
  // And a poll after the shutdown is dropped unstarted.
  Delivery late;
  EXPECT_NO_FATAL_FAILURE((void)spawn_poll_events(api, api.generation(), Lobby{}, std::nullopt, late.handler()));
  EXPECT_EQ(late.calls.load(), 0);
}

// The session replaces its poll just as the old poll's reply comes in: the
// reply's bytes are already in the socket when the abort is posted, so the
// transfer completes on the "api" thread before the abort reaches it. The
// replaced poll must still deliver nothing.
TEST_F(EventsTest, AnAbortBehindAnArrivedReplyDeliversNothing) {
  auto hold = std::make_shared<test::Hold>();
  const std::string body = R"({"cursor":"replaced"})";
  svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, body), hold));
  Api api = dev_api();
  Delivery d;
  // The handler's copy lives in the poll's frame: it expires when the poll ends.
  auto alive = std::make_shared<int>(0);
  // Taken before the shared pointer is moved into the handler below; from then on the test itself
  // keeps no owner, and expiry means the poll's copy is gone.
  std::weak_ptr<int> poll_alive = alive;
  EventsHandler inner = d.handler();
  EventsHandler handler = [inner, alive = std::move(alive)](ApiResult<EventsReply> r) { inner(std::move(r)); };
  TaskAborter aborter = spawn_poll_events(api, api.generation(), Lobby{}, std::nullopt, std::move(handler));
  ASSERT_TRUE(hold->wait_arrived());

  // Hold the "api" thread, let the reply arrive whole, post the abort behind it.
  test::HeldThread held(api.tasks().runtime().io());
  hold->release();
  // Finds the client's end of the connection by its port, so the test can see when the reply is
  // buffered there while the "api" thread is held and cannot read it.
  const int fd = test::loopback_socket(svc.log().at(0).remote_port, svc.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::wait_buffered(fd, body));
  aborter.abort();
  held.open();

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!poll_alive.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Has to come before the count: zero calls says something only when the poll can no longer make
  // one.
  ASSERT_TRUE(poll_alive.expired()) << "the poll never ended";
  EXPECT_EQ(d.calls.load(), 0);
}

TEST_F(EventsTest, ASignOutWhileHeldHandsOverSignedOut) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  Api api = dev_api();
  Delivery d;
  (void)spawn_poll_events(api, api.generation(), Lobby{}, std::nullopt, d.handler());
  ASSERT_TRUE(hold->wait_arrived());
  // Unlike an abort, a sign-out still calls the handler. The poll was started under the earlier
  // generation, so the 200 released afterwards is replaced by the signed-out error.
  api.sign_out();
  hold->release();
  EXPECT_EQ(d.get(), tl::unexpected(ApiError::signed_out()));
}

TEST_F(EventsTest, A401IsRefreshedOnceThenRepeatedOnce) {
  // Scripted replies are used up in order: the 401 answers the first request, the 200 its repeat
  // with the new token.
  svc.script("GET", "/v1/events", test::error_reply(401, "unauthenticated"));
  svc.script("GET", "/v1/events", ScriptedReply::json(200, R"({"cursor":"ok"})"));
  Api api = token_api();
  auto r = poll(api);
  ASSERT_TRUE(r);
  EXPECT_EQ(tokens->refresh_calls.load(), 1);
  EXPECT_EQ(svc.log().at(1).header("authorization"), "Bearer token-2");

  // A second 401 stays the result.
  svc.script("GET", "/v1/events", test::error_reply(401, "unauthenticated"));
  svc.script("GET", "/v1/events", test::error_reply(401, "unauthenticated"));
  auto twice = poll(api);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 401);
  // The count runs on through the whole test: one refresh for the first poll, one more for this
  // one, and none for the repeated 401.
  EXPECT_EQ(tokens->refresh_calls.load(), 2);

  // A failed refresh is the result; a developer account never refreshes.
  tokens->set_refresh_error(ApiError::unauthenticated("請先登入"));
  // One reply is enough here, since a failed refresh ends the poll without a repeat.
  svc.script("GET", "/v1/events", test::error_reply(401, "unauthenticated"));
  EXPECT_EQ(poll(api), tl::unexpected(ApiError::unauthenticated("請先登入")));
  svc.script("GET", "/v1/events", test::error_reply(401, "unauthenticated"));
  EXPECT_EQ(poll(dev_api()).error().status, 401);
  EXPECT_EQ(tokens->refresh_calls.load(), 3);
}

TEST_F(EventsTest, RefusalsAndTheHook) {
  svc.script("GET", "/v1/events", test::error_reply(403, "banned", "停權"));
  // Once the scripted 403 is used up, any request that did go out would succeed, so a refusal
  // after it must have been made locally.
  svc.set_default("GET", "/v1/events", ScriptedReply::json(200, "{}"));
  Api api = dev_api();
  EXPECT_EQ(poll(api).error().code, "banned");
  const auto sent = svc.count();
  EXPECT_EQ(poll(api), tl::unexpected(ApiError::banned_refusal()));
  // The ban is remembered by the api: the second poll is refused with no request sent.
  EXPECT_EQ(svc.count(), sent);
  api.sign_out();  // a new sign-in: polls go out again
  EXPECT_TRUE(poll(api));

  svc.script("GET", "/v1/events", test::error_reply(426, "app_outdated"));
  EXPECT_EQ(poll(api).error().code, "app_outdated");
  const auto after = svc.count();
  EXPECT_EQ(poll(api), tl::unexpected(ApiError::app_outdated_refusal()));
  EXPECT_EQ(svc.count(), after);
}

}  // namespace
}  // namespace tova
