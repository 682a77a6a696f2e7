// Rooms against the service double: the Room record's strict reading and its
// summary, lookup, opening, closing, leaving (blocking and at quit) and seat
// changes, each request byte for byte and each operation's statuses.

#include <future>

#include "engine/src/api/rooms.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace {

using test::ScriptedReply;

// A complete room; `extra` goes before the closing brace.
std::string room_json(std::string capacity = "4", std::string state = "\"open\"", std::string extra = "") {
  // The arguments are pasted in as raw JSON text. `state` must bring its own quotes, `capacity`
  // can be a malformed number such as 4.0, and `extra` must start with a comma. This lets one
  // template produce both valid and broken records.
  return R"({"capacity":)" + capacity +
         R"(,"closes_at":"2024-05-01T20:00:00.5+08:00","code":"ABC123","foh_account_id":null,"id":-9,)"
         R"("live":{"started_at":"2024-05-01T12:00:00Z","stream_id":"s1"},"minutes":120,"name":"團練","open":true,)"
         R"("public":false,"region":"hongkong","relay":"1.2.3.4:9000",)"
         R"("scene":{"theme_id":"forest","layout":[{"item_id":"amp","x":-1,"y":2}]},"state":)" +
         state + extra + "}";
}

// The same room with one key's text replaced or removed.
std::string without(std::string json, const std::string& key_and_value) {
  // Only the first match is removed, and the text must include one neighbouring comma or the rest
  // is no longer JSON. A text that is not found fails the expectation, and `erase` at npos then
  // throws, so a stale pattern cannot pass unnoticed.
  const auto at = json.find(key_and_value);
  EXPECT_NE(at, std::string::npos) << key_and_value;
  json.erase(at, key_and_value.size());
  return json;
}

std::string replaced(std::string json, const std::string& from, const std::string& to) {
  const auto at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return json.replace(at, from.size(), to);
}

// The negative id and the missing `lit_items` are deliberate parts of the record: ids are signed,
// and an absent list reads as empty.
TEST(RoomRecord, ReadsTheWholeRecord) {
  auto room = decode_room(room_json());
  ASSERT_TRUE(room) << room.error().full();
  EXPECT_EQ(room->capacity, 4);
  // 20:00:00.5 at +08:00 is 12:00:00.5 UTC; the half second is kept apart as nanoseconds.
  EXPECT_EQ(room->closes_at, (UtcTime{1714564800, 500'000'000}));
  EXPECT_EQ(room->id, -9);
  EXPECT_EQ(room->foh_account_id, std::nullopt);
  EXPECT_EQ(room->live->stream_id, "s1");
  EXPECT_EQ(room->region, Region::hongkong);
  EXPECT_EQ(room->state, RoomState::open);
  EXPECT_EQ(room->scene->theme_id, "forest");
  EXPECT_EQ(room->scene->layout, (std::vector<SpaceItem>{{"amp", -1, 2}}));
  EXPECT_TRUE(room->scene->lit_items.empty());
  EXPECT_FALSE(room->is_public);
}

// Unknown keys are skipped, and optional keys may be absent or null. Required keys must be there
// with a value of the right kind, enum words must match exactly, integers may have no fraction or
// exponent, and a repeated key fails even if its second value is null.
TEST(RoomRecord, StrictReadingRules) {
  struct Case {
    std::string body;
    bool ok;
    const char* note;
  };
  const std::string full = room_json();
  const std::vector<Case> cases = {
      {room_json("4", "\"open\"", R"(,"later":{"a":[1,{"b":null}]})"), true, "extra key with an object"},
      {without(full, R"("name":"團練",)"), true, "no name"},
      {without(full, R"("relay":"1.2.3.4:9000",)"), true, "no relay"},
      {without(full, R"("live":{"started_at":"2024-05-01T12:00:00Z","stream_id":"s1"},)"), true, "no live"},
      {replaced(full, R"("name":"團練")", R"("name":null)"), true, "name null"},
      {replaced(full, R"("relay":"1.2.3.4:9000")", R"("relay":null)"), true, "relay null"},
      {replaced(full, R"("region":"hongkong")", R"("region":"mars")"), false, "unknown region"},
      {replaced(full, R"("layout":[{"item_id":"amp","x":-1,"y":2}])", R"("layout":null)"), false, "layout null"},
      {room_json("-3"), true, "negative capacity reads (range is the summary's)"},
      {room_json("300"), true, "capacity 300 reads"},
      {room_json("4.0"), false, "capacity 4.0"},
      {room_json("1e1"), false, "capacity 1e1"},
      {room_json("9223372036854775808"), false, "capacity beyond i64"},
      {room_json("4", "\"paused\""), false, "unknown state"},
      {room_json("4", "\"Open\""), false, "state with a capital"},
      {room_json("4", "\"open\"", R"(,"id":-9)"), false, "id twice"},
      {without(full, R"(,"state":"open")") + "", false, "no state"},
      {room_json("4", "\"open\"", R"(,"scene":null)"), false, "scene twice"},
      {room_json() + " x", false, "text after the value"},
  };
  for (const auto& c : cases) {
    auto r = decode_room(c.body);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.note << (r ? "" : ": " + r.error().full());
  }
  // Required keys are named in declaration order.
  auto missing = decode_room(R"({"id":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("capacity"), std::string::npos) << missing.error().full();
  // A scene without layout and lit items; one whose layout is null; one without theme.
  EXPECT_TRUE(json::parse<RoomScene>(R"({"theme_id":"t"})"));
  EXPECT_FALSE(json::parse<RoomScene>(R"({"theme_id":"t","layout":null})"));
  EXPECT_FALSE(json::parse<RoomScene>(R"({"layout":[]})"));
  // An item without `y` fails the whole scene; list entries are read as strictly as the record
  // around them.
  EXPECT_FALSE(json::parse<RoomScene>(R"({"theme_id":"t","layout":[{"item_id":"a","x":1}]})"));
}

TEST(RoomRecord, CheckRoomReply) {
  // Starts from a decoded record so that only the fields under test vary. The state is changed to
  // failed so that the summary's word cannot come from the template's "open".
  auto room = [](std::int64_t capacity, std::optional<UtcTime> closes) {
    Room r = *decode_room(room_json());
    r.capacity = capacity;
    r.closes_at = closes;
    r.state = RoomState::failed;
    return r;
  };
  // 255 is the highest capacity accepted, and 1 s plus 500,000,000 ns becomes 1500 ms.
  auto s = check_room_reply(room(255, UtcTime{1, 500'000'000}));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (RoomSummary{-9, "ABC123", "failed", "hongkong", 255, "1.2.3.4:9000", 1500}));
  // Decoding lets 256 and -1 through; this check is what refuses them, putting the value into the
  // message.
  EXPECT_EQ(check_room_reply(room(256, std::nullopt)),
            tl::unexpected(ApiError::unreachable("API Server 回的 capacity 不對:256")));
  EXPECT_EQ(check_room_reply(room(-1, std::nullopt)),
            tl::unexpected(ApiError::unreachable("API Server 回的 capacity 不對:-1")));
  EXPECT_EQ(check_room_reply(room(2, UtcTime{0, 0}))->closes_at_ms, 0u);
  // A time before 1970 is clamped to 0, as the unsigned milliseconds cannot hold it. A missing
  // time stays nullopt, so it remains distinct from 0.
  EXPECT_EQ(check_room_reply(room(2, UtcTime{-5, 0}))->closes_at_ms, 0u);
  EXPECT_EQ(check_room_reply(room(2, std::nullopt))->closes_at_ms, std::nullopt);
}

class RoomsTest : public test::ApiFixture {};

TEST_F(RoomsTest, EachOperationSendsItsRequest) {
  svc.set_default("GET", "/v1/rooms/-9", ScriptedReply::json(200, room_json()));
  svc.set_default("POST", "/v1/rooms", ScriptedReply::json(202, room_json()));
  svc.set_default("DELETE", "/v1/rooms/-9", ScriptedReply::json(204, ""));
  svc.set_default("POST", "/v1/rooms/-9/leave", ScriptedReply::json(204, ""));
  svc.set_default("PUT", "/v1/rooms/-9/seat", ScriptedReply::json(200, R"({"seat":"foh"})"));
  Api api = dev_api();

  struct Case {
    // Returns bool so that calls with different result types fit into one table.
    std::function<bool()> call;
    const char* method;
    const char* target;
    std::optional<std::string> body;
  };
  // The optional fields are name, region and theme. Unset ones are left out of the body, whereas
  // an empty name is sent as "", so unset and empty must not be merged.
  OpenRoomBody bare{7, 30, std::nullopt, true, std::nullopt, std::nullopt};
  OpenRoomBody full{3, 120, "a \"b\"\nc", false, Region::osaka, "forest"};
  OpenRoomBody empty_name{2, 60, "", false, std::nullopt, std::nullopt};
  const std::vector<Case> cases = {
      {[&] { return bool(get_room_blocking(api, -9)); }, "GET", "/v1/rooms/-9", std::nullopt},
      {[&] { return bool(open_room_blocking(api, bare)); }, "POST", "/v1/rooms",
       R"({"capacity":7,"minutes":30,"public":true})"},
      {[&] { return bool(open_room_blocking(api, full)); }, "POST", "/v1/rooms",
       R"({"capacity":3,"minutes":120,"name":"a \"b\"\nc","public":false,"region":"osaka","theme_id":"forest"})"},
      {[&] { return bool(open_room_blocking(api, empty_name)); }, "POST", "/v1/rooms",
       R"({"capacity":2,"minutes":60,"name":"","public":false})"},
      {[&] { return bool(close_room_blocking(api, -9)); }, "DELETE", "/v1/rooms/-9", std::nullopt},
      {[&] { return bool(leave_room_blocking(api, -9)); }, "POST", "/v1/rooms/-9/leave", std::nullopt},
      {[&] { return bool(change_seat_blocking(api, -9, Seat::audience, std::nullopt)); }, "PUT", "/v1/rooms/-9/seat",
       R"({"seat":"audience"})"},
      {[&] { return bool(change_seat_blocking(api, -9, Seat::player, "q\"\\")); }, "PUT", "/v1/rooms/-9/seat",
       R"({"code":"q\"\\","seat":"player"})"},
  };
  for (const auto& c : cases) {
    // The log grows by one entry per request, so the count before the call is the index of the
    // entry that the call adds.
    const auto before = svc.count();
    EXPECT_TRUE(c.call()) << c.method << " " << c.target;
    const auto r = svc.log().at(before);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("api-version"), "1.0.0");
    EXPECT_EQ(r.header("accept"), "application/json");
    // The content type is sent only along with a body; GET, DELETE and leave have none.
    EXPECT_EQ(r.header("content-type"), c.body ? std::optional<std::string>("application/json") : std::nullopt);
    EXPECT_EQ(r.body, c.body.value_or("")) << c.target;
  }
}

TEST_F(RoomsTest, StatusesAreJudgedPerOperation) {
  // The order matters: the values index `method` and `path` below.
  enum Op { get, open, close, leave, seat };
  struct Case {
    Op op;
    int status;
    bool body_is_error;  // the reply body is an error record (else a success record)
    std::optional<std::string> code;  // none: success
  };
  // Each operation has one success status: 200 for get and seat, 202 for open, 204 for close and
  // leave. Another 2xx is an error even with a readable body, so 201 on open gives "unreachable".
  // An error record's own code is passed on, as with 409 on open.
  const Case cases[] = {
      {get, 404, true, "no_room"},       {get, 403, true, "unreachable"},   // unlisted: no ErrorBody fields match
      {get, 201, false, "unreachable"},  {open, 200, false, "unreachable"}, {open, 201, false, "unreachable"},
      {open, 503, true, "no_studio"},    {open, 409, true, "room_already_open"},
      {close, 204, false, std::nullopt}, {close, 403, true, "not_host"},    {close, 410, true, "gone"},
      {close, 200, false, "unreachable"}, {leave, 204, false, std::nullopt}, {leave, 410, true, "room_closed"},
      {leave, 403, true, "not_host"},    {leave, 200, false, "unreachable"}, {seat, 409, true, "full"},
      {seat, 429, true, "rate_limited"}, {seat, 402, true, "pay"},          {seat, 204, false, "unreachable"},
  };
  const char* method[] = {"GET", "POST", "DELETE", "POST", "PUT"};
  const char* path[] = {"/v1/rooms/5", "/v1/rooms", "/v1/rooms/5", "/v1/rooms/5/leave", "/v1/rooms/5/seat"};
  Api api = dev_api();
  for (const auto& c : cases) {
    // A 204 carries no body (HTTP forbids one).
    ScriptedReply reply = c.body_is_error ? test::error_reply(c.status, c.code.value_or("x"))
                          : c.status == 204 ? ScriptedReply::json(204, "")
                          : c.op == seat    ? ScriptedReply::json(c.status, R"({"seat":"player"})")
                                            : ScriptedReply::json(c.status, room_json());
    // Replaces the error record with something that is not JSON. No code can be read from it, so
    // the result falls back to "unreachable".
    if (c.op == get && c.status == 403) reply = ScriptedReply::json(403, "<html/>");
    svc.script(method[c.op], path[c.op], reply);
    ApiResult<Done> r = [&]() -> ApiResult<Done> {
      // Drops the value of a success and keeps the error, so all five operations can be judged as
      // `ApiResult<Done>`. Close and leave already return that type.
      auto map = [](auto x) -> ApiResult<Done> {
        if (!x) return tl::unexpected(x.error());
        return Done{};
      };
      switch (c.op) {
        case get: return map(get_room_blocking(api, 5));
        case open: return map(open_room_blocking(api, OpenRoomBody{}));
        case close: return close_room_blocking(api, 5);
        case leave: return leave_room_blocking(api, 5);
        case seat: return map(change_seat_blocking(api, 5, Seat::player, std::nullopt));
      }
      // Reached only if `op` is none of the five values; the lambda has to return something on
      // that path.
      return Done{};
    }();
    if (!c.code) {
      EXPECT_TRUE(r) << path[c.op] << " " << c.status;
      continue;
    }
    ASSERT_FALSE(r) << path[c.op] << " " << c.status;
    EXPECT_EQ(r.error().code, *c.code) << path[c.op] << " " << c.status << " " << r.error().display();
    // The HTTP status is kept even where the code became "unreachable", so a caller can still see
    // what was answered.
    EXPECT_EQ(r.error().status, c.status) << path[c.op];
  }
}

// The error record's `room_id` has to survive into the ApiError, next to code and status, since it
// is what tells the caller which room is already open.
TEST_F(RoomsTest, RoomAlreadyOpenCarriesTheRoomId) {
  svc.script("POST", "/v1/rooms",
             ScriptedReply::json(409, R"({"error":"room_already_open","message":"已經開了","room_id":77})"));
  auto r = open_room_blocking(dev_api(), OpenRoomBody{2, 60, std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "room_already_open");
  EXPECT_EQ(r.error().room_id, 77);
  EXPECT_EQ(r.error().status, 409);
}

TEST_F(RoomsTest, SeatReplies) {
  struct Case {
    const char* body;
    std::optional<SeatChanged> want;
  };
  // A missing code and a null one read the same, and the unknown key `x` is ignored. A missing or
  // unknown seat, a repeated code or a numeric code makes the whole reply unreadable, although the
  // status was 200.
  const Case cases[] = {
      {R"({"seat":"foh"})", SeatChanged{std::nullopt, Seat::foh}},
      {R"({"code":null,"seat":"player","x":[1]})", SeatChanged{std::nullopt, Seat::player}},
      {R"({"code":"XYZ789","seat":"audience"})", SeatChanged{"XYZ789", Seat::audience}},
      {R"({"code":"A"})", std::nullopt},
      {R"({"seat":"stage"})", std::nullopt},
      {R"({"code":"A","code":"B","seat":"foh"})", std::nullopt},
      {R"({"code":1,"seat":"foh"})", std::nullopt},
  };
  Api api = dev_api();
  for (const auto& c : cases) {
    // Scripted inside the loop so that each call meets exactly the reply of its case.
    svc.script("PUT", "/v1/rooms/1/seat", ScriptedReply::json(200, c.body));
    auto r = change_seat_blocking(api, 1, Seat::player, std::nullopt);
    if (c.want) {
      EXPECT_EQ(r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(r.error().message.starts_with("API Server 的回應看不懂:")) << c.body;
    }
  }
}

// After `abort_all` each runner must return the ending error without reaching the network. The
// quit variant reports the same error inside its own result type, and the request count of 0 at
// the end covers all the calls together.
TEST_F(RoomsTest, BlockingRunnersAfterAbortAllSendNothing) {
  Api api = dev_api();
  api.tasks().abort_all();
  const auto ending = ApiError::engine_ending();
  EXPECT_EQ(get_room_blocking(api, 1), tl::unexpected(ending));
  EXPECT_EQ(get_room_job(api, 1), tl::unexpected(ending));
  EXPECT_EQ(open_room_blocking(api, {}), tl::unexpected(ending));
  EXPECT_EQ(close_room_blocking(api, 1), tl::unexpected(ending));
  EXPECT_EQ(leave_room_blocking(api, 1), tl::unexpected(ending));
  EXPECT_EQ(change_seat_blocking(api, 1, Seat::foh, std::nullopt), tl::unexpected(ending));
  auto quit = leave_room_on_quit(api, 1);
  EXPECT_EQ(quit.kind, QuitLeave::failed);
  EXPECT_EQ(quit.error, ending);
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(RoomsTest, SignOutWhileHeldTurnsEvenSuccessIntoSignedOut) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/3/leave", test::held_reply(ScriptedReply::json(204, ""), hold));
  svc.script("GET", "/v1/rooms/3", test::held_reply(ScriptedReply::json(200, room_json()), hold));
  Api api = dev_api();
  // Both calls block until the service answers, so each runs on a thread of its own while this one
  // controls the hold.
  auto leave = std::async(std::launch::async, [&] { return leave_room_blocking(api, 3); });
  auto lookup = std::async(std::launch::async, [&] { return get_room_job(api, 3); });
  // The sign-out must come after both requests have arrived and before the release. Only then are
  // the 204 and the 200 real successes that the sign-out overrides.
  ASSERT_TRUE(hold->wait_arrived(2));
  api.sign_out();
  hold->release();
  EXPECT_EQ(leave.get(), tl::unexpected(ApiError::signed_out()));
  EXPECT_EQ(lookup.get(), tl::unexpected(ApiError::signed_out()));
}

TEST_F(RoomsTest, QuitLeaveWaitsOnlyItsWindow) {
  // Replies scripted for one target are used up in order: the first leave gets the 204, the second
  // the 404.
  svc.script("POST", "/v1/rooms/4/leave", ScriptedReply::json(204, ""));
  svc.script("POST", "/v1/rooms/4/leave", test::error_reply(404, "no_room"));
  Api api = dev_api();
  EXPECT_EQ(leave_room_on_quit(api, 4).kind, QuitLeave::left);
  auto failed = leave_room_on_quit(api, 4);
  EXPECT_EQ(failed.kind, QuitLeave::failed);
  EXPECT_EQ(failed.error->status, 404);

  // Held past a short window: no answer; the abort then abandons the leave.
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/4/leave", test::held_reply(ScriptedReply::json(204, ""), hold));
  // The reply is held, so the 50 ms run out first. That gives `no_answer` rather than `failed`, as
  // the request may still succeed at the service.
  EXPECT_EQ(leave_room_on_quit(api, 4, std::chrono::milliseconds(50)).kind, QuitLeave::no_answer);
  ASSERT_TRUE(hold->wait_arrived());
  // Aborts before the release, so the late 204 finds the leave already abandoned. `api` starts
  // nothing after this, which is why the next part needs an Api of its own.
  api.tasks().abort_all();
  hold->release();

  // A sign-out before the leave runs: "signed_out" on the channel.
  Api other = dev_api("bob");
  auto held2 = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/5/leave", test::held_reply(ScriptedReply::json(204, ""), held2));
  // Returns a channel instead of blocking, so this thread can wait for the request to arrive and
  // sign out while it is held.
  auto rx = submit_leave_room(other, 5);
  ASSERT_TRUE(held2->wait_arrived());
  other.sign_out();
  held2->release();
  // The outer optional is whether the channel delivered anything. It has to deliver, and what it
  // delivers is the signed-out error.
  EXPECT_EQ(rx.wait(), std::optional(ApiResult<Done>(tl::unexpected(ApiError::signed_out()))));
}

}  // namespace
}  // namespace tova
