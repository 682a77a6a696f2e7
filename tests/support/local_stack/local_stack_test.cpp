// The local stack that development runs play on: the room world's answers, and
// two whole engines meeting, hearing each other, chatting and leaving on the
// stack program itself. Also the JACK tone source that scenes play into a
// member's input.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/audio_servers/audio_servers.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/jack_tone/jack_ear.h"
#include "tests/support/jack_tone/jack_tone.h"
#include "tests/support/local_stack/stack_child.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/room_world/room_world.h"
#include "tests/support/service_double/service_double.h"

extern char** environ;

namespace tova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// ----------------------------------------------------------------------------
// The room world on a service double, in the test's process

class Client {
 public:
  // A read that takes longer than ten seconds fails, and ask() then reports status 0, so a stuck
  // server fails an expectation instead of hanging the test.
  explicit Client(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(10, 0); }

  // {status, body as JSON (null when empty)}.
  std::pair<int, json> ask(const std::string& method, const std::string& path, const std::string& account,
                           const json& body = nullptr) {
    // The header goes out even for an empty account, with an empty value. Tests pass "" to play a
    // caller who is not signed in, as with the 401 from /v1/me.
    const httplib::Headers headers{{"x-dev-account", account}};
    // A null body is sent as no text at all, while json::object() is sent as {}. The GET and
    // DELETE branches below do not pass the text on, so a body given with those methods is
    // dropped.
    const std::string text = body.is_null() ? "" : body.dump();
    // POST is the fallback branch: a method string other than GET, PUT or DELETE is sent as a
    // POST, so a new method needs a branch of its own here.
    httplib::Result r = method == "GET"    ? http_.Get(path, headers)
                        : method == "PUT"  ? http_.Put(path, headers, text, "application/json")
                        : method == "DELETE" ? http_.Delete(path, headers)
                                             : http_.Post(path, headers, text, "application/json");
    // Without an HTTP response there is no status to report. Zero cannot be mistaken for a
    // server's answer, so a caller comparing with 200 or 404 sees the failure.
    if (!r) return {0, nullptr};
    // Parsing runs with exceptions off: text that is not JSON comes back as a discarded value and
    // does not throw here. An empty body, such as that of a 204, becomes null.
    return {r->status, r->body.empty() ? json() : json::parse(r->body, nullptr, false)};
  }

 private:
  httplib::Client http_;
};

// Puts a room world behind a real HTTP service inside the test process, so the tests see statuses
// and bodies as an engine would. The constructor installs a responder that looks up the world at
// request time; make() must therefore run before the first request, since until then there is no
// world to ask. Time in the world moves when a test adds to its clock.
class RoomWorldOnService : public ::testing::Test {
 protected:
  RoomWorldOnService() {
    service.set_responder([this](const LoggedRequest& r) {
      auto answer = world->answer(r);
      // The world returns nothing for a path it does not serve. This fixture turns that into a 501
      // for whatever path was asked, whereas the stack program does so under /v1/ and answers 404
      // elsewhere.
      return answer ? answer : std::optional(RoomWorld::not_implemented(r));
    });
  }
  // The world is closed and the responder detached while both objects still exist. The null check
  // covers a test that ended before make() had built a world. Members then go in reverse order of
  // declaration: client, service, world, so the world outlives the service whose threads call into
  // it.
  ~RoomWorldOnService() override {
    if (world) world->close();
    service.set_responder(nullptr);
  }
  // A starting_for of 3s leaves a new room in "starting" until the test moves the clock that far;
  // with 0ms its time is already up, and the next look finds it open. The hall fixture is read
  // into the options first, because the options are moved into the world at the end.
  void make(std::chrono::milliseconds starting_for, std::set<std::string> gm_accounts = {},
            const std::string& hall_fixture = "") {
    RoomWorldOptions options;
    if (!hall_fixture.empty()) {
      std::string why;
      ASSERT_TRUE(read_hall_fixture(hall_fixture, options, why)) << why;
    }
    options.starting_for = starting_for;
    options.gm_accounts = std::move(gm_accounts);
    options.poll_hold = 50ms;
    // World time is a fixed start plus what the test has added, so it stands still between
    // requests. Three seconds of starting time pass by one addition, without a sleep, and a slow
    // machine cannot open a room early.
    options.clock = [this] { return start + std::chrono::steady_clock::duration(advanced.load()); };
    world = std::make_unique<RoomWorld>(std::move(options));
  }

  // The world's clock: the test moves it on (read on the service's threads).
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Kept as a raw tick count because std::atomic offers += for integers but not for a duration.
  // Tests convert first, as in duration(3s).count().
  std::atomic<std::chrono::steady_clock::duration::rep> advanced{0};
  std::unique_ptr<RoomWorld> world;
  ServiceDouble service;
  // Takes its port from the service, so it has to stay declared after it: members are initialised
  // in order of declaration.
  Client client{service.port()};
};

// Follows one room from starting to open on the frozen clock. However long the first requests
// take, the room stays in "starting" until the test adds 3 s. That reaches the configured time
// exactly, and reaching it is enough to open the room.
TEST_F(RoomWorldOnService, ARoomStartsForItsTimeThenOpensWithTicketsForItsHostAndGuests) {
  make(3s);
  const auto [opened_status, opened] =
      client.ask("POST", "/v1/rooms", "member1", {{"capacity", 4}, {"minutes", 60}, {"public", false}});
  ASSERT_EQ(opened_status, 202) << opened.dump();
  EXPECT_EQ(opened["state"], "starting");
  EXPECT_EQ(opened["relay"], nullptr);
  const std::int64_t id = opened["id"];
  const std::string code = opened["code"];
  // Codes are predictable: the first room of a fresh world gets ABC234, and ABC235 is found in the
  // test that opens two. The first id is 42. Other tests here write these values out, so changing
  // the sequence breaks them too.
  EXPECT_EQ(code, "ABC234");

  // A second room while the first stands: the one already open is named.
  const auto [again_status, again] =
      client.ask("POST", "/v1/rooms", "member1", {{"capacity", 4}, {"minutes", 60}, {"public", false}});
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(again["error"], "room_already_open");
  EXPECT_EQ(again["room_id"], id);

  // The code is right, but a room that is still starting gives no tickets and answers 409. The
  // same path answers 200 for the host once the clock has moved.
  EXPECT_EQ(client.ask("POST", "/v1/rooms/" + code + "/tickets", "member2").first, 409);
  // The hall shows it starting, with its time already set.
  const json hall = client.ask("GET", "/v1/events?wait=25&where=lobby", "member1").second;
  ASSERT_EQ(hall["rooms"]["rooms"].size(), 1u) << hall.dump();
  EXPECT_EQ(hall["rooms"]["rooms"][0]["state"], "starting");
  EXPECT_TRUE(hall["rooms"]["rooms"][0]["closes_at"].is_string()) << hall.dump();
  advanced += std::chrono::steady_clock::duration(3s).count();
  const auto [looked_status, looked] = client.ask("GET", "/v1/rooms/" + std::to_string(id), "member2");
  ASSERT_EQ(looked_status, 200);
  EXPECT_EQ(looked["state"], "open");
  // The relay address was null in the reply to the opening request and appears with the open
  // state, so a client has to look again before it can connect.
  EXPECT_EQ(looked["relay"], world->relay_address());

  const auto [host_status, host_ticket] = client.ask("POST", "/v1/rooms/" + code + "/tickets", "member1");
  ASSERT_EQ(host_status, 200) << host_ticket.dump();
  EXPECT_EQ(host_ticket["host"], true);
  EXPECT_EQ(host_ticket["room_id"], id);
  // The guest goes in by room id through seat-tickets, while the host used the code through
  // tickets. Both roads must lead to the same room and yield different tickets.
  const auto [guest_status, guest_ticket] =
      client.ask("POST", "/v1/rooms/" + std::to_string(id) + "/seat-tickets", "member2", json::object());
  ASSERT_EQ(guest_status, 200) << guest_ticket.dump();
  EXPECT_EQ(guest_ticket["host"], false);
  EXPECT_NE(guest_ticket["ticket"], host_ticket["ticket"]);
  // Three ticket requests were made so far and two were granted. The one refused with 409 must
  // leave nothing behind, so the count is 2.
  EXPECT_EQ(world->tickets(), 2u);

  // Unknown rooms, by code and by id.
  EXPECT_EQ(client.ask("POST", "/v1/rooms/ZZZZZZ/tickets", "member2").second["error"], "no_room");
  EXPECT_EQ(client.ask("GET", "/v1/rooms/7", "member2").first, 404);
}

TEST_F(RoomWorldOnService, TheHallListsPublicRoomsAndTheMembersOwnAndTheLobbyChat) {
  make(0ms);
  ASSERT_EQ(client.ask("POST", "/v1/rooms", "member1", {{"capacity", 3}, {"minutes", 90}, {"public", true},
                                                         {"name", "週五團練"}}).first, 202);
  ASSERT_EQ(client.ask("POST", "/v1/rooms", "member2", {{"capacity", 5}, {"minutes", 60}, {"public", false}}).first,
            202);
  const auto said = client.ask("POST", "/v1/lobby/messages", "member3", {{"text", "有人要合嗎"}, {"nonce", 7}});
  ASSERT_EQ(said.first, 200) << said.second.dump();

  // Indexes an account's lobby listing by room name. A room opened without a name is filed under
  // "-", which is where member2's own room is found below; two nameless rooms would overwrite each
  // other. It also checks that the single chat line reaches whichever account polls.
  const auto rooms_of = [&](const std::string& account) {
    std::map<std::string, json> by_name;
    const json reply = client.ask("GET", "/v1/events?wait=25&where=lobby", account).second;
    for (const auto& r : reply["rooms"]["rooms"]) by_name[r["name"].is_string() ? r["name"].get<std::string>() : "-"] = r;
    EXPECT_EQ(reply["lobby_chat"]["messages"].size(), 1u) << reply.dump();
    return by_name;
  };
  // member3 sees the public room only, with its code; member2 also its own.
  const auto third = rooms_of("member3");
  ASSERT_EQ(third.size(), 1u);
  const json& open = third.at("週五團練");
  EXPECT_EQ(open["mine"], false);
  EXPECT_EQ(open["owner_name"], "member1");
  EXPECT_EQ(open["capacity"], 3);
  // The room is open and listed, but nobody has connected to the relay, so it counts no people.
  // Even the owner is not counted for having opened it.
  EXPECT_EQ(open["people"], 0);
  EXPECT_EQ(open["state"], "open");
  EXPECT_TRUE(open.contains("code"));
  const auto second = rooms_of("member2");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.at("-")["mine"], true);

  // By code: the room, whoever asks.
  const auto [found_status, found] = client.ask("GET", "/v1/rooms?code=ABC235", "member3");
  ASSERT_EQ(found_status, 200);
  ASSERT_EQ(found["rooms"].size(), 1u) << found.dump();
  EXPECT_EQ(found["rooms"][0]["code"], "ABC235");
  EXPECT_EQ(client.ask("GET", "/v1/rooms?code=QQQQQQ", "member3").second["rooms"].size(), 0u);

  // The page holds messages older than the given id. One message was sent and before=2 has to
  // return it, so its id lies below 2.
  const auto page = client.ask("GET", "/v1/lobby/messages?before=2", "member1").second;
  ASSERT_EQ(page["messages"].size(), 1u);
  EXPECT_EQ(page["messages"][0]["text"], "有人要合嗎");
  EXPECT_EQ(page["messages"][0]["account_id"], RoomWorld::account_id("member3"));
}

// The open form's cancel: the engine deletes the room that is still starting;
// it is closed, and the member may open another at once.
TEST_F(RoomWorldOnService, ARoomDeletedWhileStartingIsClosedAndAnotherMayOpen) {
  // Sixty seconds on a clock that this test does not advance keep the room in "starting" from
  // beginning to end.
  make(60s);
  const json room = client.ask("POST", "/v1/rooms", "member1", {{"capacity", 3}, {"minutes", 120}, {"public", false},
                                                                {"name", "週五爵士即興"}, {"region", "tokyo"},
                                                                {"theme_id", "oat-sage"}}).second;
  ASSERT_EQ(room["state"], "starting") << room.dump();
  EXPECT_EQ(room["region"], "tokyo");
  EXPECT_EQ(room["scene"]["theme_id"], "oat-sage");
  const std::string path = "/v1/rooms/" + std::to_string(room["id"].get<std::int64_t>());
  // The stranger's attempt comes before the owner's. Had the refused request closed the room
  // anyway, the order would hide it less well the other way round: here the 403 and the later 204
  // are both meaningful.
  EXPECT_EQ(client.ask("DELETE", path, "member2").first, 403);
  EXPECT_EQ(client.ask("DELETE", path, "member1").first, 204);
  EXPECT_EQ(client.ask("GET", path, "member1").second["state"], "closed");
  // The closed room is gone from the listing even for its owner, although GET by id still answers
  // with its state.
  EXPECT_TRUE(client.ask("GET", "/v1/events?wait=25&where=lobby", "member1").second["rooms"]["rooms"].empty());
  const auto [again_status, again] =
      client.ask("POST", "/v1/rooms", "member1", {{"capacity", 2}, {"minutes", 60}, {"public", true}});
  // While a room stands, a second one from the same member is refused with 409 room_already_open.
  // A closed room no longer counts for that limit, so the member gets 202 and a new id.
  EXPECT_EQ(again_status, 202) << again.dump();
  EXPECT_NE(again["id"], room["id"]);
}

// The invite-code dialog's lookup: no room, the member's own, another's (with
// the code that was typed, private or not), and a closed one.
TEST_F(RoomWorldOnService, ALookupByCodeFindsTheRoomForWhoeverHasTheCode) {
  make(0ms);
  const json own = client.ask("POST", "/v1/rooms", "member1", {{"capacity", 3}, {"minutes", 60}, {"public", false}}).second;
  const json other = client.ask("POST", "/v1/rooms", "member2", {{"capacity", 4}, {"minutes", 60}, {"public", true}}).second;
  // Looks a code up as member1 and expects 200 whether or not a room is found: a miss is an empty
  // list, not a 404. A reply without "rooms" yields null, which equals neither an empty array nor
  // a list of one, so the callers' checks catch it.
  const auto lookup = [&](const std::string& code) {
    const auto [status, reply] = client.ask("GET", "/v1/rooms?code=" + code, "member1");
    EXPECT_EQ(status, 200) << reply.dump();
    return reply.value("rooms", json());
  };
  const json mine = lookup(own["code"]);
  ASSERT_EQ(mine.size(), 1u) << mine.dump();
  EXPECT_EQ(mine[0]["mine"], true);
  EXPECT_EQ(mine[0]["code"], own["code"]);
  const json theirs = lookup(other["code"]);
  ASSERT_EQ(theirs.size(), 1u) << theirs.dump();
  EXPECT_EQ(theirs[0]["mine"], false);
  EXPECT_EQ(theirs[0]["owner_name"], "member2");
  EXPECT_EQ(theirs[0]["id"], other["id"]);
  // member1's private room, found by member3 who was given its code.
  const json found = client.ask("GET", "/v1/rooms?code=" + own["code"].get<std::string>(), "member3").second["rooms"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["code"], own["code"]);
  EXPECT_EQ(found[0]["mine"], false);
  EXPECT_EQ(lookup("QQQQQQ"), json::array());
  EXPECT_EQ(client.ask("DELETE", "/v1/rooms/" + std::to_string(other["id"].get<std::int64_t>()), "member2").first, 204);
  // The same code found the room a few lines earlier. Closing it empties the lookup, so a closed
  // room looks like an unknown code here.
  EXPECT_EQ(lookup(other["code"]), json::array());
  // Without a code parameter the request is refused with 400; it does not fall back to listing
  // rooms.
  EXPECT_EQ(client.ask("GET", "/v1/rooms", "member1").first, 400);
}

// The hall's poll: the world's rooms, then a fixture's cards as they are given,
// and its announcements; a game master also sees others' private rooms, without
// their codes.
TEST_F(RoomWorldOnService, TheHallPollCarriesTheFixturesCardsAfterTheRoomsAndItsAnnouncements) {
  // The second card has no name, code or "mine", which shows that a whole-number id is enough for
  // a card to be accepted. The name of the first contains markup to check that the text passes
  // through unchanged.
  make(0ms, {"gm1"}, R"({"rooms": [{"id": 901, "name": "<b>爵士</b>", "mine": false, "public": true, "code": "KQ7RTB"},
                                   {"id": 902, "state": "starting"}],
                         "announcements": [{"id": 5, "text": "12/24 晚上維修"}]})");
  ASSERT_EQ(client.ask("POST", "/v1/rooms", "member1", {{"capacity", 3}, {"minutes", 60}, {"public", false}}).first, 202);
  const auto poll = [&](const std::string& account) { return client.ask("GET", "/v1/events?wait=25&where=lobby", account).second; };
  const json first = poll("member3");
  // Collects the ids in the order the poll gives them, so that the comparison checks order as well
  // as content. Member3 gets 901 and 902 alone, because member1's room is private.
  const json ids = [&] {
    json out = json::array();
    for (const auto& r : first["rooms"]["rooms"]) out.push_back(r["id"]);
    return out;
  }();
  EXPECT_EQ(ids, json::array({901, 902})) << first.dump();
  EXPECT_EQ(first["rooms"]["rooms"][0]["name"], "<b>爵士</b>");
  EXPECT_EQ(first["announcements"]["announcements"], json::parse(R"([{"id": 5, "text": "12/24 晚上維修"}])"));
  const json gm = poll("gm1")["rooms"]["rooms"];
  // The game master's list is the world's private room, id 42, followed by the two cards, which
  // makes three.
  ASSERT_EQ(gm.size(), 3u) << gm.dump();
  EXPECT_EQ(gm[0]["id"], 42);
  EXPECT_EQ(gm[0]["mine"], false);
  EXPECT_FALSE(gm[0].contains("code")) << gm[0].dump();
  EXPECT_EQ(poll("member1")["rooms"]["rooms"][0]["code"], "ABC234");
  // Cards of a fixture are pictures only: no code finds them, no ticket opens them.
  EXPECT_EQ(client.ask("GET", "/v1/rooms?code=KQ7RTB", "member3").second["rooms"], json::array());
  EXPECT_EQ(client.ask("POST", "/v1/rooms/901/seat-tickets", "member3", json::object()).first, 404);
}

// The reasons are compared word for word because the stack program prints them after the file's
// name when it refuses to start. For a bad card the reason quotes the card itself as compact JSON,
// so its writer can find it in a long file.
TEST(HallFixture, WhatIsNotAListOfCardsAndLinesIsRefusedWithItsReason) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"rooms": {}})", "\"rooms\" is not a list of objects"},
      {R"({"rooms": [1]})", "\"rooms\" is not a list of objects"},
      {R"({"announcements": ["維修"]})", "\"announcements\" is not a list of objects"},
      {R"({"rooms": [{"id": "7"}]})", R"(a room without a whole-number id: {"id":"7"})"},
      {R"({"rooms": [{"name": "x"}]})", R"(a room without a whole-number id: {"name":"x"})"},
  };
  for (const auto& c : cases) {
    // Fresh options and a fresh reason for each case, so that nothing left by one refusal can make
    // the next one pass.
    RoomWorldOptions options;
    std::string why;
    EXPECT_FALSE(read_hall_fixture(c.text, options, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  RoomWorldOptions options;
  std::string why;
  // Both keys are optional. An empty object is accepted and leaves two empty arrays, not nulls, in
  // the options.
  EXPECT_TRUE(read_hall_fixture("{}", options, why)) << why;
  EXPECT_EQ(options.listed_rooms, json::array());
  EXPECT_EQ(options.announcements, json::array());
}

TEST_F(RoomWorldOnService, OnlyTheHostClosesAndAClosedRoomRefusesTicketsAndChat) {
  make(0ms);
  const json room = client.ask("POST", "/v1/rooms", "member1", {{"capacity", 2}, {"minutes", 60}, {"public", true}}).second;
  const std::string path = "/v1/rooms/" + std::to_string(room["id"].get<std::int64_t>());
  EXPECT_EQ(client.ask("DELETE", path, "member2").first, 403);
  // A guest's leave is accepted even though member2 took no ticket, and it must not end the room:
  // the next look still finds it open.
  EXPECT_EQ(client.ask("POST", path + "/leave", "member2").first, 204);
  EXPECT_EQ(client.ask("GET", path, "member2").second["state"], "open");
  EXPECT_EQ(client.ask("DELETE", path, "member1").first, 204);
  EXPECT_EQ(client.ask("GET", path, "member2").second["state"], "closed");
  // A closed room is still remembered by its code here and answers room_closed, while an unknown
  // code gives no_room. The lookup by code makes no such distinction and returns an empty list for
  // both.
  EXPECT_EQ(client.ask("POST", "/v1/rooms/" + room["code"].get<std::string>() + "/tickets", "member2").second["error"],
            "room_closed");
  EXPECT_EQ(client.ask("POST", path + "/chat", "member1", {{"text", "晚安"}, {"nonce", 1}}).first, 410);
  // Once the room is closed, even the host's leave answers 410, where a leave from an open room
  // answered 204.
  EXPECT_EQ(client.ask("POST", path + "/leave", "member1").first, 410);
  // Gone from the hall.
  EXPECT_TRUE(client.ask("GET", "/v1/events?wait=25&where=lobby", "member1").second["rooms"]["rooms"].empty());
}

TEST_F(RoomWorldOnService, OnlyTheHostSendsMembersOutAndAGameMasterClosesAnyRoom) {
  make(0ms, {"gm1"});
  const json room = client.ask("POST", "/v1/rooms", "member1", {{"capacity", 3}, {"minutes", 60}, {"public", false}}).second;
  const std::string id = std::to_string(room["id"].get<std::int64_t>());
  const std::string path = "/v1/rooms/" + id;
  const std::string gm_path = "/v1/gm/rooms/" + id;
  // The ticket is what ties member2 to the room; no relay connection is made in this test. The
  // kicks below are therefore judged by their HTTP answers alone.
  ASSERT_EQ(client.ask("POST", "/v1/rooms/" + room["code"].get<std::string>() + "/tickets", "member2").first, 200);
  const json member2{{"account_id", RoomWorld::account_id("member2")}};

  EXPECT_EQ(client.ask("POST", path + "/kicks", "member2", member2).second["message"], "只有開房的人能請人離開");
  // The right caller with the wrong key: "account" in place of "account_id" is a bad request, not
  // a kick of nobody, which would answer 204.
  EXPECT_EQ(client.ask("POST", path + "/kicks", "member1", {{"account", "member2"}}).first, 400);
  EXPECT_EQ(client.ask("POST", "/v1/rooms/999/kicks", "member1", member2).second["error"], "no_room");
  EXPECT_EQ(client.ask("POST", path + "/kicks", "member1", member2).first, 204);
  // Someone not in the room is sent out quietly.
  EXPECT_EQ(client.ask("POST", path + "/kicks", "member1", {{"account_id", RoomWorld::account_id("member3")}}).first, 204);

  EXPECT_EQ(client.ask("GET", "/v1/me", "gm1").second["gm"], true);
  EXPECT_EQ(client.ask("GET", "/v1/me", "member1").second["gm"], false);
  const auto [refused_status, refused] = client.ask("DELETE", gm_path, "member1");
  EXPECT_EQ(refused_status, 403);
  EXPECT_EQ(refused["message"], "只有 GM 能關別人的練團室");
  // For a game master an unknown room is reported as no_room. Member1, who lacks the role, got a
  // 403 for a room that exists.
  EXPECT_EQ(client.ask("DELETE", "/v1/gm/rooms/999", "gm1").second["error"], "no_room");
  // The game masters' entrance: theirs alone.
  const std::string gm_tickets = "/v1/gm/rooms/" + room["code"].get<std::string>() + "/tickets";
  EXPECT_EQ(client.ask("POST", gm_tickets, "member2").first, 403);
  EXPECT_EQ(client.ask("POST", gm_tickets, "gm1").first, 200);
  EXPECT_EQ(client.ask("DELETE", gm_path, "gm1").first, 204);
  EXPECT_EQ(client.ask("GET", path, "member2").second["state"], "closed");
  // Closing a room that is already closed answers 204 again on the game masters' path, so a
  // repeated request does no harm. The host's kick on the closed room, by contrast, gets 410.
  EXPECT_EQ(client.ask("DELETE", gm_path, "gm1").first, 204);
  EXPECT_EQ(client.ask("POST", path + "/kicks", "member1", member2).first, 410);
}

TEST_F(RoomWorldOnService, PathsItDoesNotServeAnswer501NamingThemAndNoAccountIsRefused) {
  make(0ms);
  // No answer from the world becomes a 501 in the fixture's responder. Its message carries the
  // method and the path, so an engine call that the double lacks can be told from the reply alone.
  const auto [status, body] = client.ask("POST", "/v1/rooms/42/live/forms", "member1", json::object());
  EXPECT_EQ(status, 501);
  EXPECT_EQ(body["error"], "not_implemented");
  EXPECT_NE(body["message"].get<std::string>().find("POST /v1/rooms/42/live/forms"), std::string::npos) << body.dump();
  EXPECT_EQ(client.ask("GET", "/v1/me", "").first, 401);
  const auto me = client.ask("GET", "/v1/me", "member2").second;
  EXPECT_EQ(me["display_name"], "member2");
  EXPECT_EQ(me["account_id"], RoomWorld::account_id("member2"));
  EXPECT_EQ(client.ask("PUT", "/v1/me", "member2", {{"display_name", "貝斯手"}}).second["display_name"], "貝斯手");
}

// GET /v1/meta: the link lights' thresholds the page rates members by, the
// numbers the page falls back to when the service does not answer.
TEST_F(RoomWorldOnService, MetaAnswersTheLinkThresholdsForAnyone) {
  make(0ms);
  // The reply is compared as a whole, so a threshold that is added, dropped or changed fails the
  // test.
  const json expected = json::parse(R"({"signal": {"latency_ms": {"yellow": 25, "red": 50}, "loss_pct": {"yellow": 0.5, "red": 2},
                                        "late_pct": {"yellow": 3, "red": 8}, "on_s": 10, "off_s": 15}})");
  // The empty account stands for a caller who is not signed in: /v1/me refuses it with 401, but
  // these thresholds must come back the same with or without an account.
  for (const std::string account : {"member1", ""}) {
    const auto [status, body] = client.ask("GET", "/v1/meta", account);
    EXPECT_EQ(status, 200) << account;
    EXPECT_EQ(body, expected) << account;
  }
}

// Each account's block list lives in the world: blocking is by account id, the
// list names each blocked account by its current display name, repeats and
// unblocking an account not blocked change nothing, and an id that no account
// of the world has is refused.
TEST_F(RoomWorldOnService, EachAccountsBlockListKeepsWhomItBlockedWithTheirNames) {
  make(0ms);
  // Blocking accepts only ids that belong to an account of the world, as the 404 further down
  // shows. One request from each of the three makes sure they are known before they are blocked.
  for (const char* account : {"member1", "member2", "member3"}) {
    ASSERT_EQ(client.ask("GET", "/v1/me", account).first, 200);
  }
  ASSERT_EQ(client.ask("PUT", "/v1/me", "member2", {{"display_name", "貝斯手"}}).first, 200);
  const std::string two = RoomWorld::account_id("member2");
  const std::string three = RoomWorld::account_id("member3");
  const auto list = [&](const std::string& account) {
    const auto [status, body] = client.ask("GET", "/v1/me/blocks", account);
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  };
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside would otherwise split the macro's arguments.
  EXPECT_EQ(list("member1"), (json{{"accounts", json::array()}}));

  EXPECT_EQ(client.ask("PUT", "/v1/me/blocks/" + three, "member1").first, 204);
  EXPECT_EQ(client.ask("PUT", "/v1/me/blocks/" + two, "member1").first, 204);
  EXPECT_EQ(client.ask("PUT", "/v1/me/blocks/" + three, "member1").first, 204);
  // Member3 was blocked first and then again, yet the list has it once and after member2. The
  // order in the list is therefore not the order of blocking.
  EXPECT_EQ(list("member1"), (json{{"accounts", {{{"account_id", two}, {"display_name", "貝斯手"}},
                                                 {{"account_id", three}, {"display_name", "member3"}}}}}));
  // A later name is the one listed; another account's list is its own.
  ASSERT_EQ(client.ask("PUT", "/v1/me", "member3", {{"display_name", "鼓手"}}).first, 200);
  EXPECT_EQ(list("member1")["accounts"][1]["display_name"], "鼓手");
  EXPECT_EQ(list("member2"), (json{{"accounts", json::array()}}));

  const std::string nobody = "/v1/me/blocks/00000000-0000-0000-0000-000000000000";
  const auto [unknown_status, unknown] = client.ask("PUT", nobody, "member1");
  EXPECT_EQ(unknown_status, 404);
  EXPECT_EQ(unknown["error"], "no_account");
  EXPECT_EQ(client.ask("DELETE", "/v1/me/blocks/" + two, "member1").first, 204);
  EXPECT_EQ(client.ask("DELETE", "/v1/me/blocks/" + two, "member1").first, 204);
  EXPECT_EQ(list("member1"), (json{{"accounts", {{{"account_id", three}, {"display_name", "鼓手"}}}}}));
  EXPECT_EQ(client.ask("GET", "/v1/me/blocks", "").first, 401);
}

// ----------------------------------------------------------------------------
// The stack program, and two engines on it

class StackProcess : public local_stack::StackChild {
 public:
  // The idle time of 600 s keeps the stack from ending itself in the middle of a slow test. The
  // starting time is passed as text, straight into the program's arguments: "0" opens rooms at
  // once, "60" holds them in starting for a minute.
  explicit StackProcess(const std::string& starting_s, std::vector<std::string> more = {})
      : StackChild(TOVA_LOCAL_STACK, with(std::move(more), {"--idle", "600", "--starting", starting_s}), 30s) {}

  // The relay double's newest record of the member called `name`, or {}.
  json relay_member(const std::string& name) {
    // Asks the running program over HTTP, with an empty account because the /stack/ paths are
    // answered before accounts are looked at. If the reply is not a list of members, the result is
    // an empty object, so value() on it gives the caller's default and a waiting test simply tries
    // again.
    Client client(port());
    json found = json::object();
    const json reply = client.ask("GET", "/stack/relay-members", "").second;
    if (!reply.is_object() || !reply["members"].is_array()) return found;
    for (const auto& m : reply["members"]) {
      // The loop does not stop at a match, so the last record with this name wins. The null
      // default makes a record without a name compare unequal instead of throwing.
      if (m.value("name", json()) == name) found = m;
    }
    return found;
  }

 private:
  // The extra arguments go behind the fixed ones. The program keeps the last value of a repeated
  // option, so a caller's own --idle or --starting would override the one set here.
  static std::vector<std::string> with(std::vector<std::string> more, std::vector<std::string> options) {
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }
};

// Reduces an engine's reply to one word, so a failed comparison prints the error code. Success
// goes by the presence of "ok", not its value: a call that answers {"ok": null} counts. An error
// without a code gives "?", and a reply with neither key, null included, gives "missing".
std::string outcome(const json& result) {
  if (result.contains("ok")) return "ok";
  if (result.contains("error")) return result["error"].value("code", std::string("?"));
  return "missing";
}

// Sorted, so that tests can compare with a fixed list whoever joined first. A state whose
// room_state is not an object gives an empty list, which lets the function serve as a wait
// condition before the room is there.
std::vector<std::string> member_names(const json& state) {
  std::vector<std::string> names;
  if (!state.is_object() || !state["room_state"].is_object()) return names;
  for (const auto& m : state["room_state"].value("members", json::array())) names.push_back(m.value("name", "?"));
  std::sort(names.begin(), names.end());
  return names;
}

// Compares a whole chat line, so the text inside a longer line does not count.
bool says(const json& state, const std::string& text) {
  if (!state.is_object() || !state["chat"].is_object()) return false;
  for (const auto& line : state["chat"].value("lines", json::array())) {
    if (line.value("text", "") == text) return true;
  }
  return false;
}

// The engine side of two windows on one machine: member1 opens a room on the
// stack (which keeps it starting a moment), member2 joins by its code, each
// hears the other through the relay double, a chat line crosses, and leaving
// ends the room: the host's leave closes it for member2 too.
TEST(LocalStackEngines, TwoMembersOpenJoinHearChatAndLeave) {
  StackProcess stack("1");
  ASSERT_EQ(stack.why_not(), "");
  const auto options = [&](const std::string& account) { return member_options(stack.api(), account); };
  EngineHost one(options("member1"));
  EngineHost two(options("member2"));
  ASSERT_EQ(one.wait_started(), "") << one.recent();
  ASSERT_EQ(two.wait_started(), "") << two.recent();
  for (EngineHost* host : {&one, &two}) {
    EXPECT_EQ(outcome(host->call("audio.capture", {{"on", true}})), "ok") << host->recent();
  }

  const json opened = one.call("room.open", {{"capacity", 3}, {"minutes", 60}}, 60s);
  ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << one.recent() << stack.logs();
  const std::string code = opened["ok"].value("code", "");
  EXPECT_EQ(code, "ABC234");
  EXPECT_EQ(outcome(one.call("presence.set", {{"in_room", true}})), "ok");
  const json joined = two.call("room.join", {{"code", code}}, 60s);
  ASSERT_EQ(outcome(joined), "ok") << joined.dump() << "\n" << two.recent() << stack.logs();
  EXPECT_EQ(outcome(two.call("presence.set", {{"in_room", true}})), "ok");

  const std::vector<std::string> both{"member1", "member2"};
  const auto sees_both = [&](const json& s) { return member_names(s) == both; };
  // Both engines are waited for separately, because each receives the room's state on its own and
  // one may show two members before the other does.
  ASSERT_TRUE(one.wait_latest("state", sees_both, 30s)) << one.recent() << stack.logs();
  ASSERT_TRUE(two.wait_latest("state", sees_both, 30s)) << two.recent() << stack.logs();
  // The relay's room state is the room's: its capacity, host and time left.
  const json room_state = two.latest("state")["room_state"];
  EXPECT_EQ(room_state.value("capacity", 0), 3) << room_state.dump();
  EXPECT_EQ(room_state.value("host", 0), 1) << room_state.dump();
  // Sixty minutes are 3600 s. The lower bound leaves up to 100 s for joining on a slow machine,
  // and the upper one catches time being counted from the wrong end.
  EXPECT_GT(room_state.value("remaining_s", 0), 3500) << room_state.dump();
  EXPECT_LE(room_state.value("remaining_s", 0), 3600) << room_state.dump();

  // Each one's frames reach the other through the relay.
  json m1, m2;
  // All four counters must pass 100: frames in show that an engine sends, frames out that the
  // relay passes something on to it. The records are fetched anew on each try and kept outside the
  // lambda, so a failure prints the last ones seen.
  const bool relayed = wait_until(
      [&] {
        m1 = stack.relay_member("member1");
        m2 = stack.relay_member("member2");
        return m1.value("frames_in", 0) > 100 && m2.value("frames_in", 0) > 100 && m1.value("frames_out", 0) > 100 &&
               m2.value("frames_out", 0) > 100;
      },
      30s);
  EXPECT_TRUE(relayed) << m1.dump() << "\n" << m2.dump();
  // The hall counts the people the relay has in the room.
  Client client(stack.port());
  const json hall = client.ask("GET", "/v1/events?wait=25&where=lobby", "member1").second;
  ASSERT_EQ(hall["rooms"]["rooms"].size(), 1u) << hall.dump();
  // In the tests without engines an open room showed 0 people. Here two engines are connected, so
  // the figure must follow the relay and not the number of tickets.
  EXPECT_EQ(hall["rooms"]["rooms"][0]["people"], 2) << hall.dump();
  EXPECT_EQ(hall["rooms"]["rooms"][0]["mine"], true) << hall.dump();

  // Chinese text and a character beyond the Basic Multilingual Plane, so an encoding slip on the
  // way from one engine to the other would change the line and says() would not find it.
  const std::string text = "本機也能合奏 🎹";
  EXPECT_EQ(outcome(one.call("chat.say", {{"text", text}})), "ok");
  EXPECT_TRUE(two.wait_latest("state", [&](const json& s) { return says(s, text); }, 20s))
      << two.latest("state")["chat"].dump() << "\n" << stack.logs();

  // The host leaves: the room closes, and the relay tells member2 why.
  EXPECT_EQ(outcome(one.call("room.leave", nullptr, 30s)), "ok") << one.recent();
  EXPECT_TRUE(two.wait_latest("state", [](const json& s) { return s.value("room_closed", false); }, 20s))
      << two.recent() << stack.logs();
  // Leaving is still expected to succeed for member2 after the host's leave has closed the room
  // under it.
  EXPECT_EQ(outcome(two.call("room.leave", nullptr, 30s)), "ok") << two.recent();
  EXPECT_EQ(client.ask("GET", "/v1/rooms/42", "member2").second["state"], "closed");
  // One member told, not two: the host who caused the closing is not among those notified.
  EXPECT_NE(stack.logs().find("room ABC234 closed (host): 1 members told"), std::string::npos) << stack.logs();

  // Ending is part of the test: each engine has to let go within its time and then exit with 0, so
  // a crash during shutdown fails here as well.
  for (EngineHost* host : {&two, &one}) {
    EXPECT_TRUE(host->release(30s)) << host->recent();
    EXPECT_EQ(host->finish(30s), 0) << host->recent();
  }
}

// The host sends member2 out through the page's road (api.call through the
// engine): the relay tells member2's engine, which shows it was sent out, and
// the room goes on without it.
TEST(LocalStackEngines, TheHostSendsAMemberOutThroughThePassThrough) {
  StackProcess stack("0");
  ASSERT_EQ(stack.why_not(), "");
  const auto options = [&](const std::string& account) { return member_options(stack.api(), account); };
  EngineHost one(options("member1"));
  EngineHost two(options("member2"));
  ASSERT_EQ(one.wait_started(), "") << one.recent();
  ASSERT_EQ(two.wait_started(), "") << two.recent();
  const json opened = one.call("room.open", {{"capacity", 3}, {"minutes", 60}}, 60s);
  ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << one.recent() << stack.logs();
  const std::string code = opened["ok"].value("code", "");
  ASSERT_EQ(outcome(two.call("room.join", {{"code", code}}, 60s)), "ok") << two.recent() << stack.logs();
  for (EngineHost* host : {&one, &two}) EXPECT_EQ(outcome(host->call("presence.set", {{"in_room", true}})), "ok");
  // The page names the member by the account its room state carries.
  std::string account;
  // The condition also does work: it stores member2's account as it searches. It stays false while
  // the account is empty, so a state that lists the member without one keeps the wait going.
  const auto account_of_two = [&](const json& s) {
    if (!s.is_object() || !s["room_state"].is_object()) return false;
    for (const auto& m : s["room_state"].value("members", json::array())) {
      if (m.value("name", "") == "member2") account = m.value("account", "");
    }
    return !account.empty();
  };
  ASSERT_TRUE(one.wait_latest("state", account_of_two, 30s)) << one.recent() << stack.logs();
  EXPECT_EQ(account, RoomWorld::account_id("member2"));
  // A state without a room id gives 0, and the kick would then go to a room that does not exist
  // and fail the next assertion.
  const std::int64_t room_id = one.latest("state").value("room_id", std::int64_t{0});
  const json kicked = one.call("api.call", {{"method", "POST"},
                                            {"path", "/v1/rooms/" + std::to_string(room_id) + "/kicks"},
                                            {"body", {{"account_id", account}}}});
  ASSERT_EQ(outcome(kicked), "ok") << kicked.dump() << stack.logs();
  // The service answers a kick with 204 and no body, which the engine passes on as a null "ok".
  // outcome() accepts that because it checks for the key.
  EXPECT_EQ(kicked["ok"], nullptr);
  EXPECT_TRUE(two.wait_latest("state", [](const json& s) { return s.value("kicked", false); }, 20s))
      << two.recent() << stack.logs();
  EXPECT_TRUE(one.wait_latest("state", [](const json& s) { return member_names(s) == std::vector<std::string>{"member1"}; }, 20s))
      << one.recent() << stack.logs();

  for (EngineHost* host : {&two, &one}) {
    EXPECT_TRUE(host->release(30s)) << host->recent();
    EXPECT_EQ(host->finish(30s), 0) << host->recent();
  }
}

// An engine's block.set reaches the stack behind its reply, and what the page
// then reads through the pass-through is that list, names and all; the engine
// also reads it at sign-in, so a second engine of the account starts with it.
TEST(LocalStackEngines, AnEnginesBlocksAreTheStacksBlockListThroughThePassThrough) {
  StackProcess stack("0");
  ASSERT_EQ(stack.why_not(), "");
  Client client(stack.port());
  // Gives member2 an account and a display name by plain HTTP. No engine for member2 is needed,
  // but without an account its id could not be blocked.
  ASSERT_EQ(client.ask("PUT", "/v1/me", "member2", {{"display_name", "貝斯手"}}).first, 200);
  const std::string two = RoomWorld::account_id("member2");
  const json blocks_path{{"method", "GET"}, {"path", "/v1/me/blocks"}};
  const json none{{"accounts", json::array()}};
  // The engine's state lists bare account ids, while the service's list pairs each id with a name.
  // That is why the two are compared with different expected values.
  const auto blocks_two = [&](const json& s) { return s.value("blocked", json()) == json::array({two}); };
  const json listed{{"accounts", {{{"account_id", two}, {"display_name", "貝斯手"}}}}};
  {
    // The inner scope ends this engine before the second one of the same account starts, so the
    // two do not overlap.
    EngineHost one(member_options(stack.api(), "member1"));
    ASSERT_EQ(one.wait_started(), "") << one.recent();
    EXPECT_EQ(one.call("api.call", blocks_path).value("ok", json()), none) << stack.logs();
    ASSERT_EQ(outcome(one.call("block.set", {{"account_id", two}, {"blocked", true}})), "ok") << one.recent();
    EXPECT_TRUE(one.wait_latest("state", blocks_two, 10s))
        << one.recent();
    json reply;
    // The engine may answer block.set before the stack has the change, so the list is read
    // repeatedly, not once. The reply is assigned inside the condition so that a failure can print
    // the last one.
    const auto saved = [&] { return (reply = one.call("api.call", blocks_path)).value("ok", json()) == listed; };
    EXPECT_TRUE(wait_until(saved, 10s))
        << reply.dump() << stack.logs();
    EXPECT_TRUE(one.release(30s)) << one.recent();
    EXPECT_EQ(one.finish(30s), 0) << one.recent();
  }
  EngineHost again(member_options(stack.api(), "member1"));
  ASSERT_EQ(again.wait_started(), "") << again.recent();
  EXPECT_TRUE(again.wait_latest("state", blocks_two, 20s))
      << again.recent() << stack.logs();
  ASSERT_EQ(outcome(again.call("block.set", {{"account_id", two}, {"blocked", false}})), "ok") << again.recent();
  json reply;
  const auto emptied = [&] { return (reply = again.call("api.call", blocks_path)).value("ok", json()) == none; };
  EXPECT_TRUE(wait_until(emptied, 10s))
      << reply.dump() << stack.logs();
  EXPECT_TRUE(again.release(30s)) << again.recent();
  EXPECT_EQ(again.finish(30s), 0) << again.recent();
}

// The stack's request log keeps what each request carried, so that a scene
// can check what the engine sent: the body as JSON, the account, the answer;
// the lobby's long polls stay out of it.
TEST(LocalStackEngines, TheRequestLogKeepsEachRequestsBodyAndAccount) {
  StackProcess stack("60");
  ASSERT_EQ(stack.why_not(), "");
  Client client(stack.port());
  const json sent{{"capacity", 3}, {"minutes", 120}, {"public", false}, {"name", "週五爵士即興"},
                  {"region", "tokyo"}, {"theme_id", "theme.oat-sage"}};
  const json room = client.ask("POST", "/v1/rooms", "member1", sent).second;
  ASSERT_TRUE(room.is_object() && room["id"].is_number_integer()) << room.dump();
  const std::string path = "/v1/rooms/" + std::to_string(room["id"].get<std::int64_t>());
  EXPECT_EQ(client.ask("GET", "/v1/events?wait=1&where=lobby", "member1").first, 200);
  EXPECT_EQ(client.ask("DELETE", path, "member2").first, 403);
  EXPECT_EQ(client.ask("DELETE", path, "member1").first, 204);

  // No wait is needed: the stack writes and flushes a request's line before it returns the reply,
  // so what the client has seen answered is already in the file.
  const json seen = stack.requests();
  // Four requests were sent and three are logged. The lobby poll was answered with 200 and is left
  // out; a poll with another status would be recorded. The refused DELETE is kept, with its 403.
  ASSERT_EQ(seen.size(), 3u) << seen.dump() << stack.logs();
  EXPECT_EQ(seen[0], (json{{"method", "POST"}, {"target", "/v1/rooms"}, {"account", "member1"}, {"status", 202},
                           {"body", sent}}));
  EXPECT_EQ(seen[1], (json{{"method", "DELETE"}, {"target", path}, {"account", "member2"}, {"status", 403},
                           {"body", nullptr}}));
  EXPECT_EQ(seen[2]["account"], "member1");
  EXPECT_EQ(seen[2]["status"], 204);
}

// A hall file on the stack program: an engine's state shows its 25 cards after
// the member's own room, and its announcement, as the hall reads them.
TEST(LocalStackEngines, AHallFilesCardsAndAnnouncementsReachTheEnginesEvents) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const fs::path folder = fs::temp_directory_path() / ("stack-hall-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  json rooms = json::array();
  for (int i = 0; i < 25; ++i) {
    rooms.push_back({{"id", 1000 + i}, {"name", "街上的房 " + std::to_string(i + 1)}, {"mine", false},
                     {"public", true}, {"owner_name", "路人"}, {"capacity", 4}, {"state", "open"}});
  }
  const json announcements = json::array({{{"id", 1}, {"text", "今晚 11 點維修"}}});
  // The stream is a temporary, destroyed at the end of the statement. That closes the file, so it
  // is complete before the stack program reads it.
  std::ofstream(folder / "hall.json") << json{{"rooms", rooms}, {"announcements", announcements}}.dump();
  std::ofstream(folder / "bad.json") << R"({"rooms": [{"name": "no id"}]})";

  {
    // A bad hall file makes the program write its reason and exit with 2 before it is ready, and
    // why_not() has to carry that reason to the test.
    StackProcess refused("0", {"--hall", (folder / "bad.json").string()});
    EXPECT_NE(refused.why_not().find("a room without a whole-number id"), std::string::npos) << refused.why_not();
  }
  StackProcess stack("0", {"--hall", (folder / "hall.json").string()});
  ASSERT_EQ(stack.why_not(), "");
  EngineHost one(member_options(stack.api(), "member1"));
  ASSERT_EQ(one.wait_started(), "") << one.recent();
  const json opened = one.call("room.open", {{"capacity", 2}, {"minutes", 60}, {"public", false}}, 60s);
  ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << one.recent() << stack.logs();
  const auto hall_shown = [](const json& s) {
    // 25 cards and the member's own room make 26. Waiting for the full number skips states from
    // before the room was opened or the hall was polled.
    return s.is_object() && s["events"].is_object() && s["events"]["rooms"].is_object() &&
           s["events"]["rooms"]["rooms"].size() == 26;
  };
  const auto state = one.wait_latest("state", hall_shown, 30s);
  ASSERT_TRUE(state) << one.latest("state").value("events", json()).dump().substr(0, 2000) << stack.logs();
  const json& events = (*state)["events"];
  EXPECT_EQ(events["rooms"]["rooms"][0]["mine"], true);
  // The own room takes index 0, so card i sits at i + 1: rooms[0] at 1 and rooms[24] at 25.
  // Comparing whole objects shows that the engine passes the cards on unchanged.
  EXPECT_EQ(events["rooms"]["rooms"][1], rooms[0]);
  EXPECT_EQ(events["rooms"]["rooms"][25], rooms[24]);
  EXPECT_EQ(events["announcements"]["announcements"], announcements);
  EXPECT_TRUE(one.release(30s)) << one.recent();
  EXPECT_EQ(one.finish(30s), 0) << one.recent();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// ----------------------------------------------------------------------------
// The tone source and the tap

TEST(JackToneSupport, ASourcesToneReachesATapAtItsFrequencyAndLevelAndStopsWhenOff) {
  JackDummyServer jack(48000, 64);
  if (!jack.why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << jack.why_not();
  JackToneSource source(jack.name(), 660.0, -20.0);
  ASSERT_TRUE(source.open());
  JackTap tap(jack.name(), "tone-tap");
  ASSERT_TRUE(tap.open());
  ASSERT_EQ(tap.connect_first_output("tone-source"), "tone-source:out");
  Tone heard;
  EXPECT_TRUE(wait_until(
      [&] {
        // At 48 kHz, 4800 samples are 100 ms, or 66 periods of 660 Hz. The first windows may still
        // contain silence from before the connection, so the measurement is repeated until it lies
        // within 3 Hz and 0.5 dB.
        heard = measure(tap.last(4800), tap.rate());
        return std::abs(heard.hz - 660.0) < 3.0 && std::abs(heard.db + 20.0) < 0.5;
      },
      10s))
      << tone_text(heard);
  source.play(false);
  EXPECT_TRUE(wait_until(
      [&] {
        heard = measure(tap.last(4800), tap.rate());
        // The window still holds the old tone for up to 100 ms after the source is off, hence the
        // repeated measuring. Silence means below -80 dB, 60 dB under the tone.
        return heard.db < -80.0;
      },
      10s))
      << tone_text(heard);
}

}  // namespace
}  // namespace tova::test

namespace tova::test {
namespace {

// Each member's engine on a JACK server of its own, with the device and input
// 1 in its settings, a tone into each input: each output carries the other's
// tone through the stack's relay.
TEST(LocalStackEngines, TwoMembersEachOnAJackServerHearEachOthersTone) {
  JackDummyServer jack1(48000, 64);
  JackDummyServer jack2(48000, 64);
  for (JackDummyServer* jack : {&jack1, &jack2}) {
    if (!jack->why_not().empty()) TOVA_PEER_MISSING() << "no JACK server for this test: " << jack->why_not();
  }
  StackProcess stack("1");
  ASSERT_EQ(stack.why_not(), "");
  const auto options = [&](const std::string& account, const JackDummyServer& jack) {
    EngineHostOptions o = member_options(stack.api(), account);
    // Turns the null audio off so that the engine opens the JACK device named in its settings. In
    // those settings {1} becomes the JSON array [1], the list of input channels.
    o.null_audio = false;
    o.settings_json = json{{"name", account},
                           {"device", "system"},
                           {"input", {{"device", "system"}, {"channels", {1}}}},
                           {"mic_opened", true}}
                          .dump();
    // The JACK library takes its default server's name from this variable, which is how two
    // engines on one machine end up on different servers.
    o.env["JACK_DEFAULT_SERVER"] = jack.name();
    // JACK only: a PulseAudio server of the machine would be taken first.
    o.env["PULSE_SERVER"] = "unix:/nonexistent/stack-no-pulse";
    return o;
  };
  EngineHost one(options("member1", jack1));
  EngineHost two(options("member2", jack2));
  ASSERT_EQ(one.wait_started(), "") << one.recent();
  ASSERT_EQ(two.wait_started(), "") << two.recent();
  for (EngineHost* host : {&one, &two}) {
    EXPECT_EQ(outcome(host->call("audio.capture", {{"on", true}})), "ok");
    // A JACK server just started, or busy, may refuse the engine's first
    // client: the engine opens the device once the server takes it, without
    // the member choosing it again.
    const auto opened = [](const json& s) { return s["audio"].is_object() && s["audio"].value("in_channels", 0) > 0; };
    ASSERT_TRUE(host->wait_latest("state", opened, 60s)) << host->recent() << "\n" << host->log_text();
  }
  const json opened = one.call("room.open", {{"capacity", 3}, {"minutes", 60}}, 60s);
  ASSERT_EQ(outcome(opened), "ok") << opened.dump() << "\n" << one.recent();
  EXPECT_EQ(outcome(one.call("presence.set", {{"in_room", true}})), "ok");
  const json joined = two.call("room.join", {{"code", opened["ok"].value("code", "")}}, 60s);
  ASSERT_EQ(outcome(joined), "ok") << joined.dump() << "\n" << two.recent();
  EXPECT_EQ(outcome(two.call("presence.set", {{"in_room", true}})), "ok");

  // Each ear sends its own tone into one server and listens there. The frequencies differ so that
  // a member's own tone coming back cannot pass for the other's.
  JackEar ear1(TOVA_JACK_EAR, jack1.name(), 440.0, -20.0);
  JackEar ear2(TOVA_JACK_EAR, jack2.name(), 660.0, -20.0);
  struct Side {
    const char* who;
    JackEar& ear;
    double hears;
    EngineHost& host;
  };
  // The expected tones are crossed: member1 sends 440 Hz and must hear 660, member2 the reverse.
  for (const Side& side : {Side{"member1", ear1, 660.0, one}, Side{"member2", ear2, 440.0, two}}) {
    SCOPED_TRACE(side.who);
    ASSERT_TRUE(side.ear.started());
    std::optional<JackEar::Reading> heard;
    const bool hears = wait_until(
        [&] {
          heard = side.ear.latest();
          // Two percent of 660 Hz is 13.2, so 646.8 to 673.2 passes for member1; for member2 it is
          // 431.2 to 448.8. The ranges are far apart. The level has just a floor of -60 dB, much
          // looser than in the tap's test, because the tone passes through two engines and the
          // relay.
          return heard && std::abs(heard->tone.hz - side.hears) <= 0.02 * side.hears && heard->tone.db > -60.0;
        },
        60s);
    EXPECT_TRUE(hears) << side.who << " hears " << (heard ? tone_text(heard->tone) : "nothing: " + side.ear.trouble())
                       << (heard ? " (the tone reaches " + std::to_string(heard->inputs) + " inputs)" : "") << ", not "
                       << side.hears << " Hz; its meters " << side.host.latest("meters").dump().substr(0, 1500) << "\n" << side.host.recent();
    if (heard) std::printf("%s hears %s\n", side.who, tone_text(heard->tone).c_str());
  }
  // The guest goes first, so its leave happens in a room that is still open; the host's leave then
  // ends the room.
  for (EngineHost* host : {&two, &one}) {
    EXPECT_EQ(outcome(host->call("room.leave", nullptr, 30s)), "ok");
    EXPECT_TRUE(host->release(30s)) << host->recent();
    EXPECT_EQ(host->finish(30s), 0) << host->recent();
  }
}

}  // namespace
}  // namespace tova::test
