// Relay tickets against the service double: the three requests byte for byte,
// their statuses, the ticket's checks and the blocking fetch's hand-over.
// Expected base64 texts and the date figure come from Python's base64 and
// email.utils modules.

#include <future>

#include "engine/src/api/tickets.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace {

using test::ScriptedReply;

// 33 ticket bytes: 0..18, the expiry 1700000000123 (LE), "ABC123".
constexpr const char* kTicket33 = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAAQUJDMTIz";
// The shortest ticket that passes: 19 leading bytes and the 8 expiry bytes, 19 + 8 = 27, with no
// room code behind them.
constexpr const char* kTicket27 = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAA";
// One byte short, 26 bytes: the expiry loses its last byte. The text is well-formed base64, so
// only the length check can refuse it.
constexpr const char* kTicket26 = "AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQA=";
// 32 bytes of value 7. 32 bytes make 44 base64 characters, the last of them a pad.
constexpr const char* kKey32 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// The service's reply as JSON text. The arguments are spliced in as they stand, with no escaping,
// so they must hold no quote, backslash or control character. `extra` follows the ticket's value
// inside the object and has to start with its own comma, as in `,"x":1`. The room id is -42, so
// that a negative id is read throughout.
std::string ticket_json(std::string ticket = kTicket33, std::string key = kKey32, std::string relay = "127.0.0.1:9000",
                        std::string extra = "") {
  return R"({"connection_key":")" + key + R"(","expires_at":"2024-05-01T12:00:00+08:00","host":true,"relay":")" +
         relay + R"(","room_id":-42,"ticket":")" + ticket + "\"" + extra + "}";
}

// Builds the decoded reply that ticket_to_link takes, with no request behind it. JSON that does
// not parse fails the test but does not end it: the caller goes on with an empty Ticket, so look
// at this failure first when others follow it.
Replied<Ticket> replied(std::string json, http::Headers headers = {}) {
  auto t = json::parse<Ticket>(json);
  EXPECT_TRUE(t) << (t ? "" : t.error().full());
  return {t ? *t : Ticket{}, std::move(headers)};
}

class TicketsTest : public test::ApiFixture {};

TEST_F(TicketsTest, RequestsCarryTheirPathsAndExactBodies) {
  // Defaults rather than scripted replies, because the seat path is asked three times below.
  svc.set_default("POST", "/v1/rooms/ABC123/tickets", ScriptedReply::json(200, ticket_json()));
  svc.set_default("POST", "/v1/gm/rooms/ABC123/tickets", ScriptedReply::json(200, ticket_json()));
  svc.set_default("POST", "/v1/rooms/-7/seat-tickets", ScriptedReply::json(200, ticket_json()));
  Api api = dev_api();

  struct Case {
    std::function<ApiResult<JoinTicket>()> call;
    const char* target;
    // Tells no body from an empty object: a seat ticket without a seat still sends "{}" and its
    // content type, while a room ticket sends neither.
    std::optional<std::string> body;  // none: no body and no content type
  };
  const std::vector<Case> cases = {
      {[&] { return fetch_room_ticket(api, "ABC123", GmPath::no); }, "/v1/rooms/ABC123/tickets", std::nullopt},
      {[&] { return fetch_room_ticket(api, "ABC123", GmPath::yes); }, "/v1/gm/rooms/ABC123/tickets", std::nullopt},
      {[&] { return fetch_seat_ticket(api, -7, std::nullopt); }, "/v1/rooms/-7/seat-tickets", "{}"},
      {[&] { return fetch_seat_ticket(api, -7, Seat::audience); }, "/v1/rooms/-7/seat-tickets", R"({"seat":"audience"})"},
      {[&] { return fetch_seat_ticket(api, -7, Seat::foh); }, "/v1/rooms/-7/seat-tickets", R"({"seat":"foh"})"},
  };
  for (const auto& c : cases) {
    // The count before the call is the log index of the first request the call makes. Reading that
    // entry keeps the rows apart: with two requests logged already, the third row reads index 2.
    const auto before = svc.count();
    auto link = c.call();
    ASSERT_TRUE(link) << c.target << ": " << link.error().display();
    // The id comes from the reply, not from the question: the seat rows ask for room -7 and still
    // get -42.
    EXPECT_EQ(link->room_id, -42);
    const auto r = svc.log().at(before);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("api-version"), "1.0.0");
    EXPECT_EQ(r.header("accept"), "application/json");
    // A missing body and an empty one both compare as "" here. The content-type check on the next
    // line is what separates them.
    EXPECT_EQ(r.body, c.body.value_or(""));
    EXPECT_EQ(r.header("content-type"), c.body ? std::optional<std::string>("application/json") : std::nullopt);
  }
  // The body writer with a code, which the fetches never send.
  EXPECT_EQ(json::to_text(SeatTicketBody{"a\"b", Seat::player}), R"({"code":"a\"b","seat":"player"})");
}

// A room code of ".." would make POST /v1/rooms/../tickets, which the service
// reads as POST /v1/tickets: a parameter that is no segment of its own is refused
// before anything is sent, on both ticket paths.
TEST_F(TicketsTest, ACodeThatIsNoSegmentOfItsOwnIsRefusedUnsent) {
  // The paths that ".." and "." would collapse to are given good tickets. A request that slipped
  // out to one of them would then come back as a success and fail the comparison below, instead of
  // ending in some other error that could be taken for a refusal.
  svc.set_default("POST", "/v1/tickets", ScriptedReply::json(200, ticket_json()));
  svc.set_default("POST", "/v1/gm/tickets", ScriptedReply::json(200, ticket_json()));
  svc.set_default("POST", "/v1/rooms/tickets", ScriptedReply::json(200, ticket_json()));
  Api api = dev_api();
  struct Case {
    const char* code;
    GmPath gm;
    const char* path;  // as the refusal names it
  };
  const Case cases[] = {
      {"..", GmPath::no, "/v1/rooms/../tickets"},    {".", GmPath::no, "/v1/rooms/./tickets"},
      {"", GmPath::no, "/v1/rooms//tickets"},        {"..", GmPath::yes, "/v1/gm/rooms/../tickets"},
      {"", GmPath::yes, "/v1/gm/rooms//tickets"},
  };
  for (const auto& c : cases) {
    auto r = fetch_room_ticket(api, c.code, c.gm);
    // Only the code and the message are set. The other fields stay at their defaults, as no reply
    // came that could give a status.
    ApiError want;
    want.code = "invalid_path";
    // The message shows the path with the code put in unencoded, so an empty code is seen as two
    // slashes in a row.
    want.message = std::string("只能轉 /v1/ 底下的路徑:") + c.path;
    EXPECT_EQ(r.map([](const JoinTicket&) { return 0; }), tl::unexpected(want)) << '"' << c.code << '"';
  }
  EXPECT_EQ(svc.count(), 0u) << "nothing sent";

  // A backslash, which some servers take for "/", and encoded dots stay inside
  // their segment.
  svc.set_default("POST", "/v1/rooms/..\\x/tickets", ScriptedReply::json(200, ticket_json()));
  // The double is given the path as it reads after one decoding, while the log keeps the target as
  // sent. "%2e%2e" goes out as "%252e%252e": its percent signs are encoded too, so one decoding
  // gives back the literal text and not "..".
  svc.set_default("POST", "/v1/rooms/%2e%2e/tickets", ScriptedReply::json(200, ticket_json()));
  ASSERT_TRUE(fetch_room_ticket(api, "..\\x", GmPath::no));
  EXPECT_EQ(svc.log().back().target, "/v1/rooms/..%5Cx/tickets");
  ASSERT_TRUE(fetch_room_ticket(api, "%2e%2e", GmPath::no));
  EXPECT_EQ(svc.log().back().target, "/v1/rooms/%252e%252e/tickets");
}

TEST_F(TicketsTest, StatusesAreJudgedPerOperation) {
  struct Case {
    const char* path;
    int status;
    bool seat;            // issue_seat_ticket, else issue_ticket
    const char* code;     // expected ApiError code
    // The status is kept even where the code is "unreachable", so a caller can still tell a reply
    // with an unexpected status from no reply.
    std::optional<std::uint16_t> want_status;
  };
  // The same status can mean different things to the two operations: 400 carries an error record
  // for a seat ticket, but not for a room ticket. 201 is refused although its body is a good
  // ticket, so success is judged by the exact status and not by the 2xx range.
  const Case cases[] = {
      {"/v1/rooms/ABC123/tickets", 404, false, "no_room", 404},
      {"/v1/rooms/ABC123/tickets", 429, false, "rate_limited", 429},
      {"/v1/rooms/ABC123/tickets", 400, false, "unreachable", 400},  // not listed: no error record read
      {"/v1/rooms/ABC123/tickets", 201, false, "unreachable", 201},
      {"/v1/rooms/5/seat-tickets", 400, true, "wrong_seat", 400},
      {"/v1/rooms/5/seat-tickets", 410, true, "room_closed", 410},
  };
  Api api = dev_api();
  for (const auto& c : cases) {
    ScriptedReply reply = c.status == 201 ? ScriptedReply::json(201, ticket_json())
                                          : test::error_reply(c.status, c.code);
    // The reply built above would name "unreachable" itself, and reading its record would give the
    // expected code by accident. A body without a record leaves the status as the only source of
    // that code.
    if (c.status == 400 && !c.seat) reply = ScriptedReply::json(400, R"({"oops":1})");
    svc.script("POST", c.path, reply);
    auto r = c.seat ? fetch_seat_ticket(api, 5, std::nullopt) : fetch_room_ticket(api, "ABC123", GmPath::no);
    ASSERT_FALSE(r) << c.path << " " << c.status;
    EXPECT_EQ(r.error().code, c.code) << c.status;
    EXPECT_EQ(r.error().status, c.want_status) << c.status;
  }
}

TEST_F(TicketsTest, UndecodableTickets) {
  // Each text breaks one rule of the decoder. 1.0 and 1e1 are whole numbers in value, but a room
  // id must be written as an integer; a host of 1 does not pass for true. The relay "r" and key
  // "k" would not survive the later checks, so the message tested below also shows that decoding
  // failed first.
  const std::string bad[] = {
      R"({"connection_key":"k","host":true,"relay":"r","room_id":1,"ticket":"t"})",  // no expires_at
      ticket_json(kTicket33, kKey32, "127.0.0.1:9000", R"(,"room_id":1)"),          // room_id twice
      R"({"connection_key":"k","expires_at":"2024-05-01T12:00:00Z","host":true,"relay":"r","room_id":1.0,"ticket":"t"})",
      R"({"connection_key":"k","expires_at":"2024-05-01T12:00:00Z","host":true,"relay":"r","room_id":1e1,"ticket":"t"})",
      R"({"connection_key":"k","expires_at":"soon","host":true,"relay":"r","room_id":1,"ticket":"t"})",
      R"({"connection_key":"k","expires_at":"2024-05-01T12:00:00Z","host":1,"relay":"r","room_id":1,"ticket":"t"})",
      "[]",
  };
  Api api = dev_api();
  for (const auto& body : bad) {
    svc.script("POST", "/v1/rooms/ABC123/tickets", ScriptedReply::json(200, body));
    auto r = fetch_room_ticket(api, "ABC123", GmPath::no);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, "unreachable");
    // Only the fixed front of the message is compared; what follows it is the decoder's own
    // detail.
    EXPECT_TRUE(r.error().message.starts_with("API Server 的回應看不懂:")) << r.error().message;
  }
  // An extra key is skipped, whatever it holds.
  EXPECT_TRUE(json::parse<Ticket>(ticket_json(kTicket33, kKey32, "127.0.0.1:9000", R"(,"x":{"a":[1]})")));
}

TEST_F(TicketsTest, TicketToLinkChecksInOrderWithExactTexts) {
  struct Case {
    std::string ticket, key, relay;
    std::optional<std::string> error;
  };
  // A ticket has one text for bad base64 and another for too few bytes, while a key has a single
  // text for both. The three bad keys are 31 bytes, 33 bytes, and 32 bytes with the pad left off.
  // The last row has two faults, a bad relay and a short ticket, and must report the relay;
  // checking the length first would change its text.
  const Case cases[] = {
      {kTicket33, kKey32, "127.0.0.1:9000", std::nullopt},
      {kTicket27, kKey32, "[::1]:9000", std::nullopt},
      {kTicket33, kKey32, "[fe80::1%3]:65535", std::nullopt},
      {kTicket26, kKey32, "127.0.0.1:9000", "入場票太短"},
      {"AAEC AwQF", kKey32, "127.0.0.1:9000", "入場票不是 base64"},
      {"AAECAw", kKey32, "127.0.0.1:9000", "入場票不是 base64"},      // pad missing
      {"AAECAx==", kKey32, "127.0.0.1:9000", "入場票不是 base64"},    // spare bits set
      {"AAEC-w==", kKey32, "127.0.0.1:9000", "入場票不是 base64"},    // URL-safe alphabet
      {kTicket33, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBw==", "127.0.0.1:9000", "連線金鑰不是 32 bytes"},
      {kTicket33, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcH", "127.0.0.1:9000", "連線金鑰不是 32 bytes"},
      {kTicket33, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc", "127.0.0.1:9000", "連線金鑰不是 32 bytes"},
      {kTicket33, kKey32, "127.0.0.1", "轉發伺服器位址看不懂:127.0.0.1"},
      {kTicket33, kKey32, "[::1]", "轉發伺服器位址看不懂:[::1]"},
      {kTicket33, kKey32, "::1:9000", "轉發伺服器位址看不懂:::1:9000"},
      {kTicket33, kKey32, "relay.example:9000", "轉發伺服器位址看不懂:relay.example:9000"},
      {kTicket33, kKey32, "127.0.0.1:65536", "轉發伺服器位址看不懂:127.0.0.1:65536"},
      {kTicket33, kKey32, "[fe80::1%eth0]:9000", "轉發伺服器位址看不懂:[fe80::1%eth0]:9000"},
      {kTicket26, kKey32, "nowhere", "轉發伺服器位址看不懂:nowhere"},  // the relay before the length
  };
  ManualClock clock;
  for (const auto& c : cases) {
    auto link = ticket_to_link(replied(ticket_json(c.ticket, c.key, c.relay)), clock);
    if (c.error) {
      ASSERT_FALSE(link) << c.relay;
      EXPECT_EQ(link.error(), ApiError::unreachable(*c.error));
    } else {
      ASSERT_TRUE(link) << link.error().display();
      // The expiry is read from the ticket's bytes 19 to 26, not from the JSON's expires_at, which
      // would be 1714536000000. The two differ on purpose in value, so a mix-up shows here.
      EXPECT_EQ(link->expires_ms, 1700000000123u);
      EXPECT_EQ(link->connection_key, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                     7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
      EXPECT_EQ(link->relay.port(), c.relay.ends_with("65535") ? 65535 : 9000);
      EXPECT_TRUE(link->host);
      EXPECT_EQ(link->room_id, -42);
      // The clock is never advanced in this test, so the stamp must equal its present reading.
      EXPECT_EQ(link->received_at, clock.now());
    }
  }
  auto zoned = ticket_to_link(replied(ticket_json(kTicket33, kKey32, "[fe80::1%3]:1")), clock);
  // Must hold before the cast below, which reads the address as a sockaddr_in6. The zone is the
  // interface's number, so "%3" gives scope id 3, and a name such as "%eth0" is refused above.
  ASSERT_TRUE(zoned->relay.is_v6());
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(zoned->relay.raw())->sin6_scope_id, 3u);
  EXPECT_EQ(ticket_to_link(replied(ticket_json()), clock)->relay.text(), "127.0.0.1:9000");
  auto full = ticket_to_link(replied(ticket_json()), clock);
  ASSERT_EQ(full->ticket.size(), 33u);
  // What lies behind the expiry is the room code: 33 - 27 = 6 characters.
  EXPECT_EQ(std::string(full->ticket.begin() + kTicketCodeOffset, full->ticket.end()), "ABC123");
}

// Addresses that parse but can name no relay: the session would send its join
// to the local host (the unspecified addresses, which Linux delivers there while
// the session binds the wildcard), to a group or a whole network, to no port, or
// out of an interface a global address has no use for; and a text cut short at a
// NUL would join another relay than the one written.
TEST_F(TicketsTest, AddressesThatCannotBeARelayAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string relay;
    bool usable;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", true},
      {"203.0.113.7:1", true},
      {"10.255.255.255:9000", true},  // a directed broadcast looks like any host from here
      {"[2001:db8::7]:9000", true},
      {"[::1]:9000", true},
      {"[fe80::1%3]:9000", true},
      {"[fe80::1]:9000", true},
      {"[::ffff:203.0.113.7]:9000", true},
      {"127.0.0.1:0", false},
      {"[2001:db8::7]:0", false},
      {"0.0.0.0:9000", false},
      {"[::]:9000", false},
      {"[::ffff:0.0.0.0]:9000", false},
      {"255.255.255.255:9000", false},
      {"[::ffff:255.255.255.255]:9000", false},
      {"224.0.0.1:9000", false},
      {"239.255.255.250:1900", false},
      {"[ff02::1]:9000", false},
      {"[ff02::1%3]:9000", false},
      {"[ff0e::1]:9000", false},
      {"[::ffff:224.0.0.1]:9000", false},
      {"[2001:db8::7%3]:9000", false},
      {"[::1%1]:9000", false},
      {"[2001:db8::7%0]:9000", true},  // zone 0 is no zone
      {"1.2.3.4\0.evil:9000"s, false},
      {"1.2.3.4\0:9000"s, false},
      {"[::1\0x]:9000"s, false},
      {"[fe80::1%3\0]:9000"s, false},
  };
  ManualClock clock;
  for (const auto& c : cases) {
    Replied<Ticket> reply = replied(ticket_json());
    reply.value.relay = c.relay;  // set after the JSON, which carries no raw NUL
    auto link = ticket_to_link(std::move(reply), clock);
    if (c.usable) {
      EXPECT_TRUE(link) << c.relay << ": " << link.error().display();
    } else {
      EXPECT_FALSE(link) << c.relay << " taken as " << (link ? link->relay.text() : "");
      if (!link) {
        // The refused text is repeated whole, NUL included, so the message is not cut short where
        // the address was.
        EXPECT_EQ(link.error(), ApiError::unreachable("轉發伺服器位址看不懂:" + c.relay));
      }
    }
  }
}

TEST_F(TicketsTest, ServerClockFromTheDateHeader) {
  struct Case {
    http::Headers headers;
    std::optional<std::uint64_t> want;
  };
  // The header's name matches in either case, and the first of two dates wins. The value is in
  // milliseconds: 784111777 s becomes 784111777000. The row one second before 1970 would be -1 s,
  // which the unsigned result cannot hold, so it counts as no clock.
  const Case cases[] = {
      {{{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 784111777000},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"date", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 784111777000},
      {{}, std::nullopt},
      {{{"date", "yesterday"}}, std::nullopt},
      {{{"date", "Wed, 31 Dec 1969 23:59:59 GMT"}}, std::nullopt},
      {{{"date", "Sun, 06 Nov 1994 08:49:37 GMT\x7f"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = ticket_to_link(replied(ticket_json(), c.headers));
    // A date that is missing or unreadable costs only the clock reading; the ticket itself is
    // still good.
    ASSERT_TRUE(link);
    EXPECT_EQ(link->server_clock_ms, c.want);
  }
  // End to end: the double's own date header is read.
  svc.script("POST", "/v1/rooms/ABC123/tickets",
             ScriptedReply::json(200, ticket_json()).with_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  auto link = fetch_room_ticket(dev_api(), "ABC123", GmPath::no);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->server_clock_ms, 784111777000u);
}

TEST_F(TicketsTest, AfterAbortAllAFetchEndsAtOnceWithoutARequest) {
  Api api = dev_api();
  // Comes before the fetches, so they start on tasks that have already ended. Both must return by
  // themselves, as no reply is scripted for them.
  api.tasks().abort_all();
  EXPECT_EQ(fetch_room_ticket(api, "ABC123", GmPath::no), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(fetch_seat_ticket(api, 1, Seat::player), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(TicketsTest, ASignOutWhileTheReplyIsHeldGivesSignedOut) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/rooms/9/seat-tickets", test::held_reply(ScriptedReply::json(200, ticket_json()), hold));
  Api api = dev_api();
  // The fetch blocks until its reply, so it runs on a thread of its own and leaves this one free
  // to sign out.
  auto pending = std::async(std::launch::async, [&] { return fetch_seat_ticket(api, 9, std::nullopt); });
  // Waits until the request is at the service. Without this the sign-out could come before the
  // fetch had begun, and the test would cover another case.
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  // The released reply is a 200 with a good ticket, and still the result is signed-out: a ticket
  // fetched for the earlier sign-in is not handed over.
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::signed_out()));
}

}  // namespace
}  // namespace tova
