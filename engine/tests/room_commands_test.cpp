// The room commands through the real command threads and the engine's table,
// against the service double and a relay double: joins by code and by seat
// (and their failures, each leaving the connection as it was), seat changes,
// opening with a cancel from the other thread, leaving, the presence flags,
// and the small room actions read back at the relay.

#include "engine/src/commands/room_commands.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/commands/command_threads.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/leaving.h"
#include "engine/src/session/room_actions.h"
#include "engine/src/session/session.h"
#include "engine/src/session/session_thread.h"
#include "engine/src/session/switch_connection.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/command_rig.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/record_test_support.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace room_commands_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using nlohmann::json;
using test::CommandRig;
using test::error;
using test::ok;

// ----------------------------------------------------------------------------
// room.join and room.seat

class RoomJoinCommand : public test::ApiFixture {
 protected:
  // RoomOpenCommand inherits this, so the opening tests also start in a fresh lobby whose Api
  // talks to the fixture's service double. Nothing is scripted here; each test sets the replies it
  // needs.
  void SetUp() override {
    ctx = test::lobby_context();
    ctx->api = std::make_shared<Api>(dev_api());
  }
  std::shared_ptr<EngineContext> ctx;
};

// The three routes answer with tickets that differ in the relay port, so the "server" of each
// answer tells which route was asked: 9000 for the plain code, 9001 for the staff entrance, 9002
// for the seat form.
TEST_F(RoomJoinCommand, ByCodeAndBySeatPointTheSessionAtTheTicketsRelay) {
  svc.set_default("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json()));
  svc.set_default("POST", "/v1/gm/rooms/ABC234/tickets",
                  ScriptedReply::json(200, test::ticket_json({.relay = "127.0.0.1:9001"})));
  svc.set_default("POST", "/v1/rooms/9/seat-tickets",
                  ScriptedReply::json(200, test::ticket_json({.relay = "127.0.0.1:9002"})));
  CommandRig rig(ctx);

  // Blanks and lower case; "player" with a code asks for no seat.
  EXPECT_EQ(rig.call("room.join", {{"code", " abc234 "}, {"seat", "player"}, {"muted", true}}),
            ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
  // Kept as a pointer: the repeated join below is compared by identity, because a new connection
  // to the same room would carry the same code and relay and look equal.
  auto session = ctx->session.load();
  EXPECT_EQ(session->room_code, test::code_of("ABC234"));
  EXPECT_EQ(session->relay->text(), "127.0.0.1:9000");
  EXPECT_TRUE(session->muted.load());
  EXPECT_EQ(ctx->gm_room.get(), std::nullopt);
  EXPECT_EQ(ctx->seat_entry.get(), std::nullopt);
  EXPECT_FALSE(ctx->joining.load());

  // The same room and relay again: no new connection.
  EXPECT_EQ(rig.call("room.join", json::array({"ABC234"})), ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
  EXPECT_EQ(ctx->session.load(), session);

  // The staff entrance is remembered for this code.
  EXPECT_EQ(rig.call("room.join", {{"code", "ABC234"}, {"gm", true}}),
            ok({{"code", "ABC234"}, {"server", "127.0.0.1:9001"}}));
  // The code itself is stored, not a mere flag, so being GM is tied to one room. The room.view
  // checks near the end make a member GM the same way, by setting this to the room's code.
  EXPECT_EQ(ctx->gm_room.get(), test::code_of("ABC234"));

  // An id with a seat is a seat-form join: the code, gm and muted are not used,
  // gm is forgotten, the seat entry kept.
  EXPECT_EQ(rig.call("room.join", {{"id", 9}, {"seat", "audience"}, {"code", "XYZ789"}, {"gm", true}, {"muted", true}}),
            ok({{"code", "ABC234"}, {"server", "127.0.0.1:9002"}}));
  // Only the seat travels in the body, while the id 9 is in the path. The code "XYZ789" from the
  // arguments is not sent, and the "ABC234" in the answer comes from the ticket.
  EXPECT_EQ(svc.log().back().body, R"({"seat":"audience"})");
  EXPECT_EQ(ctx->gm_room.get(), std::nullopt);
  EXPECT_EQ(ctx->seat_entry.get(), (SeatEntry{9, test::code_of("ABC234"), Seat::audience, std::nullopt}));
  // The arguments did ask for muted, but the seat was audience. The table in the next test covers
  // which seats honour it.
  EXPECT_FALSE(ctx->session.load()->muted.load());
  EXPECT_FALSE(ctx->joining.load());
}

// In the seat form, muted counts for a player only. A player with true enters muted, a player with
// false or with no muted key does not, and "foh" with true still enters unmuted.
TEST_F(RoomJoinCommand, BySeatAPlayerAskingToEnterMutedEntersMuted) {
  struct Case {
    json args;
    bool muted;
  };
  const Case cases[] = {
      {{{"id", 9}, {"seat", "player"}, {"muted", true}}, true},
      {{{"id", 9}, {"seat", "player"}}, false},
      {{{"id", 9}, {"seat", "player"}, {"muted", false}}, false},
      {{{"id", 9}, {"seat", "foh"}, {"muted", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // A fresh lobby each time, so every row makes its own connection.
    ctx = test::lobby_context();
    // The context made in SetUp was just replaced and its Api went with it, so the new one needs
    // its own before the rig is built on it.
    ctx->api = std::make_shared<Api>(dev_api());
    svc.set_default("POST", "/v1/rooms/9/seat-tickets", ScriptedReply::json(200, test::ticket_json()));
    CommandRig rig(ctx);
    EXPECT_EQ(rig.call("room.join", c.args), ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
    // The answer is the same for every row; only the flag on the new session tells them apart.
    EXPECT_EQ(ctx->session.load()->muted.load(), c.muted);
    // This maps anything but "player" to foh, which fits the rows above. A row with another seat
    // needs this line extended too.
    EXPECT_EQ(ctx->seat_entry.get()->seat, c.args["seat"] == "player" ? Seat::player : Seat::foh);
  }
}

// An IPv6 address contains colons itself, so the brackets are what keeps the port apart. Both the
// answer and the session's relay text must keep them.
TEST_F(RoomJoinCommand, AnIpv6RelayIsJoinedInItsBracketForm) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  svc.set_default("POST", "/v1/rooms/ABC234/tickets",
                  ScriptedReply::json(200, test::ticket_json({.relay = "[::1]:9000"})));
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("room.join", {{"code", "ABC234"}}), ok({{"code", "ABC234"}, {"server", "[::1]:9000"}}));
  EXPECT_EQ(ctx->session.load()->relay->text(), "[::1]:9000");
}

// Rows differ in how far the join gets. Missing or mistyped arguments are a bad_command, "AB"
// cannot be a room code and fails without a request, and "abc234" is put in upper case and reaches
// the service, which refuses it. In no row may joining stay set or the session change.
TEST_F(RoomJoinCommand, FailuresAnswerLeaveJoiningClearAndTheConnectionAsItWas) {
  svc.set_default("POST", "/v1/rooms/ABC234/tickets", test::error_reply(403, "room_full", "滿了"));
  CommandRig rig(ctx);
  const auto lobby = ctx->session.load();
  const ApiError full{std::nullopt, std::nullopt, "room_full", "滿了", 403};
  // A code of the wrong shape is answered like a room the service does not know, so the expected
  // text is built from the same error, though no request was made.
  const ApiError no_room{std::nullopt, std::nullopt, "no_room", "", 404};
  struct Case {
    json args;
    json answer;
    bool asks_service;
  };
  const Case cases[] = {
      {json::object(), error("bad_command", "參數不對:要有 code(或 id 與 seat)"), false},
      {{{"id", 9}}, error("bad_command", "參數不對:要有 code(或 id 與 seat)"), false},
      {{{"seat", "foh"}}, error("bad_command", "參數不對:要有 code(或 id 與 seat)"), false},
      {{{"code", 7}}, error("bad_command", "參數不對:invalid type: integer `7`, expected a string"), false},
      {{{"code", "AB"}}, error("failed", no_room.user_message()), false},
      {{{"code", "abc234"}}, error("failed", full.user_message()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The service double counts over all rows, so each row compares against the count just before
    // its own call.
    const auto before = svc.count();
    EXPECT_EQ(rig.call("room.join", c.args), c.answer);
    EXPECT_EQ(svc.count() > before, c.asks_service);
    EXPECT_FALSE(ctx->joining.load());
    EXPECT_EQ(ctx->session.load(), lobby);
  }
  // This reads what the last row left, since "abc234" is the one refusal that came from the
  // service. A row added after it could change what is found here.
  ASSERT_TRUE(ctx->entry_error.get());
  EXPECT_EQ(ctx->entry_error.get()->code, "room_full");
}

// The ticket reply is held, which keeps the join in the middle of its request while the test
// reports a presence and signs out. The reply that then arrives is a good ticket, yet it must not
// lead to a connection.
TEST_F(RoomJoinCommand, ASignOutDuringTheTicketEndsTheJoinSignedOutAndPresenceWaits) {
  auto hold = std::make_shared<test::Hold>();
  svc.set_default("POST", "/v1/rooms/ABC234/tickets",
                  test::held_reply(ScriptedReply::json(200, test::ticket_json()), hold));
  CommandRig rig(ctx);
  const auto lobby = ctx->session.load();
  const auto join = rig.send("room.join", {{"code", "ABC234"}});
  // The request must have reached the service before anything is checked; until then the join may
  // not have started and joining may still be false.
  ASSERT_TRUE(hold->wait_arrived());
  EXPECT_TRUE(ctx->joining.load());
  // A presence report during the join changes nothing; the join sets the scene.
  EXPECT_EQ(rig.call("presence.set", {{"in_room", true}, {"joined", true}}), ok());
  EXPECT_FALSE(ctx->room_present.load());
  EXPECT_FALSE(ctx->in_room.load());
  // The order matters: the sign-out comes before the reply is let go. The other way round, the
  // join could finish with its ticket before the sign-out took effect.
  ctx->api->sign_out();
  hold->release();
  EXPECT_EQ(rig.answer(join), error("signed_out", "已經登出了"));
  EXPECT_EQ(ctx->session.load(), lobby);
  EXPECT_FALSE(ctx->joining.load());
  EXPECT_EQ(ctx->entry_error.get(), std::nullopt) << "a sign-out is not an entry failure";
  EXPECT_FALSE(ctx->room_present.load()) << "the report held for the join went with it";
  EXPECT_FALSE(ctx->in_room.load());
}

// The page reports the room right behind its join, before the join answered:
// the last report is applied once the join entered, so the new connection
// checks in; a join that fails leaves the presence as it was.
TEST_F(RoomJoinCommand, PresenceReportedDuringTheJoinIsAppliedOnceItEnteredAndDroppedWhenItFailed) {
  // Valid until 2100 on the wall clock: the check-in it starts takes the join's ticket.
  constexpr std::string_view LASTING_TICKET = "AAECAwQFBgcICQoLDA0ODxAREgDYwyy7AwAAQUJDMjM0";
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/ABC234/tickets",
             test::held_reply(ScriptedReply::json(200, test::ticket_json({.ticket = LASTING_TICKET})), hold));
  CommandRig rig(ctx);
  const auto join = rig.send("room.join", {{"code", "ABC234"}});
  ASSERT_TRUE(hold->wait_arrived());
  // Two reports in a row show that the last one counts. The first alone would give room_present
  // true and in_room false; the second has no "joined", but being in the room implies it, so both
  // flags end up true.
  EXPECT_EQ(rig.call("presence.set", {{"in_room", false}, {"joined", true}}), ok());
  EXPECT_EQ(rig.call("presence.set", {{"in_room", true}}), ok());
  EXPECT_FALSE(ctx->room_present.load());
  hold->release();
  EXPECT_EQ(rig.answer(join), ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
  EXPECT_FALSE(ctx->joining.load());
  EXPECT_TRUE(ctx->room_present.load());
  EXPECT_TRUE(ctx->in_room.load());
  const auto room = ctx->session.load();
  EXPECT_EQ(room->room_code, test::code_of("ABC234"));
  // An entry on the new session shows that the presence was applied to it, and not to the lobby
  // connection it replaced.
  EXPECT_TRUE(room->entry.get().has_value()) << "checking in with the join's ticket";

  auto refused = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/XYZ789/tickets", test::held_reply(test::error_reply(404, "no_room", "沒有"), refused));
  const auto failing = rig.send("room.join", {{"code", "XYZ789"}});
  ASSERT_TRUE(refused->wait_arrived());
  // Had this report been applied, both flags would be false and the room's connection replaced.
  // The join failed, so the three checks after its answer expect everything from the first room
  // still in place.
  EXPECT_EQ(rig.call("presence.set", {{"in_room", false}, {"joined", false}}), ok());
  refused->release();
  // Only the error code is compared. The defaults given to value() turn an unexpected success into
  // an empty string, which fails the comparison instead of throwing.
  EXPECT_EQ(rig.answer(failing).value("error", json::object()).value("code", ""), "failed");
  EXPECT_EQ(ctx->session.load(), room);
  EXPECT_TRUE(ctx->room_present.load()) << "still in the room it was in";
  EXPECT_TRUE(ctx->in_room.load());
}

// The join holds the sign-in lock only until the session thread has published
// the new connection, never through check-in (the relay here never answers): a
// sign-out that waits behind it returns once the session thread served the switch.
TEST_F(RoomJoinCommand, ASignOutBehindAJoinReturnsOnceTheSessionThreadServedTheSwitch) {
  svc.set_default("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json()));
  // Taking the receiver puts the test in the session thread's place. No switch request is served
  // until session_main is started with this receiver below, which lets the test stop the join at
  // exactly that point.
  ControlChannel::Receiver requests = ctx->take_control_rx();
  CommandRig rig(ctx);
  const auto join = rig.send("room.join", {{"code", "ABC234"}});
  // The join's switch request, sent under the sign-in lock, taken before the
  // session thread runs: the join now waits for its answer with the lock held.
  std::optional<ConnectRequest> request;
  ASSERT_EQ(requests.receive_for(30s, request), ControlChannel::Wait::value);
  std::atomic<bool> signed_out{false};
  // On a thread of its own, because sign_out blocks while the join holds the lock. Called here
  // directly, it would keep the test from ever starting the session thread that frees it.
  std::thread sign_out([&] {
    ctx->api->sign_out();
    signed_out.store(true);
  });
  // The request taken out above goes back into the channel, so that session_main finds it there
  // and can answer the waiting join.
  ASSERT_FALSE(ctx->control_tx.send(std::move(*request)));
  std::thread control([&] { session_main(std::move(requests), ctx); });
  const bool returned = test::eventually([&] { return signed_out.load(); }, 30s);
  EXPECT_TRUE(returned);
  // Closing ends a join still waiting within 100 ms, and the sign-out with it.
  if (!returned) ctx->closing.store(true);
  sign_out.join();
  if (returned) {
    // The join had its ticket before the sign-out got the lock, so it still succeeds and its room
    // is the current session.
    EXPECT_EQ(rig.answer(join), ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
    EXPECT_EQ(ctx->session.load()->room_code, test::code_of("ABC234"));
  }
  // The session thread runs until the engine is closing, so the flag has to be set before the join
  // below or the test would hang.
  ctx->closing.store(true);
  control.join();
}

// The service has the last word on the seat: "foh" is asked for, the reply says "audience", and
// both the answer and the stored seat entry take the reply's value. The lobby rig shows that
// arguments are parsed before the room is checked, as "stage" is a bad_command even outside a
// room.
TEST_F(RoomJoinCommand, ASeatChangeNeedsTheRoomAndAnswersTheSeatTheServiceConfirmed) {
  CommandRig lobby_rig(ctx);
  EXPECT_EQ(lobby_rig.call("room.seat", {{"seat", "foh"}}), error("failed", "還沒進到練團室"));
  EXPECT_EQ(lobby_rig.call("room.seat", json::array({"stage"})),
            error("bad_command", "參數不對:unknown variant `stage`, expected one of `player`, `audience`, `foh`"));

  auto here = test::room_context(*SocketAddress::parse("127.0.0.1", 9000), test::RoomScreen::shown);
  here->api = ctx->api;
  svc.set_default("PUT", "/v1/rooms/9/seat", ScriptedReply::json(200, R"({"seat":"audience"})"));
  CommandRig rig(here);
  // The invitation code is trimmed before it is sent: " inv " arrives at the service as "inv".
  EXPECT_EQ(rig.call("room.seat", {{"seat", "foh"}, {"code", " inv "}}), ok({{"seat", "audience"}}));
  EXPECT_EQ(svc.log().back().body, R"({"code":"inv","seat":"foh"})");
  ASSERT_TRUE(here->seat_entry.get());
  EXPECT_EQ(here->seat_entry.get()->seat, Seat::audience);
  // The double would still answer this route with 200, so the refusal shows that a code of 33
  // characters is turned down without regard to the service.
  EXPECT_EQ(rig.call("room.seat", {{"seat", "foh"}, {"code", std::string(33, 'x')}}), error("wrong_code", "邀請碼不對"));
}

// ----------------------------------------------------------------------------
// room.open and room.cancel_open

class RoomOpenCommand : public RoomJoinCommand {};

// Two refusals at different stages: 300 does not fit the u8 and fails while the arguments are
// parsed, whereas 6 parses and then fails the 2–5 rule for people. Neither reaches the service.
TEST_F(RoomOpenCommand, AFormTooWideIsRefusedAndACancelWithoutAnOpeningChangesNothing) {
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("room.open", {{"capacity", 300}, {"minutes", 120}}),
            error("bad_command", "參數不對:invalid value: integer `300`, expected u8"));
  EXPECT_EQ(rig.call("room.open", {{"capacity", 6}, {"minutes", 120}}), error("failed", "人數要 2–5、時間要 1–4 小時"));
  EXPECT_EQ(svc.count(), 0u);
  EXPECT_EQ(rig.call("room.cancel_open"), ok());
  // A cancel with nothing to cancel must not leave its flag set, where a later opening could find
  // it.
  EXPECT_FALSE(ctx->cancel_open.load());
  EXPECT_FALSE(ctx->joining.load());
}

TEST_F(RoomOpenCommand, OpensJoinsAndACancelFromTheOtherThreadClosesTheWaitingRoom) {
  svc.set_default("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json()));
  svc.script("POST", "/v1/rooms", ScriptedReply::json(202, test::room_json("open")));
  CommandRig rig(ctx);
  // The array form in the form's order: capacity, minutes, public, name.
  EXPECT_EQ(rig.call("room.open", json::array({4, 120, true, "團練"})),
            ok({{"code", "ABC234"}, {"server", "127.0.0.1:9000"}}));
  // The first request in the log is the opening; the ticket request follows it. The body is
  // compared as parsed JSON, so the order of its keys does not matter.
  EXPECT_EQ(json::parse(svc.log().front().body),
            (json{{"capacity", 4}, {"minutes", 120}, {"public", true}, {"name", "團練"}}));
  EXPECT_EQ(ctx->session.load()->room_code, test::code_of("ABC234"));

  // A room that stays "starting": the cancel reaches the waiting opening.
  const ApiError earlier = ApiError::unreachable("earlier");
  // An error from before the opening is planted, so the check at the end can tell that a cancel
  // neither clears it nor replaces it with one of its own.
  ctx->entry_error.set(earlier);
  svc.script("POST", "/v1/rooms", ScriptedReply::json(202, test::room_json("starting")));
  // Each later question about the room gets "starting" again, so the opening cannot finish by
  // itself and only the cancel ends its wait.
  svc.set_default("GET", "/v1/rooms/9", ScriptedReply::json(200, test::room_json("starting")));
  svc.set_default("DELETE", "/v1/rooms/9", ScriptedReply::json(204, ""));
  const auto open = rig.send("room.open", {{"capacity", 2}, {"minutes", 60}});
  // The cancel has to wait until the opening is recorded in ctx->opening; sent earlier, it could
  // find nothing to cancel, as in the test above. The 30 seconds only guard against a hang.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!ctx->opening.get() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ctx->opening.get());
  EXPECT_TRUE(ctx->joining.load());
  EXPECT_EQ(rig.call("room.cancel_open"), ok());
  EXPECT_EQ(rig.answer(open), error("failed", "取消了。"));
  // Cancelling also closes the room at the service, exactly once, since the room already existed
  // there when the wait began.
  EXPECT_EQ(svc.count("DELETE", "/v1/rooms/9"), 1u);
  EXPECT_EQ(ctx->entry_error.get(), earlier);
  EXPECT_EQ(ctx->opening.get(), std::nullopt);
  EXPECT_FALSE(ctx->joining.load());
}

// ----------------------------------------------------------------------------
// room.leave

class RoomLeaveCommand : public test::ApiFixture {};

// A 204 lets the member go, and so do 404 and 410, because a room that no longer exists has
// nothing to stay in. Any other refusal, here a 409, keeps the member in the room with the same
// session and both the answer and a log line saying why.
TEST_F(RoomLeaveCommand, TheServicesAnswerDecidesWhetherTheMemberLeaves) {
  auto& relay = test::shared_family_relay("127.0.0.1");
  struct Case {
    ScriptedReply reply;
    bool leaves;
  };
  const Case cases[] = {
      {ScriptedReply::json(204, ""), true},
      {test::error_reply(404, "no_room"), true},
      {test::error_reply(410, "room_gone"), true},
      {[] {
         // The doubled backslash puts the two characters \n into the JSON text, which parsing
         // turns into a real line break. The expected error below therefore holds one, while the
         // log line must not.
         auto r = test::error_reply(409, "boom", "壞了\\n第二行");
         r.headers.emplace_back("Retry-After", "7");
         return r;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    auto ctx = test::room_context(relay.address, test::RoomScreen::shown);
    ctx->api = std::make_shared<Api>(dev_api());
    svc.script("POST", "/v1/rooms/9/leave", c.reply);
    const auto before = ctx->session.load();
    test::KeptLog log;
    // Called directly and not through the rig, so the test can read the whole error, with its
    // status and Retry-After, and the log lines.
    const CommandResult left = leave_room_command(*ctx, log);
    EXPECT_FALSE(ctx->host_closing.load());
    if (c.leaves) {
      ASSERT_TRUE(left) << left.error().message;
      EXPECT_EQ(*left, json::object());
      // The old session is marked as left even though a new one took its place, so whoever still
      // holds the old pointer can see that it ended.
      EXPECT_TRUE(before->left.load());
      EXPECT_FALSE(ctx->room_present.load());
      EXPECT_FALSE(ctx->in_room.load());
      const auto now = ctx->session.load();
      EXPECT_NE(now, before) << "a fresh connection replaces the room's";
      EXPECT_FALSE(now->entry.get().has_value());
      // The service took the member out: no leave control at the relay.
      while (auto datagram = relay.receive(300)) {
        // The loop reads until the relay has been silent for one receive, so every control that
        // arrives in that time is looked at, not just the first.
        EXPECT_EQ(relay.open_control(*datagram).find("\"leave\""), std::string::npos);
      }
      EXPECT_TRUE(log.take().empty());
    } else {
      ASSERT_FALSE(left);
      EXPECT_EQ(left.error().code, "boom");
      EXPECT_EQ(left.error().status, 409);
      EXPECT_EQ(left.error().retry_after, 7u);
      const ApiError boom{std::nullopt, std::nullopt, "boom", "壞了\n第二行", 409};
      EXPECT_EQ(left.error().message, "伺服器異常:" + boom.user_message());
      EXPECT_TRUE(ctx->room_present.load());
      EXPECT_EQ(ctx->session.load(), before);
      EXPECT_FALSE(before->left.load());
      const auto lines = log.take();
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 matches at the very start or not at all, so this checks that the
      // line begins with the prefix.
      EXPECT_EQ(lines[0].rfind("離開練團室失敗,留在房裡:", 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].find('\n'), std::string::npos) << "the service's text is escaped";
    }
  }
}

// The unknown argument is ignored, and in_room alone, without room_present, does not count as
// being in a room: no request goes to the service, but the flag is still cleared.
TEST_F(RoomLeaveCommand, OutsideARoomItAnswersAtOnceAndClearsThePresenceFlags) {
  auto ctx = test::lobby_context();
  ctx->api = std::make_shared<Api>(dev_api());
  ctx->in_room.store(true);  // the page shows the room screen before any entry
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("room.leave", {{"anything", 1}}), ok());
  EXPECT_FALSE(ctx->in_room.load());
  EXPECT_FALSE(ctx->room_present.load());
  EXPECT_EQ(svc.count(), 0u);
}

// ----------------------------------------------------------------------------
// presence.set

TEST(PresenceCommand, TheFourRowsOfBelongingToARoom) {
  const SocketAddress relay = *SocketAddress::parse("127.0.0.1", 9);
  struct Case {
    bool was_joined, was_in_room;
    json args;
    bool entry_cleared;  // the entry error and the refusal forgotten
    bool new_connection;
  };
  // Belonging means room_present, the report's in_room or joined. Where it stays the same, as in
  // rows one and three, nothing is reset. Entering (row two) clears the old errors on the same
  // connection, and leaving (rows four and five) clears the entry error and makes a new
  // connection. The last row is the array form, whose null stands for a missing joined.
  const Case cases[] = {
      {false, false, {{"in_room", false}}, false, false},
      {false, false, {{"in_room", false}, {"joined", true}}, true, false},
      {true, true, {{"in_room", false}, {"joined", true}}, false, false},
      {true, false, {{"in_room", false}, {"joined", false}}, true, true},
      {true, true, json::array({false, nullptr}), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto ctx = test::room_context(relay, test::RoomScreen::shown);
    ctx->room_present.store(c.was_joined);
    ctx->in_room.store(c.was_in_room);
    ctx->entry_error.set(ApiError::unreachable("earlier"));
    // Planted so that a cleared refusal can be told from one that was never there; the check below
    // compares it with NOT_REFUSED.
    ctx->session.load()->refused.set(3);
    const auto before = ctx->session.load();
    CommandRig rig(ctx);
    EXPECT_EQ(rig.call("presence.set", c.args), ok());
    const bool in_room = c.args.is_array() ? c.args[0].get<bool>() : c.args["in_room"].get<bool>();
    const bool joined = in_room || (c.args.is_object() && c.args.value("joined", false));
    EXPECT_EQ(ctx->in_room.load(), in_room);
    EXPECT_EQ(ctx->room_present.load(), joined);
    EXPECT_EQ(ctx->entry_error.get() == std::nullopt, c.entry_cleared);
    // The refusal belongs to the session. On entering, the kept session has its refusal reset; on
    // leaving, the session is replaced, so the old one still holds its 3 and the expectation is
    // false.
    EXPECT_EQ(before->refused.get() == NOT_REFUSED, c.entry_cleared && !c.new_connection);
    EXPECT_EQ(ctx->session.load() != before, c.new_connection);
  }
}

// The room screen closing ends a recording, whether or not the member stays in
// the room; a report that keeps the screen open leaves it running.
TEST(PresenceCommand, LeavingTheRoomScreenStopsTheRecording) {
  const SocketAddress relay = *SocketAddress::parse("127.0.0.1", 9);
  struct Case {
    json args;
    bool stops;
  };
  const Case cases[] = {
      {{{"in_room", false}, {"joined", true}}, true},
      {{{"in_room", false}, {"joined", false}}, true},
      {{{"in_room", true}, {"joined", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Declared before the context, so it is destroyed after it and the recording's directory
    // outlives the engine state that writes to it.
    test::RecordDir dir;
    auto ctx = test::room_context(relay, test::RoomScreen::shown);
    test::start_test_recording(*ctx, dir.path());
    ASSERT_NE(ctx->recorder_taps.load(), nullptr);
    CommandRig rig(ctx);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rig.call("presence.set", c.args), ok());
    // The stop finishes apart from the command's answer, so the summary may only be read after
    // this wait.
    wait_for_recording_stop(ctx->recorder);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->recorder_taps.load() == nullptr, c.stops);
    const std::optional<RecordingSummary> summary = ctx->recorder.last_summary.get();
    EXPECT_EQ(summary.has_value(), c.stops);
    if (summary) {
      EXPECT_EQ(summary->phase, RecordPhase::saved) << log;
    }
    (void)stop_recording(*ctx);
  }
}

// The session thread holds its channel but the engine is closing: the new
// connection is refused, so the member leaves the relay on the current one.
TEST(PresenceCommand, AReconnectFailingWhileClosingFallsBackToLeavingTheRelay) {
  auto& relay = test::shared_family_relay("127.0.0.1");
  auto ctx = test::room_context(relay.address, test::RoomScreen::shown);
  const auto held = ctx->take_control_rx();  // nobody serves it
  ctx->closing.store(true);
  const auto before = ctx->session.load();
  test::KeptLog log;
  // The flags are in_room and joined, both false: a full departure, which would normally bring a
  // fresh connection.
  set_presence(*ctx, false, false, log);
  EXPECT_EQ(ctx->session.load(), before);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"離開房間時開不了新的連線:" + std::string(SWITCH_CLOSING_MESSAGE)}));
  EXPECT_FALSE(before->link.has_key()) << "Session::leave drops the keys";
  std::optional<std::vector<std::uint8_t>> datagram = relay.receive(5000);
  ASSERT_TRUE(datagram);
  EXPECT_NE(relay.open_control(*datagram).find(R"("type":"leave")"), std::string::npos);
  EXPECT_FALSE(ctx->room_present.load());
}

// ----------------------------------------------------------------------------
// room.view, room.reveal, room.move, room.moves, room.emote, room.solo

class RoomActionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = test::room_context(relay.address, test::RoomScreen::shown);
    RoomView view;
    view.you = 1;
    RoomMember other;
    other.id = 2;
    // The other member's spot is what room.moves must report under the key "2" later; the member's
    // own id is 1.
    other.at = Spot{3, 4, Facing::left};
    view.members = {other};
    // A solo state in the view marks a relay that supports solo turns. The last test resets it to
    // get the "unsupported" answer.
    view.solo = SoloState{1, std::nullopt, {}};
    ctx->session.load()->room_view.set(view);
  }
  // Whether a control message holding `part` reaches the relay double; other
  // controls (a presence announced by an earlier test's session) are passed by.
  bool relay_reads(std::string_view part) {
    // Each datagram read is used up, so a control skipped here cannot be found by a later call.
    // That is why the table below looks for each row's message right after its command.
    while (auto datagram = relay.receive(5000)) {
      if (relay.open_control(*datagram).find(part) != std::string::npos) return true;
    }
    return false;
  }
  test::FamilyRelay& relay = test::shared_family_relay("127.0.0.1");
  std::shared_ptr<EngineContext> ctx;
};

TEST_F(RoomActionCommands, EachAnswersAndWhatItSendsReachesTheRelay) {
  CommandRig rig(ctx);
  struct Case {
    const char* cmd;
    json args;
    json answer;
    const char* sent;  // a part of the control the relay reads, or nullptr for none
  };
  // Directions are accepted as a plain name or as an object with a null value, as in {"down":
  // null}. Kinds and actions are matched exactly, so "CLAP" is refused, and unknown keys are
  // ignored. Numbers are checked against their type: 256 is too big for the u8 coordinate, 70000
  // for the u16 member id.
  const Case cases[] = {
      {"room.move", {{"x", 3}, {"y", 4}, {"d", "left"}}, ok(), R"("type":"move")"},
      {"room.move", json::array({5, 6, {{"down", nullptr}}}), ok(), R"("d":"down")"},
      {"room.move", {{"x", 256}, {"y", 4}, {"d", "left"}},
       error("bad_command", "參數不對:invalid value: integer `256`, expected u8"), nullptr},
      {"room.move", {{"x", 1}, {"y", 2}, {"d", "north"}},
       error("bad_command", "參數不對:unknown variant `north`, expected one of `up`, `down`, `left`, `right`"), nullptr},
      {"room.emote", {{"kind", "clap"}}, ok(), R"("kind":"clap")"},
      {"room.emote", {{"kind", "CLAP"}}, error("bad_command", "參數不對:沒有這種表情"), nullptr},
      {"room.emote", {{"kind", "clap"}, {"kind2", 1}}, ok(), R"("type":"emote")"},
      {"room.solo", json::array({"pass"}), ok(), R"("action":"pass")"},
      {"room.solo", {{"action", "join"}, {"of", nullptr}}, ok(), R"("action":"join")"},
      {"room.solo", {{"action", "host_pass"}, {"of", 2}}, ok(), R"("of":2)"},
      {"room.solo", {{"action", "join"}, {"of", 70000}},
       error("bad_command", "參數不對:invalid value: integer `70000`, expected u16"), nullptr},
      {"room.solo", {{"action", "dance"}}, error("bad_command", "參數不對:沒有這個 Solo 棒次操作"), nullptr},
      {"room.reveal", {{"whatever", true}}, ok(), R"("type":"reveal")"},
      {"room.view", {{"audience", true}}, error("not_gm", "只有 GM 能切到觀眾視角"), nullptr},
      {"room.view", {{"audience", false}}, ok(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    EXPECT_EQ(rig.call(c.cmd, c.args), c.answer);
    if (c.sent != nullptr) {
      EXPECT_TRUE(relay_reads(c.sent));
    }
  }
  // The second row's move is the last accepted one; the two refused moves after it, with x 256 and
  // with "north", did not touch the spot.
  EXPECT_EQ(ctx->own_spot.get(), (Spot{5, 6, Facing::down}));
  EXPECT_TRUE(ctx->session.load()->reveal_requested.load());
  const SoloTurns turns = ctx->session.load()->solo.get();
  // The three are pass, join and host_pass. The refused commands, with member 70000 and with
  // "dance", used up no number.
  EXPECT_EQ(turns.requests, 3u) << "one request number per accepted solo command";

  const json moves = rig.call("room.moves", 5);
  EXPECT_EQ(moves["ok"]["2"], (json{{"d", "left"}, {"x", 3}, {"y", 4}}));

  // As GM: the audience view needs a live broadcast in the room state.
  ctx->gm_room.set(test::code_of("ABC234"));
  // The same call answered not_gm in the table. With the GM check now passed, the next condition
  // decides, and the view still has no live part.
  EXPECT_EQ(rig.call("room.view", {{"audience", true}}), error("not_live", "房間沒有開放收聽,沒有直播可聽"));
  EXPECT_FALSE(ctx->session.load()->audience_view.load());
  // Only the presence of a live part counts here; an empty Live is enough to let the GM switch.
  ctx->session.load()->room_view.with([](std::optional<RoomView>& v) { v->live = Live{}; });
  EXPECT_EQ(rig.call("room.view", {{"audience", true}}), ok());
  EXPECT_TRUE(ctx->session.load()->audience_view.load());

  // Out of the room screen: emotes and solo turns are refused, a move only kept.
  ctx->in_room.store(false);
  EXPECT_EQ(rig.call("room.emote", {{"kind", "stick"}}), error("failed", "要在練團室裡才能用表情"));
  ctx->room_present.store(false);
  EXPECT_EQ(rig.call("room.solo", {{"action", "join"}}), error("failed", "要在練團室裡才能排 Solo 棒次"));
  // Unlike the other two, a move is no error outside the room: it is answered ok and kept as the
  // member's own spot.
  EXPECT_EQ(rig.call("room.move", {{"x", 9}, {"y", 9}, {"d", "up"}}), ok());
  EXPECT_EQ(ctx->own_spot.get(), (Spot{9, 9, Facing::up}));
}

TEST_F(RoomActionCommands, ARelayWithoutSoloTurnsIsUnsupportedAndTheLobbyHasNoMoves) {
  ctx->session.load()->room_view.with([](std::optional<RoomView>& v) { v->solo.reset(); });
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("room.solo", {{"action", "join"}}),
            error("unsupported", "這間練團室的轉發伺服器還不支援 Solo 棒次"));
  // A second rig on its own lobby context, since the fixture's context is in a room. Both commands
  // answer with an empty object there rather than an error.
  CommandRig lobby(test::lobby_context());
  EXPECT_EQ(lobby.call("room.moves"), ok());
  EXPECT_EQ(lobby.call("room.reveal"), ok()) << "without a connection still {}";
}

}  // namespace
}  // namespace room_commands_tests
}  // namespace tova
