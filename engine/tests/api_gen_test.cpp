// The operation frame's pure parts, as tables: the operations, request assembly,
// reply judging, the error records and the mapping into ApiError; and the free
// JSON replies of the hand-built requests. No sockets here.

#include <gtest/gtest.h>

#include "engine/src/api/api_gen.h"
#include "engine/src/api/json_reply.h"

namespace tova {
namespace api_gen_tests {
namespace {

// Follows an API call through its pure steps: operation lookup, request assembly, then judging a
// reply built by hand. outcome_of joins judge_reply and map_api_error, so the judging tests
// compare what a caller would receive. The result turns on whether the operation lists the status:
// a listed error must carry a full error record, while an unlisted one keeps its status whatever
// the body holds. The JsonReplyTest cases send replies through read_json_reply instead, which has
// no operation and also records the location on the Api handle.
struct Probe {
  std::string id;
  std::optional<std::int64_t> n;
  bool operator==(const Probe&) const = default;
  // A plain string member is required and an optional one may be absent: {"id":"a"} decodes,
  // {"n":1} does not.
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &Probe::id), field("n", &Probe::n));
  }
};

http::Reply reply(std::uint16_t status, std::string body, http::Headers headers = {}) {
  http::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Status has no default here, so each expected error says outright whether the status survives
// judging.
ApiError make(std::string code, std::string message, std::optional<std::uint16_t> status,
              std::optional<std::uint64_t> retry_after = std::nullopt, std::optional<std::int64_t> room_id = std::nullopt) {
  ApiError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.status = status;
  e.retry_after = retry_after;
  e.room_id = room_id;
  return e;
}

// The whole road from a reply to the caller's outcome, without the network.
template <class T>
ApiResult<T> outcome_of(OperationId id, http::Outcome outcome, bool* geo = nullptr) {
  Judged<T> judged = judge_reply<T>(operation(id), std::move(outcome), record_decoder<T>());
  // Reports whether this reply's location may be recorded, a decision made apart from success: a
  // listed 429 with a good record gives true, a transport failure false.
  if (geo) *geo = judged.record_geo;
  if (judged.outcome) return std::move(*judged.outcome);
  return tl::unexpected(map_api_error(judged.outcome.error()));
}

TEST(OperationTable, EveryOperationInItsPlace) {
  // Each entry's index must equal its enum value, or a lookup by position would return another
  // operation's path and rules.
  for (std::size_t i = 0; i < kOperations.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kOperations[i].id), i);
  }
  const auto& leave = operation(OperationId::leave_room);
  EXPECT_EQ(leave.name, "leave_room");
  EXPECT_EQ(leave.method, http::Method::Post);
  EXPECT_EQ(leave.path, "/v1/rooms/{id}/leave");
  EXPECT_EQ(leave.success, 204);
  // Error lists belong to each operation: 410 is listed for leaving but not for closing, and 403
  // the other way round. The list decides how strictly an error body is read.
  EXPECT_TRUE(leave.lists_error(410));
  EXPECT_FALSE(leave.lists_error(403));
  const auto& close = operation(OperationId::close_room);
  EXPECT_TRUE(close.lists_error(403));
  EXPECT_FALSE(close.lists_error(410));
  EXPECT_EQ(operation(OperationId::open_room).success, 202);
  EXPECT_TRUE(operation(OperationId::open_room).lists_error(503));
  EXPECT_TRUE(operation(OperationId::issue_seat_ticket).lists_error(400));
  // The judging tests rely on this gap: they use a 400 from issue_ticket as an unlisted status.
  EXPECT_FALSE(operation(OperationId::issue_ticket).lists_error(400));
  EXPECT_EQ(operation(OperationId::gm_issue_ticket).path, "/v1/gm/rooms/{code}/tickets");
  EXPECT_FALSE(operation(OperationId::issue_live_upload).lists_error(429));
}

TEST(OperationRequest, AddressAndPathParameters) {
  const AuthHeader dev{"x-dev-account", "alice"};
  struct Case {
    OperationId id;
    std::string base;
    std::string param;
    std::string url;
  };
  // Trailing slashes of the base are dropped, however many. Parameters are escaped byte by byte in
  // UTF-8, so é becomes %C3%A9, and a slash becomes %2F so that it cannot start another path
  // segment. Letters, digits and - . _ ~ stay as they are.
  const std::vector<Case> cases = {
      {OperationId::get_me, "https://api.example.com//", "", "https://api.example.com/v1/me"},
      {OperationId::leave_room, "https://api.example.com", "-5", "https://api.example.com/v1/rooms/-5/leave"},
      {OperationId::issue_ticket, "https://a.example", "AB CD/é", "https://a.example/v1/rooms/AB%20CD%2F%C3%A9/tickets"},
      {OperationId::issue_ticket, "https://a.example", "a-b.c~d_e", "https://a.example/v1/rooms/a-b.c~d_e/tickets"},
      {OperationId::issue_ticket, "https://a.example", "\"#%<>?\\`{}\x7F\x01", "https://a.example/v1/rooms/%22%23%25%3C%3E%3F%5C%60%7B%7D%7F%01/tickets"},
      {OperationId::gm_issue_ticket, "https://a.example/", "K7Q2PX", "https://a.example/v1/gm/rooms/K7Q2PX/tickets"},
  };
  for (const auto& k : cases) {
    OperationArgs args;
    // An empty param stands for a path without a placeholder, as in get_me, so no argument is
    // passed.
    if (!k.param.empty()) args.path.push_back(k.param);
    EXPECT_EQ(build_operation_request(operation(k.id), k.base, args, dev).url, k.url);
  }
  OperationArgs with_query;
  with_query.query = {{"wait", "25"}, {"cursor", "a b&c=d"}};
  // Query values use form encoding, so a space is + here but %20 in a path. Escaping & and = keeps
  // "b&c=d" inside the cursor value.
  EXPECT_EQ(build_operation_request(operation(OperationId::get_me), "https://a.example", with_query, dev).url,
            "https://a.example/v1/me?wait=25&cursor=a+b%26c%3Dd");
}

TEST(OperationRequest, HeadersAndBody) {
  OperationArgs args;
  args.path = {"42"};
  args.body = R"({"seat":"player"})";
  auto req = build_operation_request(operation(OperationId::issue_seat_ticket), "https://a.example", args,
                                     AuthHeader{"authorization", "Bearer t"});
  EXPECT_EQ(req.method, http::Method::Post);
  EXPECT_EQ(req.headers, (http::Headers{{"api-version", "1.0.0"},
                                        {"Accept", "application/json"},
                                        {"Content-Type", "application/json"},
                                        {"authorization", "Bearer t"}}));
  EXPECT_EQ(req.body, args.body);

  // Without a body: no Content-Type; the hook replaces a header of its name.
  auto bare = build_operation_request(operation(OperationId::leave_room), "https://a.example", {{"1"}, {}, {}},
                                      AuthHeader{"accept", "text/plain"});
  // The lower-case "accept" matches the existing Accept. Its value is replaced under the original
  // spelling, and no second header is added.
  EXPECT_EQ(bare.headers, (http::Headers{{"api-version", "1.0.0"}, {"Accept", "text/plain"}}));
  EXPECT_FALSE(bare.body);
}

TEST(FormEncode, KeysAndValues) {
  EXPECT_EQ(form_encode({{"wait", "25"}, {"where", "lobby"}}), "wait=25&where=lobby");
  EXPECT_EQ(form_encode({{"cursor", ""}}), "cursor=");
  // The tilde is escaped here but left alone in paths, and the star stays, so the form and path
  // encoders are not interchangeable.
  EXPECT_EQ(form_encode({{"k", "a b+c~é*-._"}}), "k=a+b%2Bc%7E%C3%A9*-._");
}

TEST(ReplyJudging, SuccessAndListedErrors) {
  // Starts as the opposite of the expected value, so the first check proves that the flag was
  // really set.
  bool geo = false;
  // The success record.
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, reply(200, R"( {"id":"a","n":3,"extra":[1]} )"), &geo),
            (Probe{"a", 3}));
  EXPECT_TRUE(geo);
  // 204: the body is not read.
  EXPECT_EQ(outcome_of<Done>(OperationId::leave_room, reply(204, "not json")), Done{});
  // A listed error status with its record, Retry-After and room id.
  EXPECT_EQ(outcome_of<Probe>(OperationId::issue_ticket,
                              reply(429, R"({"error":"rate_limited","message":"slow down"})", {{"Retry-After", "7"}}),
                              &geo),
            tl::unexpected(make("rate_limited", "slow down", 429, 7)));
  EXPECT_TRUE(geo);
  // Null optional members count as absent, and room_id is signed: -9 arrives unchanged beside the
  // 409.
  EXPECT_EQ(outcome_of<Probe>(OperationId::open_room,
                              reply(409, R"({"code":null,"error":"room_already_open","message":"m","min_version":null,"room_id":-9})")),
            tl::unexpected(make("room_already_open", "m", 409, std::nullopt, -9)));
  // 403 banned, listed.
  EXPECT_EQ(outcome_of<Done>(OperationId::close_room, reply(403, R"({"error":"banned","message":"停權"})")),
            tl::unexpected(make("banned", "停權", 403)));
}

// A listed status whose body is not its record loses the status; an unlisted
// status keeps it, and its body is read as an ErrorBody if it is one.
TEST(ReplyJudging, UndecodableAndUnexpectedReplies) {
  // The same unreadable page serves a listed 404 and an unlisted 502, so the differing results
  // come from the operation's list alone.
  const std::string html = "<html><body>Bad Gateway</body></html>";
  bool geo = true;
  auto listed_html = outcome_of<Probe>(OperationId::get_room, reply(404, html), &geo);
  ASSERT_FALSE(listed_html);
  EXPECT_EQ(listed_html.error().code, "unreachable");
  EXPECT_TRUE(listed_html.error().message.starts_with("API Server 的回應看不懂:")) << listed_html.error().message;
  EXPECT_EQ(listed_html.error().status, std::nullopt);
  EXPECT_FALSE(geo) << "no location from a listed status with an unreadable body";

  // With no readable error body, the status goes into both the message and the status field, and
  // the location may still be recorded.
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_room, reply(502, html), &geo),
            tl::unexpected(make("unreachable", "API Server 回了 502", 502)));
  EXPECT_TRUE(geo);
  // Retry-After comes from the headers, so it survives a body that cannot be read.
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_room, reply(500, html, {{"Retry-After", "3"}})),
            tl::unexpected(make("unreachable", "API Server 回了 500", 500, 3)));

  // A listed status whose error record lacks `message` is undecodable.
  auto no_message = outcome_of<Probe>(OperationId::get_room, reply(404, R"({"error":"no_room"})"));
  ASSERT_FALSE(no_message);
  EXPECT_EQ(no_message.error().code, "unreachable");
  EXPECT_EQ(no_message.error().status, std::nullopt);

  // An unlisted status takes an ErrorBody, message optional.
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, reply(418, R"({"error":"teapot"})")),
            tl::unexpected(make("teapot", "", 418)));
  // The looser reading of an unlisted status still takes room_id from the body.
  EXPECT_EQ(outcome_of<Probe>(OperationId::issue_ticket, reply(400, R"({"error":"bad","message":"x","room_id":5})")),
            tl::unexpected(make("bad", "x", 400, std::nullopt, 5)));

  // Other 2xx are unexpected, even carrying a good record.
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, reply(201, R"({"id":"a"})")),
            tl::unexpected(make("unreachable", "API Server 回了 201", 201)));
  // Success means the operation's exact status. leave_room expects 204, so even an empty 200 is an
  // error.
  EXPECT_EQ(outcome_of<Done>(OperationId::leave_room, reply(200, "")),
            tl::unexpected(make("unreachable", "API Server 回了 200", 200)));

  // A success body that does not decode.
  auto bad_success = outcome_of<Probe>(OperationId::get_me, reply(200, R"({"n":1})"));
  ASSERT_FALSE(bad_success);
  EXPECT_EQ(bad_success.error().code, "unreachable");
  EXPECT_TRUE(bad_success.error().message.starts_with("API Server 的回應看不懂:"));
  EXPECT_EQ(bad_success.error().status, std::nullopt);
}

TEST(ReplyJudging, TransportAndBodyFailures) {
  bool geo = true;
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, http::Outcome(tl::unexpect, http::TransportError{"Couldn't connect"}), &geo),
            tl::unexpected(make("unreachable", "Couldn't connect", std::nullopt)));
  EXPECT_FALSE(geo);
  http::Reply cut = reply(200, R"({"id":)");
  // The cut JSON would also fail to decode, but the expected message is the transfer's own, so
  // body_error has to be looked at before decoding.
  cut.body_error = "Transferred a partial file";
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, cut, &geo),
            tl::unexpected(make("unreachable", "Transferred a partial file", std::nullopt)));
  EXPECT_FALSE(geo);
  // An unexpected status whose body broke off counts as an empty body.
  http::Reply cut_error = reply(418, R"({"error":"teapot"})");
  // The body is complete, readable JSON, yet the flag alone discards it: "teapot" is lost, while
  // the 418 is kept.
  cut_error.body_error = "Transferred a partial file";
  EXPECT_EQ(outcome_of<Probe>(OperationId::get_me, cut_error),
            tl::unexpected(make("unreachable", "API Server 回了 418", 418)));
}

TEST(ErrorRecords, StrictReading) {
  struct Case {
    const char* body;
    bool error_record;  // decodes as api_gen::Error
    bool error_body;    // decodes as ErrorBody
  };
  // The two readers differ in one row, the missing message. A null message is refused by both,
  // though a null room_id is fine. room_id must be written as an integer within signed 64 bits, so
  // 1e3 fails despite being whole, and 9223372036854775808 is one too many. Repeated keys fail;
  // unknown members are ignored.
  const std::vector<Case> cases = {
      {R"({"error":"x","message":"m"})", true, true},
      {R"({"error":"x"})", false, true},
      {R"({"message":"m"})", false, false},
      {R"({"error":"x","message":null})", false, false},
      {R"({"error":"x","message":"m","room_id":null,"code":null,"min_version":null})", true, true},
      {R"({"error":"x","message":"m","room_id":1.5})", false, false},
      {R"({"error":"x","message":"m","room_id":1e3})", false, false},
      {R"({"error":"x","message":"m","room_id":9223372036854775808})", false, false},
      {R"({"error":"x","message":"m","room_id":-9223372036854775808})", true, true},
      {R"({"error":"x","error":"y","message":"m"})", false, false},
      {R"({"error":"x","message":"m","other":{"deep":[1,2]}})", true, true},
      {R"( {"error":"x","message":"m"}  )", true, true},
      {R"({"error":"x","message":"m"} x)", false, false},
      {R"({"error":1,"message":"m"})", false, false},
      {"", false, false},
      {"[]", false, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(decode_error_record(k.body).has_value(), k.error_record) << k.body;
    EXPECT_EQ(decode_error_body(k.body).has_value(), k.error_body) << k.body;
  }
}

class JsonReplyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with a handle made
  // here.
  Api api = [] {
    ApiSettings s;
    s.api_url = "http://127.0.0.1:9";
    s.dev_account = "alice";
    return *make_api(s);
  }();
};

TEST_F(JsonReplyTest, FreeJsonOrAnError) {
  EXPECT_EQ(read_json_reply(api, reply(200, R"({"accounts":[{"account_id":"a"}]})")),
            nlohmann::json::parse(R"({"accounts":[{"account_id":"a"}]})"));
  // A 204 succeeds as JSON null, although its empty body would not parse.
  EXPECT_EQ(read_json_reply(api, reply(204, "")), nlohmann::json(nullptr));
  EXPECT_EQ(read_json_reply(api, reply(200, " [1, 2]\r\n\t ")), nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(read_json_reply(api, reply(404, R"({"error":"no_room","message":"沒有"})")),
            tl::unexpected(make("no_room", "沒有", 404)));
  // No operation is involved, so there is no list to consult: an unreadable error body keeps its
  // 503 and its Retry-After of 4.
  EXPECT_EQ(read_json_reply(api, reply(503, "<html/>", {{"Retry-After", "4"}})),
            tl::unexpected(make("unreachable", "API Server 回了 503", 503, 4)));
  EXPECT_EQ(read_json_reply(api, http::Outcome(tl::unexpect, http::TransportError{"timed out"})),
            tl::unexpected(make("unreachable", "timed out", std::nullopt)));
  // In turn: a cut object, two documents, a cut literal, a repeated key and a leading byte order
  // mark. By default nlohmann accepts the last two, so a plain parse would not be strict enough.
  for (const char* bad : {"{", "[1] [2]", "nul", "{\"a\":1,\"a\":2}", "\xEF\xBB\xBF{}"}) {
    auto r = read_json_reply(api, reply(200, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "unreachable");
    EXPECT_TRUE(r.error().message.starts_with("API Server 的回應看不懂:")) << r.error().message;
    // The 200 is dropped, so an unreadable success carries no status that could look like one.
    EXPECT_EQ(r.error().status, std::nullopt);
  }
  http::Reply cut = reply(200, "[1,");
  cut.body_error = "Transferred a partial file";
  EXPECT_EQ(read_json_reply(api, cut), tl::unexpected(make("unreachable", "Transferred a partial file", std::nullopt)));
}

TEST_F(JsonReplyTest, RecordsTheLocationWhateverTheStatus) {
  (void)read_json_reply(api, reply(500, "", {{"x-tovalune-geo-country", "TW"}}));
  // The reply itself is an error with an empty body and its result is discarded; what counts is
  // the location left on the handle.
  ASSERT_TRUE(api.geo());
  EXPECT_EQ(api.geo()->country, "TW");
}

TEST(JsonPointer, Rfc6901) {
  const auto doc = nlohmann::json::parse(R"({"error":{"message":"bad key","a/b":1,"m~n":2,"list":[10,20]}})");
  // The result points to the text at /error/message, or is null when there is none, so it is
  // checked before it is read.
  ASSERT_NE(error_message(doc), nullptr);
  EXPECT_EQ(*error_message(doc), "bad key");
  // A slash inside a key is written ~1 and a tilde ~0, since both characters have a meaning in the
  // pointer itself.
  EXPECT_EQ(*json_pointer_get(doc, "/error/a~1b"), 1);
  EXPECT_EQ(*json_pointer_get(doc, "/error/m~0n"), 2);
  EXPECT_EQ(*json_pointer_get(doc, "/error/list/1"), 20);
  // Array indexes must be plain and in range: a leading zero, an index equal to the size and the
  // past-the-end mark "-" each give null, not an exception.
  EXPECT_EQ(json_pointer_get(doc, "/error/list/01"), nullptr);
  EXPECT_EQ(json_pointer_get(doc, "/error/list/2"), nullptr);
  EXPECT_EQ(json_pointer_get(doc, "/error/list/-"), nullptr);
  // Malformed pointers also give null: ~2 is no known escape, and a pointer that is not empty must
  // begin with a slash.
  EXPECT_EQ(json_pointer_get(doc, "/error/x~2"), nullptr);
  EXPECT_EQ(json_pointer_get(doc, "error"), nullptr);
  // The empty pointer names the whole document, and comparing addresses shows that no copy is
  // returned.
  EXPECT_EQ(json_pointer_get(doc, ""), &doc);
  // Stepping into a string, or looking up a name in an array, finds nothing, so error replies of
  // another shape can be passed in unchecked.
  EXPECT_EQ(error_message(nlohmann::json::parse(R"({"error":"string"})")), nullptr);
  EXPECT_EQ(error_message(nlohmann::json::parse("[1]")), nullptr);
}

}  // namespace
}  // namespace api_gen_tests
}  // namespace tova
