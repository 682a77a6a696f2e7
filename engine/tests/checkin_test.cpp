// Checking in with a room's relay, against the relay double running as a relay
// of its own on loopback and the service double handing out its tickets: the
// main paths, refusals, a relay that restarted, key renewal, what a fetched
// ticket outcome leads to, the raw answers, the join and the presence, and the
// member line. Passes run on a manual clock; only the ticket thread and the
// loopback round trips take real time, waited for with generous deadlines.

#include "engine/src/session/checkin.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/join.h"
#include "core/src/rt/time_stamps.h"
#include "engine/src/audio/member_slot.h"
#include "engine/src/audio/receive.h"
#include "engine/src/session/checkin_log.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/control_drain.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_moves.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace checkin_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

using test::auto_relay;
using test::count_prefixed;
using test::eventually;
using test::lines_of;

// Whether a thread of this process carries `name`, as Linux keeps it.
bool has_thread_named(const std::string& name) {
  // Each thread has a directory here whose comm file holds its name and a newline, which getline
  // strips. A thread that ends during the walk just fails to open and is passed over. Linux keeps
  // at most 15 characters of a name, so a longer one would never match.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

// Formats a time as an HTTP Date header, in GMT and whole seconds; the fraction of a second is
// lost.
std::string http_date(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A check-in takes several steps here. serve scripts the ticket reply, a first pass starts the
// fetch on its own thread, fetch_done waits for it, a second pass takes the outcome and sends the
// join, and pump_until reads the relay's answer from the socket and handles it. Time in the
// session stands still unless a test advances clock_, so waits and retries happen exactly when the
// test says.
class Checkin : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = &auto_relay();
    ApiSettings s;
    s.api_url = svc_.base_url();
    s.dev_account = "alice";
    ctx_->api = std::make_shared<Api>(*make_api(s));
    // A pass gives the check-in up when the room is not present, so this has to be set before the
    // first one.
    ctx_->room_present.store(true);
    {
      // The consumer leaves ring_ here and is handed over under the mutex. producer_ and receiver_
      // were already built from the ring's producer, so what they push reaches the consumer that
      // the drain below takes over.
      const std::lock_guard lock(ctx_->control_ring_mutex);
      ctx_->control_ring_handoff = std::move(ring_.consumer);
    }
    env_.clock = &clock_;
    drain();  // the ring's consumer becomes current
  }

  std::uint64_t wall_ms() const { return unix_time_ms(clock_.wall_now()); }

  // A ticket of the double's, answered by `policy`, valid `valid` from the manual wall clock.
  nlohmann::json mint(nlohmann::json request = nlohmann::json::object(), std::chrono::milliseconds valid = 60s) {
    request["cmd"] = "mint_ticket";
    request["expires_ms"] = wall_ms() + static_cast<std::uint64_t>(valid.count());
    return relay_->relay.call(request);
  }
  // The service's next ticket reply on `path` carries `minted`.
  void serve(const nlohmann::json& minted, const std::string& path = "/v1/rooms/RMCK22/tickets") {
    // The room id 4242 matters to later fetches: once a session has learned it, the next ticket is
    // asked for at /v1/rooms/4242/seat-tickets and no longer by room code.
    const nlohmann::json body = {{"connection_key", minted["key_b64"]},
                                 {"expires_at", "2024-05-01T12:00:00+08:00"},
                                 {"host", false},
                                 {"relay", "127.0.0.1:" + std::to_string(relay_->port)},
                                 {"room_id", 4242},
                                 {"ticket", minted["ticket_b64"]}};
    // The Date header comes from the manual clock, so the service's time and the session's agree
    // to the second, and ticket lifetimes come out as the tests set them.
    svc_.script("POST", path, ScriptedReply::json(200, body.dump()).with_header("date", http_date(clock_.wall_now())));
  }
  // Switches the context to a new session and returns it. A session from an earlier call is no
  // longer the current one, though the test may still hold and inspect it.
  std::shared_ptr<Session> connect(std::string_view code = "RMCK22") {
    EXPECT_TRUE(connect_sockets(*ctx_, test::code_of(code), relay_->address, "Ann", std::nullopt, false, clock_));
    return ctx_->session.load();
  }

  void pass() { register_loop(*ctx_, clock_.now(), env_); }
  void drain() { drain_control_ring(*ctx_, ring_state_, env_); }
  // Says only that no fetch is running. It is also true before one was started, so a pass has to
  // come first, and the outcome stays in the slot until the next pass takes it.
  bool fetch_done() {
    return eventually([&] {
      const std::lock_guard lock(ctx_->ticket_slot->mutex);
      return !ctx_->ticket_slot->busy;
    });
  }
  // Reads the session's socket as the output callback does and drains the ring,
  // until `done` holds.
  template <class Done>
  bool pump_until(Done&& done) {
    // Plays both the output callback and the session thread on the test's own thread. The current
    // session is loaded anew on each round, so a switch between calls is followed.
    return eventually([&] {
      receiver_.drain(*ctx_->session.load(), {1'000'000, 42}, false, slots_, *ctx_->counters, std::nullopt);
      drain();
      return done();
    });
  }
  // A whole check-in with `minted`: fetch, join, acceptance.
  bool check_in(const nlohmann::json& minted, const std::string& path = "/v1/rooms/RMCK22/tickets") {
    // The reply must be scripted before the pass, since the fetch thread may ask for it at once.
    serve(minted, path);
    pass();
    if (!fetch_done()) return false;
    pass();
    auto s = ctx_->session.load();
    // Only the relay's acceptance installs a key, so having one means the whole round trip is
    // done.
    return pump_until([&] { return s->link.has_key(); });
  }
  // Returns null JSON when the relay has no such member. Indexing that null gives another null of
  // size 0, so a caller's wait simply goes on until the member appears.
  nlohmann::json member(std::uint16_t key_id) {
    const nlohmann::json reply = relay_->relay.call({{"cmd", "members"}});
    for (const auto& m : reply["members"]) {
      if (m["key_id"] == key_id) return m;
    }
    return nullptr;
  }
  // The relay double lists the joins of every connection it has seen, so they are filtered by
  // ticket. A repeated join is listed again, which lets tests count the resends.
  std::vector<nlohmann::json> joins_of(const nlohmann::json& minted) {
    std::vector<nlohmann::json> out;
    const nlohmann::json reply = relay_->relay.call({{"cmd", "joins"}});
    for (const auto& j : reply["joins"]) {
      if (j["ticket"] == minted["ticket"]) out.push_back(j);
    }
    return out;
  }
  // Pushes a datagram to the ring as the output callback would.
  void push_raw(const std::vector<std::uint8_t>& bytes, std::optional<std::uint64_t> generation = std::nullopt) {
    // Without a generation the datagram belongs to the current session. The last argument is 0 for
    // raw datagrams like these; tests that push plain control JSON pass 1 instead.
    ASSERT_TRUE(producer_.push(generation.value_or(ctx_->session.load()->generation), 0, bytes, 0));
  }
  // Has the relay double seal a body with the ticket's key. Kind, key id and sequence are free to
  // choose, so a test can build answers whose header is wrong on purpose. The body travels as hex
  // because it may hold bytes that JSON text cannot.
  std::vector<std::uint8_t> sealed_by_relay(const nlohmann::json& minted, std::uint8_t kind, std::uint16_t key_id,
                                            std::uint32_t seq, const std::string& body) {
    auto r = relay_->relay.call({{"cmd", "seal"},
                                 {"key", minted["key"]},
                                 {"key_id", key_id},
                                 {"seq", seq},
                                 {"kind", kind},
                                 {"body", test::to_hex(std::vector<std::uint8_t>(body.begin(), body.end()))}});
    return test::from_hex(r["datagram"]);
  }
  // A fetch that never runs: the seam records it.
  void hold_fetches() {
    // Returning nullopt reports that the thread started; a string would be the reason it could
    // not. The job is dropped, so no request reaches the service and no outcome appears by itself.
    env_.start_thread = [this](std::function<void()>) -> std::optional<std::string> {
      ++fetches_started_;
      return std::nullopt;
    };
  }

  ManualClock clock_;
  test::ServiceDouble svc_;
  std::shared_ptr<EngineContext> ctx_ = test::lobby_context();
  test::FamilyRelay* relay_ = nullptr;
  CheckinEnv env_;
  // Must stay above producer_ and receiver_: members are initialised in the order they are
  // declared, and both of those are built from this ring.
  ControlRing ring_ = make_control_ring();
  ControlRingProducer producer_ = ring_.producer;
  Receiver receiver_{ring_.producer};
  MemberSlots slots_ = *MemberSlots::create(JitterConfig{});
  ControlRingState ring_state_;
  int fetches_started_ = 0;
};

// ---------------------------------------------------------------------------
// Main paths

TEST_F(Checkin, AcceptedAtOnceInstallsTheKeyLogsTheLineAndRevealsWhenAsked) {
  auto s = connect();
  // Asked for before there is a key, the reveal has to wait and go out once the relay has accepted
  // the member.
  s->reveal_requested.store(true);
  const auto minted = mint();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(check_in(minted));
  // Moves well past the 250 ms at which an unanswered join would be repeated. The single join
  // counted below shows that an accepted session stops sending them.
  clock_.advance(1200ms);
  pass();  // checked in: nothing more
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  EXPECT_TRUE(s->link.has_key());
  EXPECT_FALSE(s->entry.get().has_value());
  // The line reads 0.0 seconds because the manual clock did not move during the check-in, however
  // long the loopback took.
  ASSERT_EQ(count_prefixed(lines, "報到成功:0.0 秒,送了 1 包 Join 到 127.0.0.1:" + std::to_string(relay_->port)), 1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(s->room_id.get(), 4242);
  EXPECT_EQ(s->host.get(), false);
  EXPECT_TRUE(ctx_->clock_offset.get().has_value());
  const std::uint16_t key_id = *s->link.send_key_id();
  // The control crosses the loopback, so it is waited for. Until it arrives the member's list is
  // empty or missing, and both have size 0.
  ASSERT_TRUE(eventually([&] { return member(key_id)["controls"].size() == 1; }));
  EXPECT_EQ(member(key_id)["controls"][0], R"({"type":"reveal"})");

  const auto joins = joins_of(minted);
  ASSERT_EQ(joins.size(), 1u);
  // A first join carries cookie 0; another value appears only in answer to a challenge.
  EXPECT_EQ(joins[0]["cookie"], 0);
  const auto presence = nlohmann::json::parse(joins[0]["json"].get<std::string>());
  EXPECT_EQ(presence["type"], "ping");
  EXPECT_FALSE(presence.contains("cb"));  // the join goes without statistics
}

TEST_F(Checkin, AChallengeIsAnsweredAtOnceWithTheCookieAndTheSameSealedBody) {
  auto s = connect();
  // This policy makes the relay double answer the first join with a cookie and accept only a join
  // that brings it back.
  const auto minted = mint({{"policy", "challenge"}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(check_in(minted));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());

  const auto joins = joins_of(minted);
  ASSERT_EQ(joins.size(), 2u);  // the second went out on the drain, with no clock advance
  EXPECT_EQ(joins[0]["cookie"], 0);
  EXPECT_NE(joins[1]["cookie"], 0);
  EXPECT_TRUE(joins[1]["answered"].get<bool>());
  EXPECT_EQ(count_prefixed(lines, "報到成功:0.0 秒,送了 2 包 Join"), 1u) << ::testing::PrintToString(lines);
  // The success line comes last and sums up the whole check-in, so the challenge is counted there
  // too.
  EXPECT_NE(lines.back().find("收到 1 次 Challenge(最後一次 0.0 秒前)"), std::string::npos) << lines.back();
}

// A relay sends the room right behind its acceptance. One output callback can read
// all of it before the session thread has installed the key from the acceptance:
// the room must still arrive, and a control under a key the link never held must
// still be turned away.
TEST_F(Checkin, TheRoomSentRightBehindTheAcceptanceArrivesBeforeTheKeyIsInstalled) {
  auto s = connect();
  ctx_->in_room.store(true);
  const auto minted = mint();
  serve(minted);
  pass();
  ASSERT_TRUE(fetch_done());
  pass();  // the join goes out; the double accepts it by itself
  std::uint16_t key_id = 0;
  // The key id is looked up at the relay by the session's port, because the session cannot know it
  // yet: the acceptance that carries it is still unread in the socket.
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json members = relay_->relay.call({{"cmd", "members"}})["members"];
    for (const auto& m : members) {
      if (m["port"] == s->local().port()) key_id = m["key_id"].get<std::uint16_t>();
    }
    return key_id != 0;
  }));
  // Listed means answered: the acceptance is ahead of these in the socket.
  const nlohmann::json roster = {{"type", "roster"}, {"v", 1}, {"part", 0}, {"of", 1},
                                 {"members", {{{"id", 1}, {"name", "Ann"}}, {{"id", 2}, {"name", "Bo"}}}}};
  ASSERT_TRUE(relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id}, {"json", roster.dump()}})["ok"]);
  ASSERT_TRUE(relay_->relay.call({{"cmd", "send_state"}, {"key_id", key_id}, {"you", 1},
                                  {"members", {{{"id", 1}}, {{"id", 2}}}}})["ok"]);
  const std::string kicked = R"({"type":"kicked"})";
  // Sealed with the right key but under the next key id, which the link never held. If it were let
  // through, the session would count as kicked.
  relay_->relay.call({{"cmd", "send"},
                      {"datagram", test::to_hex(sealed_by_relay(minted, 1, key_id + 1, 1, kicked))},
                      {"port", s->local().port()}});

  // The callback alone, until it has read all four; then the session thread.
  const std::uint64_t rejected_before = ctx_->counters->rejected.load();
  // Four datagrams are due: the acceptance, the roster, the state and the stray one. Each is
  // counted either as waiting in the ring or as rejected, so the sum reaches four wherever the
  // stray one is turned away. The control ring is not drained here, or the key would be installed
  // too early.
  ASSERT_TRUE(eventually([&] {
    receiver_.drain(*s, {1'000'000, 42}, false, slots_, *ctx_->counters, std::nullopt);
    return ring_state_.consumer->readable() + (ctx_->counters->rejected.load() - rejected_before) >= 4;
  }));
  EXPECT_FALSE(s->link.has_key()) << "read before the session thread took the acceptance";
  drain();

  // The one drain first takes the acceptance and its key, then the controls queued behind it. It
  // has to keep that order, since they can only be accepted once the key is known.
  EXPECT_EQ(s->link.send_key_id(), key_id);
  const std::optional<RoomView> view = s->room_view.get();
  ASSERT_TRUE(view.has_value());
  // The state says who is in the room and the roster gives the names, so both must have arrived
  // for the names below to be right.
  ASSERT_EQ(view->members.size(), 2u);
  EXPECT_EQ(view->members[0].name, "Ann");
  EXPECT_EQ(view->members[1].name, "Bo");
  EXPECT_FALSE(s->kicked.load());
  // Only the stray datagram may be counted. A higher number would mean that part of the room was
  // thrown away for coming before the key.
  EXPECT_EQ(ctx_->counters->rejected.load() - rejected_before, 1u);
}

TEST_F(Checkin, UnansweredJoinsGoEvery250msWithAProgressLineAt5sThenEvery10s) {
  auto s = connect();
  // The relay double ignores more joins than the test sends, and the ticket's 120 s outlast the 26
  // s run, so no new ticket gets in the way of the count.
  const auto minted = mint({{"ignore", 1000}}, 120s);
  serve(minted);
  pass();
  ASSERT_TRUE(fetch_done());
  ::testing::internal::CaptureStderr();
  // 26 s in 50 ms passes, as the session thread runs them.
  for (int i = 0; i <= 520; ++i) {
    pass();
    clock_.advance(50ms);
  }
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  // Join n goes out at (n - 1) * 0.25 s, and 26 / 0.25 + 1 = 105.
  EXPECT_EQ(s->checkin_log.get().joins, 105u);  // at 0, 0.25, ... 26 s
  // At 5 s (the 21st join), 15 s and 25 s.
  std::vector<std::string> notes;
  for (const auto& l : lines) {
    if (l.rfind("還在報到:", 0) == 0) notes.push_back(l);
  }
  ASSERT_EQ(notes.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(notes[0].rfind("還在報到:5.0 秒,送了 21 包 Join", 0), 0u) << notes[0];
  // By the same count, 15 s gives 15 / 0.25 + 1 = 61 joins and 25 s gives 101.
  EXPECT_EQ(notes[1].rfind("還在報到:15.0 秒,送了 61 包 Join", 0), 0u) << notes[1];
  EXPECT_EQ(notes[2].rfind("還在報到:25.0 秒,送了 101 包 Join", 0), 0u) << notes[2];
  EXPECT_TRUE(eventually([&] { return joins_of(minted).size() == 105u; }));

  // Leaving the room gives the check-in up with its line.
  ctx_->room_present.store(false);
  ::testing::internal::CaptureStderr();
  pass();
  const auto given_up = lines_of(::testing::internal::GetCapturedStderr());
  // 521 steps of 50 ms have brought the clock to 26.05 s. The match stops at "26." so that it does
  // not depend on how the tenth is rounded. The count is still 105, so giving up sends no further
  // join.
  ASSERT_EQ(count_prefixed(given_up, "不報到了(沒報到成功):26."), 1u) << ::testing::PrintToString(given_up);
  EXPECT_NE(given_up[0].find("秒,送了 105 包 Join"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(Checkin, AFullRoomHoldsTheNextJoinFor4To6sThenANewTicketIsFetched) {
  auto s = connect();
  const auto minted = mint({{"policy", "refuse"}, {"why", "full"}});
  serve(minted);
  ::testing::internal::CaptureStderr();
  pass();
  ASSERT_TRUE(fetch_done());
  pass();
  // retry_at is set when the refusal is handled, so it marks the moment the relay's answer has
  // come through the ring.
  ASSERT_TRUE(pump_until([&] { return s->retry_at.get().has_value(); }));
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "報到被拒絕(full):"), 1u) << ::testing::PrintToString(lines);
  // The refused entry is dropped; if it were kept, later passes would go on joining with a ticket
  // the relay has already turned down.
  EXPECT_FALSE(s->entry.get().has_value());
  EXPECT_EQ(s->refused.get(), refuse_reason_byte(RefuseReason::full));
  EXPECT_FALSE(s->kicked.load());
  // The wait varies between 4 and 6 s, so the test reads the one that was chosen and steps through
  // exactly that.
  const auto wait = *s->retry_at.get() - clock_.now();
  EXPECT_GE(wait, 4s);
  EXPECT_LT(wait, 6s);

  const auto next = mint();
  serve(next, "/v1/rooms/4242/seat-tickets");  // the room id is known now
  // Each pass runs before the clock moves, so the last one here is still inside the wait, while
  // the loop leaves the clock at or past its end. With a wait of 4.02 s the passes stop at 4.00 s
  // and the clock stands at 4.05 s.
  for (auto t = 0ms; t < wait; t += 50ms) {
    pass();
    clock_.advance(50ms);
  }
  EXPECT_EQ(joins_of(minted).size(), 1u);
  EXPECT_EQ(svc_.count("POST", "/v1/rooms/4242/seat-tickets"), 0u);
  // The first pass after the wait fetches a new ticket, and the one after that sends its join.
  pass();
  ASSERT_TRUE(fetch_done());
  pass();
  ASSERT_TRUE(pump_until([&] { return s->link.has_key(); }));
  EXPECT_EQ(svc_.count("POST", "/v1/rooms/4242/seat-tickets"), 1u);
}

TEST_F(Checkin, AKickedRefusalAppliesAtOnceAndStopsTheCheckin) {
  auto s = connect();
  const auto minted = mint({{"policy", "refuse"}, {"why", "kicked"}});
  serve(minted);
  pass();
  ASSERT_TRUE(fetch_done());
  pass();
  ASSERT_TRUE(pump_until([&] { return s->kicked.load(); }));
  // 30 s is far beyond the 4 to 6 s that hold back a join to a full room, yet neither a second
  // join nor a second ticket request may follow.
  clock_.advance(30s);
  pass();
  EXPECT_EQ(joins_of(minted).size(), 1u);
  EXPECT_EQ(svc_.count(), 1u);
}

TEST_F(Checkin, ListenStoppedIsOnlyLoggedFor10sOfRefusalsThenApplied) {
  auto s = connect();
  const auto minted = mint();
  const std::string closed = R"({"type":"closed","why":"listen_stopped"})";
  const Instant first = clock_.now();
  for (const auto at : {0ms, 5000ms, 9900ms, 10000ms}) {
    // Advances by what is missing to reach this offset from the first refusal; going from 5000 ms
    // to 9900 ms moves the clock by 4900 ms.
    clock_.advance(at - (clock_.now() - first));
    JoinEntry entry;
    const auto key = test::from_hex(minted["key"]);
    std::copy(key.begin(), key.end(), entry.key.begin());
    entry.valid_until = clock_.now() + 60s;
    // Each refusal clears the entry, so a fresh one is needed per round. It holds the ticket's
    // key, which is what the next refusal is opened with while the link has no key.
    s->entry.set(entry);
    push_raw(sealed_by_relay(minted, 1, 0, 1, closed));
    ::testing::internal::CaptureStderr();
    drain();
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    EXPECT_FALSE(s->entry.get().has_value()) << at.count();
    // The limit counts from the first refusal and includes its end: 9.9 s is still only logged,
    // while exactly 10 s sends the audience back to the lobby.
    EXPECT_EQ(s->listen_stopped.load(), at >= 10s) << at.count();
    EXPECT_EQ(count_prefixed(lines, "房主停止開放收聽,觀眾回大廳"), at >= 10s ? 1u : 0u) << at.count();
  }
  // Later refusals must not move this time. If each one restarted the count, refusals less than 10
  // s apart would never add up to the limit.
  EXPECT_EQ(s->refused_since.get(), first);
}

TEST_F(Checkin, KickedAndClosedOnALiveLinkEndTheStayAndDropTheKeys) {
  // Each message goes out under the key of an accepted member. The last one is a refusal and not
  // an ending, and has no line of its own to look for, so for it only the kicked flag is checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"kicked"})", "被房主請出練團室"},
      {R"({"type":"closed","why":"time_up"})", "練團室的租用時間到了,房間已經關掉"},
      {R"({"type":"closed","why":"host"})", "房主提早關房了,房間已經關掉"},
      {R"({"type":"closed","why":"foh_revoked"})", "房主收回了音控席,回大廳"},
      {R"({"type":"closed","why":"replaced"})", "這個帳號在別的裝置進了這間房,這台回大廳"},
      {R"({"type":"refused","why":"kicked"})", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The codes alternate, so each case moves to a different room from the one before, and its
    // ticket is scripted on that room's path.
    const std::string code = i % 2 == 0 ? "RMCK22" : "RMCK33";
    auto s = connect(code);
    const auto minted = mint();
    ASSERT_TRUE(check_in(minted, "/v1/rooms/" + code + "/tickets")) << i;
    const std::uint16_t key_id = *s->link.send_key_id();
    ::testing::internal::CaptureStderr();
    relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id}, {"json", cases[i].first}});
    ASSERT_TRUE(pump_until([&] { return s->ended(); })) << cases[i].first;
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    if (!cases[i].second.empty()) {
      EXPECT_EQ(count_prefixed(lines, cases[i].second), 1u) << cases[i].first;
      EXPECT_FALSE(s->link.has_key()) << cases[i].first;
    } else {
      EXPECT_TRUE(s->kicked.load());
    }
    clock_.advance(1s);
    pass();  // an ended stay never checks in again
    // Still the one join of the check-in itself: the pass one second later sent nothing.
    EXPECT_EQ(joins_of(minted).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// A relay that forgot the connection, and key renewal

TEST_F(Checkin, ARestartedRelayIsJoinedAgainAfter2sUnlessSomethingArrives) {
  auto s = connect();
  ASSERT_TRUE(check_in(mint()));
  const std::uint16_t first_id = *s->link.send_key_id();

  // Another key id's notice changes nothing.
  push_raw(test::from_hex(relay_->relay.call({{"cmd", "key_ack"}, {"key_id", first_id + 100}})["datagram"]));
  drain();
  EXPECT_FALSE(s->unknown_key_since.get().has_value());

  // A notice crossed by an accepted datagram is forgotten.
  push_raw(test::from_hex(relay_->relay.call({{"cmd", "key_ack"}, {"key_id", first_id}})["datagram"]));
  drain();
  const Instant noticed = clock_.now();
  EXPECT_EQ(s->unknown_key_since.get(), noticed);
  // The clock has to move before the next datagram. Otherwise its arrival would carry the same
  // time as the notice, and it could not be seen to be later.
  clock_.advance(1s);
  relay_->relay.call({{"cmd", "send_control"}, {"key_id", first_id}, {"json", R"({"type":"ping"})"}});
  ASSERT_TRUE(pump_until([&] { return s->link.last_receive() > noticed; }));
  // Now 2.5 s after the notice, past the 2 s limit. The key stays because an accepted datagram
  // arrived at 1 s, which shows that the relay still knows it.
  clock_.advance(1500ms);
  pass();
  EXPECT_TRUE(s->link.has_key());
  EXPECT_FALSE(s->unknown_key_since.get().has_value());

  // The relay restarted: its notice answers the member's next datagram.
  relay_->relay.call({{"cmd", "forget_keys"}});
  // Any sealed datagram would do; the relay sends its notice only in reply to one whose key id it
  // no longer knows.
  send_control(*s, Control(msg::Reveal{}));
  ASSERT_TRUE(pump_until([&] { return s->unknown_key_since.get().has_value(); }));
  const Instant since = *s->unknown_key_since.get();
  // At 1.999 s the key is still kept and at exactly 2 s it is dropped, so the limit includes its
  // end.
  clock_.advance(1999ms);
  pass();
  EXPECT_TRUE(s->link.has_key());
  clock_.advance(1ms);
  // Scripted before the pass because that same pass drops the key and starts the fetch for the new
  // ticket.
  serve(mint(), "/v1/rooms/4242/seat-tickets");
  ::testing::internal::CaptureStderr();
  pass();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "伺服器不認得這條連線了(重開過?),重新報到"), 1u);
  EXPECT_FALSE(s->link.has_key());
  EXPECT_EQ(clock_.now() - since, 2s);
  ASSERT_TRUE(fetch_done());
  pass();
  ASSERT_TRUE(pump_until([&] { return s->link.has_key(); }));
  // A new acceptance brings a new key id, so this cannot be the old key coming back.
  EXPECT_NE(*s->link.send_key_id(), first_id);
}

TEST_F(Checkin, KeysAreRenewedPastHalfTheSequenceSpaceWithTwoLeavesUnderTheOldKey) {
  auto s = connect();
  ASSERT_TRUE(check_in(mint()));
  const std::uint16_t old_id = *s->link.send_key_id();

  // The relay's counter past half: what it sends raises the highest sequence.
  relay_->relay.call({{"cmd", "set_seq"}, {"key_id", old_id}, {"seq", 0x80000001u}});
  relay_->relay.call({{"cmd", "send_control"}, {"key_id", old_id}, {"json", R"({"type":"ping"})"}});
  // 0x80000001 is 2,147,483,649, one past half of the 32-bit range. Here it is the receiving side
  // that has run past half; the sending side has its own test below.
  ASSERT_TRUE(pump_until([&] { return s->link.highest_seq() == 0x80000001u; }));
  serve(mint(), "/v1/rooms/4242/seat-tickets");
  ::testing::internal::CaptureStderr();
  pass();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "這條連線的序號用到一半了,重新報到換新金鑰"), 1u);
  EXPECT_FALSE(s->link.has_key());
  // Sent under the old key while the new ticket is still being fetched, so the relay hears that
  // the old connection is over before the new one joins.
  ASSERT_TRUE(eventually([&] { return member(old_id)["leaves"] == 2; }));
  ASSERT_TRUE(fetch_done());
  pass();
  ASSERT_TRUE(pump_until([&] { return s->link.has_key(); }));
  EXPECT_NE(*s->link.send_key_id(), old_id);
}

TEST_F(Checkin, TheSendSequenceRenewsOnlyPastHalf) {
  hold_fetches();
  // 2,147,483,648 is exactly half the sequence space and keeps the key; one more gives it up. The
  // comparison is strict.
  for (const std::uint64_t next : {2147483648ull, 2147483649ull}) {
    auto s = connect();
    // The key is installed by hand, without a check-in, because only the send counter matters
    // here.
    s->link.install_key(test::KEY_ID, test::session_key());
    s->link.force_send_seq(next);
    pass();
    EXPECT_EQ(s->link.has_key(), next == 2147483648ull) << next;
  }
}

// ---------------------------------------------------------------------------
// Ticket outcomes

JoinTicket ticket_valid_for(std::chrono::milliseconds valid, Instant now, const SocketAddress& relay) {
  // The ticket's lifetime is the gap between the service's clock and the expiry, both set here, so
  // the local wall clock plays no part. For 5001 ms the expiry is 1,700,000,005,001. Room id 77 is
  // what the session must have learned once the ticket is used.
  JoinTicket t = test::ticket_for(relay, 77);
  t.received_at = now;
  t.server_clock_ms = 1'700'000'000'000;
  t.expires_ms = *t.server_clock_ms + static_cast<std::uint64_t>(valid.count());
  return t;
}

ApiError api_error(std::string code, std::optional<std::uint64_t> retry_after, std::uint16_t status = 429) {
  ApiError e;
  e.code = std::move(code);
  e.message = "m";
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

// Each case puts a finished outcome into the ticket slot by hand, runs one pass, and checks what
// the pass made of it: the log line, the entry, the slot's failed flag and waiting time, and the
// fetches it started.
TEST_F(Checkin, TicketOutcomes) {
  hold_fetches();
  const auto other_relay = *SocketAddress::parse("127.0.0.1", 9);
  struct Case {
    std::string name;
    // A function rather than a value, because a ticket has to be stamped with the time at which
    // its case runs.
    std::function<ApiResult<JoinTicket>(Instant)> outcome;
    // These two shift the slot's stamps away from the current sign-in and connection: -1 makes the
    // outcome an older one's, +1 a newer one's.
    int sign_in_offset = 0;
    int connection_offset = 0;
    std::string line;  // a line that starts so, "" for none
    bool entry = false;
    bool failed = false;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> not_before;  // [lo, hi]
    int fetches = 0;  // fetches started by the pass
    bool kept = false;  // the outcome is still in the slot after the pass
  };
  // The service's Retry-After is kept as sent; a day is the longest wait taken
  // from it, however large (the last is the first second that no longer fits
  // the monotonic clock's nanoseconds).
  constexpr std::chrono::milliseconds kDay = 24h;
  constexpr std::uint64_t kPastTheClock = 9'223'372'037;
  const SocketAddress relay = relay_->address;
  // Retry-After 0 still waits 1 to 1.2 s, larger values wait exactly as long as they say, and
  // nothing waits more than a day. A refusal without a usable Retry-After is final and sets
  // failed. A ticket with 5 s or less left counts as expired and is asked for again after 0.8 to
  // 1.2 s. An outcome of an older sign-in or connection is dropped without a log line.
  const std::vector<Case> cases = {
      {"rate limited, retry after 0", [](Instant) { return tl::unexpected(api_error("rate_limited", 0)); }, 0, 0,
       "拿不到入場票:429 rate_limited:m", false, false, {{1000ms, 1200ms}}, 0},
      {"rate limited, retry after 3", [](Instant) { return tl::unexpected(api_error("rate_limited", 3)); }, 0, 0,
       "拿不到入場票:429 rate_limited:m", false, false, {{3000ms, 3000ms}}, 0},
      {"waiting for storage 7 s", [](Instant) { return tl::unexpected(api_error("waiting_storage", 7, 503)); }, 0,
       0, "拿不到入場票:503 waiting_storage:m", false, false, {{7000ms, 7000ms}}, 0},
      {"rate limited, retry after 2^64 - 1",
       [](Instant) { return tl::unexpected(api_error("rate_limited", UINT64_MAX)); }, 0, 0,
       "拿不到入場票:429 rate_limited:m", false, false, {{kDay, kDay}}, 0},
      {"rate limited, retry after past the clock",
       [&](Instant) { return tl::unexpected(api_error("rate_limited", kPastTheClock)); }, 0, 0,
       "拿不到入場票:429 rate_limited:m", false, false, {{kDay, kDay}}, 0},
      {"waiting for storage 2^64 - 1 s",
       [](Instant) { return tl::unexpected(api_error("waiting_storage", UINT64_MAX, 503)); }, 0, 0,
       "拿不到入場票:503 waiting_storage:m", false, false, {{kDay, kDay}}, 0},
      {"waiting for storage past the clock",
       [&](Instant) { return tl::unexpected(api_error("waiting_storage", kPastTheClock, 503)); }, 0, 0,
       "拿不到入場票:503 waiting_storage:m", false, false, {{kDay, kDay}}, 0},
      {"no room", [](Instant) { return tl::unexpected(api_error("no_room", std::nullopt, 404)); }, 0, 0,
       "拿不到入場票:404 no_room:m", false, true, std::nullopt, 0},
      {"rate limited without retry after", [](Instant) { return tl::unexpected(api_error("rate_limited", {})); },
       0, 0, "拿不到入場票:", false, true, std::nullopt, 0},
      {"a newline in the service's text",
       [](Instant) {
         // The service's text goes into the log with its newline written as \n, so it stays inside
         // its own line and cannot pass for a separate success line.
         ApiError e = api_error("no_room", std::nullopt, 404);
         e.message = "a\n報到成功:forged";
         return tl::unexpected(e);
       },
       0, 0, "拿不到入場票:404 no_room:a\\n報到成功:forged", false, true, std::nullopt, 0},
      {"expired on arrival", [&](Instant now) { return ticket_valid_for(0ms, now, relay); }, 0, 0,
       "拿到的入場票已經過期,", false, false, {{800ms, 1200ms}}, 0},
      {"valid exactly 5 s more", [&](Instant now) { return ticket_valid_for(5000ms, now, relay); }, 0, 0,
       "拿到的入場票已經過期,", false, false, {{800ms, 1200ms}}, 0},
      {"valid 5.001 s more", [&](Instant now) { return ticket_valid_for(5001ms, now, relay); }, 0, 0, "", true,
       false, std::nullopt, 0},
      {"another relay", [&](Instant now) { return ticket_valid_for(60s, now, other_relay); }, 0, 0,
       "票上的轉發伺服器 127.0.0.1:9 跟現在連的 " + relay.text() + " 不一樣,照現在的", true, false, std::nullopt, 0},
      {"a stale sign-in", [&](Instant now) { return ticket_valid_for(60s, now, relay); }, -1, 0, "", false, false,
       std::nullopt, 1},
      {"another connection's", [&](Instant now) { return ticket_valid_for(60s, now, relay); }, 0, -1, "", false,
       false, std::nullopt, 1},
      // A pass begun just before a switch: the next connection's first ticket
      // stays for it.
      {"a pass of a replaced connection", [&](Instant now) { return ticket_valid_for(60s, now, relay); }, 0, 1, "",
       false, false, std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    // A new connection for each case, so that it begins with a session that has no entry from the
    // case before.
    auto s = connect();
    const Instant now = clock_.now();
    {
      // Fills the slot under its mutex, as the fetch thread does when it finishes.
      const std::lock_guard lock(ctx_->ticket_slot->mutex);
      ctx_->ticket_slot->outcome = c.outcome(now);
      // The cast turns -1 into 2^64 - 1, and the unsigned sum wraps round to one below the current
      // generation.
      ctx_->ticket_slot->generation = ctx_->api->generation() + static_cast<std::uint64_t>(c.sign_in_offset);
      ctx_->ticket_slot->connection = s->generation + static_cast<std::uint64_t>(c.connection_offset);
    }
    fetches_started_ = 0;
    ::testing::internal::CaptureStderr();
    pass();
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(count_prefixed(lines, c.line), 1u) << c.name << ": " << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(s->entry.get().has_value(), c.entry) << c.name;
    // Locked only after the pass is over, since the pass works on the slot itself.
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    const TicketSlot& slot = *ctx_->ticket_slot;
    EXPECT_EQ(slot.outcome.has_value(), c.kept) << c.name;
    EXPECT_EQ(slot.failed, c.failed) << c.name;
    EXPECT_EQ(slot.not_before.has_value(), c.not_before.has_value()) << c.name;
    if (c.not_before.has_value() && slot.not_before.has_value()) {
      EXPECT_GE(*slot.not_before - now, c.not_before->first) << c.name;
      EXPECT_LE(*slot.not_before - now, c.not_before->second) << c.name;
    }
    if (c.connection_offset == 0) {
      EXPECT_EQ(fetches_started_, c.fetches) << c.name;
    }
    if (c.entry) {
      EXPECT_FALSE(ctx_->entry_error.get().has_value()) << c.name;
      EXPECT_EQ(s->room_id.get(), 77) << c.name;
    } else if (c.line.rfind("拿不到入場票", 0) == 0) {
      // The error is kept as the service sent it, Retry-After included; the limit of one day
      // applies only to the wait in the slot.
      EXPECT_EQ(ctx_->entry_error.get(), c.outcome(now).error()) << c.name;
    }
  }
  // The storage wait leaves the fetch back-off as it was.
  auto s = connect();
  {
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    ctx_->ticket_slot->outcome = tl::unexpected(api_error("waiting_storage", 7, 503));
    ctx_->ticket_slot->generation = ctx_->api->generation();
  }
  ::testing::internal::CaptureStderr();
  pass();
  (void)::testing::internal::GetCapturedStderr();
  // Still at its first step of 1 s. Waiting for storage is not a failing service, so it must not
  // make later retries slower.
  EXPECT_EQ(s->backoffs.with([](SessionBackoffs& b) { return b.ticket.current(); }), 1s);
}

TEST_F(Checkin, AFetchHeldAcrossASwitchIsDroppedAndLeavesTheNewFetchAlone) {
  auto hold = std::make_shared<test::Hold>();
  svc_.script("POST", "/v1/rooms/RMAA22/tickets", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  connect("RMAA22");
  pass();
  // Waiting until the request has reached the service makes sure that the switch below happens in
  // the middle of the fetch.
  ASSERT_TRUE(hold->wait_arrived());
  EXPECT_TRUE(has_thread_named("ticket"));

  // Room B: its own fetch, held too.
  auto hold_b = std::make_shared<test::Hold>();
  svc_.script("POST", "/v1/rooms/RMBB22/tickets", test::held_reply(ScriptedReply::json(200, "{}"), hold_b));
  auto b = connect("RMBB22");
  // Room A's fetch is still running at this point. The new connection must not wait for it, so
  // this pass starts a second thread.
  pass();
  ASSERT_TRUE(hold_b->wait_arrived());
  hold->release();
  // Room A's thread ends without touching B's slot.
  EXPECT_FALSE(eventually([&] {
    // Either change within the 500 ms would mean that room A's thread had written to a slot that
    // now belongs to B, because B's own reply is still held.
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    return !ctx_->ticket_slot->busy || ctx_->ticket_slot->outcome.has_value();
  }, 500ms));
  hold_b->release();
  ASSERT_TRUE(fetch_done());
  const std::lock_guard lock(ctx_->ticket_slot->mutex);
  // The outcome carries B's stamp, so the next pass will take it as its own.
  EXPECT_EQ(ctx_->ticket_slot->connection, b->generation);
  EXPECT_TRUE(ctx_->ticket_slot->outcome.has_value());
  EXPECT_EQ(svc_.count("POST", "/v1/rooms/RMAA22/tickets"), 1u);
  EXPECT_EQ(svc_.count("POST", "/v1/rooms/RMBB22/tickets"), 1u);
}

TEST_F(Checkin, ATicketThreadThatCannotStartIsRetriedAfterTheBackoff) {
  // The returned text stands for the reason the system gave, and the log line repeats it.
  env_.start_thread = [](std::function<void()>) -> std::optional<std::string> {
    return "Resource temporarily unavailable";
  };
  auto s = connect();
  ::testing::internal::CaptureStderr();
  pass();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "拿不到入場票:Resource temporarily unavailable"), 1u);
  const std::lock_guard lock(ctx_->ticket_slot->mutex);
  // busy must be cleared again although no thread ever ran, or no later pass would start a fetch.
  // failed stays false because a shortage of threads may pass, and the fetch is tried again later.
  EXPECT_FALSE(ctx_->ticket_slot->busy);
  EXPECT_FALSE(ctx_->ticket_slot->failed);
  ASSERT_TRUE(ctx_->ticket_slot->not_before.has_value());
  // The first back-off is about 1 s and varies, with 0.8 s as its lower end.
  EXPECT_GE(*ctx_->ticket_slot->not_before - clock_.now(), 800ms);
}

TEST_F(Checkin, ATicketTheSealerRefusesIsAFailedFetch) {
  hold_fetches();
  auto s = connect();
  JoinTicket t = ticket_valid_for(60s, clock_.now(), relay_->address);
  // One byte over what the sealer takes, with everything else about the ticket in order.
  t.ticket.assign(JoinSealer::MAX_TICKET_BYTES + 1, 0x11);
  {
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    ctx_->ticket_slot->outcome = t;
    ctx_->ticket_slot->generation = ctx_->api->generation();
  }
  ::testing::internal::CaptureStderr();
  pass();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "拿不到入場票:入場票太長"), 1u) << ::testing::PrintToString(lines);
  EXPECT_FALSE(s->entry.get().has_value());
  EXPECT_TRUE(ctx_->entry_error.get().has_value());
  // Even a minute later no new fetch starts: the failure is final for this connection, unlike an
  // expired ticket, which is asked for again.
  clock_.advance(60s);
  pass();
  EXPECT_EQ(fetches_started_, 0);
  const std::lock_guard lock(ctx_->ticket_slot->mutex);
  EXPECT_TRUE(ctx_->ticket_slot->failed);
}

TEST_F(Checkin, AnEntryValidExactly5sMoreIsNotUsed) {
  hold_fetches();
  // More than 5 s must be left. With 5001 ms the entry is used for a join; with 5000 ms it is
  // given up, and the same pass starts a fetch.
  for (const auto left : {5001ms, 5000ms}) {
    auto s = connect();
    JoinEntry entry;
    // Placeholder bytes are enough, since the test counts the joins sent and does not wait for the
    // relay to accept one.
    entry.ticket.assign(40, 1);
    entry.sealed.assign(30, 2);
    entry.valid_until = clock_.now() + left;
    s->entry.set(entry);
    fetches_started_ = 0;
    pass();
    EXPECT_EQ(s->checkin_log.get().joins, left > 5s ? 1u : 0u) << left.count();
    EXPECT_EQ(fetches_started_, left > 5s ? 0 : 1) << left.count();
  }
}

TEST_F(Checkin, TheRequestFollowsTheRoomIdTheSeatEntryAndTheGmRoom) {
  auto s = connect("RMCK22");
  // The order of choice shown here: a gm_room with this code comes first, then the room id the
  // session has learned, then a seat entry for this code, and the plain room code last.
  EXPECT_EQ(choose_ticket_request(*ctx_, *s), TicketRequest(RoomTicketRequest{test::code_of("RMCK22"), false}));
  ctx_->gm_room.set(test::code_of("RMCK22"));
  EXPECT_EQ(choose_ticket_request(*ctx_, *s), TicketRequest(RoomTicketRequest{test::code_of("RMCK22"), true}));
  s->room_id.set(9);
  // The known room id does not win here. The request stays with the room code and its flag, which
  // a request by id does not carry.
  EXPECT_EQ(choose_ticket_request(*ctx_, *s), TicketRequest(RoomTicketRequest{test::code_of("RMCK22"), true}));
  ctx_->gm_room.set(std::nullopt);
  EXPECT_EQ(choose_ticket_request(*ctx_, *s), TicketRequest(SeatTicketRequest{9}));
  s->room_id.set(std::nullopt);
  ctx_->seat_entry.set(SeatEntry{31, test::code_of("RMCK22"), Seat::audience, std::nullopt});
  EXPECT_EQ(choose_ticket_request(*ctx_, *s), TicketRequest(SeatTicketRequest{31}));
}

// The page may report the room before the join's switch: the lobby's connection
// asks no ticket for its own per-run code, which the service only refuses.
TEST_F(Checkin, TheLobbyAsksNoTicket) {
  hold_fetches();
  const std::shared_ptr<Session> lobby = ctx_->session.load();
  ASSERT_FALSE(lobby->relay.has_value());
  {
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    // Gives the slot the lobby's own stamp, so that a mismatch of connections cannot be what keeps
    // the pass quiet.
    ctx_->ticket_slot->connection = lobby->generation;
  }
  ::testing::internal::CaptureStderr();
  pass();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(fetches_started_, 0);
  EXPECT_FALSE(ctx_->entry_error.get().has_value());
  connect();
  pass();
  EXPECT_EQ(fetches_started_, 1) << "a room's connection asks at once";
}

TEST_F(Checkin, NothingIsDoneWhileTheHostClosesTheRoom) {
  hold_fetches();
  auto s = connect();
  // The flag only pauses the check-in. Once it is cleared, the next pass fetches as if nothing had
  // happened.
  ctx_->host_closing.store(true);
  pass();
  EXPECT_EQ(fetches_started_, 0);
  ctx_->host_closing.store(false);
  pass();
  EXPECT_EQ(fetches_started_, 1);
}

// ---------------------------------------------------------------------------
// Raw answers through the ring

TEST_F(Checkin, RawForms) {
  auto s = connect();
  const auto minted = mint();
  const auto key = test::from_hex(minted["key"]);
  // The state just after a join went out: a key to open the acceptance with, the ticket and sealed
  // body a challenge needs for its resend, and a last join sent this very moment, so no regular
  // repeat is due.
  const auto with_entry = [&] {
    JoinEntry entry;
    std::copy(key.begin(), key.end(), entry.key.begin());
    entry.ticket.assign(40, 1);
    entry.sealed.assign(30, 2);
    entry.valid_until = clock_.now() + 60s;
    entry.last_join_sent = clock_.now();
    s->entry.set(entry);
  };
  // The body is the key id in two bytes, low byte first, so 300 becomes 0x2C 0x01. Header and body
  // ids are given apart so that they can be made to disagree.
  const auto accepted = [&](std::uint32_t seq, std::uint16_t header_id, std::uint16_t body_id) {
    std::vector<std::uint8_t> body{static_cast<std::uint8_t>(body_id), static_cast<std::uint8_t>(body_id >> 8)};
    return sealed_by_relay(minted, 3, header_id, seq, std::string(body.begin(), body.end()));
  };
  // One real challenge from the relay double; the forms that are a byte too short and a byte too
  // long are made from it, so only their length is wrong.
  const std::vector<std::uint8_t> cookie18 =
      test::from_hex(relay_->relay.call({{"cmd", "cookie"}, {"cookie", 99}})["datagram"]);
  // Built from a range: GCC 12 reads a pop_back here as a write before the array.
  const std::vector<std::uint8_t> cookie17(cookie18.begin(), cookie18.end() - 1);
  auto cookie19 = cookie18;
  cookie19.push_back(0);

  // A hand-built stream of joins counts the resend.
  const auto joins_sent = [&] { return s->checkin_log.get().joins; };

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool outdated = false;
    bool keyed = false;
    bool resent = false;
  };
  // An acceptance counts only with sequence 0, a key id other than 0, and the same id in header
  // and body. Each of the three wrong ones breaks a single one of these rules. A challenge counts
  // only at exactly 18 bytes, and of the two notices only kind 7 marks the relay as outdated.
  const std::vector<Case> cases = {
      {"notice of kind 6", {'T', 'V', 0xFF, 6}},
      {"notice of kind 7", {'T', 'V', 0xFF, 7}, true},
      {"challenge of 17 bytes", cookie17},
      {"challenge of 19 bytes", cookie19},
      {"challenge of 18 bytes", cookie18, false, false, true},
      {"accepted with sequence 1", accepted(1, 300, 300)},
      {"accepted with key id 0", accepted(0, 0, 0)},
      {"accepted with other ids", accepted(0, 300, 301)},
      {"accepted", accepted(0, 300, 300), false, true},
  };
  for (const Case& c : cases) {
    ctx_->relay_outdated.store(false);
    // An accepted case leaves a key on the link, so it is cleared before each case; a link with a
    // key would no longer be waiting for an answer to its join.
    s->link.clear_keys();
    with_entry();
    const auto before = joins_sent();
    push_raw(c.bytes);
    drain();
    EXPECT_EQ(ctx_->relay_outdated.load(), c.outdated) << c.name;
    EXPECT_EQ(s->link.has_key(), c.keyed) << c.name;
    // The entry is used up exactly when the key is installed. A wrong answer must leave it in
    // place, so that the check-in can go on.
    EXPECT_EQ(s->entry.get().has_value(), !c.keyed) << c.name;
    if (!c.keyed) {  // an acceptance empties the log
      // The challenge is answered during the drain itself, although the last join went out at this
      // same moment. The 250 ms between regular repeats do not hold it back.
      EXPECT_EQ(joins_sent() - before, c.resent ? 1u : 0u) << c.name;
    }
    if (c.resent) {
      EXPECT_EQ(s->challenge_cookie.get(), 99u);
    }
  }
  // A datagram of another connection is skipped.
  s->link.clear_keys();
  with_entry();
  // The bytes are the same as in the case just accepted. Only the generation is one lower, so that
  // alone is the reason they are skipped.
  push_raw(accepted(0, 300, 300), s->generation - 1);
  drain();
  EXPECT_FALSE(s->link.has_key());
}

TEST_F(Checkin, AKeyNoticeFromAForeignPortNeverReachesTheRing) {
  auto s = connect();
  // The notice names this key id, so a link holding it would react if the datagram got through.
  s->link.install_key(test::KEY_ID, test::session_key());
  test::FamilyRelay stranger("127.0.0.1");
  const auto notice = relay_->relay.call({{"cmd", "key_ack"}, {"key_id", test::KEY_ID}})["datagram"];
  // Sent first, so it is ahead of the relay's own copy in the socket. By the time that copy has
  // had its effect, the stranger's has been read and counted as rejected.
  stranger.relay.call({{"cmd", "send"}, {"datagram", notice}, {"port", s->local().port()}});
  // The same notice from the relay's own port, afterwards, shows the path works.
  relay_->relay.call({{"cmd", "send"}, {"datagram", notice}, {"port", s->local().port()}});
  ASSERT_TRUE(pump_until([&] { return s->unknown_key_since.get().has_value(); }));
  EXPECT_GE(ctx_->counters->rejected.load(), 1u);
}

// ---------------------------------------------------------------------------
// The join and the presence

TEST_F(Checkin, AJoinIs20BytesPlusTheTicketPlusTheSealedPresence) {
  auto s = connect();
  const auto minted = mint();
  ASSERT_TRUE(check_in(minted));
  const auto joins = joins_of(minted);
  ASSERT_EQ(joins.size(), 1u);
  // Sealing adds 16 bytes to the presence. The fixed 60 are the 20 bytes of the join's own fields
  // and a ticket of 40.
  const std::size_t m = joins[0]["json"].get<std::string>().size() + 16;
  EXPECT_EQ(joins[0]["size"].get<std::size_t>(), 60 + m);
}

// A look is a comma-separated list of items, and the first whose key is exactly "i" names the
// instrument. "hi=x" must not match, so looking for "i=" anywhere in the text would be wrong.
TEST(LookInstrument, TheFirstInstrumentItem) {
  EXPECT_EQ(look_instrument(""), std::nullopt);
  EXPECT_EQ(look_instrument("h=spiky,hc=green"), std::nullopt);
  EXPECT_EQ(look_instrument("c=bear,i=bass"), "bass");
  EXPECT_EQ(look_instrument("i=drums,h=x,i=bass"), "drums");
  EXPECT_EQ(look_instrument("hi=x,i=keys"), "keys");
}

TEST_F(Checkin, ThePresenceFollowsTheMemberAndTheRoom) {
  auto s = connect();
  ctx_->own_look.set("c=bear,i=bass,i=keys");
  ctx_->in_room.store(true);
  ctx_->own_spot.set(Spot{3, 4, Facing::left});
  ctx_->space.store(SPACE_HEAR_SELF);
  ctx_->echo_pause_mask.store(2);
  // Too large for the 32-bit field of the presence, so it is expected as 4,294,967,295 below and
  // not as a wrapped number.
  ctx_->counters->link_packets.store(5'000'000'000ull);
  ctx_->counters->link_lost.store(2);
  ctx_->counters->callback_pair[1].store(3);
  // Only this slot is marked present, so the presence has a single entry, for source 12, in which
  // the raw target 480 appears as 100.
  ctx_->counters->slots[1][SlotWord::present].store(1);
  ctx_->counters->slots[1][SlotWord::source_id].store(12);
  ctx_->counters->slots[1][SlotWord::raw_target].store(480);
  ctx_->counters->slots[1][SlotWord::gaps].store(4);
  ctx_->counters->slots[1][SlotWord::silences].store(1);
  s->muted.store(true);
  Geo geo;
  geo.country = "TW";
  geo.city = "Taipei";
  ctx_->api->set_geo(geo);

  // Copied out in this one expression, because get_if points into a temporary that is gone at the
  // end of the statement.
  Ping p = *build_presence(*ctx_, true).get_if<Ping>();
  EXPECT_EQ(p.instrument, "bass");
  EXPECT_EQ(p.at, (Spot{3, 4, Facing::left}));
  EXPECT_TRUE(p.echo);
  EXPECT_TRUE(p.echo_paused);
  EXPECT_TRUE(p.muted);
  ASSERT_TRUE(p.link.has_value());
  EXPECT_EQ(p.link->pkts, 4294967295u);
  EXPECT_EQ(p.link->lost, 2u);
  EXPECT_EQ(p.cb, (std::array<std::uint32_t, 2>{0, 3}));
  ASSERT_EQ(p.jb.size(), 1u);
  EXPECT_EQ(p.jb[0], (JbEntry{12, 100, 4, 1}));
  EXPECT_FALSE(p.rtt_ms.has_value());
  EXPECT_FALSE(p.roster_seen.has_value());
  EXPECT_EQ(p.geo, geo);

  // Without statistics, and with a round trip and a roster whose own entry
  // already shows the same place.
  {
    const std::lock_guard lock(ctx_->counters->summary_mutex);
    ctx_->counters->summary.rtt_present = 1;
    ctx_->counters->summary.rtt_avg_ms = 23.5;
  }
  RosterAssembly roster;
  roster.complete = true;
  roster.complete_version = 17;
  RosterMember me;
  me.id = 5;
  me.geo = geo;
  // The place is left out only when a complete roster shows the member's own entry, found through
  // the view's "you", with the same place. The roster and the view are therefore both needed here.
  roster.members = {me};
  s->roster.set(roster);
  RoomView view;
  view.you = 5;
  s->room_view.set(view);
  // This spot yields no place in the presence at all, as the check on "at" below shows.
  ctx_->own_spot.set(Spot{255, 0, Facing::up});
  p = *build_presence(*ctx_, false).get_if<Ping>();
  EXPECT_EQ(p.rtt_ms, 23.5);
  EXPECT_EQ(p.roster_seen, 17u);
  EXPECT_FALSE(p.geo.has_value());
  EXPECT_FALSE(p.at.has_value());
  EXPECT_FALSE(p.cb.has_value());
  EXPECT_TRUE(p.jb.empty());
  // Another place in the roster: sent again.
  roster.members[0].geo->city = "Tainan";
  // The session holds its own copy of the roster, so the change has no effect until it is set
  // again.
  s->roster.set(roster);
  EXPECT_EQ(build_presence(*ctx_, false).get_if<Ping>()->geo, geo);
}

// ---------------------------------------------------------------------------
// The member line

TEST(MemberLine, ByHandBuiltViews) {
  RoomView view;
  view.you = 2;
  RoomMember nameless;
  nameless.id = 1;
  RoomMember me;
  me.id = 2;
  me.name = "Ann";
  RoomMember forger;
  forger.id = 3;
  forger.name = "Bo\n報到成功";
  view.members = {nameless, me, forger};
  view.metronome.bpm = 92.5;
  view.metronome.beats = 3;
  view.metronome.subdivision = 2;
  view.metronome.on = true;
  // A member without a name is shown by number alone, the reader's own entry gets the mark at its
  // end, and a newline in a name is written as \n so that the list stays on one line.
  EXPECT_EQ(member_line(view),
            "房間成員:編號 1、Ann(編號 2)(你)、Bo\\n報到成功(編號 3) | 節拍器 開 92.5 BPM 3 拍 八分");
  view.metronome.on = false;
  view.metronome.bpm = 120;
  view.metronome.subdivision = 1;
  view.metronome.beats = 4;
  view.members = {nameless};
  view.you = 1;
  // With the metronome off, its settings move into brackets, and a whole tempo is written without
  // decimals.
  EXPECT_EQ(member_line(view), "房間成員:編號 1(你) | 節拍器 關(120 BPM 4 拍 四分)");
  // Writes as many digits as it takes to read back the same number; the sum is not exactly 0.3, so
  // all 17 are needed.
  EXPECT_EQ(bpm_text(0.1 + 0.2), "0.30000000000000004");
}

TEST_F(Checkin, TheMemberLineIsWrittenOnlyWhenItChanges) {
  auto s = connect();
  RoomView view;
  view.you = 1;
  RoomMember me;
  me.id = 1;
  me.name = "Ann";
  view.members = {me};
  s->room_view.set(view);
  const auto push_body = [&](const std::string& body) {
    ASSERT_TRUE(producer_.push(s->generation, 0, std::vector<std::uint8_t>(body.begin(), body.end()), 1));
  };
  ::testing::internal::CaptureStderr();
  // These rosters list no members; the line is made from the view set by hand above. Two rosters
  // and a pong that leave the view as it was must give one line between them.
  push_body(R"({"type":"roster","v":1,"part":0,"of":1,"members":[]})");
  push_body(R"({"type":"roster","v":2,"part":0,"of":1,"members":[]})");
  push_body(R"({"type":"pong","t":1,"hold_us":2,"members":[]})");
  drain();
  view.members[0].name = "Anna";
  s->room_view.set(view);
  push_body(R"({"type":"roster","v":3,"part":0,"of":1,"members":[]})");
  // The stray x after the object makes the whole message invalid, so it must not lead to a line
  // either.
  push_body(R"({"type":"roster" , "v":4,"part":0,"of":1,"members":[]} x)");  // does not parse
  drain();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(lines, (std::vector<std::string>{"房間成員:Ann(編號 1)(你) | 節拍器 關(0 BPM 0 拍 四分)",
                                             "房間成員:Anna(編號 1)(你) | 節拍器 關(0 BPM 0 拍 四分)"}));
}

TEST_F(Checkin, MemberSentKindsAndOtherConnectionsAreDropped) {
  auto s = connect();
  handle_control(*ctx_, *s, Control(msg::Kicked{}), 0);
  EXPECT_TRUE(s->kicked.load());
  auto next = connect("RMCK33");
  // s has been replaced by next, so a message for it is dropped even though the message itself
  // would be valid.
  handle_control(*ctx_, *s, Control(msg::Closed{CloseReason::host}), 0);  // the old connection
  EXPECT_FALSE(s->room_closed.load());
  // Leave is something a member sends and a relay does not, so it must not end the stay when it
  // arrives from that side.
  handle_control(*ctx_, *next, Control(msg::Leave{}), 0);
  handle_control(*ctx_, *next, Control(msg::Refused{RefuseReason::pgm_busy}), 0);
  EXPECT_EQ(next->refused.get(), refuse_reason_byte(RefuseReason::pgm_busy));
  EXPECT_FALSE(next->ended());
  // With a view the member is already in the room, so a refusal for a full room no longer applies
  // and the earlier reason stays.
  next->room_view.set(RoomView{});
  handle_control(*ctx_, *next, Control(msg::Refused{RefuseReason::full}), 0);
  EXPECT_EQ(next->refused.get(), refuse_reason_byte(RefuseReason::pgm_busy));
}

// ---------------------------------------------------------------------------
// The room's messages after a real check-in

TEST_F(Checkin, TheRoomsMessagesReachTheViewTheMixesTheLineAndThePage) {
  auto s = connect();
  ASSERT_TRUE(check_in(mint()));
  ctx_->in_room.store(true);
  // Guards texts, which the callback fills while the test thread may be searching it.
  std::mutex texts_mutex;
  std::vector<std::string> texts;
  ASSERT_EQ(start_ui_events(ctx_, [&](std::string text) {
              const std::lock_guard lock(texts_mutex);
              texts.push_back(std::move(text));
            }),
            std::nullopt);
  // Pushes a control as opened JSON straight into the ring, past the relay and the sealing, so
  // each message is handled at the drain the test chooses.
  const auto push = [&](const Control& c) {
    const std::string body = c.serialize();
    ASSERT_TRUE(producer_.push(s->generation, 0, std::vector<std::uint8_t>(body.begin(), body.end()), 1));
  };
  RoomSnapshot state;
  state.you = 1;
  state.capacity = 4;
  state.metronome.on = true;
  state.metronome.bpm = 96;
  state.metronome.beats = 4;
  state.metronome.subdivision = 1;
  state.metronome.of = 2;
  for (std::uint16_t id : {1, 2, 3, 4}) state.members.push_back(Presence{id, Spot{1, 1, Facing::down}, false});
  const auto entry = [](std::uint16_t id, std::string name, std::optional<std::string> look) {
    RosterMember m;
    m.id = id;
    m.name = std::move(name);
    m.look = std::move(look);
    return m;
  };
  const RosterMember me = entry(1, "Ann", "i=g");
  const RosterMember bo = entry(2, "Bo", "h=x,i=k");
  const RosterMember cy = entry(3, "Cy", "i=d");
  // Not a person but the click of member 2. Having an owner is what makes its stream a sub-stream,
  // and the snapshot above names the same owner for the metronome.
  RosterMember click = entry(4, "click", std::nullopt);
  click.metronome = true;
  click.metronome_of = 2;

  ::testing::internal::CaptureStderr();
  push(Control(state));
  // The last of three parts comes first. Parts may arrive in any order, and the names appear only
  // when all three of version 8 are there.
  push(Control(msg::Roster{8, 2, 3, {click}}));
  push(Control(msg::Roster{8, 0, 3, {me, bo}}));
  push(Control(msg::Roster{8, 1, 3, {cy}}));
  drain();
  push(Control(state));  // the same room: no new line
  drain();
  push(Control(msg::Roster{9, 0, 1, {me, entry(2, "Bob", "h=x,i=k"), cy, click}}));
  drain();
  const auto lines = lines_of(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefixed(lines, "房間成員:"), 3u) << ::testing::PrintToString(lines);  // none, all, the rename
  EXPECT_EQ(count_prefixed(lines, "房間成員:Ann(編號 1)(你)、Bob(編號 2)"), 1u) << ::testing::PrintToString(lines);

  const std::optional<RoomView> view = s->room_view.get();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->members[2].name, "Cy");
  // The click has no look and so no entry here.
  EXPECT_EQ(s->looks.get(), (RoomLooks{{1, "i=g"}, {2, "h=x,i=k"}, {3, "i=d"}}));
  EXPECT_EQ(ctx_->member_mixes.word(2).pan(), -0.6f);
  EXPECT_EQ(ctx_->member_mixes.word(3).pan(), 0.0f);
  EXPECT_TRUE(ctx_->is_sub_stream(4));
  EXPECT_FALSE(ctx_->is_sub_stream(3));
  // Found from the two together: the metronome runs for member 2, and stream 4 is member 2's
  // click.
  EXPECT_EQ(ctx_->metronome_stream.load(), 4u);

  // Still hidden after the member asked to be shown: asked again.
  const std::uint16_t key_id = *s->link.send_key_id();
  s->reveal_requested.store(true);
  RoomSnapshot hidden = state;
  hidden.hidden = true;
  push(Control(hidden));
  drain();
  ASSERT_TRUE(eventually([&] {
    const auto sent = member(key_id)["controls"];
    return !sent.empty() && sent.back() == R"({"type":"reveal"})";
  }));

  push(Control(msg::Emoted{7, ClickSound::clap}));
  drain();
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(texts_mutex);
    return std::find(texts.begin(), texts.end(), R"({"data":{"id":7,"kind":"clap"},"type":"emote"})") != texts.end();
  }));
  // Stops the events while texts and its mutex still exist, since the callback refers to both.
  stop_ui_events(*ctx_);

  // announce_state: the presence with statistics, the backing track, the pending
  // seek and the pending solo request.
  push(Control(msg::SoloSync{SoloState{1, std::nullopt, {}}, std::nullopt}));
  drain();
  ctx_->room_present.store(true);
  ASSERT_EQ(solo_command(*ctx_, SoloAction::join, std::nullopt), SoloOutcome::sent);
  {
    const std::lock_guard lock(ctx_->pgm.request_mutex);
    // The pending seek is stamped with this session's generation, which makes it a request of the
    // present connection.
    ctx_->pgm.requests.connection = s->generation;
    ctx_->pgm.requests.pending = PgmRequest{true, 12.5, 3, 1, 2, true};
  }
  // The solo request also goes out at once when it is made. Waiting for it here keeps it out of
  // the four controls counted after announce_state.
  ASSERT_TRUE(eventually([&] {
    const auto sent = member(key_id)["controls"];
    return !sent.empty() && nlohmann::json::parse(sent.back().get<std::string>())["type"] == "solo";
  }));
  const std::size_t before = member(key_id)["controls"].size();
  ctx_->counters->callback_pair[0].store(64);
  ctx_->counters->callback_pair[1].store(128);
  announce_state(*ctx_, env_);
  // Exactly four more, and their order is checked below: presence, backing track, seek, solo
  // request. The last two repeat the same request number 1, so they are the pending requests sent
  // again and not new ones.
  ASSERT_TRUE(eventually([&] { return member(key_id)["controls"].size() == before + 4; }));
  const auto controls = member(key_id)["controls"];
  const auto presence = nlohmann::json::parse(controls[before].get<std::string>());
  EXPECT_EQ(presence["type"], "ping");
  EXPECT_EQ(presence["cb"], nlohmann::json::parse("[64,128]"));  // the statistics
  EXPECT_EQ(nlohmann::json::parse(controls[before + 1].get<std::string>())["type"], "pgm_update");
  EXPECT_EQ(nlohmann::json::parse(controls[before + 2].get<std::string>()),
            nlohmann::json::parse(R"({"type":"seek_pgm","owner":2,"song_id":3,"request":1,"seconds":12.5,"playing":true})"));
  EXPECT_EQ(nlohmann::json::parse(controls[before + 3].get<std::string>()),
            nlohmann::json::parse(R"({"type":"solo","action":"join","request":1})"));

  // Nothing in the lobby.
  ctx_->in_room.store(false);
  announce_state(*ctx_, env_);
  clock_.advance(300ms);
  // Waits a real 300 ms, because a control sent by mistake would take a moment to cross the
  // loopback.
  EXPECT_FALSE(eventually([&] { return member(key_id)["controls"].size() > before + 4; }, 300ms));

  // A switch leaves nothing of the room on the outgoing session.
  s->pgm_taken_by.set("Bo");
  // The first session is still held by the test, so it can be seen that the switch emptied it as
  // well as replacing it.
  auto next = connect("RMCK33");
  EXPECT_FALSE(s->room_view.get().has_value());
  EXPECT_FALSE(s->pgm_taken_by.get().has_value());

  // Without a key, announcing runs a check-in pass.
  ctx_->in_room.store(true);
  // The new session has no key, so the announcement cannot be sent; the fetch counted below is the
  // trace of the check-in pass that runs in its place.
  hold_fetches();
  announce_state(*ctx_, env_);
  EXPECT_EQ(fetches_started_, 1);
  EXPECT_FALSE(next->link.has_key());
}

TEST_F(Checkin, EverySeekARoomSyncPassesOnIsAnsweredWithTheTrackAsItStands) {
  auto s = connect();
  ASSERT_TRUE(check_in(mint()));
  const std::uint16_t key_id = *s->link.send_key_id();
  const auto push = [&](const Control& c) {
    const std::string body = c.serialize();
    ASSERT_TRUE(producer_.push(s->generation, 0, std::vector<std::uint8_t>(body.begin(), body.end()), 1));
  };
  RoomSnapshot state;
  state.you = 1;
  state.members.push_back(Presence{1, std::nullopt, false});
  push(Control(state));
  drain();
  // Taken after the snapshot has been handled, so the count that follows covers only the answers
  // to the two syncs.
  const std::size_t before = member(key_id)["controls"].size();
  // A seek for a song this member does not play: not applied, still answered.
  push(Control(msg::PgmSync{1, std::nullopt, PgmSeek{77, 1, 30.0, true}, std::nullopt}));
  // A sync without a seek is not.
  push(Control(msg::PgmSync{2, std::nullopt, std::nullopt, std::nullopt}));
  drain();
  // One answer for two syncs. It goes out even though the seek was not applied, so the sender
  // learns how this member's track stands.
  ASSERT_TRUE(eventually([&] { return member(key_id)["controls"].size() == before + 1; }));
  const auto update = nlohmann::json::parse(member(key_id)["controls"][before].get<std::string>());
  EXPECT_EQ(update["type"], "pgm_update") << update.dump();
  EXPECT_FALSE(ctx_->pgm.active.load());
  clock_.advance(300ms);
  // Gives a late second answer time to arrive, on the manual clock and in real time, before
  // concluding that there is none.
  EXPECT_FALSE(eventually([&] { return member(key_id)["controls"].size() > before + 1; }, 300ms));
}

TEST_F(Checkin, ARestartedRelaysBackingTrackAndSoloVersionsAreTakenAfresh) {
  auto s = connect();
  ASSERT_TRUE(check_in(mint()));
  const std::uint16_t first_id = *s->link.send_key_id();
  const auto push = [&](const Control& c) {
    const std::string body = c.serialize();
    ASSERT_TRUE(producer_.push(s->generation, 0, std::vector<std::uint8_t>(body.begin(), body.end()), 1));
  };
  SharedPgm song;
  song.owner = 2;
  song.song_id = 5;
  song.music = "Before";
  // A high version to start from, so that the relay's first version after its restart is clearly
  // lower.
  push(Control(msg::PgmSync{1000, song, std::nullopt, std::nullopt}));
  push(Control(msg::SoloSync{SoloState{1000, 2, {}}, std::nullopt}));
  drain();
  ASSERT_EQ(s->shared_pgm.get().version, 1000u);

  // The relay restarts; the member joins it again.
  relay_->relay.call({{"cmd", "forget_keys"}});
  send_control(*s, Control(msg::Reveal{}));
  ASSERT_TRUE(pump_until([&] { return s->unknown_key_since.get().has_value(); }));
  // Exactly the 2 s after which an unanswered notice makes the next pass drop the key and fetch
  // again.
  clock_.advance(2s);
  serve(mint(), "/v1/rooms/4242/seat-tickets");
  ::testing::internal::CaptureStderr();
  pass();
  ASSERT_TRUE(fetch_done());
  pass();
  // Kept in a variable so that the capture of stderr is ended first; a failing ASSERT leaves the
  // test at once and would leave the capture open.
  const bool rejoined = pump_until([&] { return s->link.has_key(); });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rejoined);
  ASSERT_NE(*s->link.send_key_id(), first_id);

  // Its numbering starts over: version 1 is news, not an old message.
  song.music = "After";
  // Compared with the 1000 seen before, version 1 would be dropped as old. It is taken only
  // because the new acceptance made the session forget the old numbers.
  push(Control(msg::PgmSync{1, song, std::nullopt, std::nullopt}));
  push(Control(msg::SoloSync{SoloState{1, 3, {}}, std::nullopt}));
  drain();
  const SharedPgmSync shared = s->shared_pgm.get();
  EXPECT_EQ(shared.version, 1u);
  ASSERT_TRUE(shared.pgm.has_value());
  EXPECT_EQ(shared.pgm->music, "After");
  // The solo state keeps a version of its own, so it has to be forgotten separately from the
  // backing track's.
  const std::optional<SoloState> solo = s->solo.get().state;
  ASSERT_TRUE(solo.has_value());
  EXPECT_EQ(solo->current, 3);
}

}  // namespace
}  // namespace checkin_tests
}  // namespace tova
