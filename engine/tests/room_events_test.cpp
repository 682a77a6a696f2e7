// Room events and chat: the one long-poll kept right against the service double
// through new sessions, entering a room, rebuilt clients and sign-outs; its
// back-offs on a manual clock; the chat part of a reply (chime, own lines, other
// rooms, refusals); and the member's lines going out in order through
// hiccups, rate limits and refusals.

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/src/api/chat.h"
#include "engine/src/commands/chat_commands.h"
#include "engine/src/session/room_events.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/state/account.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace room_events_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

constexpr std::int64_t kRoom = 42;
constexpr const char* kChatPath = "/v1/rooms/42/chat";

// Waits for `done` (a guard against a hang, not a timing rule).
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

RoomView view_with_you(std::uint16_t you, std::optional<std::string> account = std::nullopt) {
  RoomView view;
  view.you = you;
  RoomMember me;
  me.id = you;
  me.name = "me";
  me.account = std::move(account);
  view.members.push_back(me);
  return view;
}

UiChatLine line_of(std::uint64_t seq, std::string account, std::uint32_t nonce = 0) {
  UiChatLine l;
  l.seq = seq;
  l.account_id = std::move(account);
  l.nonce = nonce;
  l.text = "line " + std::to_string(seq);
  return l;
}

ScriptedReply chat_line_reply(std::int64_t nonce, std::int64_t seq) {
  return ScriptedReply::json(200, R"({"account_id":"me","name":"me","nonce":)" + std::to_string(nonce) +
                                      R"(,"said_at":"2024-05-01T12:00:00Z","seq":)" + std::to_string(seq) +
                                      R"(,"text":"t"})");
}

class RoomEventsTest : public test::ApiFixture {
 protected:
  ManualClock clock;
  std::shared_ptr<EngineContext> ctx = test::lobby_context();

  RoomEventsTest() {
    ctx->event_poll->clock = &clock;
    use_api(std::make_shared<Api>(dev_api()));
  }
  ~RoomEventsTest() override {
    // The tasks read `clock`: end them before it goes. An aborted task reports
    // nothing, and the aborts run on the "api" thread before the probe's call.
    // The poll is forgotten first, so its end has nothing to forget and reads
    // no clock.
    {
      std::lock_guard lock(ctx->event_poll->mutex);
      ctx->event_poll->poll.reset(ctx->api->generation());
    }
    ctx->api->tasks().abort_all();
    Api probe = dev_api("probe");
    EXPECT_EQ(probe.tasks().call<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
  }

  void use_api(std::shared_ptr<Api> api) {
    if (ctx->api) ctx->api->tasks().abort_all();
    ctx->api = std::move(api);
    // The own account, as the account thread stores it.
    AccountInfo me;
    me.account_id = "me";
    ASSERT_TRUE(ctx->api->store_account(ctx->api->generation(), me));
  }

  // A new connection (the previous generation + 1), published as the current
  // one; in a room it carries the room id, and with `view` its room view.
  std::shared_ptr<Session> publish(std::optional<std::int64_t> room_id, bool view) {
    SessionInit init;
    init.name = "me";
    init.generation = ctx->session.load()->generation + 1;
    init.room_id = room_id;
    auto session = *Session::bind(init);
    if (view) session->room_view.set(view_with_you(3));
    ctx->session.store(session);
    return session;
  }
  std::shared_ptr<Session> enter_room() {
    ctx->in_room = true;
    return publish(kRoom, true);
  }

  void pass() { chat_task_loop(*ctx, ctx->session.load(), clock.now()); }

  template <class F>
  auto with_poll(F f) {
    std::lock_guard lock(ctx->event_poll->mutex);
    return f(ctx->event_poll->poll);
  }
  template <class F>
  auto with_chat(F f) {
    auto session = ctx->session.load();
    std::lock_guard lock(session->chat->mutex);
    return f(session->chat->chat);
  }
  std::uint64_t serial() {
    return with_poll([](EventPoll& p) { return p.serial; });
  }
  bool running() {
    return with_poll([](EventPoll& p) { return p.running.has_value(); });
  }
  // Waits until the running poll has reported.
  void settle_poll() { ASSERT_TRUE(eventually([&] { return !running(); })) << "the poll never reported"; }
  void settle_send() {
    ASSERT_TRUE(eventually([&] { return with_chat([](SessionChat& c) { return !c.in_flight_nonce.has_value(); }); }))
        << "the send never settled";
  }
  // The wait before the next poll may start; zero when none.
  Backoff::Duration wait_left() {
    return with_poll([&](EventPoll& p) { return p.retry_at ? *p.retry_at - clock.now() : Backoff::Duration{}; });
  }
  std::vector<std::string> targets(const std::string& path = "/v1/events") {
    std::vector<std::string> out;
    for (const auto& r : svc.log()) {
      if (r.path == path) out.push_back(r.target);
    }
    return out;
  }
  // The bodies of the chat lines sent, in order.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : svc.log()) {
      if (r.path == kChatPath) out.push_back(r.body);
    }
    return out;
  }
  bool requests_reach(std::size_t n, const std::string& path = "/v1/events") {
    return eventually([&] { return svc.count("GET", path) + svc.count("POST", path) >= n; });
  }
};

// ----------------------------------------------------------------------------
// One poll at a time

TEST_F(RoomEventsTest, OnePollFollowsSessionsRoomsAndClientRebuilds) {
  std::vector<std::shared_ptr<test::Hold>> holds;
  auto held = [&](const char* body) {
    holds.push_back(std::make_shared<test::Hold>());
    svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, body), holds.back()));
  };

  held(R"({"cursor":"stale","stale":1})");
  pass();
  ASSERT_TRUE(holds[0]->wait_arrived());
  for (int i = 0; i < 5; ++i) pass();
  EXPECT_EQ(serial(), 1u) << "a running poll that still fits is left alone";

  // A new session, still in the lobby: the poll restarts for it.
  auto joined = publish(kRoom, false);
  held(R"({"cursor":"L1"})");
  pass();
  ASSERT_TRUE(holds[1]->wait_arrived());
  EXPECT_EQ(serial(), 2u);
  // The replaced poll's reply comes in and changes nothing.
  holds[0]->release();
  Api probe = dev_api("probe");
  ASSERT_TRUE(probe.tasks().call<int>([]() -> asio::awaitable<int> { co_return 1; }));
  EXPECT_TRUE(with_poll([](EventPoll& p) { return p.running && p.running->serial == 2 && p.events->empty() && !p.cursor; }));
  clock.advance(1s);  // held a while, as the service holds a poll with no news
  holds[1]->release();
  settle_poll();
  EXPECT_EQ(with_poll([](EventPoll& p) { return p.cursor; }), "L1");

  // Room mode once the member is in the room and its view is in place; the
  // session's own cursor goes along.
  ctx->in_room = true;
  joined->room_view.set(view_with_you(3));
  held("{}");
  pass();
  ASSERT_TRUE(holds[2]->wait_arrived());

  // Clients rebuilt for a new local address: the poll moves to them.
  ASSERT_EQ(ctx->api->rebuild_clients(ctx->api->clients(), std::nullopt), Api::Rebind::replaced);
  held("{}");
  pass();
  ASSERT_TRUE(holds[3]->wait_arrived());

  // Another session of the same room: its poll starts without the old cursor.
  publish(kRoom, true);
  held("{}");
  pass();
  ASSERT_TRUE(holds[4]->wait_arrived());
  for (int i = 0; i < 5; ++i) pass();

  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/v1/events?wait=25&where=lobby",
                           "/v1/events?wait=25&where=lobby",
                           "/v1/events?wait=25&where=room&room=42&cursor=L1",
                           "/v1/events?wait=25&where=room&room=42&cursor=L1",
                           "/v1/events?wait=25&where=room&room=42",
                       }));
  EXPECT_EQ(serial(), 5u);
  with_poll([&](EventPoll& p) {
    ASSERT_TRUE(p.running);
    EXPECT_TRUE(p.running->room_mode);
    EXPECT_EQ(p.running->room_id, kRoom);
    EXPECT_EQ(p.running->session_generation, 2u);
    EXPECT_EQ(p.running->client_generation, ctx->api->clients_epoch());
  });
  for (auto& h : holds) h->release();
}

// ----------------------------------------------------------------------------
// Back-offs

TEST_F(RoomEventsTest, FailuresBackOffByKind) {
  using R = std::optional<ScriptedReply>;  // none: the connection is refused
  struct Step {
    R reply;
    Backoff::Duration low, high;  // the wait after it; zero: no wait
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto ok = ScriptedReply::json(200, R"({"cursor":"c","news":1})");
  const auto busy = test::error_reply(503, "busy");
  const std::vector<Case> cases = {
      {"refused connection", {{R{}, 1600ms, 2400ms}, {R{}, 3200ms, 4800ms}}},
      {"403", {{test::error_reply(403, "forbidden"), 8s, 12s}, {test::error_reply(403, "forbidden"), 16s, 24s}}},
      {"429 with Retry-After 7", {{test::error_reply(429, "rate_limited").with_header("Retry-After", "7"), 7s, 7s}}},
      {"429 Retry-After shorter than the back-off",
       {{busy, 1600ms, 2400ms}, {busy, 3200ms, 4800ms},
        {test::error_reply(429, "rate_limited").with_header("Retry-After", "1"), 6400ms, 9600ms}}},
      {"503", {{busy, 1600ms, 2400ms}, {ScriptedReply::json(502, "<html/>"), 3200ms, 4800ms}}},
      {"success resets", {{busy, 1600ms, 2400ms}, {busy, 3200ms, 4800ms}, {ok, 0s, 0s}, {busy, 1600ms, 2400ms}}},
  };
  const auto refusing = test::offline_api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(ctx->event_poll->mutex);
      ctx->event_poll->poll.reset(ctx->api->generation());
    }
    const bool offline = !c.steps.front().reply;
    use_api(offline ? std::make_shared<Api>(*refusing) : std::make_shared<Api>(dev_api()));
    for (const auto& step : c.steps) {
      if (step.reply) svc.script("GET", "/v1/events", *step.reply);
      const auto before = serial();
      pass();
      ASSERT_EQ(serial(), before + 1);
      settle_poll();
      const auto wait = wait_left();
      EXPECT_GE(wait, step.low);
      EXPECT_LE(wait, step.high);
      if (wait > Backoff::Duration::zero()) {
        // Not a moment before the wait is over.
        clock.advance(wait - 1ns);
        pass();
        EXPECT_EQ(serial(), before + 1);
        clock.advance(1ns);
      }
    }
  }
}

TEST_F(RoomEventsTest, InstantEmptyRepliesAreAskedAgainLaterAndLaterUntilOneIsHeld) {
  svc.set_default("GET", "/v1/events", ScriptedReply::json(200, "{}"));
  for (const std::chrono::milliseconds expected : {2s, 4s, 8s, 16s, 30s, 30s}) {
    pass();
    settle_poll();
    const auto wait = wait_left();
    EXPECT_GE(wait, expected * 4 / 5) << expected.count();
    EXPECT_LT(wait, expected * 6 / 5) << expected.count();
    clock.advance(wait);
  }
  // An empty reply that the service held a while is a normal one.
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  pass();
  ASSERT_TRUE(hold->wait_arrived());
  clock.advance(1s);
  hold->release();
  settle_poll();
  EXPECT_EQ(wait_left(), Backoff::Duration::zero());
  pass();
  settle_poll();
  EXPECT_LT(wait_left(), 2400ms) << "the empty back-off starts again";
}

TEST_F(RoomEventsTest, AServiceAnsweringAtOnceWithNewBigTopicsIsHeldToTheCapsAndWaitedOut) {
  // Each reply a new topic of 200,000 bytes and a new cursor: five fill the
  // map to its cap, and from then on a reply brings nothing but its cursor.
  constexpr int kReplies = 8;
  const std::string big(200'000, 'x');
  for (int i = 0; i < kReplies; ++i) {
    svc.script("GET", "/v1/events",
               ScriptedReply::json(200, nlohmann::json{{"cursor", std::to_string(i)}, {"t" + std::to_string(i), big}}.dump()));
  }
  std::vector<Backoff::Duration> waits;
  for (int i = 0; i < kReplies; ++i) {
    pass();
    settle_poll();
    waits.push_back(wait_left());
    clock.advance(waits.back());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(waits[i], Backoff::Duration::zero()) << i;
  using Wait = std::pair<int, std::chrono::milliseconds>;
  for (const auto& [i, expected] : {Wait{5, 2s}, Wait{6, 4s}, Wait{7, 8s}}) {
    EXPECT_GE(waits[i], expected * 4 / 5) << i;
    EXPECT_LT(waits[i], expected * 6 / 5) << i;
  }
  with_poll([](EventPoll& p) {
    EXPECT_EQ(p.events->size(), 5u);
    EXPECT_LE(p.events_size, kEventBytes);
    EXPECT_EQ(p.cursor, std::to_string(kReplies - 1)) << "the cursor still moves on";
  });
}

// A task that ends by an exception hands nothing over; here its own abort,
// behind the record's back, ends it so.
TEST_F(RoomEventsTest, APollThatEndsWithoutReportingIsForgottenAndAskedAgainAfterTheBackOff) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  pass();
  ASSERT_TRUE(hold->wait_arrived());
  with_poll([](EventPoll& p) { p.running->task.abort(); });
  settle_poll();
  const auto wait = wait_left();
  EXPECT_GE(wait, 1600ms);
  EXPECT_LT(wait, 2400ms);
  clock.advance(wait - 1ns);
  pass();
  EXPECT_EQ(serial(), 1u) << "not before the wait is over";
  clock.advance(1ns);
  svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), std::make_shared<test::Hold>()));
  pass();
  EXPECT_EQ(serial(), 2u);
  EXPECT_TRUE(requests_reach(2));
  hold->release();
}

// ----------------------------------------------------------------------------
// What on_events_result applies, called as the poll's hand-over would

class EventsResultTest : public RoomEventsTest {
 protected:
  std::shared_ptr<Session> session = enter_room();
  std::uint64_t next_serial = 100;

  EventsTask task(bool room_mode = true, std::int64_t room_id = kRoom) {
    EventsTask t;
    t.room_mode = room_mode;
    t.room_id = room_id;
    t.own_account_id = "me";
    t.started = clock.now();
    t.poll = ctx->event_poll;
    t.session = session;
    t.session_generation = session->generation;
    return t;
  }
  // Delivers `result` as the result of the poll now running.
  std::vector<std::string> deliver(EventsTask t, ApiResult<EventsReply> result) {
    t.serial = ++next_serial;
    with_poll([&](EventPoll& p) {
      p.running = RunningPoll{};
      p.running->serial = t.serial;
    });
    return on_events_result(t, std::move(result));
  }
  std::vector<std::string> deliver_chat(EventsChat part, EventsTask t) {
    EventsReply reply;
    reply.chat = std::move(part);
    return deliver(std::move(t), reply);
  }
  std::vector<std::string> deliver_chat(EventsChat part) { return deliver_chat(std::move(part), task()); }
};

TEST_F(EventsResultTest, TheChatPartChimesOnlyForNewLinesOfOthers) {
  // The backlog fills the chat without a chime.
  deliver_chat({kRoom, std::nullopt, {line_of(1, "bob"), line_of(2, "me"), line_of(3, "bob")}});
  EXPECT_EQ(session->chime.load(), 0);
  EXPECT_EQ(with_chat([](SessionChat& c) { return c.history.size(); }), 3u);

  struct Case {
    const char* name;
    UiChatLine line;
    std::uint8_t chime_before;
    std::uint8_t chime_after;
  };
  const Case cases[] = {
      {"a later line from someone else", line_of(4, "bob"), 0, 1},
      {"the member's own line", line_of(5, "me"), 0, 0},
      {"a line older than the newest", line_of(2, "bob"), 0, 0},
      {"a chime already asked for stays", line_of(6, "carol"), 2, 2},
  };
  for (const auto& c : cases) {
    session->chime = c.chime_before;
    deliver_chat({kRoom, std::nullopt, {c.line}});
    EXPECT_EQ(session->chime.load(), c.chime_after) << c.name;
  }

  // Parts for another room, or delivered to a lobby poll, are dropped.
  session->chime = 0;
  deliver_chat({kRoom + 1, std::nullopt, {line_of(7, "bob")}});
  deliver_chat({kRoom, std::nullopt, {line_of(8, "bob")}}, task(false, 0));
  EXPECT_EQ(session->chime.load(), 0);
  EXPECT_FALSE(with_chat([](SessionChat& c) { return c.history.contains(7) || c.history.contains(8); }));
}

TEST_F(EventsResultTest, AnEmptyBacklogStillMakesTheRoomsFirstLineChime) {
  deliver_chat({kRoom, std::nullopt, {}});
  deliver_chat({kRoom, std::nullopt, {line_of(1, "bob")}});
  EXPECT_EQ(session->chime.load(), 1);
}

TEST_F(EventsResultTest, TheOwnLineThroughEventsSettlesThePendingLineBeforeTheSendAnswers) {
  with_chat([](SessionChat& c) {
    c.pending.push_back({"hi", std::nullopt, 77, 1, false});
    c.in_flight_nonce = 77;
  });
  deliver_chat({kRoom, std::nullopt, {line_of(1, "bob")}});
  deliver_chat({kRoom, std::nullopt, {line_of(9, "me", 77)}});
  EXPECT_TRUE(with_chat([](SessionChat& c) { return c.pending.empty(); }));
  EXPECT_EQ(session->chime.load(), 0);

  // The send's own answer then finds no pending line and is dropped.
  ChatLine answered{"me", "me", 77, UtcTime{1'700'000'000, 0}, std::nullopt, 9, "hi (answered)"};
  EXPECT_EQ(on_chat_sent({"me", session->chat, 77}, answered, clock), std::nullopt);
  with_chat([](SessionChat& c) {
    EXPECT_FALSE(c.in_flight_nonce);
    EXPECT_EQ(c.history.size(), 2u);
    EXPECT_EQ(c.history.at(9).text, "line 9");
  });
}

TEST_F(EventsResultTest, ResultsOfReplacedPollsAndTheirPartsChangeNothing) {
  EventsTask stale = task();
  stale.serial = 1;
  with_poll([](EventPoll& p) {
    p.running = RunningPoll{};
    p.running->serial = 2;
  });
  EventsReply reply;
  reply.cursor = "stale";
  reply.events["topic"] = 1;
  reply.chat = EventsChat{kRoom, std::nullopt, {line_of(1, "bob")}};
  EXPECT_TRUE(on_events_result(stale, reply).empty());
  EXPECT_TRUE(with_poll([](EventPoll& p) { return p.running && !p.cursor && p.events->empty(); }));
  EXPECT_TRUE(with_chat([](SessionChat& c) { return c.history.empty(); }));
  with_poll([](EventPoll& p) { p.running.reset(); });
  EXPECT_TRUE(on_events_result(stale, reply).empty()) << "nothing running";
  EXPECT_FALSE(with_poll([](EventPoll& p) { return p.cursor.has_value(); }));

  // A gone session: the poll's own parts still apply.
  EventsTask orphan = task();
  orphan.session.reset();
  deliver(orphan, reply);
  EXPECT_EQ(with_poll([](EventPoll& p) { return p.cursor; }), "stale");
  EXPECT_TRUE(with_chat([](SessionChat& c) { return c.history.empty(); }));
}

TEST_F(EventsResultTest, EventsKeepTheirLatestValueAndACursorStaysUntilReplaced) {
  EventsReply first;
  first.cursor = "c1";
  first.events = {{"a", 1}, {"b", "x"}};
  deliver(task(), first);
  EventsReply second;
  second.events = {{"a", 2}};
  deliver(task(), second);
  with_poll([](EventPoll& p) {
    EXPECT_EQ(p.cursor, "c1");
    EXPECT_EQ(*p.events, (std::map<std::string, nlohmann::json>{{"a", 2}, {"b", "x"}}));
  });
}

TEST_F(EventsResultTest, TheEventMapKeepsWhatFitsItsCapsAndSaysSoOnce) {
  const auto fresh = [&] { with_poll([&](EventPoll& p) { p.reset(ctx->api->generation()); }); };
  const auto reply_of = [](std::map<std::string, nlohmann::json> events) {
    EventsReply r;
    r.events = std::move(events);
    return r;
  };
  const auto numbered = [](std::size_t n, const nlohmann::json& value) {
    std::map<std::string, nlohmann::json> events;
    for (std::size_t i = 0; i < n; ++i) events[fmt::format("t{:03}", i)] = value;
    return events;
  };

  // Names: the first kEventNames in the reply's order are kept.
  EXPECT_EQ(deliver(task(), reply_of(numbered(kEventNames + 10, 1))),
            (std::vector<std::string>{"事件超過上限,10 個沒留下,像是:t256"}));
  EXPECT_EQ(with_poll([](EventPoll& p) { return p.events->size(); }), kEventNames);
  // Full of names: a held name still takes its new value; a new one is
  // dropped without a second log line.
  EXPECT_TRUE(deliver(task(), reply_of({{"t000", "new"}, {"zzz", 1}})).empty());
  with_poll([](EventPoll& p) {
    EXPECT_EQ(p.events->at("t000"), "new");
    EXPECT_FALSE(p.events->contains("zzz"));
  });

  // One value too big: dropped alone, its name shown cut short and escaped.
  fresh();
  const std::string long_name = "big\n" + std::string(100, 'n');
  EXPECT_EQ(deliver(task(), reply_of({{long_name, std::string(kEventValueBytes, 'x')}, {"small", 1}})),
            (std::vector<std::string>{"事件超過上限,1 個沒留下,像是:big\\n" + std::string(60, 'n') + "…"}));
  EXPECT_EQ(with_poll([](EventPoll& p) { return *p.events; }), (EventTopics{{"small", 1}}));

  // Bytes in all: what fits of the reply, in order; a value replaced frees its
  // own bytes.
  fresh();
  const nlohmann::json fifth_of_cap = std::string(kEventBytes / 5 - 100, 'x');
  EXPECT_EQ(deliver(task(), reply_of(numbered(6, fifth_of_cap))).size(), 1u);
  EXPECT_EQ(with_poll([](EventPoll& p) { return p.events->size(); }), 5u);
  deliver(task(), reply_of({{"t000", 1}}));
  deliver(task(), reply_of({{"t005", fifth_of_cap}}));
  with_poll([](EventPoll& p) {
    EXPECT_EQ(p.events->size(), 6u);
    EXPECT_LE(p.events_size, kEventBytes);
  });
}

TEST_F(EventsResultTest, AQuickReplyThatChangesNothingButTheCursorWaitsOutTheEmptyBackOff) {
  EventsReply news;
  news.cursor = "c1";
  news.events = {{"a", 1}};
  EventsReply same = news;
  same.cursor = "c2";
  EventsReply cursor_only;
  cursor_only.cursor = "c3";
  EventsReply first_lines;
  first_lines.chat = EventsChat{kRoom, std::nullopt, {line_of(1, "bob")}};
  EventsReply too_big;
  too_big.events = {{"b", std::string(kEventValueBytes, 'x')}};
  EventsReply other_room;
  other_room.chat = EventsChat{kRoom + 1, std::nullopt, {line_of(2, "bob")}};
  EventsReply newer;
  newer.events = {{"a", 2}};
  struct Step {
    const char* name;
    const EventsReply& reply;
    std::chrono::milliseconds wait;  // about; zero: none
  };
  const Step steps[] = {
      {"a new event", news, 0ms},
      {"the same event again", same, 2s},
      {"a new cursor alone", cursor_only, 4s},
      {"the room's first lines", first_lines, 0ms},
      {"the same lines again", first_lines, 2s},
      {"an event past the caps", too_big, 4s},
      {"a chat part for another room", other_room, 8s},
      {"an event with a new value", newer, 0ms},
  };
  for (const Step& step : steps) {
    deliver(task(), step.reply);
    const auto wait = wait_left();
    EXPECT_GE(wait, step.wait * 4 / 5) << step.name;
    EXPECT_LE(wait, step.wait * 6 / 5) << step.name;
    clock.advance(wait);
  }
  // A reply the service held a while is a normal one, news or not.
  EventsTask held = task();
  clock.advance(1s);
  deliver(held, same);
  EXPECT_LE(wait_left(), Backoff::Duration::zero());
}

TEST_F(EventsResultTest, LogLinesCarryWholeSecondsAndEscapedServiceTexts) {
  ApiError limited;
  limited.code = "rate_limited";
  limited.message = "slow\ndown";
  limited.status = 429;
  limited.retry_after = 7;
  EXPECT_EQ(deliver(task(), tl::unexpected(limited)),
            (std::vector<std::string>{"收事件失敗,7 秒後再問:429 rate_limited:slow\\ndown"}));
  // A sign-out is not retried by itself and not logged.
  EXPECT_TRUE(deliver(task(), tl::unexpected(ApiError::signed_out())).empty());
  EXPECT_FALSE(with_poll([](EventPoll& p) { return p.running.has_value(); }));

  EXPECT_EQ(deliver_chat({kRoom, "busy\r\nforged", {}}),
            (std::vector<std::string>{"現在不能看聊天,等一下再問:busy\\r\\nforged"}));
  EXPECT_EQ(deliver_chat({kRoom, "room_closed", {}}), (std::vector<std::string>{"不再收聊天:room_closed"}));
}

// ----------------------------------------------------------------------------
// The chat part's refusals, through the poll

TEST_F(RoomEventsTest, ChatRefusalsStopOrDelayTheRoomPollWhileEventsGoOn) {
  enter_room();
  svc.script("GET", "/v1/events",
             ScriptedReply::json(200, R"({"cursor":"c1","chat":{"room_id":42,"denied":"busy","lines":[]}})"));
  svc.set_default("GET", "/v1/events",
                  test::held_reply(ScriptedReply::json(200, "{}"), std::make_shared<test::Hold>()));
  pass();
  settle_poll();
  const auto chat_wait = with_chat([&](SessionChat& c) { return *c.retry_at - clock.now(); });
  EXPECT_GE(chat_wait, 8s);
  EXPECT_LT(chat_wait, 12s);
  pass();  // meanwhile the lobby
  ASSERT_TRUE(requests_reach(2));
  clock.advance(chat_wait);
  pass();  // the room again
  ASSERT_TRUE(requests_reach(3));

  // "no_room" for good, for this session.
  auto session = enter_room();
  svc.script("GET", "/v1/events", ScriptedReply::json(200, R"({"chat":{"room_id":42,"denied":"no_room","lines":[]}})"));
  pass();
  ASSERT_TRUE(requests_reach(4));
  ASSERT_TRUE(eventually([&] { return with_chat([](SessionChat& c) { return c.stopped; }); }));
  settle_poll();
  pass();
  ASSERT_TRUE(requests_reach(5));
  clock.advance(1h);
  pass();
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/v1/events?wait=25&where=room&room=42",
                           "/v1/events?wait=25&where=lobby&cursor=c1",
                           "/v1/events?wait=25&where=room&room=42&cursor=c1",
                           "/v1/events?wait=25&where=room&room=42",
                           "/v1/events?wait=25&where=lobby",
                       }));
}

// ----------------------------------------------------------------------------
// Sending the member's lines

TEST_F(RoomEventsTest, LinesGoOutInOrderOneAtATime) {
  enter_room();
  svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), std::make_shared<test::Hold>()));
  auto first = std::make_shared<test::Hold>();
  const std::uint32_t base = ctx->chat_nonce.load();
  svc.script("POST", kChatPath, test::held_reply(chat_line_reply(base, 1), first));
  for (std::uint32_t i = 1; i < 5; ++i) svc.script("POST", kChatPath, chat_line_reply(base + i, 1 + i));
  for (const char* text : {"one", "two", "three", "four", "five"}) ASSERT_TRUE(queue_chat_line(*ctx, text));
  ASSERT_TRUE(first->wait_arrived());
  EXPECT_EQ(svc.count("POST", kChatPath), 1u) << "one request at a time";
  first->release();
  for (int sent = 1; sent < 5; ++sent) {
    settle_send();
    pass();
    ASSERT_TRUE(requests_reach(sent + 1, kChatPath));
  }
  settle_send();
  std::vector<std::string> expected;
  std::uint32_t nonce = base;
  for (const char* text : {"one", "two", "three", "four", "five"}) {
    expected.push_back(R"({"nonce":)" + std::to_string(nonce++) + R"(,"text":")" + text + R"("})");
  }
  EXPECT_EQ(bodies(), expected);
  with_chat([](SessionChat& c) {
    EXPECT_TRUE(c.pending.empty());
    EXPECT_EQ(c.history.size(), 5u);
  });
}

TEST_F(RoomEventsTest, ALineFailingInTransitIsTriedFiveTimesASecondApartThenTheNextGoes) {
  use_api(test::offline_api());  // every request: connection refused
  enter_room();
  ASSERT_TRUE(queue_chat_line(*ctx, "a"));
  ASSERT_TRUE(queue_chat_line(*ctx, "b"));
  auto attempts_of = [&](std::size_t i) { return with_chat([&](SessionChat& c) { return c.pending.at(i).attempts; }); };
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) pass();
    EXPECT_EQ(attempts_of(0), attempt);
    settle_send();
    pass();
    clock.advance(999ms);
    pass();
    EXPECT_EQ(attempts_of(0), attempt) << "not sooner than a second after the last";
    clock.advance(1ms);
  }
  pass();
  with_chat([](SessionChat& c) {
    ASSERT_EQ(c.pending.size(), 2u);
    EXPECT_TRUE(c.pending[0].failed);
    EXPECT_EQ(c.pending[0].attempts, 5u);
    EXPECT_EQ(c.pending[1].attempts, 1u);
    // The refused send may already have come back and cleared the slot.
    if (c.in_flight_nonce.has_value()) {
      EXPECT_EQ(*c.in_flight_nonce, c.pending[1].nonce);
    }
  });
  settle_send();
}

TEST_F(RoomEventsTest, RateLimitsWaitUncountedRefusalsFailAndRetryPutsBack) {
  enter_room();
  svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), std::make_shared<test::Hold>()));
  const std::uint32_t nonce = ctx->chat_nonce.load();
  svc.script("POST", kChatPath, test::error_reply(429, "rate_limited").with_header("Retry-After", "4"));
  ASSERT_TRUE(queue_chat_line(*ctx, "hi"));
  EXPECT_FALSE(retry_chat_line(*ctx, nonce)) << "in flight";
  settle_send();
  EXPECT_EQ(with_chat([](SessionChat& c) { return c.pending.at(0).attempts; }), 0u);
  EXPECT_FALSE(retry_chat_line(*ctx, nonce)) << "waiting";
  clock.advance(4s - 1ns);
  pass();
  EXPECT_EQ(svc.count("POST", kChatPath), 1u);

  // Refused: failed at once, and the next line goes.
  svc.script("POST", kChatPath, test::error_reply(403, "muted"));
  clock.advance(1ns);
  pass();
  ASSERT_TRUE(requests_reach(2, kChatPath));
  settle_send();
  with_chat([](SessionChat& c) {
    EXPECT_TRUE(c.pending.at(0).failed);
    EXPECT_EQ(c.pending.at(0).attempts, 1u);
  });
  svc.script("POST", kChatPath, chat_line_reply(nonce + 1, 3));
  ASSERT_TRUE(queue_chat_line(*ctx, "next"));
  ASSERT_TRUE(requests_reach(3, kChatPath));
  settle_send();
  EXPECT_EQ(bodies().back(), R"({"nonce":)" + std::to_string(nonce + 1) + R"(,"text":"next"})");

  // The failed line comes back with a fresh count and goes out at once.
  EXPECT_EQ(command_chat_retry(*ctx, nonce + 7), (CommandError{"failed", "找不到沒送出的那一句", {}, {}}));
  svc.script("POST", kChatPath, chat_line_reply(nonce, 4));
  EXPECT_EQ(command_chat_retry(*ctx, nonce), std::nullopt);
  ASSERT_TRUE(requests_reach(4, kChatPath));
  settle_send();
  with_chat([](SessionChat& c) {
    EXPECT_TRUE(c.pending.empty());
    EXPECT_EQ(c.history.size(), 2u);
  });
}

TEST(ChatText, Cleaning) {
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string typed;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"\x01\x02\x7f", ""},
      {" \x01 \t\x02 ", ""},                                   // blanks and controls together
      {"\xe3\x80\x80你好\xe3\x80\x80", "你好"},                // U+3000 at both ends
      {"a\x07" "b\xc2\x85" "c\nd", "abcd"},                      // controls inside close up
      {"\x01 a", " a"},                                          // not trimmed again
      {long_text, long_text.substr(0, 120 * 3)},                // characters, not bytes
      {std::string(10, '\x01') + std::string(130, 'x'), std::string(120, 'x')},  // dropped ones do not count
      {"ok\xff", "ok\xef\xbf\xbd"},                             // ill-formed bytes as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(clean_chat_text(c.typed), c.kept) << c.typed;
}

TEST_F(RoomEventsTest, ChatSayRefusesEmptyLinesAndNumbersTheOthers) {
  const std::uint32_t base = ctx->chat_nonce.load();
  EXPECT_EQ(command_chat_say(*ctx, " \x01 "), (CommandError{"failed", "空的訊息", {}, {}}));
  EXPECT_EQ(ctx->chat_nonce.load(), base) << "a refused line takes no nonce";
  ctx->chat_nonce = 0xFFFFFFFFu;
  EXPECT_EQ(command_chat_say(*ctx, "a"), std::nullopt);
  EXPECT_EQ(command_chat_say(*ctx, "b"), std::nullopt);
  EXPECT_EQ(with_chat([](SessionChat& c) { return std::vector{c.pending.at(0).nonce, c.pending.at(1).nonce}; }),
            (std::vector<std::uint32_t>{0xFFFFFFFFu, 0u}));
}

TEST_F(RoomEventsTest, LinesOutsideAFollowedRoomStayUnsentAndGoWithTheirSession) {
  svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), std::make_shared<test::Hold>()));
  // In the lobby.
  ASSERT_TRUE(queue_chat_line(*ctx, "lobby line"));
  EXPECT_EQ(with_chat([](SessionChat& c) { return c.pending.size(); }), 1u);
  ASSERT_TRUE(requests_reach(1));
  // A room whose view is not in place yet, then the room proper.
  ctx->in_room = true;
  publish(kRoom, false);
  ASSERT_TRUE(queue_chat_line(*ctx, "too early"));
  ASSERT_TRUE(requests_reach(2));
  auto session = publish(kRoom, true);
  EXPECT_TRUE(with_chat([](SessionChat& c) { return c.pending.empty(); }));
  pass();
  ASSERT_TRUE(requests_reach(3));
  // An end flag: the room is no longer followed; the poll goes back to the lobby.
  session->kicked = true;
  ASSERT_TRUE(queue_chat_line(*ctx, "after the kick"));
  ASSERT_TRUE(requests_reach(4));
  EXPECT_EQ(svc.count("POST", kChatPath), 0u);
  EXPECT_EQ(targets().back(), "/v1/events?wait=25&where=lobby");
  EXPECT_EQ(with_chat([](SessionChat& c) { return c.pending.size(); }), 1u);
}

// ----------------------------------------------------------------------------
// Signing out and in, through the process's sign-in state (a fresh process:
// the state, once made, stays for the process)

TEST(RoomEventsSignInDeathTest, SigningOutStopsThePollAndSigningInStartsAfresh) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&](bool ok, const char* what) {
          if (ok) return;
          ++failures;
          std::fprintf(stderr, "failed: %s\n", what);
        };
        test::ServiceDouble svc;
        auto sign_in = *SignIn::shared({"k", "", ""});
        while (sign_in->loading()) std::this_thread::sleep_for(1ms);
        auto sign_in_again = [&] {
          std::lock_guard lock(sign_in->api_state()->lock);
          sign_in->store_tokens("id", "refresh", "3600");
          sign_in->api_state()->generation.fetch_add(1);
        };
        sign_in_again();
        ApiSettings settings;
        settings.api_url = svc.base_url();
        settings.token_source = sign_in;
        auto api = std::make_shared<Api>(*make_api(settings));
        ManualClock clock;
        auto ctx = test::lobby_context();
        ctx->event_poll->clock = &clock;
        ctx->api = api;
        ctx->in_room = true;
        SessionInit init;
        init.generation = 1;
        init.room_id = kRoom;
        auto session = *Session::bind(init);
        session->room_view.set(view_with_you(3, "AAAAAAAAAAAAAAAAAAAAAA"));
        ctx->session.store(session);
        auto pass = [&] { chat_task_loop(*ctx, session, clock.now()); };
        auto poll_is = [&](auto f) {
          std::lock_guard lock(ctx->event_poll->mutex);
          return f(ctx->event_poll->poll);
        };

        svc.script("GET", "/v1/events", ScriptedReply::json(200, R"({"cursor":"c1","topic":1})"));
        auto hold = std::make_shared<test::Hold>();
        svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), hold));
        pass();
        check(eventually([&] { return poll_is([](EventPoll& p) { return !p.running; }); }), "first reply");
        check(poll_is([](EventPoll& p) { return p.cursor == "c1" && p.events->size() == 1; }), "cursor and events");
        pass();
        check(hold->wait_arrived(), "held poll");

        api->sign_out();
        check(!is_signed_in(*api), "signed out");
        svc.script("POST", kChatPath, chat_line_reply(1, 1));
        check(queue_chat_line(*ctx, "while signed out"), "queued");
        pass();
        check(poll_is([](EventPoll& p) { return !p.running && !p.cursor && p.events->empty(); }), "reset");
        check(svc.count("GET", "/v1/events") == 2 && svc.count("POST", kChatPath) == 0, "nothing sent");

        sign_in_again();
        hold->release();
        svc.set_default("GET", "/v1/events", ScriptedReply::json(200, R"({"cursor":"c2"})"));
        pass();
        check(eventually([&] { return svc.count("GET", "/v1/events") == 3; }), "polled again");
        const auto log = svc.log();
        bool fresh = false;
        for (const auto& r : log) fresh = fresh || r.target == "/v1/events?wait=25&where=room&room=42";
        check(fresh, "the fresh poll has no cursor");
        check(eventually([&] { return svc.count("POST", kChatPath) == 1; }), "the line goes out signed in");
        api->tasks().abort_all();
        Api probe = *make_api(settings);
        (void)probe.tasks().call<int>([]() -> asio::awaitable<int> { co_return 1; });
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace room_events_tests
}  // namespace tova
