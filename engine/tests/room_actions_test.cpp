// Room actions against the service double: the opening form's ranges, opening
// (and joining a room already open), the wait while a room starts on a manual
// clock, seat tickets whose bytes name no room, pointing the session at a room
// and changing seats.

#include "engine/src/session/room_actions.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/api_fixture.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace room_actions_tests {
namespace {

using namespace std::chrono_literals;
using test::room_json;
using test::ScriptedReply;

// The same ticket as TICKET_ABC234 cut to 32 bytes, and one whose code bytes are no room code.
constexpr std::string_view kTicket32 = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAAQUJDMjM=";
constexpr std::string_view kTicketBadLetters = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAAQUJDMTIz";

// The service answers these tests' ticket requests with a host's ticket.
constexpr test::TicketReply kHostTicket{.host = true};

// The defaults lie inside the accepted ranges (2 to 5 people, 60 to 240 minutes), so tests about
// later steps can call form() without being refused by the range check.
OpenForm form(std::int64_t capacity = 4, std::int64_t minutes = 120) {
  OpenForm f;
  f.capacity = capacity;
  f.minutes = minutes;
  f.name = "團練";
  return f;
}

// Each test gets its own context, clock and nap counter. The context's Api is the one dev_api
// gives, and its requests show up in svc, which is how the tests count what was sent.
class RoomActionsTest : public test::ApiFixture {
 protected:
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  ManualClock clock;
  int naps = 0;
  std::function<void(ManualClock&)> during_nap;  // runs before each nap moves the clock

  void SetUp() override { ctx->api = std::make_shared<Api>(dev_api()); }

  // Replaces real sleeping: a nap moves the manual clock forward by the time asked for, so a wait
  // of 180 seconds finishes at once. The hook runs before the clock moves and therefore sees the
  // time at which the nap began.
  OpenWaitTiming timing() {
    return OpenWaitTiming{&clock, [this](std::chrono::milliseconds d) {
                            ++naps;
                            if (during_nap) during_nap(clock);
                            clock.advance(d);
                          }};
  }

  // Counts over the whole log of the test, which is not reset between cases, so a test with
  // several cases takes the count before and compares the difference.
  std::size_t requests(const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : svc.log()) n += r.method == method && r.path == path;
    return n;
  }
};

// The rows stand on both sides of each limit: 1 and 2, 5 and 6 people; 59 and 60, 240 and 241
// minutes. One value out of range is enough for a refusal, as {4, 59} and {6, 120} show.
TEST_F(RoomActionsTest, OpeningFormRangesAreCheckedBeforeAnyRequest) {
  // Default replies, because several rows are accepted and each accepted one opens a room and asks
  // for a ticket.
  svc.set_default("POST", "/v1/rooms", ScriptedReply::json(202, room_json()));
  svc.set_default("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json(kHostTicket)));
  struct Case {
    std::int64_t capacity, minutes;
    bool ok;
  };
  const Case cases[] = {
      {1, 120, false}, {2, 120, true},  {5, 120, true},  {6, 120, false},
      {4, 59, false},  {4, 60, true},   {4, 240, true},  {4, 241, false},
      {0, 0, false},   {-2, 120, false}, {1, 59, false},
  };
  for (const Case& c : cases) {
    const auto before = svc.count();
    // Set before each call so the two outcomes can be told apart: an accepted form clears it, a
    // refused one must leave it standing.
    ctx->cancel_open.store(true);
    auto target = open_room_action(*ctx, form(c.capacity, c.minutes), timing());
    SCOPED_TRACE(std::to_string(c.capacity) + " people, " + std::to_string(c.minutes) + " min");
    if (c.ok) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(target->code, "ABC234");
      EXPECT_EQ(target->relay, "127.0.0.1:9000");
      EXPECT_EQ(target->room_code, test::code_of("ABC234"));
      EXPECT_FALSE(ctx->cancel_open.load()) << "an opening clears an earlier cancel";
    } else {
      ASSERT_FALSE(target);
      // The message speaks of 1 to 4 hours, while the form counts minutes: 60 to 240.
      EXPECT_EQ(target.error(), "人數要 2–5、時間要 1–4 小時");
      EXPECT_EQ(svc.count(), before);
      EXPECT_TRUE(ctx->cancel_open.load()) << "a refused form touches nothing";
    }
  }
}

TEST_F(RoomActionsTest, JoiningClearsTheEntryErrorAndFailuresRecordIt) {
  // A leftover error gives the successful join something to clear; without it the check for an
  // empty entry_error would prove nothing.
  ctx->entry_error.set(ApiError::unreachable("earlier"));
  svc.script("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json(kHostTicket)));
  auto target = join_by_code(*ctx, test::code_of("ABC234"), false);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(ctx->entry_error.get(), std::nullopt);

  // With true as its last argument join_by_code asks under /v1/gm, so the reply is scripted on
  // that path and not on the one used above.
  svc.script("POST", "/v1/gm/rooms/ABC234/tickets", test::error_reply(404, "no_room"));
  auto refused = join_by_code(*ctx, test::code_of("ABC234"), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "邀請碼不對,跟團員再確認一次。");
  ASSERT_TRUE(ctx->entry_error.get());
  EXPECT_EQ(ctx->entry_error.get()->code, "no_room");
}

// Follows the path from the conflict to the join: the 409 carries room_id 9, the room is looked up
// by that id, its code ABC234 is read from the lookup, and a ticket is requested for that code.
TEST_F(RoomActionsTest, ARoomAlreadyOpenIsJoinedWhenTheServiceNamesIt) {
  svc.script("POST", "/v1/rooms",
             ScriptedReply::json(409, R"({"error":"room_already_open","message":"已經開了","room_id":9})"));
  svc.script("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json()));
  svc.script("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json(kHostTicket)));
  auto target = open_room_action(*ctx, form(), timing());
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->code, "ABC234");

  // Without a room id there is nothing to join: the error's own text, recorded.
  const ApiError unnamed{std::nullopt, std::nullopt, "room_already_open", "已經開了", 409};
  svc.script("POST", "/v1/rooms", ScriptedReply::json(409, R"({"error":"room_already_open","message":"已經開了"})"));
  auto failed = open_room_action(*ctx, form(), timing());
  ASSERT_FALSE(failed);
  // Compared through user_message on an equal error, so the test follows that method's wording
  // instead of fixing a copy of it.
  EXPECT_EQ(failed.error(), unnamed.user_message());
  ASSERT_TRUE(ctx->entry_error.get());
  EXPECT_EQ(ctx->entry_error.get()->code, "room_already_open");
}

// The room comes back open, so the failure is about the code alone: ABC123 holds a 1, which room
// codes do not allow. The parser's message reaches the caller, but entry_error stays empty, unlike
// after a service error.
TEST_F(RoomActionsTest, AnUnreadableRoomCodeFailsWithTheParsersTextUnrecorded) {
  svc.script("POST", "/v1/rooms", ScriptedReply::json(202, room_json("open", "ABC123")));
  auto failed = open_room_action(*ctx, form(), timing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), parse_room_code("ABC123").error().message);
  EXPECT_EQ(ctx->entry_error.get(), std::nullopt);
}

TEST_F(RoomActionsTest, ARoomStartingThenOpenIsWaitedForAndJoined) {
  svc.script("POST", "/v1/rooms", ScriptedReply::json(202, room_json("starting")));
  svc.script("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json("starting")));
  svc.script("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json("starting")));
  svc.script("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json("open")));
  svc.script("POST", "/v1/rooms/ABC234/tickets", ScriptedReply::json(200, test::ticket_json(kHostTicket)));
  std::optional<Opening> seen;
  // The opening is set just for the length of the wait, so it has to be caught from inside a nap;
  // by the time the action returns it is gone.
  during_nap = [&](ManualClock&) { seen = ctx->opening.get(); };
  auto target = open_room_action(*ctx, form(), timing());
  ASSERT_TRUE(target) << target.error();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->code, "ABC234");
  EXPECT_EQ(ctx->opening.get(), std::nullopt) << "cleared once the wait ends";
  // The lookups fall at 0, 2 and 4 seconds, matching the two starting replies and the open one
  // scripted above.
  EXPECT_EQ(requests("GET", "/v1/rooms/9"), 3u) << "a lookup at once and one every 2 s";
  // Four seconds in steps of 100 ms. The short naps let a cancel be noticed between lookups,
  // without asking the service more often.
  EXPECT_EQ(naps, 40) << "two 2 s gaps of 100 ms naps";
  EXPECT_EQ(requests("DELETE", "/v1/rooms/9"), 0u);
}

// Three ways for a wait to end without a room. All of them close the room with one DELETE and ask
// for no ticket, but just the timeout is recorded as an entry error; a cancel or a closing engine
// leaves the earlier error in place.
TEST_F(RoomActionsTest, TheWaitGivesUpAfter180sOrACancelAndClosesTheRoom) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> cancel_at;  // none: the room stays starting
    bool closing;
    const char* message;
    bool recorded;
  };
  const Case cases[] = {
      {"180 s starting", std::nullopt, false, "練團室沒有準備好,請再開一次。", true},
      {"cancel at 10 s", 10s, false, "取消了。", false},
      {"engine closing at 10 s", 10s, true, "取消了。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing case sets this flag and the wait does not take it back, so it is put back here;
    // cancel_open is instead cleared by the wait itself, as the last check of the loop shows.
    ctx->closing.store(false);
    const ApiError earlier = ApiError::unreachable("earlier");
    ctx->entry_error.set(earlier);
    svc.script("POST", "/v1/rooms", ScriptedReply::json(202, room_json("starting")));
    // A default and not a script, since the timeout case alone makes 90 lookups.
    svc.set_default("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json("starting")));
    svc.script("DELETE", "/v1/rooms/9", ScriptedReply::json(204, ""));
    // The clock runs on from case to case, so times are measured from here and not from zero.
    const Instant start = clock.now();
    during_nap = [&](ManualClock& k) {
      // Becomes true in the first nap that begins at 10 seconds. The lookup due at that moment has
      // already been made, hence six lookups and not five.
      if (c.cancel_at && k.now() - start >= *c.cancel_at) {
        if (c.closing) ctx->closing.store(true);
        else ctx->cancel_open.store(true);
      }
    };
    const auto lookups_before = requests("GET", "/v1/rooms/9");
    const auto closes_before = requests("DELETE", "/v1/rooms/9");
    auto failed = open_room_action(*ctx, form(), timing());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.message);
    EXPECT_EQ(requests("DELETE", "/v1/rooms/9"), closes_before + 1);
    EXPECT_EQ(requests("POST", "/v1/rooms/ABC234/tickets"), 0u);
    // For the timeout the last lookup is at 178 seconds: 178 / 2 + 1 = 90. At 180 seconds the wait
    // gives up without asking again.
    const auto lookups = requests("GET", "/v1/rooms/9") - lookups_before;
    if (c.cancel_at) EXPECT_EQ(lookups, 6u);  // 0, 2, ... 10 s
    else EXPECT_EQ(lookups, 90u);             // 0, 2, ... 178 s
    ASSERT_TRUE(ctx->entry_error.get());
    // The timeout's room_failed replaces the earlier error, so seeing the new code proves that it
    // was recorded.
    if (c.recorded) EXPECT_EQ(ctx->entry_error.get()->code, "room_failed");
    else EXPECT_EQ(*ctx->entry_error.get(), earlier);
    EXPECT_EQ(ctx->opening.get(), std::nullopt);
    EXPECT_FALSE(ctx->cancel_open.load()) << "the wait takes the cancel";
  }
}

// Calls the wait directly, below open_room_action, so the raw error codes are visible. Its
// messages for a cancel and a failed start are empty; the text people read is supplied by the
// action above it.
TEST_F(RoomActionsTest, WaitRoomOpenOutcomes) {
  const Api& api = *ctx->api;
  // A cancel that came while the room was being opened closes it at once.
  svc.script("DELETE", "/v1/rooms/9", test::error_reply(500, "boom"));
  // Set before the wait begins. open_room_action would clear an earlier cancel, but the wait
  // itself must honour it, and does so before its first lookup.
  ctx->cancel_open.store(true);
  auto cancelled = wait_room_open(*ctx, api, 9, timing());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "cancelled");
  EXPECT_EQ(cancelled.error().message, "");
  EXPECT_EQ(requests("GET", "/v1/rooms/9"), 0u);
  EXPECT_EQ(requests("DELETE", "/v1/rooms/9"), 1u) << "its outcome ignored";

  // A room that failed to start is not closed; a lookup's error comes back whole.
  svc.script("GET", "/v1/rooms/9", ScriptedReply::json(200, room_json("failed")));
  // Reaches its lookup because the wait before it consumed the cancel; a flag still set would end
  // this one as cancelled.
  auto failed = wait_room_open(*ctx, api, 9, timing());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{std::nullopt, std::nullopt, "room_failed", "", std::nullopt}));
  svc.script("GET", "/v1/rooms/9", test::error_reply(404, "no_room", "gone"));
  auto lost = wait_room_open(*ctx, api, 9, timing());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "no_room");
  EXPECT_EQ(lost.error().status, 404);
  // Still the one DELETE from the cancelled wait: neither the failed start nor the failed lookup
  // closes the room.
  EXPECT_EQ(requests("DELETE", "/v1/rooms/9"), 1u);
}

// join_seat is given a room id and no code, so the code has to be read from the ticket. A ticket
// that is too short or whose code bytes are not a room code is refused even though the service
// answered 200.
TEST_F(RoomActionsTest, ASeatTicketMustNameItsRoom) {
  struct Case {
    std::string_view ticket;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {test::TICKET_ABC234, "ABC234"},
      {kTicket32, std::nullopt},
      {kTicketBadLetters, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ticket));
    // Cleared for each row, so an error seen afterwards was recorded by that row.
    ctx->entry_error.set(std::nullopt);
    svc.script("POST", "/v1/rooms/9/seat-tickets", ScriptedReply::json(200, test::ticket_json({.ticket = c.ticket, .host = true})));
    auto target = join_seat(*ctx, 9, Seat::audience);
    if (c.code) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(target->code, *c.code);
      EXPECT_EQ(target->link.room_id, 9);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), "入場票上讀不到房間");
      EXPECT_EQ(ctx->entry_error.get(), ApiError::unreachable("入場票上讀不到房間"));
    }
  }
  EXPECT_EQ(svc.log().back().body, R"({"seat":"audience"})");
}

TEST_F(RoomActionsTest, TheRoomAndRelayAlreadyHeldAreAnsweredWithoutASwitch) {
  auto here = test::room_context(*SocketAddress::parse("127.0.0.1", 9000));
  here->api = ctx->api;
  const auto session = here->session.load();
  // Names the sign-in the request belongs to. A request carrying another generation is answered as
  // signed out, as the first refusal row shows.
  const std::uint64_t generation = here->api->generation();
  here->room_present.store(false);
  // Typed in lower case, the code still matches the room held, and the reply repeats it as typed,
  // not in upper case.
  auto reply = set_room_target(*here, generation, "abc234", "127.0.0.1:9000", JoinTicket{}, true);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"code":"abc234","server":"127.0.0.1:9000"})");
  EXPECT_EQ(here->session.load(), session);
  EXPECT_TRUE(session->muted.load()) << "the page has not reported the room: the new mute holds";

  struct Case {
    std::uint64_t generation;
    const char* code;
    const char* relay;
    CommandError error;
  };
  // Each row has one thing wrong: a stale generation, a code of five characters, a host name where
  // a numeric address is needed, and an address without a port.
  const Case refusals[] = {
      {generation + 1, "ABC234", "127.0.0.1:9000", CommandError{"signed_out", "已經登出了", std::nullopt, std::nullopt}},
      {generation, "ABC12", "127.0.0.1:9000", CommandError::failed("邀請碼不對,跟團員再確認一次。")},
      {generation, "ABC234", "relay.example:9000", CommandError::failed("轉發伺服器位址不對:relay.example:9000")},
      {generation, "ABC234", "127.0.0.1", CommandError::failed("轉發伺服器位址不對:127.0.0.1")},
  };
  for (const Case& c : refusals) {
    auto refused = set_room_target(*here, c.generation, c.code, c.relay, JoinTicket{}, false);
    ASSERT_FALSE(refused) << c.code << " " << c.relay;
    EXPECT_EQ(refused.error().code, c.error.code);
    EXPECT_EQ(refused.error().message, c.error.message);
    // The same pointer, so a refusal did not even rebuild an identical session.
    EXPECT_EQ(here->session.load(), session);
  }

  // Another relay for the same room is another connection, the name carried over.
  auto moved = set_room_target(*here, generation, "ABC234", "127.0.0.1:9001", JoinTicket{}, false);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->dump(), R"({"code":"ABC234","server":"127.0.0.1:9001"})");
  const auto now = here->session.load();
  EXPECT_NE(now, session);
  EXPECT_EQ(now->room_code, test::code_of("ABC234"));
  EXPECT_EQ(now->relay->text(), "127.0.0.1:9001");
  EXPECT_EQ(now->name, "Ann");
}

// Goes through the refusals first, in the order they are checked: code too long, not in a room, no
// room id yet. None of them may send a request or touch seat_entry. After that come the replies of
// the service.
TEST_F(RoomActionsTest, SeatChangeChecksThenKeepsTheSeatTheServiceConfirmed) {
  auto here = test::room_context(*SocketAddress::parse("127.0.0.1", 9000));
  here->api = ctx->api;
  here->session.load()->own_seat.store(OwnSeat::player);

  // Checked before anything else, the code too long first.
  const std::string code33(33, 'x');
  // 34 characters with the blanks but 32 without, so it passes only if the blanks are trimmed
  // before the length is checked. The request body below holds the 32 alone.
  const std::string code32 = " " + std::string(32, 'x') + " ";
  auto too_long = change_seat_action(*here, SeatForm{Seat::foh, code33});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (CommandError{"wrong_code", "邀請碼不對", std::nullopt, std::nullopt}));
  // Now two things are wrong at once, and the length of the code is reported first. The same call
  // without a code then gets as far as the room check.
  here->room_present.store(false);
  EXPECT_EQ(change_seat_action(*here, SeatForm{Seat::foh, code33}).error().code, "wrong_code");
  EXPECT_EQ(change_seat_action(*here, SeatForm{Seat::foh, {}}).error(), CommandError::failed("還沒進到練團室"));
  here->room_present.store(true);
  here->session.load()->room_id.set(std::nullopt);
  EXPECT_EQ(change_seat_action(*here, SeatForm{Seat::foh, {}}).error(),
            CommandError::failed("還沒拿到房間編號,等一下再試"));
  here->session.load()->room_id.set(9);
  EXPECT_EQ(svc.count(), 0u);
  EXPECT_EQ(here->seat_entry.get(), std::nullopt);

  // Asked for the foh seat, given the audience one with a new code.
  svc.script("PUT", "/v1/rooms/9/seat", ScriptedReply::json(200, R"({"seat":"audience","code":"XYZ789"})"));
  // The service has the last word: foh was asked for and audience granted, so both the reply and
  // the kept entry say audience. The kept code is XYZ789 from the reply, not the one typed.
  auto changed = change_seat_action(*here, SeatForm{Seat::foh, code32});
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->dump(), R"({"seat":"audience"})");
  EXPECT_EQ(svc.log().back().body, R"({"code":")" + std::string(32, 'x') + R"(","seat":"foh"})");
  EXPECT_EQ(here->seat_entry.get(),
            (SeatEntry{9, test::code_of("ABC234"), Seat::audience, std::string("XYZ789")}));

  // An unreadable code leaves the kept one; a service error comes back whole.
  svc.script("PUT", "/v1/rooms/9/seat", ScriptedReply::json(200, R"({"seat":"player","code":"??"})"));
  ASSERT_TRUE(change_seat_action(*here, SeatForm{Seat::player, std::string("  ")}));
  EXPECT_EQ(svc.log().back().body, R"({"seat":"player"})") << "a blank code is no code";
  EXPECT_EQ(here->seat_entry.get(), (SeatEntry{9, test::code_of("ABC234"), Seat::player, std::string("XYZ789")}));
  svc.script("PUT", "/v1/rooms/9/seat",
             ScriptedReply::json(429, R"({"error":"rate_limited","message":"慢一點"})").with_header("Retry-After", "7"));
  auto limited = change_seat_action(*here, SeatForm{Seat::foh, {}});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code, "rate_limited");
  EXPECT_EQ(limited.error().message, "慢一點");
  EXPECT_EQ(limited.error().status, 429);
  // Taken from the Retry-After header, as the body of the reply carries no such value.
  EXPECT_EQ(limited.error().retry_after, 7u);
}

}  // namespace
}  // namespace room_actions_tests
}  // namespace tova
