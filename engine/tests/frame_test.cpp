// The frame around every operation, end to end against the service double: what
// each request carries, the refusals, the retry after a 401, the location, the
// hand-over under the sign-in lock, and aborts.

#include <future>

#include <gtest/gtest.h>

#include "engine/src/api/frame.h"
#include "engine/src/api/run_blocking.h"
#include "engine/tests/fake_token_source.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova {
namespace frame_tests {
namespace {

using test::ScriptedReply;
using test::ServiceDouble;

// Sends real HTTP requests from an Api to a ServiceDouble that answers with scripted replies, then
// checks both the result the caller gets and the requests the double logged. The helpers block
// until one operation ends, so a test reads as a plain sequence of calls; replies scripted for the
// same method and path are used in the order they were added. Tests that need something to happen
// in the middle of a request hold its reply or the token, wait until the request has got that far,
// act, and then let it go on.
struct Probe {
  std::string id;
  bool operator==(const Probe&) const = default;
  static auto json_fields() {
    using namespace json;
    // One field is enough to show that a body was decoded: {"id":"me"} becomes Probe{"me"}.
    return fields(field("id", &Probe::id));
  }
};

// [any thread but "api"] One blocking call of `id` through the frame.
template <class T>
ApiResult<T> call(const Api& api, OperationId id, OperationArgs args = {}) {
  OperationCall<T> op{id, std::move(args), record_decoder<T>()};
  // The parameters are stored in the coroutine's own frame, but the captured op stays in the
  // lambda object, which must therefore outlive the coroutine. The generation handed in here goes
  // on to run_operation, and ties the call to the sign-in it began under.
  return run_blocking(api, [op](Api a, std::uint64_t generation) -> asio::awaitable<ApiResult<T>> {
    ApiResult<T> r = co_await run_operation<T>(std::move(a), generation, op);
    co_return r;
  });
}

ApiResult<Probe> get_me(const Api& api) { return call<Probe>(api, OperationId::get_me); }

ScriptedReply error_reply(int status, std::string code, std::string message = "m") {
  // Both strings are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  return ScriptedReply::json(status, R"({"error":")" + code + R"(","message":")" + message + R"("})");
}

class FrameTest : public ::testing::Test {
 protected:
  ServiceDouble svc;
  // Shared by the bearer Apis of one test, so its counters add up over all of their calls.
  std::shared_ptr<test::FakeTokenSource> tokens = std::make_shared<test::FakeTokenSource>();

  Api dev_api(std::string name = "alice") {
    ApiSettings s;
    // The extra slashes check that the base address is trimmed: the log must still show "/v1/me"
    // as the target.
    s.api_url = svc.base_url() + "//";
    s.dev_account = std::move(name);
    s.app_version = "1.4.0";
    s.platform = "macos";
    return *make_api(s);
  }
  Api token_api(std::string base = "") {
    ApiSettings s;
    // An empty base means the service double; a test passes another address only to see how that
    // address is treated.
    s.api_url = base.empty() ? svc.base_url() : base;
    s.token_source = tokens;
    s.app_version = "1.4.0";
    s.platform = "macos";
    return *make_api(s);
  }
};

// Exactly what each request carries; Host and Content-Length are HTTP's own.
TEST_F(FrameTest, EveryRequestCarriesExactlyItsHeadersAndBytes) {
  // GET /v1/me is scripted twice, once for the developer account's call and once for the bearer
  // call at the end.
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  svc.script("POST", "/v1/rooms/-5/leave", ScriptedReply::json(204, ""));
  svc.script("PUT", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api dev = dev_api();
  Api bearer = token_api();

  EXPECT_EQ(get_me(dev), (Probe{"me"}));
  // The first braces fill the path, so "-5" gives /v1/rooms/-5/leave, and the third hold the body,
  // which is empty here.
  EXPECT_EQ(call<Done>(dev, OperationId::leave_room, {{"-5"}, {}, {}}), Done{});
  EXPECT_EQ(call<Probe>(dev, OperationId::put_me, {{}, {}, R"({"display_name":"小明"})"}), (Probe{"me"}));
  EXPECT_EQ(get_me(bearer), (Probe{"me"}));

  const auto log = svc.log();
  ASSERT_EQ(log.size(), 4u);
  const std::vector<std::string> common = {"accept", "api-version", "host", "x-app-features", "x-app-platform",
                                           "x-app-version"};
  // Adds the names that differ by request and sorts the result, so the order in which a line below
  // lists its extras does not matter. The comparison is of whole lists: an unexpected header fails
  // the test just as a missing one does.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), common.begin(), common.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  EXPECT_EQ(log[0].header_names(), with({"x-dev-account"}));
  // A POST without a body still states a length of 0 but no content type; the GET above has
  // neither.
  EXPECT_EQ(log[1].header_names(), with({"x-dev-account", "content-length"}));
  EXPECT_EQ(log[2].header_names(), with({"x-dev-account", "content-length", "content-type"}));
  // The bearer token takes the place of the account header; the two do not appear together.
  EXPECT_EQ(log[3].header_names(), with({"authorization"}));
  for (const auto& r : log) {
    EXPECT_EQ(r.header("api-version"), "1.0.0");
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("x-app-version"), "1.4.0");
    EXPECT_EQ(r.header("x-app-platform"), "macos");
    EXPECT_EQ(r.header("x-app-features"), "latest-ticket");
  }
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/me");
  EXPECT_EQ(log[0].header("x-dev-account"), "alice");
  EXPECT_EQ(log[1].target, "/v1/rooms/-5/leave");
  EXPECT_EQ(log[1].header("content-length"), "0");
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[2].method, "PUT");
  EXPECT_EQ(log[2].header("content-type"), "application/json");
  EXPECT_EQ(log[2].body, R"({"display_name":"小明"})");
  EXPECT_EQ(log[3].header("authorization"), "Bearer token-1");
}

TEST_F(FrameTest, AppOutdatedStopsEveryLaterCallBeforeSending) {
  // Whatever the status: here an unlisted 400 whose body says so.
  svc.script("GET", "/v1/me", error_reply(400, "app_outdated", "請更新"));
  Api api = dev_api();
  // Copies share their state, so what one call learns must also stop calls made through the copy.
  Api copy = api;
  auto first = get_me(api);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "app_outdated");
  EXPECT_EQ(first.error().status, 400);
  EXPECT_TRUE(copy.app_outdated());

  EXPECT_EQ(call<Done>(copy, OperationId::leave_room, {{"1"}, {}, {}}), tl::unexpected(ApiError::app_outdated_refusal()));
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::app_outdated_refusal()));
  // A sign-out lifts a ban, as the next test shows, but must not lift this refusal.
  copy.sign_out();
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::app_outdated_refusal())) << "for good";
  // Only the first call reached the service; the later ones were refused locally.
  EXPECT_EQ(svc.count(), 1u);
}

TEST_F(FrameTest, BannedStopsCallsUntilANewSignIn) {
  svc.script("DELETE", "/v1/rooms/9", error_reply(403, "banned", "停權了"));
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = dev_api();
  auto banned = call<Done>(api, OperationId::close_room, {{"9"}, {}, {}});
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().code, "banned");
  EXPECT_EQ(banned.error().message, "停權了");
  // The ban is stored as the generation it arrived in, and calls are refused while that equals the
  // current one.
  EXPECT_EQ(api.banned(), api.generation());

  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::banned_refusal()));
  EXPECT_EQ(svc.count(), 1u);

  // Raises the generation, so the stored one no longer matches and calls go out again without the
  // ban being cleared by hand.
  api.sign_out();  // a new sign-in generation
  EXPECT_EQ(get_me(api), (Probe{"me"}));
  EXPECT_EQ(svc.count(), 2u);
}

TEST_F(FrameTest, ABannedAnswerAfterASignOutMarksNothing) {
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = error_reply(403, "banned");
  held.hold = hold;
  svc.script("DELETE", "/v1/rooms/9", held);
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = dev_api();
  auto pending = std::async(std::launch::async, [&] { return call<Done>(api, OperationId::close_room, {{"9"}, {}, {}}); });
  // The sign-out must come after the request has reached the service. Signing out sooner could let
  // the call start in the new generation, and its ban would then rightly count.
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::signed_out()));
  // UINT64_MAX is the value when no generation is marked, so the late answer left no trace and the
  // new sign-in can make calls.
  EXPECT_EQ(api.banned(), UINT64_MAX);
  EXPECT_EQ(get_me(api), (Probe{"me"}));
}

TEST_F(FrameTest, A401IsRefreshedOnceAndRetriedOnce) {
  // The two replies are used in turn: the 401 for the first attempt, the 200 for the retry.
  svc.script("GET", "/v1/me", error_reply(401, "unauthenticated", "expired"));
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = token_api();
  EXPECT_EQ(get_me(api), (Probe{"me"}));
  EXPECT_EQ(tokens->refresh_calls.load(), 1);
  auto log = svc.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("authorization"), "Bearer token-1");
  // The fake's refresh replaced "token-1", so the retry must ask for the token again, not resend
  // the old header.
  EXPECT_EQ(log[1].header("authorization"), "Bearer token-2");

  // A second 401 on the retry is the outcome.
  svc.script("GET", "/v1/me", error_reply(401, "unauthenticated", "expired"));
  svc.script("GET", "/v1/me", error_reply(401, "unauthenticated", "still expired"));
  auto twice = get_me(api);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 401);
  EXPECT_EQ(twice.error().message, "still expired");
  // The count runs on from the first half: one refresh for each of the two calls, and two requests
  // for each, four in all. A second 401 starts no further refresh.
  EXPECT_EQ(tokens->refresh_calls.load(), 2);
  EXPECT_EQ(svc.count(), 4u);
}

TEST_F(FrameTest, AFailedRefreshIsTheOutcomeAndSkipsTheHook) {
  svc.script("GET", "/v1/me", error_reply(401, "unauthenticated", "expired"));
  // A contrived refresh error that the hook would act on, had it passed it.
  ApiError refused;
  refused.code = "app_outdated";
  refused.message = "refresh refused";
  // The caller must get this error unchanged, in place of the 401 that led to the refresh.
  tokens->set_refresh_error(refused);
  Api api = token_api();
  EXPECT_EQ(get_me(api), tl::unexpected(refused));
  EXPECT_FALSE(api.app_outdated());
  EXPECT_EQ(svc.count(), 1u);
}

TEST_F(FrameTest, ADeveloperAccount401IsTheOutcomeAtOnce) {
  svc.script("GET", "/v1/me", error_reply(401, "unauthenticated", "who?"));
  Api api = dev_api();
  // The initialiser starts with the retry-after seconds and ends with code, message and status;
  // the second value is empty throughout these tests.
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError{std::nullopt, std::nullopt, "unauthenticated", "who?", 401}));
  EXPECT_EQ(svc.count(), 1u);
  // A developer account has no token to renew, so the token source is left alone and nothing is
  // sent again.
  EXPECT_EQ(tokens->refresh_calls.load(), 0);
}

TEST_F(FrameTest, RecordsTheLocationOfReplies) {
  Api api = dev_api();
  // Header names match in any letter case: mixed here, lower case further down.
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})").with_header("X-Tovalune-Geo-Country", "TW"));
  ASSERT_TRUE(get_me(api));
  EXPECT_EQ(api.geo(), (Geo{"TW", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  ASSERT_TRUE(get_me(api));
  EXPECT_EQ(api.geo()->country, "TW") << "no location headers: unchanged";

  // An unlisted status counts; a value missing now is cleared.
  svc.script("GET", "/v1/me",
             ScriptedReply::json(502, "<html/>").with_header("x-tovalune-geo-city", " Taipei ").with_header("x-tovalune-geo-region", "\x01"));
  ASSERT_FALSE(get_me(api));
  // A reply with at least one location header replaces the whole record. TW is dropped because
  // this reply names no country, " Taipei " loses its outer spaces, and a region of one control
  // character counts as missing.
  EXPECT_EQ(api.geo(), (Geo{std::nullopt, std::nullopt, "Taipei", std::nullopt, std::nullopt}));

  // A listed status with an unreadable body does not.
  svc.script("GET", "/v1/me", ScriptedReply::json(401, "<html/>").with_header("x-tovalune-geo-country", "JP"));
  ASSERT_FALSE(get_me(api));
  EXPECT_EQ(api.geo()->city, "Taipei");
  // Had the 401 been recorded, the country would now be JP and the city gone.
  EXPECT_EQ(api.geo()->country, std::nullopt);
}

TEST_F(FrameTest, ASignOutDuringARequestTurnsSuccessIntoSignedOut) {
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(200, R"({"id":"me"})");
  held.hold = hold;
  svc.script("GET", "/v1/me", held);
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  Api api = dev_api();
  auto pending = std::async(std::launch::async, [&] { return get_me(api); });
  // Makes sure the call began under the old generation; only then does the sign-out affect it.
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  // The reply was a good 200, but it belongs to a sign-in that has ended, so its content must not
  // reach the caller.
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::signed_out()));
  // A request started after the sign-out runs with the new generation.
  EXPECT_EQ(get_me(api), (Probe{"me"}));
}

TEST_F(FrameTest, AbortAllEndsACallInFlightAndRefusesLaterOnes) {
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(200, R"({"id":"me"})");
  held.hold = hold;
  svc.script("GET", "/v1/me", held);
  Api api = dev_api();
  Api other = dev_api("bob");  // another engine's list on the same thread
  svc.set_default("GET", "/v1/rooms/1", ScriptedReply::json(200, R"({"id":"room"})"));
  auto pending = std::async(std::launch::async, [&] { return get_me(api); });
  ASSERT_TRUE(hold->wait_arrived());
  api.tasks().abort_all();
  // The result arrives while the reply is still held, so the abort itself ends the wait. Releasing
  // the hold first would let the reply race with it.
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::engine_ending()));
  hold->release();

  const auto before = svc.count();
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::engine_ending()));
  // The refusal is made locally: no new request is logged.
  EXPECT_EQ(svc.count(), before);
  // The abort reaches only the tasks of its own Api; this one goes on working.
  EXPECT_EQ(call<Probe>(other, OperationId::get_room, {{"1"}, {}, {}}), (Probe{"room"}));
}

TEST_F(FrameTest, RateLimitsWithEveryRetryAfterForm) {
  struct Case {
    // Empty means the reply carries no Retry-After header at all.
    std::optional<std::string> header;
    std::optional<std::uint64_t> retry_after;
    const char* text;
  };
  // A whole number is kept, with a plus sign or outer spaces allowed: " 12 " gives 12. A negative
  // number, a fraction or a date counts as no value. The text shown to the user never says less
  // than one second, so 0 stays 0 in the error but reads as 1 in the message.
  const std::vector<Case> cases = {
      {"7", 7, "太頻繁了,等 7 秒再試。"},
      {"0", 0, "太頻繁了,等 1 秒再試。"},
      {std::nullopt, std::nullopt, "太頻繁了,等 1 秒再試。"},
      {"+12", 12, "太頻繁了,等 12 秒再試。"},
      {" 12 ", 12, "太頻繁了,等 12 秒再試。"},
      {"-1", std::nullopt, "太頻繁了,等 1 秒再試。"},
      {"1.5", std::nullopt, "太頻繁了,等 1 秒再試。"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, "太頻繁了,等 1 秒再試。"},
  };
  Api api = dev_api();
  for (const auto& k : cases) {
    ScriptedReply r = error_reply(429, "rate_limited", "slow down");
    if (k.header) r.with_header("Retry-After", *k.header);
    // One reply is scripted for each case just before its call, so a case cannot use the reply of
    // another.
    svc.script("POST", "/v1/rooms/K7Q2PX/tickets", r);
    auto out = call<Probe>(api, OperationId::issue_ticket, {{"K7Q2PX"}, {}, {}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (ApiError{k.retry_after, std::nullopt, "rate_limited", "slow down", 429}))
        << k.header.value_or("<none>");
    EXPECT_EQ(out.error().user_message(), k.text);
  }
}

TEST_F(FrameTest, ServerFailuresAndUnexpectedReplies) {
  Api api = dev_api();
  ScriptedReply html = ScriptedReply::json(500, "<html><h1>Internal Server Error</h1></html>");
  html.content_type = "text/html";
  svc.script("GET", "/v1/me", html);
  auto five = get_me(api);
  // The message is built from the status alone; none of the HTML page ends up in it.
  EXPECT_EQ(five, tl::unexpected(ApiError{std::nullopt, std::nullopt, "unreachable", "API Server 回了 500", 500}));
  EXPECT_EQ(five.error().user_message(), "連不上帳號伺服器。請確認網路有通,等一下再試。");

  // The body would decode, but 201 is not a status this operation lists, so it is treated like the
  // 500 above.
  svc.script("GET", "/v1/me", ScriptedReply::json(201, R"({"id":"me"})"));
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError{std::nullopt, std::nullopt, "unreachable", "API Server 回了 201", 201}));

  // 404 is listed for this operation, so its body is decoded as an error record, and that is what
  // fails. The result then has no status, unlike the two unlisted replies above.
  svc.script("GET", "/v1/rooms/3", ScriptedReply::json(404, "<html/>"));
  auto listed = call<Probe>(api, OperationId::get_room, {{"3"}, {}, {}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "unreachable");
  EXPECT_EQ(listed.error().status, std::nullopt);
  // Only the start is compared, because the rest is the decoder's own description.
  EXPECT_TRUE(listed.error().message.starts_with("API Server 的回應看不懂:"));
}

TEST_F(FrameTest, NoServiceIsUnreachableWithoutStatus) {
  ApiSettings s;
  // Port 1 on the local machine, where no server is expected to listen, so connecting fails.
  s.api_url = "http://127.0.0.1:1";
  s.dev_account = "alice";
  Api api = *make_api(s);
  auto out = get_me(api);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "unreachable");
  // A status comes only from a reply, and none arrived; for the same reason no location is
  // recorded.
  EXPECT_EQ(out.error().status, std::nullopt);
  EXPECT_FALSE(out.error().message.empty());
  EXPECT_FALSE(api.geo());
}

// The token source may block: it is asked on the pool, and the "api" thread
// serves other calls meanwhile.
TEST_F(FrameTest, AuthorisationWaitsOnThePoolNotTheApiThread) {
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"me"})"));
  std::promise<void> open;
  // The gate must be in place before the call starts, since the fake reads it on another thread.
  tokens->gate = open.get_future().share();
  Api waiting = token_api();
  Api dev = dev_api();
  auto pending = std::async(std::launch::async, [&] { return get_me(waiting); });
  while (tokens->token_calls.load() == 0) std::this_thread::yield();
  // By now the other call is waiting inside bearer_token. If that wait were on the "api" thread,
  // this call could not finish and the gate would never be opened.
  EXPECT_EQ(get_me(dev), (Probe{"me"}));
  open.set_value();
  EXPECT_EQ(pending.get(), (Probe{"me"}));

  // Runs a small coroutine on the "api" thread to learn its id, which the test cannot get from
  // outside.
  auto api_thread_id = dev.tasks().call<std::thread::id>([]() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  });
  EXPECT_NE(tokens->last_token_thread.load(), *api_thread_id);
}

TEST_F(FrameTest, ATokenSourceThatThrowsIsUnreachable) {
  tokens->throw_on_token = true;
  Api api = token_api();
  // The exception's text becomes the error's message, so the caller gets an ordinary result and
  // the exception goes no further.
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::unreachable("keychain exploded")));
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(FrameTest, NoBearerTokenOverPlainHttpToAnotherHost) {
  // Names under .invalid never resolve, so a call that got as far as the network would end as
  // unreachable, not with the local error expected here.
  Api api = token_api("http://service.invalid");
  EXPECT_EQ(get_me(api), tl::unexpected(ApiError::local("API Server 不是 https,不送登入資料")));
  // The address is checked before the token is asked for, so the source is not even called.
  EXPECT_EQ(tokens->token_calls.load(), 0);
}

TEST_F(FrameTest, StartedTasksHandOverUnderTheSignInLock) {
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(200, R"({"id":"me"})");
  held.hold = hold;
  svc.script("GET", "/v1/me", held);
  Api api = dev_api();
  std::promise<ApiResult<Probe>> delivered;
  // Read before the sign-out, so the task carries the generation that is about to end.
  const auto generation = api.generation();
  OperationCall<Probe> op{OperationId::get_me, {}, record_decoder<Probe>()};
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine's frame; the temporary lambda may be gone by the time the task resumes. The promise
  // is passed by address and must outlive the task, which the wait at the end of the test ensures.
  api.tasks().spawn([](Api a, std::uint64_t gen, OperationCall<Probe> call,
                       std::promise<ApiResult<Probe>>* out) -> asio::awaitable<void> {
    ApiResult<Probe> r = co_await run_operation<Probe>(a, gen, std::move(call));
    // The outcome goes through hand_over, not straight to the promise, so that it is delivered
    // with the generation taken into account.
    hand_over(a, gen, std::move(r), [out](ApiResult<Probe> v) { out->set_value(std::move(v)); });
  }(api, generation, op, &delivered));
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  // The callback still runs after a sign-out, with signed_out in place of the record, so whoever
  // waits for the outcome is not left waiting.
  EXPECT_EQ(delivered.get_future().get(), tl::unexpected(ApiError::signed_out()));
}

TEST_F(FrameTest, BearerOverVerifiedTlsAndUnreachableOtherwise) {
  std::string why;
  const auto made = test::TestCa::make(&why);
  ASSERT_TRUE(made) << why;
  const auto& ca = *made;
  ServiceDouble good(ServiceDouble::Options{.tls = ca.localhost});
  // Its certificate comes from the same authority but names another host, so only the check of the
  // name can reject it.
  ServiceDouble wrong(ServiceDouble::Options{.tls = ca.wrong_name});
  good.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"tls"})"));
  wrong.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"id":"tls"})"));
  // Both servers are reached as localhost, so the certificate and the authority file alone decide
  // whether a connection is accepted.
  auto api_for = [&](const ServiceDouble& d, const std::string& ca_file) {
    ApiSettings s;
    s.api_url = "https://localhost:" + std::to_string(d.port());
    s.token_source = tokens;
    s.tuning.ca_file = ca_file;
    return *make_api(s);
  };
  EXPECT_EQ(get_me(api_for(good, ca.ca_file)), (Probe{"tls"}));
  ASSERT_EQ(good.log().size(), 1u);
  EXPECT_EQ(good.log()[0].header("authorization"), "Bearer token-1");

  // The first pair has the right authority but the wrong name, the second the right name but an
  // authority that did not sign the certificate. Each must fail by itself.
  for (const auto& [double_, ca_file] : {std::pair{&wrong, ca.ca_file}, std::pair{&good, ca.other_ca_file}}) {
    auto out = get_me(api_for(*double_, ca_file));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "unreachable");
    EXPECT_EQ(out.error().status, std::nullopt);
  }
  // Neither failed connection logged a request, so the bearer token was not sent: the count of the
  // good server is still the 1 from the successful call.
  EXPECT_EQ(wrong.count(), 0u);
  EXPECT_EQ(good.count(), 1u);
}

}  // namespace
}  // namespace frame_tests
}  // namespace tova
