// Google sign-in through the browser against the identity double, with the test
// playing the browser: it asks the double's "/auth" for the returned address,
// follows the 302 to the sign-in's loopback listener and reads what it shows.
// The PKCE secrets and the address byte for byte; the whole road to a kept
// pair, the keyring request and the account fetch with the new token; every way
// a sign-in fails, in the login error, the page and the log; time-out, cancel,
// strays and hostile clients on the listener; no secret in any log line.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/rt/clock.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/signin/google_sign_in.h"
#include "engine/src/signin/loopback_http.h"
#include "engine/src/signin/loopback_listener.h"
#include "engine/src/signin/pkce.h"
#include "engine/src/signin/keychain_token_store.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/signin/system_browser.h"
#include "engine/tests/inner_tests.h"
#include "engine/tests/profile_test_support.h"
#include "engine/tests/sign_in_support.h"
#include "engine/tests/test_browser.h"
#include "tests/support/identity_double/identity_double.h"
#include "tests/support/keyring/private_keyring.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace google_sign_in_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// The key and the secret both hold characters that percent encoding rewrites, so their raw and
// encoded spellings differ and SetUp has to register the two forms separately.
const std::string kKey = "AIza-test-key+/=";
const std::string kClient = "client-7.apps.example";
const std::string kSecret = "client-secret+/=";
const std::string kPage = "https://tovalune.example/signed-in";

// RFC 7636, Appendix B: the verifier's 32 octets.
constexpr std::array<unsigned char, 32> kRfcVerifierOctets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                              125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                              191, 240, 91,  88,  5,   88,  83,  132, 141, 121};

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  // The count takes in the entries "." and ".." and the descriptor that opendir itself holds, so
  // the number is too high by a fixed amount. It is only fit for comparison with another call of
  // this function. If the folder can't be opened the result is 0.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

// `url` with the query parameter `name` given `value`, or removed without one.
std::string with_param(const std::string& url, const std::string& name, const std::optional<std::string>& value) {
  // The value goes in as given, without encoding, and the other parameters keep their order. An
  // address without a question mark is treated as one with an empty query.
  const auto question = url.find('?');
  std::string out = url.substr(0, question);
  std::string query = question == std::string::npos ? "" : url.substr(question + 1);
  std::vector<std::string> pieces;
  bool replaced = false;
  // With the query "state=x&code=y" (14 characters) the first piece ends at 7 and the next starts
  // at 8. There find gives npos, the min turns it into 14, and `at` becomes 15, which ends the
  // loop. The test for an empty query keeps an address without parameters from gaining an empty
  // piece.
  for (std::size_t at = 0; at <= query.size() && !query.empty();) {
    const auto amp = std::min(query.find('&', at), query.size());
    std::string piece = query.substr(at, amp - at);
    // Matching on the name together with "=" keeps "code" from also hitting "code_challenge=...".
    // A match without a value is simply not copied, which is how a parameter is removed.
    if (piece.rfind(name + "=", 0) == 0) {
      if (value) pieces.push_back(name + "=" + *value);
      replaced = true;
    } else {
      pieces.push_back(piece);
    }
    at = amp + 1;
  }
  // A parameter that wasn't there before is appended at the end, but only when there is a value to
  // give it.
  if (!replaced && value) pieces.push_back(name + "=" + *value);
  // The separator is chosen by position, so removing the first parameter still leaves a "?" in
  // front of the next one, and removing the last remaining one leaves no "?" at all.
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i == 0 ? "?" : "&") + pieces[i];
  return out;
}

std::uint16_t port_of(const PendingSignIn& pending) {
  const auto colon = pending.redirect_uri.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(pending.redirect_uri.substr(colon + 1)));
}

// Joins one SignIn to the identity double, a recording log, a recording token store and the
// account service of the base fixture. Tests call start() and then play the browser with the
// address it returns. The sign-in itself goes on in a thread of its own, so its effects are mostly
// polled for, and the counters it touches are atomic.
class GoogleSignInTest : public test::ProfileFixture {
 protected:
  // The failure table calls this again for each row, so whatever a row looks at must be made new
  // here. The double and the draw counter are members that are not reset; they carry on from row
  // to row.
  void SetUp() override {
    test::ProfileFixture::SetUp();
    log = std::make_shared<test::LogRecord>();
    store = std::make_shared<test::StoreRecord>();
    syncs = 0;
    ports.clear();
    idp.expect_client(kClient, kSecret);
    // The double's codes and tokens have fixed prefixes: no line may hold one.
    for (const std::string& secret : {kKey, kSecret, std::string("4/code-"), std::string("google-id-"),
                                      std::string("fb-id-"), std::string("fb-refresh-")}) {
      // Registered as written and percent-encoded, because an encoded secret in a logged address
      // or form body would not match the raw text.
      log->add_secret(secret);
      log->add_secret(signin::percent_encode(secret));
    }
    // The sign-in has to exist before the API is built, since the API takes it as the source of
    // its bearer token. That link is what lets the account fetch go out with the new token.
    signin_ = make_sign_in(kClient, kKey);
    ApiSettings s;
    s.api_url = svc->base_url();
    s.token_source = signin_;
    ctx->api = std::make_shared<Api>(*make_api(s));
    svc->set_default("GET", "/v1/me", ScriptedReply::json(200, test::me_body({"hair.2"}, std::nullopt)));
    // The lambda owns a share of the sign-in. TearDown must therefore clear this hook as well as
    // signin_, or the object would live on.
    hooks.find_sign_in = [s = signin_] { return s; };
  }
  void TearDown() override {
    // Every sign-in thread ends (cancelled) and lets the context go before the
    // fixture that its hooks point at.
    if (signin_) signin_->replace_cancel(std::make_shared<std::atomic<bool>>(true));
    // Sign-in threads hold a share of the context. A count of 1 means that the fixture is the last
    // holder, so nothing can still reach the hooks when the base fixture is taken down.
    EXPECT_TRUE(test::eventually([&] { return ctx.use_count() == 1; }));
    test::ProfileFixture::TearDown();
    // The analytics configuration is process-wide, so it is put back here to keep one test's app
    // id out of the next test's landing address.
    replace_analytics_config_for_tests(std::nullopt);
    // The sign-in state's kept-alive connections close with it, before the
    // double would wait out their keep-alive time.
    hooks.find_sign_in = nullptr;
    signin_.reset();
  }

  // Client id and API key are parameters so that a test can leave one of them empty. The new
  // sign-in shares the fixture's log and store records.
  std::shared_ptr<SignIn> make_sign_in(const std::string& client_id, const std::string& api_key) {
    SignInHooks h;
    h.log = test::recording_log(log);
    auto made = SignIn::start_storage({api_key, client_id, kSecret}, sign_in_endpoints(idp.base_url()),
                                      std::make_unique<test::RecordingStore>(store), h);
    EXPECT_TRUE(made.has_value());
    // The stored token is loaded in the background. Waiting here, for at most 4000 times 5 ms or
    // 20 s, keeps that load from mixing with what the test does next.
    for (int i = 0; i < 4000 && (*made)->loading(); ++i) std::this_thread::sleep_for(5ms);
    return *made;
  }

  // The hooks are built anew for each start and copy time_limit at that moment, so a test that
  // wants another limit must set it before calling start().
  GoogleSignInHooks sign_in_hooks() {
    GoogleSignInHooks h;
    h.clock = &clock;
    h.time_limit = time_limit;
    h.signed_in_page = kPage;
    // Distinct bytes for every draw, so that two sign-ins have two states.
    h.entropy = [this](std::span<unsigned char> out) {
      // A sign-in draws twice, first for the verifier and then for the state. The first sign-in's
      // state thus starts with the byte 61 (draw 1) and the second's with 183 (draw 3). As 61 is
      // odd, the starting byte repeats only after 256 draws.
      const int draw = draws.fetch_add(1);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(draw * 61 + i * 7);
      return true;
    };
    // Counts the call and then runs the real account sync, so a test can check both that the hook
    // fired and that the request reached the service.
    h.account_sync = [this](const std::shared_ptr<EngineContext>& c) {
      syncs.fetch_add(1);
      spawn_account_sync(c, hooks);
    };
    return h;
  }

  // Starts a sign-in; its verifier joins the secrets.
  std::string start() {
    // On failure the test is marked failed and an empty address is returned, so the caller carries
    // on with nothing to follow.
    auto url = start_google_sign_in(signin_, ctx, sign_in_hooks());
    EXPECT_TRUE(url.has_value()) << url.error().message;
    if (!url) return {};
    const auto pending = signin_->pending();
    EXPECT_TRUE(pending.has_value());
    if (pending) {
      // The verifier is random per sign-in and can only be registered once the pending sign-in
      // exists, unlike the fixed secrets in SetUp.
      log->add_secret(pending->verifier);
      ports.push_back(port_of(*pending));
    }
    return *url;
  }

  // The listener on `port` is gone: connections are refused.
  static bool refused(std::uint16_t port) {
    // The listener is closed by the sign-in's thread, so one attempt could come too early. Each
    // probe that does connect is closed without a byte, which the waiting listener has to survive
    // like any other stray.
    return test::eventually([&] {
      const int fd = test::connect_loopback(port);
      if (fd < 0) return true;
      ::close(fd);
      return false;
    });
  }

  std::vector<std::string> store_calls_after_load() {
    auto calls = store->calls_copy();
    // The first recorded call is the load made while the sign-in was being built. Dropping it
    // leaves what the sign-in under test did to the store.
    if (!calls.empty()) calls.erase(calls.begin());
    return calls;
  }

  test::IdentityDouble idp{kKey};
  // The sign-in's time limit is measured on this clock, so no wait runs out until a test advances
  // it, however slow the machine is.
  ManualClock clock;
  std::chrono::milliseconds time_limit = kSignInTimeLimit;
  std::shared_ptr<test::LogRecord> log = std::make_shared<test::LogRecord>();
  std::shared_ptr<test::StoreRecord> store = std::make_shared<test::StoreRecord>();
  std::shared_ptr<SignIn> signin_;
  // Shared by all sign-ins of a test and not reset between rows, which keeps the states of
  // successive sign-ins apart.
  std::atomic<int> draws{0};
  std::atomic<int> syncs{0};
  // Ports in the order of the starts; the last one belongs to the newest sign-in.
  std::vector<std::uint16_t> ports;
};

// ----------------------------------------------------------------------------
// The secrets and the address

TEST(Pkce, TheRfcVectorAndTheEncodings) {
  const std::string verifier = signin::base64url(kRfcVerifierOctets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(signin::code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Every draw: 43 and 22 characters of the unpadded URL-safe alphabet.
  for (int i = 0; i < 50; ++i) {
    const auto drawn = signin::draw_pkce_secrets(signin::system_entropy);
    ASSERT_TRUE(drawn.has_value());
    // The lengths follow from six bits per character without padding: 32 octets are 256 bits and
    // need 43 characters, 16 octets are 128 bits and need 22.
    EXPECT_EQ(drawn->verifier.size(), 43u);
    EXPECT_EQ(drawn->state.size(), 22u);
    for (const std::string* s : {&drawn->verifier, &drawn->state}) {
      EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << *s;
    }
  }
  // A failing entropy source has to surface as an error. Going on with an unfilled buffer would
  // give a predictable verifier and state.
  const auto failing = signin::draw_pkce_secrets([](std::span<unsigned char>) { return false; });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message, "讀不到系統亂數");

  EXPECT_TRUE(signin::same_secret("abc", "abc"));
  EXPECT_FALSE(signin::same_secret("abc", "abd"));
  // Unequal lengths count as different even when one text is the beginning of the other, and an
  // empty text does not match a non-empty one.
  EXPECT_FALSE(signin::same_secret("abc", "abcd"));
  EXPECT_FALSE(signin::same_secret("", "a"));
}

// The browser is started from this process: neither the listener nor a
// connection it accepted may be inherited by it.
TEST(LoopbackListener, IsNonBlockingAndNothingOfItOutlivesAnExec) {
  auto listener = signin::LoopbackListener::open();
  ASSERT_TRUE(listener.has_value()) << listener.error().message;
  EXPECT_NE(listener->port(), 0);
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFL) & O_NONBLOCK);
  // With no client there yet, accept must come back at once and say so. The sign-in's wait depends
  // on this to look at its clock and its cancel flag between attempts.
  EXPECT_TRUE(std::holds_alternative<signin::NoConnectionYet>(listener->accept()));

  const int client = test::connect_loopback(listener->port());
  ASSERT_GE(client, 0);
  signin::Accepted accepted = signin::NoConnectionYet{};
  // The connection may reach the accept queue slightly after connect returns, so accept is
  // repeated until it yields a socket.
  ASSERT_TRUE(test::eventually([&] {
    accepted = listener->accept();
    return std::holds_alternative<signin::SocketFd>(accepted);
  }));
  // On Linux an accepted socket does not inherit close-on-exec from its listener, so the flag has
  // to be set for each connection and is checked separately here.
  EXPECT_TRUE(::fcntl(std::get<signin::SocketFd>(accepted).get(), F_GETFD) & FD_CLOEXEC);
  ::close(client);

  // The port is noted first because the listener is closed before the probe that needs it.
  const std::uint16_t port = listener->port();
  listener->close();
  EXPECT_LT(test::connect_loopback(port), 0);
}

TEST_F(GoogleSignInTest, TheAddressCarriesTheRfcChallengeByteForByte) {
  // An older error is put in place so that the last check shows a successful start clearing it.
  signin_->set_login_error("an older problem");
  GoogleSignInHooks h = sign_in_hooks();
  int draw = 0;
  h.entropy = [&](std::span<unsigned char> out) {
    // The first draw supplies the verifier's 32 octets and the second the state. With octets 0 to
    // 15 the state begins with "AAEC", the encoding of 0, 1, 2, and ends in "ODw" without padding.
    if (draw++ == 0) {
      std::copy(kRfcVerifierOctets.begin(), kRfcVerifierOctets.end(), out.begin());
    } else {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
    }
    return true;
  };
  const auto url = start_google_sign_in(signin_, ctx, h);
  ASSERT_TRUE(url.has_value()) << url.error().message;
  const auto pending = signin_->pending();
  ASSERT_TRUE(pending.has_value());
  ports.push_back(port_of(*pending));
  const std::string port = std::to_string(port_of(*pending));
  EXPECT_EQ(pending->verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pending->state, "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(pending->redirect_uri, "http://localhost:" + port + "/auth/google");
  // The comparison is exact, so it also fixes the order of the parameters and the encoding: the
  // colon and slashes of the redirect address are escaped, and the spaces in the scope become
  // "%20" rather than "+".
  EXPECT_EQ(*url, idp.base_url() +
                      "/auth?client_id=client-7.apps.example&redirect_uri=http%3A%2F%2Flocalhost%3A" + port +
                      "%2Fauth%2Fgoogle&response_type=code&scope=openid%20email%20profile"
                      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                      "&code_challenge_method=S256&state=AAECAwQFBgcICQoLDA0ODw&prompt=select_account");
  EXPECT_EQ(signin_->login_error(), std::nullopt);
}

// ----------------------------------------------------------------------------
// The whole road

TEST_F(GoogleSignInTest, TheWholeRoadKeepsThePairAndFetchesTheAccountWithIt) {
  // Both passes use the same sign-in, so the second one replaces a pair that is already kept. This
  // is why the checks below compare with counts taken at the start of the pass.
  for (const bool analytics : {false, true}) {
    SCOPED_TRACE(analytics ? "analytics on" : "analytics off");
    if (analytics) {
      AnalyticsConfig config;
      config.app_id = "0123456789abcdef0123456789abcdef";
      replace_analytics_config_for_tests(config);
    }
    const std::uint64_t generation = signin_->api_state()->generation.load();
    const std::size_t me_before = requests("GET", "/v1/me").size();
    const std::string url = start();

    const test::BrowserPage page = test::follow_sign_in(url);
    EXPECT_EQ(page.status, 302) << page.raw;
    // With analytics configured the app id travels in the fragment of the landing address, a part
    // that browsers do not send to the server.
    EXPECT_EQ(page.location, analytics ? kPage + "#app=0123456789abcdef0123456789abcdef" : kPage);

    const auto auth = idp.authorizations().back();
    EXPECT_EQ(auth.names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                                    "code_challenge", "code_challenge_method", "state", "prompt"}));
    EXPECT_EQ(auth.client_id, kClient);
    EXPECT_EQ(auth.scope, "openid email profile");
    EXPECT_EQ(auth.code_challenge_method, "S256");
    EXPECT_EQ(auth.prompt, "select_account");
    ASSERT_FALSE(idp.token_requests().empty());
    EXPECT_EQ(idp.token_requests().back().refused, "");
    ASSERT_FALSE(idp.sign_in_requests().empty());
    EXPECT_EQ(idp.sign_in_requests().back().refused, "");

    // The double numbers its tokens by identity sign-in: the first pass expects "fb-id-1" and
    // "fb-refresh-1", the second "fb-id-2" and "fb-refresh-2".
    const std::string n = std::to_string(idp.sign_in_requests().size());
    EXPECT_EQ(signin_->api_state()->generation.load(), generation + 1);
    EXPECT_EQ(signin_->login_error(), std::nullopt);
    EXPECT_EQ(signin_->pending(), std::nullopt);
    // The token store is written in the background, so the write is waited for, while the bearer
    // token can be read directly.
    EXPECT_TRUE(store->wait([&] { return store->stored == "fb-refresh-" + n; }));
    EXPECT_EQ(signin_->bearer_token(), "fb-id-" + n);

    // The account sync ran with the new token.
    ASSERT_TRUE(test::eventually([&] { return requests("GET", "/v1/me").size() > me_before; }));
    EXPECT_EQ(requests("GET", "/v1/me").back().header("Authorization"), "Bearer fb-id-" + n);
    EXPECT_TRUE(refused(ports.back()));
    // The counter runs over both passes, hence 1 after the first and 2 after the second: exactly
    // one sync per sign-in.
    EXPECT_EQ(syncs.load(), analytics ? 2 : 1);
    // The refresh token that was kept is one the service accepts.
    EXPECT_TRUE(signin_->refresh().has_value());
  }
  EXPECT_TRUE(log->copy().empty());
}

// ----------------------------------------------------------------------------
// Failures

struct FailureRow {
  // One failure: what goes wrong, and what must then be seen in the login error, the page, the log
  // and the pending sign-in. The defaults describe an undisturbed road, so a row names only what
  // differs.
  const char* name;
  std::function<void(test::IdentityDouble&)> script = [](test::IdentityDouble&) {};
  // Edits the address the provider sent the browser back to.
  std::function<std::string(std::string)> redirect = [](std::string s) { return s; };
  bool sign_out_first = false;           // a sign-out before the browser comes back
  bool sign_out_during_identity = false;  // a sign-out while the identity service holds its answer
  // expected
  std::optional<std::string> login_error{};
  std::string page{};
  std::string log_prefix{};  // empty: no log line
  // False where the line ends in a parser's own description of the problem; then only the
  // beginning is compared.
  bool whole_line = true;  // the line is exactly log_prefix
  // True where the returned state did not match. Such an address says nothing about the sign-in
  // that is pending, so that entry stays even though the listener closes.
  bool pending_kept = false;
};

TEST_F(GoogleSignInTest, EachFailureShowsItsTextLogsItsLineAndEndsTheSignIn) {
  const std::string stale(kStaleSignInLink);
  const std::string again(kSignInNotCompleted);
  const std::string unreachable(kSignInUnreachable);
  // The rows fall into three groups. A state that matches no pending sign-in gives the stale-link
  // page and neither a login error nor a log line. A refusal, a missing code or a sign-out midway
  // asks the user to sign in again. A 503 or an incomplete answer counts as the service being
  // unreachable.
  const std::vector<FailureRow> rows = {
      {.name = "a state of another sign-in",
       .redirect = [](std::string s) { return with_param(s, "state", "AAECAwQFBgcICQoLDA0ODx"); },
       .page = stale,
       .pending_kept = true},
      {.name = "no state",
       .redirect = [](std::string s) { return with_param(s, "state", std::nullopt); },
       .page = stale,
       .pending_kept = true},
      {.name = "no pending sign-in (signed out meanwhile)", .sign_out_first = true, .page = stale},
      {.name = "an error parameter",
       .script = [](test::IdentityDouble& d) { d.script_auth_error("access_denied"); },
       .login_error = again,
       .page = again},
      {.name = "no code",
       .redirect = [](std::string s) { return with_param(s, "code", std::nullopt); },
       .login_error = again,
       .page = again},
      {.name = "an empty code, refused by the token endpoint",
       .redirect = [](std::string s) { return with_param(s, "code", ""); },
       .login_error = again,
       .page = again,
       .log_prefix = "登入被拒絕:HTTP 400 INVALID_GRANT"},
      {.name = "token endpoint 503",
       .script = [](test::IdentityDouble& d) { d.script_token(ScriptedReply::json(503, "{}")); },
       .login_error = unreachable,
       .page = unreachable,
       .log_prefix = "連不上登入服務:HTTP 503"},
      {.name = "token endpoint 200 without id_token",
       .script = [](test::IdentityDouble& d) { d.script_token(ScriptedReply::json(200, R"({"access_token":"a"})")); },
       .login_error = unreachable,
       .page = unreachable,
       .log_prefix = "連不上登入服務:回應看不懂:",
       .whole_line = false},
      {.name = "identity 400 whose message holds a line break",
       .script =
           [](test::IdentityDouble& d) {
             // In this raw literal "\n" is a JSON escape, so the parsed message holds a real line
             // break. The expected log line has a backslash and an "n" instead, which keeps text
             // from the service from starting a log line of its own.
             d.script_sign_in(ScriptedReply::json(400, R"({"error":{"message":"BAD\nidp 說:<x>"}})"));
           },
       .login_error = again,
       .page = again,
       .log_prefix = "登入被拒絕:HTTP 400 BAD\\nidp 說:<x>"},
      {.name = "identity 400 not JSON",
       .script =
           [](test::IdentityDouble& d) {
             // Built by hand to carry an HTML content type. With no readable error message the log
             // line ends right after the status and its space, and the HTML body stays out of the
             // log.
             ScriptedReply r;
             r.status = 400;
             r.body = "<html>no</html>";
             r.content_type = "text/html";
             d.script_sign_in(r);
           },
       .login_error = again,
       .page = again,
       .log_prefix = "登入被拒絕:HTTP 400 "},
      {.name = "identity 200 without refreshToken",
       .script =
           [](test::IdentityDouble& d) {
             // An id token alone is not enough: without the refresh token the pair is incomplete,
             // and the checks below require that no part of it was kept.
             d.script_sign_in(ScriptedReply::json(200, R"({"idToken":"fb-id-x","expiresIn":"3600"})"));
           },
       .login_error = unreachable,
       .page = unreachable,
       .log_prefix = "連不上登入服務:回應看不懂:",
       .whole_line = false},
      {.name = "a sign-out while the identity service holds its answer",
       .sign_out_during_identity = true,
       .login_error = again,
       .page = again},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh sign-in, log and store, so that one row's error or log line can't
    // satisfy or spoil the next.
    TearDown();
    SetUp();
    row.script(idp);
    std::shared_ptr<test::Hold> hold;
    // The held answer would be a valid pair. Only the sign-out that happens while it is on its way
    // makes this row fail, which shows that a late answer can't sign the user in again.
    if (row.sign_out_during_identity) {
      hold = std::make_shared<test::Hold>();
      ScriptedReply held = ScriptedReply::json(
          200, R"({"idToken":"fb-id-held","refreshToken":"fb-refresh-held","expiresIn":"3600"})");
      held.hold = hold;
      idp.script_sign_in(held);
    }
    const std::string url = start();
    // Copied now, because most rows clear the pending sign-in before its state and port are
    // compared further down.
    const PendingSignIn pending = *signin_->pending();
    const std::uint64_t generation = signin_->api_state()->generation.load();
    // Forgetting the tokens also drops the pending sign-in, so the state that the browser brings
    // back no longer matches anything.
    if (row.sign_out_first) signin_->forget_tokens();

    // The browser gets its page only after the identity service has answered. It runs in another
    // thread so that this one can sign out and then release the held answer.
    auto browsing = std::async(std::launch::async, [&] { return test::follow_sign_in(url, row.redirect); });
    if (hold) {
      // Waiting for the request to arrive places the sign-out after the code exchange and before
      // the identity answer; signing out earlier would test the stale-link case instead.
      ASSERT_TRUE(hold->wait_arrived());
      signin_->forget_tokens();
      hold->release();
    }
    const test::BrowserPage page = browsing.get();

    EXPECT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.raw, signin::result_page_answer(row.page));
    EXPECT_EQ(signin_->login_error(), row.login_error);
    const auto lines = log->copy();
    if (row.log_prefix.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      if (row.whole_line) {
        EXPECT_EQ(lines[0], row.log_prefix);
      } else {
        EXPECT_EQ(lines[0].rfind(row.log_prefix, 0), 0u) << lines[0];
      }
    }
    if (row.pending_kept) {
      ASSERT_TRUE(signin_->pending().has_value());
      EXPECT_EQ(signin_->pending()->state, pending.state);
    } else {
      EXPECT_EQ(signin_->pending(), std::nullopt);
    }
    // Nothing kept: no tokens, no keyring write, the generation moved only by
    // the sign-outs.
    EXPECT_FALSE(signin_->has_credentials());
    // A sign-out may remove the stored token, but a failed sign-in must not cause a save or any
    // other call.
    for (const auto& call : store_calls_after_load()) EXPECT_EQ(call, "remove");
    // Each sign-out moves the generation by one and a failed sign-in by none, so the two sign-out
    // rows expect one more than the value read after the start.
    const std::uint64_t sign_outs = (row.sign_out_first || row.sign_out_during_identity) ? 1 : 0;
    EXPECT_EQ(signin_->api_state()->generation.load(), generation + sign_outs);
    EXPECT_TRUE(refused(port_of(pending)));
    EXPECT_EQ(syncs.load(), 0);
  }
}

TEST_F(GoogleSignInTest, AnotherSignInOrTheTimeLimitEndsTheWaitSilently) {
  // A second sign-in cancels the first: its port is soon refused, a redirect
  // carrying the first state to the second port is a stale link and ends the
  // second as well.
  const std::string first = start();
  const PendingSignIn first_pending = *signin_->pending();
  const std::string second = start();
  const PendingSignIn second_pending = *signin_->pending();
  EXPECT_NE(first_pending.state, second_pending.state);
  EXPECT_TRUE(refused(port_of(first_pending)));
  // Keeps the query of the first sign-in's redirect but sends it to the second one's port, so the
  // second listener sees a well-formed request with a foreign state.
  const test::BrowserPage stale = test::follow_sign_in(first, [&](std::string s) {
    return "http://localhost:" + std::to_string(port_of(second_pending)) + "/auth/google?" +
           s.substr(s.find('?') + 1);
  });
  EXPECT_EQ(stale.raw, signin::result_page_answer(kStaleSignInLink));
  EXPECT_TRUE(refused(port_of(second_pending)));
  EXPECT_EQ(signin_->pending()->state, second_pending.state);

  // A third sign-in completes on its own port.
  const std::string third = start();
  EXPECT_EQ(test::follow_sign_in(third).location, kPage);
  // Only the third sign-in finished, so one sync is expected in total; the cancelled and the stale
  // one must not have caused any.
  EXPECT_TRUE(test::eventually([&] { return syncs.load() == 1; }));

  // The time limit on the injected clock: nothing logged, nothing shown.
  signin_->set_login_error(std::nullopt);
  // Read by the next start(); the sign-ins above ran with the default limit.
  time_limit = 1s;
  start();
  const PendingSignIn waiting = *signin_->pending();
  clock.advance(999ms);
  std::this_thread::sleep_for(60ms);  // three naps: the wait goes on
  // A successful connect shows that the listener is still open at 999 ms of the 1000 ms limit.
  const int fd = test::connect_loopback(port_of(waiting));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);  // an empty request: not found, and on it goes
  // This brings the clock to exactly 1000 ms, so reaching the limit is enough to end the wait; it
  // need not be exceeded.
  clock.advance(1ms);
  EXPECT_TRUE(refused(port_of(waiting)));
  EXPECT_EQ(signin_->login_error(), std::nullopt);
  // Running out of time closes the listener but leaves the pending entry in place, as the stale
  // link does.
  EXPECT_EQ(signin_->pending()->state, waiting.state);
  EXPECT_TRUE(log->copy().empty());
}

TEST_F(GoogleSignInTest, StraysGetNotFoundAndTheRedirectStillCompletes) {
  // Taken before the listener opens, so that the check at the end covers every descriptor the
  // sign-in adds.
  const int descriptors = open_descriptors();
  const std::string url = start();
  const std::uint16_t port = ports.back();
  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string not_found = signin::not_found_answer();

  struct Stray {
    const char* name;
    std::string bytes;
  };
  // Two of the texts contain NUL bytes and are built with an explicit length, 11 and 36, because a
  // plain literal would be cut at the first NUL. The long request has no final blank line, so it
  // has to be refused while still incomplete.
  const Stray strays[] = {
      {"the browser's icon", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n"},
      {"another host", "GET /auth/google?state=x&code=y HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
                           "\r\n\r\n"},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"NUL bytes", std::string("GET /auth/google\0?state=x HTTP/1.1\r\n", 36) + host + "\r\n"},
      {"10,000 bytes without an end", "GET /auth/google?state=" + std::string(10'000, 'a')},
      {"a POST", "POST /auth/google HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
  };
  // The strays go one after another to the same port, so each answer also shows that the listener
  // survived the one before.
  for (const Stray& stray : strays) {
    SCOPED_TRACE(stray.name);
    EXPECT_EQ(test::raw_exchange(port, stray.bytes).raw, not_found);
  }
  // A client that resets at once, and one that trickles a byte now and then
  // until the read's time limit.
  {
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end, so the listener meets a connection that fails under it.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  {
    const int fd = test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Four bytes at 100 ms intervals keep the request alive but unfinished. The listener may
    // already have hung up, and MSG_NOSIGNAL keeps a send in that case from ending the test
    // process with SIGPIPE.
    for (char c : std::string("GET ")) {
      (void)::send(fd, &c, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
    std::array<char, 256> buf{};
    // Blocks until the listener gives up on the request and answers. An error gives -1, which is
    // read as an empty text and fails the comparison.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    EXPECT_EQ(std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0), not_found);
    ::close(fd);
  }
  EXPECT_EQ(signin_->login_error(), std::nullopt);
  ASSERT_TRUE(signin_->pending().has_value());

  // Still waiting: the real redirect completes the sign-in.
  EXPECT_EQ(test::follow_sign_in(url).location, kPage);
  EXPECT_TRUE(refused(port));
  EXPECT_TRUE(test::eventually([&] { return syncs.load() == 1; }));
  EXPECT_TRUE(log->copy().empty());
  // The listener and every accepted connection are closed; only the sign-in
  // state's own kept-alive connections to the provider remain.
  ctx->api->tasks().abort_all();
  // Closing happens in other threads, so the count is polled. The 2 is an upper bound for the
  // connections that may remain, which is why fewer also pass.
  EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= descriptors + 2; })) << open_descriptors();
}

TEST_F(GoogleSignInTest, ASignInThatCannotStartLeavesNoListenerAndNoPendingSignIn) {
  struct Case {
    const char* name;
    std::string client_id;
    std::string api_key;
    bool entropy_fails;
    std::string error;
  };
  const Case cases[] = {
      {"no API key", kClient, "", false, std::string(kSignInNotConfigured)},
      {"no client id", "", kKey, false, std::string(kSignInNotConfigured)},
      {"no random bytes", kClient, kKey, true, "讀不到系統亂數"},
  };
  // size() counts the bytes of the UTF-8 text, not its characters, so a change to the wording is
  // likely to show up here.
  EXPECT_EQ(std::string(kSignInNotConfigured).size(), 81u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sign-in of its own for each case; the fixture's stays untouched. It is built before the
    // descriptors are counted, so its own are part of the baseline.
    auto s = make_sign_in(c.client_id, c.api_key);
    // A start that fails must leave the older error standing, in contrast to a successful one,
    // which clears it.
    s->set_login_error("kept");
    GoogleSignInHooks h = sign_in_hooks();
    int draws_made = 0;
    h.entropy = [&](std::span<unsigned char>) {
      ++draws_made;
      return !c.entropy_fails;
    };
    const int descriptors = open_descriptors();
    const auto url = start_google_sign_in(s, ctx, h);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, c.error);
    // Exact equality without polling: a failed start must have closed whatever it opened by the
    // time it returns.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(draws_made, c.entropy_fails ? 1 : 0);  // the configuration is looked at first
    EXPECT_EQ(s->pending(), std::nullopt);
    EXPECT_EQ(s->login_error(), "kept");
  }
}

// The code exchange and the identity sign-in refuse to send secrets in the
// clear to anything but loopback.
TEST_F(GoogleSignInTest, AClearTextProviderIsNeverSentTheCode) {
  SignInHooks h;
  h.log = test::recording_log(log);
  SignInEndpoints endpoints = sign_in_endpoints(idp.base_url());
  // Only the token endpoint is moved to plain HTTP on a host that is not loopback. The
  // authorization step still goes to the double, so the browser comes back with a real code and
  // the refusal happens at the exchange.
  endpoints.token = "http://token.example/token";
  auto s = *SignIn::start_storage({kKey, kClient, kSecret}, endpoints,
                                  std::make_unique<test::RecordingStore>(store), h);
  // start() and TearDown both work on signin_, so the replacement has to be stored there to be
  // started and later cancelled.
  signin_ = s;
  const std::string url = start();
  const test::BrowserPage page = test::follow_sign_in(url);
  EXPECT_EQ(page.raw, signin::result_page_answer(kSignInUnreachable));
  EXPECT_EQ(log->copy(), (std::vector<std::string>{"連不上登入服務:" + std::string(kSignInClearText)}));
  EXPECT_TRUE(idp.token_requests().empty());
}

// ----------------------------------------------------------------------------
// The system browser: GIO's default handler of the scheme, in a child process
// whose desktop folders name a handler of the test's own that writes down the
// arguments it was given.

std::string read_file(const std::string& path) {
  // A file that can't be opened reads as empty, so a handler that did not run shows up as a failed
  // comparison in the caller.
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
    std::fclose(f);
  }
  return out;
}

void write_file(const std::string& path, const std::string& text) {
  // ASSERT_NE needs a function returning void, and it leaves only this helper: the failure is
  // recorded, but the calling test goes on.
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(SystemBrowserDeathTest, TheAddressReachesTheHandlerAsOneArgumentAndNeverAShell) {
  // In this style the child starts the executable afresh instead of forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it finds the folder through
  // the environment it inherited.
  constexpr const char* kFolderVariable = "TOVA_TEST_BROWSER_FOLDER";
  std::string dir;
  if (const char* given = std::getenv(kFolderVariable)) {
    dir = given;
  } else {
    // mkdtemp replaces the six X characters in place, so the string itself becomes the folder's
    // name. It is put in the environment for the child, which would otherwise make a second folder
    // that the parent never looks into.
    std::string pattern = (std::filesystem::temp_directory_path() / "tova-browser-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    ::setenv(kFolderVariable, dir.c_str(), 1);
  }
  // Parent and child both pass through this set-up. Creating an existing folder is no error and
  // the files are rewritten with the same content, so the second pass changes nothing.
  std::filesystem::create_directories(dir + "/data/applications");
  std::filesystem::create_directories(dir + "/config");
  // The handler itself is a test script; what matters is what it was given.
  write_file(dir + "/browser.sh",
             "#!/bin/sh\nprintf '%s' \"$#\" > \"$(dirname \"$0\")/argc\"\n"
             "printf '%s' \"$1\" > \"$(dirname \"$0\")/opened.part\"\n"
             "mv \"$(dirname \"$0\")/opened.part\" \"$(dirname \"$0\")/opened\"\n");
  std::filesystem::permissions(dir + "/browser.sh", std::filesystem::perms::owner_all);
  // The "%u" stands for a single address in a desktop entry. The MimeType line declares both web
  // schemes, and mimeapps.list then makes this entry their default.
  write_file(dir + "/data/applications/tova-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + dir +
                 "/browser.sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_file(dir + "/config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=tova-test-browser.desktop\n"
             "x-scheme-handler/http=tova-test-browser.desktop\n");

  // The address is full of shell syntax: a semicolon, ${IFS}, command substitution, backticks,
  // quotes and a pipe. Were it passed through a shell, the embedded touch commands could create
  // "pwned" or "pwned2" in the test folder.
  const std::string url = "https://accounts.example/auth?client_id=a&state=b;touch${IFS}" + dir +
                          "/pwned&x=$(touch%20" + dir + "/pwned2)&y=`id`&z='\"|";
  // The environment changes stay in the child. Its exit code tells the failures apart: 3 for a
  // scheme that should have been refused, 2 for an address that could not be opened, 4 for a
  // handler that wrote nothing within 2000 times 5 ms, or 10 s.
  EXPECT_EXIT(
      {
        ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir + "/config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        // Other schemes are never handed to the desktop.
        for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "tovalune://x", ""}) {
          if (open_in_system_browser(refused)) std::_Exit(3);
        }
        const auto opened = open_in_system_browser(url);
        if (!opened) {
          std::fprintf(stderr, "%s\n", opened.error().message.c_str());
          std::_Exit(2);
        }
        for (int i = 0; i < 2000 && !std::filesystem::exists(dir + "/opened"); ++i) std::this_thread::sleep_for(5ms);
        std::_Exit(std::filesystem::exists(dir + "/opened") ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // The script writes the argument count first and renames the finished address file into place
  // last. Once "opened" exists, both files are therefore complete.
  EXPECT_EQ(read_file(dir + "/opened"), url);
  EXPECT_EQ(read_file(dir + "/argc"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/pwned2"));
  ::unsetenv(kFolderVariable);
  // With an error code the removal does not throw, so a leftover file can't fail a test whose
  // checks have passed.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// ----------------------------------------------------------------------------
// The whole road into a real Secret Service: gnome-keyring on a private session
// bus. The outer test starts this executable again inside it, running only the
// inner test, which exists only there.

constexpr const char* kKeyringService = "app.test.TovaLune.GoogleSignIn";

std::string secret_tool_lookup() {
  // Looks the token up from outside the program by the service and account attributes. Without a
  // match the output is empty, which is how the caller recognises a deleted entry.
  const std::string command =
      std::string("secret-tool lookup service ") + kKeyringService + " account firebase-refresh-token 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

// Runs without the fixture, on the default clock, entropy and time limit, and with the real token
// store in place of the recording one.
void whole_road_into_the_keyring() {
  test::IdentityDouble idp(kKey);
  idp.expect_client(kClient, kSecret);
  auto log = std::make_shared<test::LogRecord>();
  for (const std::string& secret : {kKey, kSecret, std::string("4/code-"), std::string("google-id-"),
                                    std::string("fb-id-"), std::string("fb-refresh-")}) {
    log->add_secret(secret);
  }
  SignInHooks h;
  h.log = test::recording_log(log);
  auto made = SignIn::start_storage({kKey, kClient, kSecret}, sign_in_endpoints(idp.base_url()),
                                    std::make_unique<KeychainTokenStore>(kKeyringService, h.log), h);
  ASSERT_TRUE(made.has_value());
  const std::shared_ptr<SignIn> s = *made;
  ASSERT_TRUE(test::eventually([&] { return !s->loading(); }));
  auto ctx = test::lobby_context();
  std::atomic<int> syncs{0};
  GoogleSignInHooks gh;
  gh.signed_in_page = kPage;
  // Only counts: this test is about the stored token, so no account is fetched.
  gh.account_sync = [&](const std::shared_ptr<EngineContext>&) { syncs.fetch_add(1); };
  const auto url = start_google_sign_in(s, ctx, gh);
  ASSERT_TRUE(url.has_value()) << url.error().message;
  log->add_secret(s->pending()->verifier);

  EXPECT_EQ(test::follow_sign_in(*url).location, kPage);
  // The keyring is written in the background, so it is polled. The double is new here and this is
  // its first sign-in, hence the number 1.
  EXPECT_TRUE(test::eventually([&] { return secret_tool_lookup() == "fb-refresh-1"; })) << secret_tool_lookup();
  EXPECT_TRUE(test::eventually([&] { return syncs.load() == 1; }));
  EXPECT_EQ(s->api_state()->generation.load(), 1u);
  EXPECT_TRUE(log->copy().empty());

  // A sign-out deletes it again.
  s->forget_tokens();
  EXPECT_TRUE(test::eventually([&] { return secret_tool_lookup().empty(); }));
  // The sign-in thread holds the context while it runs. Waiting for the count to drop to 1 keeps
  // it from outliving the locals that the hooks refer to.
  EXPECT_TRUE(test::eventually([&] { return ctx.use_count() == 1; }));
}

// Runs during static initialisation, before the tests are started, so the inner test is registered
// in time for the filter to find it. Without the variable nothing is registered and an ordinary
// run does not see it.
[[maybe_unused]] const bool kInnerRegistered = [] {
  if (std::getenv("TOVA_KEYRING_HOME") == nullptr) return false;
  test::register_inner("GoogleSignInKeyringInside", "TheWholeRoadKeepsTheRefreshTokenInTheKeyring",
                       whole_road_into_the_keyring);
  return true;
}();

TEST(GoogleSignInKeyring, TheWholeRoadKeepsTheRefreshTokenInARealSecretService) {
  const auto run = test::run_with_private_keyring(
      test::KeyringSetup::keyring, {test::self_executable(), "--gtest_filter=GoogleSignInKeyringInside.*"});
  // A missing keyring has its own exit code, so it can be told apart from an inner test that ran
  // and failed.
  if (run.exit_code == test::kKeyringMissing) TOVA_PEER_MISSING() << "no private Secret Service: " << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // An exit code of 0 is not enough, since a filter that matches nothing also ends with success.
  // The summary line proves that the one inner test really ran.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace google_sign_in_tests
}  // namespace tova
