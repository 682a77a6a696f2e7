// The sign-in state against the identity double: refresh outcomes in tokens,
// generation, store requests, login error and log; refreshes cut short by a
// sign-out or an engine stop; the token margin and the clock; the load of the
// stored token racing sign-in and sign-out; the process-wide state; and the real
// Api signing its requests with it.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/signin/loopback_http.h"
#include "engine/src/signin/sign_in.h"
#include "engine/tests/sign_in_support.h"
#include "tests/support/identity_double/identity_double.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace sign_in_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// The key carries +, / and = as well, so a request target built without percent-encoding would
// differ from the one RefreshOutcomes expects.
const std::string kKey = "AIzaTestKey+/=0123456789";
// A refresh token holding the characters a form body must escape.
const std::string kRefresh = "rt-1+/=secret";
constexpr std::string_view kExpired = "登入已失效,請重新登入";
constexpr std::string_view kUnreachable = "連不上登入服務,檢查網路後再試";

// Each state gets a raw pointer to `clock`, which as a fixture member outlives the states a test
// body holds, while `log` and `store` are shared with the state. A test that needs a second state
// first puts new records into `log` and `store`, then calls make() again, so the earlier state's
// entries do not mix with the new one's. Setting flags such as hold_get also has to come before
// make(), because the load begins there.
class SignInTest : public ::testing::Test {
 protected:
  test::IdentityDouble idp{kKey};
  ManualClock clock;
  std::shared_ptr<test::LogRecord> log = std::make_shared<test::LogRecord>();
  std::shared_ptr<test::StoreRecord> store = std::make_shared<test::StoreRecord>();

  SignInTest() {
    log->add_secret(kKey);
    log->add_secret(signin::percent_encode(kKey));
    log->add_secret(kRefresh);
    log->add_secret(signin::percent_encode(kRefresh));
    // The ID tokens in these tests all begin with this prefix, so one entry stands for every one
    // of them.
    log->add_secret("id-token-");
  }

  // A sign-in state over the recording store holding `stored`; waits for the
  // load unless the store holds it.
  std::shared_ptr<SignIn> make(std::optional<std::string> stored, std::string api_key = kKey,
                               std::optional<std::string> base = std::nullopt) {
    {
      // The value must be in place before start_storage begins the load. The lock is needed
      // because the record is shared with the thread that runs that load.
      std::lock_guard lock(store->mutex);
      store->stored = std::move(stored);
    }
    SignInHooks hooks;
    hooks.clock = &clock;
    hooks.log = test::recording_log(log);
    auto made = SignIn::start_storage({api_key, "client", "secret"}, sign_in_endpoints(base ? *base : idp.base_url()),
                                      std::make_unique<test::RecordingStore>(store), hooks);
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    // With hold_get set, the load ends only when the test calls release_get, so waiting here would
    // run into the timeout. The flag is copied out so that the wait happens without the store's
    // lock.
    bool held;
    {
      std::lock_guard lock(store->mutex);
      held = store->hold_get;
    }
    if (!held) wait_loaded(**made);
    return *made;
  }
  static void wait_loaded(const SignIn& s) {
    // Polls for at most 4000 × 5 ms, about 20 s. The ASSERT below returns from this helper only,
    // so the calling test goes on after a timeout, with the failure recorded.
    for (int i = 0; i < 4000 && s.loading(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(s.loading());
  }
  // The store requests after the load, once `n` of them have arrived.
  std::vector<std::string> store_requests(std::size_t n) {
    // The load is itself a recorded call, hence n + 1: for one expected "remove" this waits for
    // two entries and returns the second.
    EXPECT_TRUE(store->wait([&] { return store->calls.size() >= n + 1; }));
    auto calls = store->calls_copy();
    calls.erase(calls.begin());  // the load
    return calls;
  }
  // The test's own sign-in, as the browser sign-in commits it.
  static void sign_in_as(SignIn& s, const std::string& id, const std::string& refresh, std::string_view lifetime) {
    // Tokens and generation change under one hold of the lock, so a thread that takes it never
    // finds the new tokens with the old generation. store_tokens is called with the lock already
    // held.
    std::lock_guard lock(s.api_state()->lock);
    s.store_tokens(id, refresh, lifetime);
    s.api_state()->generation.fetch_add(1);
  }
};

// ----------------------------------------------------------------------------
// Refresh outcomes

struct RefreshRow {
  const char* name{};
  std::optional<ScriptedReply> reply{};  // none: the double's own checks and tokens
  std::string api_key = kKey;
  std::optional<std::string> base{};     // none: the double
  std::optional<std::string> accepted{};  // the only token the double accepts
  // expected
  std::optional<std::string> code{};  // none: success
  std::string message{};
  // The defaults from here on describe an outcome that changes nothing: tokens kept, same
  // generation, no store call, no error and no log line. A row names only what differs.
  bool tokens_kept = true;
  int generation_step = 0;
  std::vector<std::string> store_calls{};
  std::optional<std::string> login_error{};
  std::optional<std::string> log_line{};
  // Requests the double must have seen. It is 0 in the rows whose base or API key is refused
  // before anything goes out.
  std::size_t sent = 1;
};

// Runs one refresh per row against a state that has loaded kRefresh. The outcomes fall into three
// groups. Success stores the refresh token again. A 400, 401 or 403 counts as a rejected token,
// whatever its body: the tokens go, the generation steps by one and the stored copy is removed.
// The remaining failures, such as a 503 or an unreadable 200, count as unreachable and leave
// tokens, generation and store alone.
TEST_F(SignInTest, RefreshOutcomes) {
  // Only a prefix: the text after it describes the parse failure, so rows using it are compared by
  // their beginning.
  const std::string unreadable = "連不上登入服務:回應看不懂:";
  const std::vector<RefreshRow> rows = {
      {.name = "200", .reply = std::nullopt, .store_calls = {"set:" + kRefresh}},
      {.name = "400 with error.message",
       .accepted = "another",
       .code = "unauthenticated",
       .message = std::string(kExpired),
       .tokens_kept = false,
       .generation_step = 1,
       .store_calls = {"remove"},
       .login_error = std::string(kExpired),
       .log_line = "refresh token 被拒絕:HTTP 400 INVALID_REFRESH_TOKEN"},
      {.name = "401 with an error string",
       .reply = ScriptedReply::json(401, R"({"error":"token revoked"})"),
       .code = "unauthenticated",
       .message = std::string(kExpired),
       .tokens_kept = false,
       .generation_step = 1,
       .store_calls = {"remove"},
       .login_error = std::string(kExpired),
       .log_line = "refresh token 被拒絕:HTTP 401 token revoked"},
      {.name = "403 whose message would forge a line",
       .reply = ScriptedReply::json(403, R"({"error":{"message":"no\nrefresh token 被拒絕:x"}})"),
       .code = "unauthenticated",
       .message = std::string(kExpired),
       .tokens_kept = false,
       .generation_step = 1,
       .store_calls = {"remove"},
       .login_error = std::string(kExpired),
       .log_line = "refresh token 被拒絕:HTTP 403 no\\nrefresh token 被拒絕:x"},
      {.name = "400 not JSON",
       .reply = ScriptedReply::json(400, "<html>"),
       .code = "unauthenticated",
       .message = std::string(kExpired),
       .tokens_kept = false,
       .generation_step = 1,
       .store_calls = {"remove"},
       .login_error = std::string(kExpired),
       .log_line = "refresh token 被拒絕:HTTP 400 "},
      {.name = "503",
       .reply = ScriptedReply::json(503, "{}"),
       .code = "unreachable",
       .message = std::string(kUnreachable),
       .login_error = std::string(kUnreachable),
       .log_line = "連不上登入服務:HTTP 503"},
      {.name = "no expires_in",
       .reply = ScriptedReply::json(200, R"({"id_token":"id-token-x","refresh_token":"r"})"),
       .code = "unreachable",
       .message = std::string(kUnreachable),
       .login_error = std::string(kUnreachable),
       .log_line = unreadable},
      {.name = "duplicate member",
       .reply = ScriptedReply::json(
           200, R"({"id_token":"id-token-x","refresh_token":"r","expires_in":"60","id_token":"id-token-y"})"),
       .code = "unreachable",
       .message = std::string(kUnreachable),
       .login_error = std::string(kUnreachable),
       .log_line = unreadable},
      {.name = "http base that is not loopback",
       .base = "http://signin.example.invalid",
       .code = "unreachable",
       .message = std::string(kUnreachable),
       .login_error = std::string(kUnreachable),
       .log_line = "連不上登入服務:登入服務不是 https,不送登入資料",
       .sent = 0},
      {.name = "empty API key",
       .api_key = "",
       .code = "unreachable",
       .message = std::string(kUnreachable),
       .login_error = std::string(kUnreachable),
       .log_line = "連不上登入服務:還沒設定 Google 登入(TOVALUNE_GOOGLE_CLIENT_ID、TOVALUNE_FIREBASE_API_KEY)",
       .sent = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new double, store and log for each row keep the counts and `lines[0]` or `seen[0]` tied to
    // that row alone.
    test::IdentityDouble double_for_row{kKey};
    store = std::make_shared<test::StoreRecord>();
    log = std::make_shared<test::LogRecord>();
    // The constructor registered its secrets with the log that was just replaced, so the new one
    // needs them again.
    log->add_secret(kKey);
    log->add_secret(kRefresh);
    log->add_secret(signin::percent_encode(kRefresh));
    if (row.reply) double_for_row.script_refresh(*row.reply);
    if (row.accepted) double_for_row.accept_refresh_token(*row.accepted);
    auto s = make(kRefresh, row.api_key, row.base ? row.base : double_for_row.base_url());
    ASSERT_TRUE(s);
    // Read after the load has finished, so the difference checked below comes from the refresh
    // alone.
    const auto g = s->api_state()->generation.load();

    const auto result = s->refresh();
    if (row.code) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *row.code);
      EXPECT_EQ(result.error().message, row.message);
      // The status belongs to the error code, not to the reply: the rows answered with 400 and 403
      // also give 401, and the 503 row gives none.
      EXPECT_EQ(result.error().status, row.code == "unauthenticated" ? std::optional<std::uint16_t>(401) : std::nullopt);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    EXPECT_EQ(s->has_credentials(), row.tokens_kept);
    EXPECT_EQ(s->api_state()->generation.load(), g + static_cast<std::uint64_t>(row.generation_step));
    EXPECT_EQ(store_requests(row.store_calls.size()), row.store_calls);
    EXPECT_EQ(s->login_error(), row.login_error);
    const auto lines = log->copy();
    if (row.log_line) {
      // A single entry also shows that the newline in the 403 row's message did not split the log:
      // it appears as a backslash and an n.
      ASSERT_EQ(lines.size(), 1u);
      if (*row.log_line == unreadable) {
        EXPECT_EQ(lines[0].rfind(unreadable, 0), 0u) << lines[0];
      } else {
        EXPECT_EQ(lines[0], *row.log_line);
      }
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const auto seen = double_for_row.refreshes();
    ASSERT_EQ(seen.size(), row.sent);
    if (row.sent == 1) {
      // The key in the query and both pairs in order, each percent-encoded.
      EXPECT_EQ(seen[0].target, "/refresh?key=" + signin::percent_encode(row.api_key));
      EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=rt-1%2B%2F%3Dsecret");
      EXPECT_EQ(seen[0].refresh_token, kRefresh);
    }
    // The refresh left a fresh token in memory, so this hands out the first token the double
    // issued.
    if (!row.code) {
      EXPECT_EQ(s->bearer_token(), "id-token-1");
    }
  }
}

TEST_F(SignInTest, ALifetimeThatIsNoNumberCountsAsAnHourAndAHugeOneNeverWraps) {
  idp.script_refresh(ScriptedReply::json(200, R"({"id_token":"id-token-a","refresh_token":"r2","expires_in":"12x"})"));
  auto s = make(kRefresh);
  ASSERT_TRUE(s->refresh());
  // "12x" falls back to 3600 s. After 3,299,999 ms there are 300,001 ms left and the cached token
  // is still given out; one more millisecond leaves 300,000, which no longer counts as fresh. The
  // scripted reply is used up by then, so the second refresh gets the double's own token.
  clock.advance(3600s - 300s - 1ms);
  EXPECT_EQ(s->bearer_token(), "id-token-a");
  EXPECT_EQ(idp.refreshes().size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(s->bearer_token(), "id-token-1");  // stale at exactly the margin: refreshed
  EXPECT_EQ(idp.refreshes().size(), 2u);

  // 2^60 s in milliseconds is past 2^64: saturated, not wrapped into the past.
  idp.script_refresh(
      ScriptedReply::json(200, R"({"id_token":"id-token-b","refresh_token":"r2","expires_in":" +1152921504606846976 "})"));
  ASSERT_TRUE(s->refresh());
  // Had the padded, signed number fallen back to the default hour, this jump would leave the token
  // stale and the next call would send a fourth refresh.
  clock.advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(s->bearer_token(), "id-token-b");
  EXPECT_EQ(idp.refreshes().size(), 3u);
}

TEST(SignInTime, LifetimesAndExpiry) {
  EXPECT_EQ(parse_lifetime("3600"), 3600u);
  EXPECT_EQ(parse_lifetime(" 3600 "), 3600u);
  EXPECT_EQ(parse_lifetime("+60"), 60u);
  EXPECT_EQ(parse_lifetime("12x"), kDefaultLifetimeS);
  EXPECT_EQ(parse_lifetime(""), kDefaultLifetimeS);
  EXPECT_EQ(parse_lifetime("-1"), kDefaultLifetimeS);
  // The largest 64-bit value is still taken as it stands, while one more does not fit and gets the
  // default instead of being clamped.
  EXPECT_EQ(parse_lifetime("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_lifetime("18446744073709551616"), kDefaultLifetimeS);
  EXPECT_EQ(expiry_ms(1000, 2), 3000u);
  // Here the product still fits, at 18446744073709551000, and it is adding the 1000 ms that passes
  // the limit of 18446744073709551615. So the sum has to saturate as well as the multiplication;
  // the next case overflows in the sum too.
  EXPECT_EQ(expiry_ms(1000, UINT64_MAX / 1000), UINT64_MAX);
  EXPECT_EQ(expiry_ms(UINT64_MAX - 10, 1), UINT64_MAX);
  ManualClock before_1970(Instant{}, WallTime{} - std::chrono::hours(1));
  EXPECT_EQ(unix_ms(before_1970), 0u);
  // 1,234,999,999 ns is 1234.999999 ms, and the fraction is cut off, not rounded up.
  ManualClock at(Instant{}, WallTime{} + std::chrono::nanoseconds(1'234'999'999));
  EXPECT_EQ(unix_ms(at), 1234u);
}

// ----------------------------------------------------------------------------
// Refreshes cut short

TEST_F(SignInTest, ASignOutDuringARefreshWins) {
  auto hold = std::make_shared<test::Hold>();
  auto reply = ScriptedReply::json(200, R"({"id_token":"id-token-late","refresh_token":"r9","expires_in":"3600"})");
  reply.hold = hold;
  idp.script_refresh(reply);
  auto s = make(kRefresh);
  auto running = std::async(std::launch::async, [&] { return s->refresh(); });
  // The sign-out must fall while the request is in flight; without this wait it could run before
  // the refresh had started.
  ASSERT_TRUE(hold->wait_arrived());
  s->forget_tokens();
  hold->release();
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError::signed_out());
  EXPECT_FALSE(s->has_credentials());
  EXPECT_EQ(s->bearer_token().error().message, "請先登入");
  // No "set:r9" may appear: the late reply's tokens are dropped and are not written to the store
  // after the removal.
  EXPECT_EQ(store_requests(1), std::vector<std::string>{"remove"});
}

TEST_F(SignInTest, AnEngineStopDuringARefreshEndsItAndTheNextRefreshRuns) {
  auto hold = std::make_shared<test::Hold>();
  auto reply = ScriptedReply::json(200, R"({"id_token":"id-token-late","refresh_token":"r9","expires_in":"3600"})");
  reply.hold = hold;
  idp.script_refresh(reply);
  auto s = make(kRefresh);
  const auto g = s->api_state()->generation.load();
  auto running = std::async(std::launch::async, [&] { return s->refresh(); });
  ASSERT_TRUE(hold->wait_arrived());
  s->abort_tasks();
  // This returns while the reply is still held, so it is the stop that ends the refresh. The hold
  // is released only further down.
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError::unreachable(std::string(kUnreachable)));
  EXPECT_EQ(log->copy(), std::vector<std::string>{"連不上登入服務:引擎正在結束"});
  // A stop says nothing about the token, so it is treated as unreachable and not as a rejection,
  // and the user stays signed in.
  EXPECT_TRUE(s->has_credentials());
  EXPECT_EQ(s->api_state()->generation.load(), g);
  hold->release();

  // abort_tasks ends the work in progress without blocking later refreshes, and the success leaves
  // no login error behind.
  ASSERT_TRUE(s->refresh());
  EXPECT_EQ(s->bearer_token(), "id-token-1");
  EXPECT_EQ(s->login_error(), std::nullopt);
}

// ----------------------------------------------------------------------------
// bearer_token

TEST_F(SignInTest, TheCachedTokenIsHandedOutOnlyWithMoreThanFiveMinutesLeft) {
  auto s = make(std::nullopt);
  EXPECT_EQ(s->bearer_token().error(), ApiError::unauthenticated("請先登入"));
  // Expires 1,000,000 ms from now, so the 300,000 ms margin is reached after 700,000 ms.
  sign_in_as(*s, "id-token-own", kRefresh, "1000");
  clock.advance(700'000ms - 1ms);  // 300,001 ms left
  EXPECT_EQ(s->bearer_token(), "id-token-own");
  EXPECT_EQ(idp.refreshes().size(), 0u);
  clock.advance(1ms);  // exactly 300,000 left: stale
  EXPECT_EQ(s->bearer_token(), "id-token-1");
  EXPECT_EQ(idp.refreshes().size(), 1u);
}

TEST_F(SignInTest, AClockBefore1970CountsAsZero) {
  clock.set_wall(WallTime{} - std::chrono::hours(24 * 365));
  auto s = make(std::nullopt);
  sign_in_as(*s, "id-token-old", kRefresh, "301");  // expires at 301,000 > 0 + 300,000
  EXPECT_EQ(s->bearer_token(), "id-token-old");
  EXPECT_EQ(idp.refreshes().size(), 0u);
}

// Having no token is not treated like a rejected one: refresh() returns the same expired error,
// but no request goes out, no line is logged and no login error is set. bearer_token() answers
// with the plain request to sign in.
TEST_F(SignInTest, RefreshAfterASignOutSendsNothingAndLogsNothing) {
  auto s = make(kRefresh);
  s->forget_tokens();
  EXPECT_EQ(s->refresh().error(), ApiError::unauthenticated(std::string(kExpired)));
  EXPECT_EQ(s->bearer_token().error(), ApiError::unauthenticated("請先登入"));
  EXPECT_EQ(idp.count(), 0u);
  EXPECT_TRUE(log->copy().empty());
  EXPECT_EQ(s->login_error(), std::nullopt);
}

// ----------------------------------------------------------------------------
// The load of the stored token

TEST_F(SignInTest, WhileLoadingAFreshTokenIsHandedOutAndOtherwiseTheCallerWaits) {
  store->hold_get = true;
  auto s = make("stored-old");
  // From here the load is known to be inside the store and stays there until release_get, so the
  // checks below really run during it.
  ASSERT_TRUE(store->wait([&] { return store->get_started; }));
  EXPECT_TRUE(s->loading());
  // The call does not block on the load. It returns a local error with a retry time, so there is
  // no HTTP status.
  const auto waiting = s->bearer_token();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, "waiting_storage");
  EXPECT_EQ(waiting.error().message, "正在讀取登入資料…");
  EXPECT_EQ(waiting.error().retry_after, 1u);
  EXPECT_EQ(waiting.error().status, std::nullopt);

  // A sign-in completes during the load: its token is used at once, the load
  // result is dropped and the store ends with the new token.
  sign_in_as(*s, "id-token-new", "refresh-new", "3600");
  EXPECT_EQ(s->bearer_token(), "id-token-new");
  store->release_get();
  wait_loaded(*s);
  EXPECT_EQ(store_requests(1), std::vector<std::string>{"set:refresh-new"});
  // Two hours outlast the 3600 s token, which forces a refresh. Its request reveals which refresh
  // token is in memory: "stored-old" here would mean that the load had overwritten the sign-in.
  clock.advance(2h);
  (void)s->bearer_token();
  ASSERT_EQ(idp.refreshes().size(), 1u);
  EXPECT_EQ(idp.refreshes()[0].refresh_token, "refresh-new");
}

TEST_F(SignInTest, ASignOutDuringTheLoadEndsWithTheStoredTokenDeleted) {
  store->hold_get = true;
  auto s = make("stored-old");
  ASSERT_TRUE(store->wait([&] { return store->get_started; }));
  s->forget_tokens();
  // The load comes back with "stored-old" only after the sign-out and must not restore the
  // credentials.
  store->release_get();
  wait_loaded(*s);
  EXPECT_EQ(store_requests(1), std::vector<std::string>{"remove"});
  EXPECT_FALSE(s->has_credentials());
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->stored, std::nullopt);
}

TEST_F(SignInTest, AnEmptyStoredTokenIsATokenAndAFailedLoadIsShown) {
  auto s = make("");
  EXPECT_TRUE(s->has_credentials());
  EXPECT_EQ(s->bearer_token(), "id-token-1");
  ASSERT_EQ(idp.refreshes().size(), 1u);
  EXPECT_EQ(idp.refreshes()[0].body, "grant_type=refresh_token&refresh_token=");

  store = std::make_shared<test::StoreRecord>();
  // The load fails, so the value passed to make() is not used. The newline has to show up escaped
  // in the single log line.
  store->get_error = "the keyring is locked\nforged line";
  log = std::make_shared<test::LogRecord>();
  auto failed = make("ignored");
  EXPECT_FALSE(failed->has_credentials());
  EXPECT_EQ(failed->login_error(), "讀不到登入資料,請重新登入");
  EXPECT_EQ(log->copy(), std::vector<std::string>{"讀不到鑰匙圈:the keyring is locked\\nforged line"});
  EXPECT_EQ(failed->bearer_token().error().message, "請先登入");
}

TEST_F(SignInTest, EndpointsFollowTheBaseWithoutItsTrailingSlashes) {
  EXPECT_EQ(sign_in_endpoints(std::string("http://127.0.0.1:9/x//")),
            (SignInEndpoints{"http://127.0.0.1:9/x/auth", "http://127.0.0.1:9/x/token",
                             "http://127.0.0.1:9/x/signInWithIdp", "http://127.0.0.1:9/x/refresh"}));
  EXPECT_EQ(sign_in_endpoints(std::string("")), (SignInEndpoints{"/auth", "/token", "/signInWithIdp", "/refresh"}));
  // A base that is neither https nor loopback is refused before sending, as a RefreshOutcomes row
  // shows, so each default endpoint must be https.
  for (const auto& e : {sign_in_endpoints(std::nullopt).auth, sign_in_endpoints(std::nullopt).token,
                        sign_in_endpoints(std::nullopt).sign_in_with_idp, sign_in_endpoints(std::nullopt).refresh}) {
    EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
  }
}

// ----------------------------------------------------------------------------
// The real Api signs with it

TEST_F(SignInTest, TheApiRefreshesAfterA401AndRepeatsWithTheNewToken) {
  test::ServiceDouble svc;
  svc.script("GET", "/v1/me", ScriptedReply::json(401, R"({"error":"unauthenticated","message":"expired"})"));
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, R"({"ok":true})"));
  auto s = make(std::nullopt);
  // A full hour keeps the token well outside the margin, so the first request goes out with it and
  // the one refresh can only come from the 401.
  sign_in_as(*s, "id-token-own", kRefresh, "3600");
  ApiSettings settings;
  settings.api_url = svc.base_url();
  settings.token_source = s;
  auto api = make_api(settings);
  ASSERT_TRUE(api.has_value());
  const auto result = api->raw_call(api->generation(), http::Method::Get, "/v1/me", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto requests = svc.log();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer id-token-own");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer id-token-1");
  EXPECT_EQ(idp.refreshes().size(), 1u);
  // A sign-out through the Api reaches the sign-in state.
  api->sign_out();
  EXPECT_FALSE(s->has_credentials());
}

// ----------------------------------------------------------------------------
// The process-wide state (each in a fresh process: the cell is filled for good)

TEST(SignInCellDeathTest, TheFirstStoreIsKeptAndLaterOnesAreReleasedUnused) {
  // The threadsafe style runs the test binary again for the child, so the process-wide cell starts
  // empty there whatever ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The checks run in the child, and the parent sees only its exit code. Failures are therefore
  // counted and turned into 0 or 1.
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&](bool ok) { failures += ok ? 0 : 1; };
        check(SignIn::existing() == nullptr);
        auto first = std::make_shared<test::StoreRecord>();
        first->stored = "kept";
        auto second = std::make_shared<test::StoreRecord>();
        std::vector<std::future<Result<std::shared_ptr<SignIn>>>> callers;
        callers.push_back(std::async(std::launch::async, [&] {
          return SignIn::install({"k", "c", "s"}, std::make_unique<test::RecordingStore>(first));
        }));
        auto installed = callers.back().get();
        for (int i = 0; i < 8; ++i) {
          // The first install has already finished, so which store wins is settled; these calls
          // race only among themselves. `i` is captured by value because the loop moves on while
          // the threads run. Odd values call shared, even ones offer `second`.
          callers.push_back(std::async(std::launch::async, [&, i]() -> Result<std::shared_ptr<SignIn>> {
            if (i % 2) return SignIn::shared({"other", "", ""});
            return SignIn::install({"other", "", ""}, std::make_unique<test::RecordingStore>(second));
          }));
        }
        check(installed.has_value());
        for (std::size_t i = 1; i < callers.size(); ++i) {
          // The loop starts at 1 because the first future was already consumed, and get() may be
          // called only once.
          auto got = callers[i].get();
          check(got.has_value() && *got == *installed);
        }
        check(SignIn::existing() == *installed);
        check((*installed)->api_key() == "k");
        check(second->wait([&] { return second->destroyed; }));
        check(second->calls.empty());
        check(first->wait([&] { return !first->calls.empty(); }));
        for (int i = 0; i < 4000 && (*installed)->loading(); ++i) std::this_thread::sleep_for(5ms);
        check((*installed)->has_credentials());
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With nothing installed, shared() creates the state itself. Its load finds no token, so it must
// end with loading over and no credentials.
TEST(SignInCellDeathTest, SharedAloneMakesAMemoryStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto made = SignIn::shared({"k", "", ""});
        bool ok = made.has_value() && SignIn::existing() == *made;
        for (int i = 0; i < 4000 && (*made)->loading(); ++i) std::this_thread::sleep_for(5ms);
        ok = ok && !(*made)->has_credentials() && !(*made)->loading();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sign_in_tests
}  // namespace tova
