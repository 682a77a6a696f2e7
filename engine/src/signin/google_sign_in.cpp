/*
 * Runs a browser sign-in in two halves. The calling thread opens the listener, stores the pending
 * state, verifier and redirect address in the shared SignIn, and hands the listener to a detached
 * thread. That thread serves one connection at a time until one settles the outcome, the time
 * limit passes or the cancel flag is raised. A matching redirect goes through two exchanges, the
 * first one's token feeding the second, and the resulting pair is committed only if no sign-out
 * came in between.
 */
#include "engine/src/signin/google_sign_in.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/src/rt/thread.h"
#include "core/src/text/env.h"
#include "core/src/text/log_escape.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/signin/exchange.h"
#include "engine/src/signin/loopback_http.h"
#include "engine/src/signin/loopback_listener.h"
#include "engine/src/signin/loopback_socket.h"
#include "engine/src/start/deployment_defaults.h"

namespace tova {

namespace {

// The token endpoint's answer as read here; other members are ignored.
struct GoogleToken {
  std::string id_token;

  static auto json_fields() {
    using namespace json;
    return fields(field("id_token", &GoogleToken::id_token));
  }
};

// The body of the identity sign-in, its members in this order.
struct IdpSignInBody {
  std::string post_body;
  std::string request_uri;
  // Both flags go out as true, since sign_in_with_google fills in only the two strings.
  bool return_idp_credential = true;
  bool return_secure_token = true;

  static auto json_fields() {
    using namespace json;
    return fields(field("postBody", &IdpSignInBody::post_body), field("requestUri", &IdpSignInBody::request_uri),
                  field("returnIdpCredential", &IdpSignInBody::return_idp_credential),
                  field("returnSecureToken", &IdpSignInBody::return_secure_token));
  }
};

// What the thread "sign-in" owns.
struct RedirectWait {
  // Counted from the start of the sign-in, on the calling thread: a thread that
  // is slow to get going does not get longer.
  Instant started;
  std::chrono::milliseconds time_limit;
  // Borrowed, not owned: the clock must outlive the detached thread, which reads it before each
  // accept.
  const Clock* clock;
  // Shared with the SignIn. The wait loop reads it between connections, so raising it does not cut
  // short a redirect already being served.
  CancelFlag cancel;
  signin::LoopbackListener listener;
  // Shared ownership keeps the sign-in state alive for as long as the detached thread runs, as
  // nothing joins that thread.
  std::shared_ptr<SignIn> signin;
  std::shared_ptr<EngineContext> context;
  std::function<void(const std::shared_ptr<EngineContext>&)> account_sync;
  std::string page;
};

// Port 51234 gives the host localhost:51234 followed by /auth/google. The pending record keeps
// this string so that the code exchange repeats exactly what the authorization URL said; OAuth
// requires the two to be identical.
std::string redirect_uri_for(std::uint16_t port) {
  return "http://localhost:" + std::to_string(port) + std::string(signin::kRedirectPath);
}

// Only the challenge derived from the verifier travels through the browser; the verifier itself
// waits in the pending record until exchange_code sends it. Challenge and state are appended
// without encoding, so both must consist of characters that a query takes as they are.
std::string authorization_url(const SignIn& signin, const std::string& redirect_uri, const signin::PkceSecrets& pkce) {
  using signin::percent_encode;
  std::string url = signin.endpoints().auth;
  url += "?client_id=" + percent_encode(signin.client_id());
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&response_type=code&scope=" + percent_encode("openid email profile");
  url += "&code_challenge=" + signin::code_challenge(pkce.verifier);
  url += "&code_challenge_method=S256&state=" + pkce.state;
  // Makes Google show its account chooser even when the browser already has a signed-in account.
  url += "&prompt=select_account";
  return url;
}

// One exchange under the response rule; a clear-text address other than
// loopback is refused before anything is sent.
template <class Record>
tl::expected<Record, SignInFailure> exchange(const SignIn& signin, http::Request request) {
  if (!http::credentials_allowed(request.url)) {
    return tl::unexpected(SignInFailure{SignInFailure::Kind::unreachable, std::string(kSignInClearText)});
  }
  auto outcome =
      signin::classify_exchange<Record>(signin::run_exchange(signin.tasks(), signin.client(), std::move(request)));
  if (auto* failed = std::get_if<signin::Unreachable>(&outcome)) {
    return tl::unexpected(SignInFailure{SignInFailure::Kind::unreachable, std::move(failed->why)});
  }
  if (auto* refused = std::get_if<signin::Refused>(&outcome)) {
    return tl::unexpected(SignInFailure{SignInFailure::Kind::rejected, std::move(refused->why)});
  }
  // Both failure alternatives have returned by now, so the variant holds the record; std::get
  // would throw on anything else.
  return std::move(std::get<Record>(outcome));
}

// The code for Google's ID token.
tl::expected<GoogleToken, SignInFailure> exchange_code(const SignIn& signin, const PendingSignIn& pending,
                                                       const std::string& code) {
  using signin::percent_encode;
  http::Request request;
  request.method = http::Method::Post;
  request.url = signin.endpoints().token;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // query_param has already decoded the code, so it must be encoded again here: a slash in it goes
  // out as %2F. Left raw, a plus sign or an ampersand would change the form's meaning.
  request.body = "code=" + percent_encode(code) + "&client_id=" + percent_encode(signin.client_id()) +
                 "&client_secret=" + percent_encode(signin.client_secret()) +
                 "&redirect_uri=" + percent_encode(pending.redirect_uri) +
                 "&grant_type=authorization_code&code_verifier=" + percent_encode(pending.verifier);
  return exchange<GoogleToken>(signin, std::move(request));
}

// Google's ID token for the identity service's pair.
tl::expected<FirebaseSignIn, SignInFailure> sign_in_with_google(const SignIn& signin, const PendingSignIn& pending,
                                                                const std::string& google_id_token) {
  IdpSignInBody body;
  // A form string carried inside a JSON member. The token goes in unencoded, which works because a
  // JWT consists of letters, digits, dots, hyphens and underscores.
  body.post_body = "id_token=" + google_id_token + "&providerId=" + std::string(kGoogleProviderId);
  body.request_uri = pending.redirect_uri;
  http::Request request;
  request.method = http::Method::Post;
  request.url = signin.endpoints().sign_in_with_idp + "?key=" + signin::percent_encode(signin.api_key());
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::to_text(body);
  return exchange<FirebaseSignIn>(signin, std::move(request));
}

// Where the browser goes after a completed sign-in: the signed-in page, with
// this installation's analytics id after "#app=" while usage reporting is on
// (the fragment stays in the browser; the page reads it there).
std::string signed_in_location(const std::string& page) {
  std::string location = page;
  if (auto config = analytics_config()) location += "#app=" + config->app_id;
  return location;
}

// Shows the browser a message and ends the wait with the same text. It leaves the login error
// alone: callers whose failure belongs to the current sign-in set that first.
SignInFinished finish(int fd, std::string message) {
  signin::send_answer(fd, signin::result_page_answer(message));
  return SignInFinished{std::move(message)};
}

// The steps after the pending sign-in was taken out: every outcome ends it.
RedirectOutcome complete_sign_in(int fd, SignIn& signin, const signin::LoopbackRequest& request,
                                 const PendingSignIn& pending, std::uint64_t generation, const std::string& page) {
  // For endings that have no exchange failure to report: an error from the provider, a missing
  // code, or a commit refused after a sign-out.
  const auto not_completed = [&] {
    signin.set_login_error(std::string(kSignInNotCompleted));
    return finish(fd, std::string(kSignInNotCompleted));
  };
  // Looked at before the code, so a redirect carrying both counts as a failure. A member who
  // declines consent comes back this way.
  if (signin::query_param(request.query, "error")) return not_completed();
  const std::optional<std::string> code = signin::query_param(request.query, "code");
  if (!code) return not_completed();

  // Both exchanges run while the browser's connection stays open, so the page it finally gets
  // reflects the real outcome.
  auto google = exchange_code(signin, pending, *code);
  if (!google) return finish(fd, report_sign_in_failure(signin, google.error()));
  auto pair = sign_in_with_google(signin, pending, google->id_token);
  if (!pair) return finish(fd, report_sign_in_failure(signin, pair.error()));
  // Must precede the success answer: if the generation has moved during the exchanges, the pair is
  // dropped and the browser sees the failure page.
  if (!commit_sign_in(signin, generation, std::move(*pair))) return not_completed();

  if (page.empty()) {
    signin::send_answer(fd, signin::signed_in_answer());
  } else {
    signin::send_answer(fd, signin::redirect_answer(signed_in_location(page)));
  }
  return SignedIn{};
}

// The body of thread "sign-in".
void wait_for_redirect(RedirectWait wait) {
  const Instant start = wait.started;
  // Stays KeepWaiting on time-out, cancellation or a failed accept, and so none of these starts
  // the account sync below.
  RedirectOutcome result = KeepWaiting{};
  const auto cancelled = [&] { return wait.cancel->load(std::memory_order_acquire); };
  // The limit bounds the wait for a redirect, not the work after it. With the default 300 seconds,
  // a redirect accepted at second 299 is still served to its end.
  while (!cancelled() && wait.clock->now() - start < wait.time_limit) {
    signin::Accepted accepted = wait.listener.accept();
    if (std::holds_alternative<signin::NoConnectionYet>(accepted)) {
      std::this_thread::sleep_for(kAcceptNap);  // resumes by itself after a signal
      continue;
    }
    if (auto* failed = std::get_if<signin::AcceptFailed>(&accepted)) {
      // Nothing the member can act on: the time-out's silence, with a trace.
      wait.signin->log("登入用的 port 出錯:" + escape_for_log(failed->why));
      break;
    }
    // Owns the connection for the rest of this pass; handle_redirect only borrows the descriptor
    // to read and answer.
    const signin::SocketFd connection = std::move(std::get<signin::SocketFd>(accepted));
    result = handle_redirect(connection.get(), *wait.signin, wait.listener.port(), wait.page);
    // A request for something else, such as the browser's icon lookup, keeps the loop going. A
    // redirect with the wrong state ends it.
    if (!std::holds_alternative<KeepWaiting>(result)) break;
  }
  wait.listener.close();
  // The flag names this particular wait, as a newer sign-in may have registered its own through
  // replace_cancel by now.
  wait.signin->clear_cancel(wait.cancel);
  if (std::holds_alternative<SignedIn>(result)) {
    if (wait.account_sync) {
      wait.account_sync(wait.context);
    } else {
      spawn_account_sync(wait.context);
    }
  }
}

}  // namespace

// The listener, the configuration check and the random draw can each fail before set_pending and
// replace_cancel are reached, so such a failure leaves an older waiting sign-in undisturbed.
Result<std::string> start_google_sign_in(const std::shared_ptr<SignIn>& signin, std::shared_ptr<EngineContext> context,
                                         GoogleSignInHooks hooks) {
  auto listener = signin::LoopbackListener::open();
  if (!listener) return tl::unexpected(listener.error());
  // The port is part of the redirect address, which is why the listener has to be open before the
  // URL can be built.
  const std::string redirect_uri = redirect_uri_for(listener->port());
  // Returning closes the listener.
  if (signin->client_id().empty() || signin->api_key().empty()) return fail(std::string(kSignInNotConfigured));
  auto pkce = signin::draw_pkce_secrets(hooks.entropy);
  if (!pkce) return tl::unexpected(pkce.error());
  std::string url = authorization_url(*signin, redirect_uri, *pkce);

  // Stored before the thread starts and before the URL is returned, so a redirect cannot arrive
  // ahead of the record it is matched against.
  signin->set_pending(PendingSignIn{pkce->state, pkce->verifier, redirect_uri});
  signin->set_login_error(std::nullopt);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  signin->replace_cancel(cancel);

  // The listener is moved out here, so its port had to be read earlier. signed_in_page() is
  // evaluated on the calling thread, even when a hook supplies the page.
  RedirectWait wait{hooks.clock->now(),
                    hooks.time_limit,
                    hooks.clock,
                    cancel,
                    std::move(*listener),
                    signin,
                    std::move(context),
                    std::move(hooks.account_sync),
                    hooks.signed_in_page.value_or(signed_in_page())};
  try {
    // Mutable because the captured wait is moved on into wait_for_redirect, which takes it by
    // value.
    std::thread thread([wait = std::move(wait)]() mutable {
      const rt::ThreadSetUp thread_set_up("sign-in");
      wait_for_redirect(std::move(wait));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // The wait (its listener included) went with the thread that never ran.
    return fail(e.code().message());
  }
  return url;
}

std::string signed_in_page() {
  if (auto page = env_or_default(env_text("TOVALUNE_SIGNED_IN_PAGE"), std::nullopt)) return *page;
  return built_in_defaults().signed_in_page;
}

RedirectOutcome handle_redirect(int fd, SignIn& signin, std::uint16_t port, const std::string& page) {
  const signin::LoopbackRequest request = signin::read_loopback_request(fd, port);
  if (!signin::is_redirect(request)) {
    signin::send_answer(fd, signin::not_found_answer());
    return KeepWaiting{};
  }
  // The generation this sign-in completes at: a sign-out from here on refuses
  // the commit.
  const std::uint64_t generation = signin.api_state()->generation.load(std::memory_order_acquire);
  const std::optional<PendingSignIn> pending =
      signin.take_pending_matching(signin::query_param(request.query, "state"));
  // A link of another sign-in (or of none): only the browser hears of it, and
  // the member starts again.
  if (!pending) return finish(fd, std::string(kStaleSignInLink));
  return complete_sign_in(fd, signin, request, *pending, generation, page);
}

// The detail goes to the log only. The browser and the login error get one of two fixed texts, so
// a server's wording does not reach the page.
std::string report_sign_in_failure(SignIn& signin, const SignInFailure& failure) {
  const bool unreachable = failure.kind == SignInFailure::Kind::unreachable;
  signin.log((unreachable ? "連不上登入服務:" : "登入被拒絕:") + escape_for_log(failure.message));
  std::string shown(unreachable ? kSignInUnreachable : kSignInNotCompleted);
  signin.set_login_error(shown);
  return shown;
}

// If the redirect was served at generation 7 and a sign-out has since made it 8,
// lock_if_current(7) fails and the pair is discarded. Otherwise the tokens are stored and 7
// becomes 8.
ApiResult<Done> commit_sign_in(SignIn& signin, std::uint64_t generation, FirebaseSignIn pair) {
  const std::shared_ptr<AuthState> auth = signin.api_state();
  // Has to stay in scope until the return, so that the check, the store and the raised generation
  // form one step under the lock.
  auto held = auth->lock_if_current(generation);
  if (!held) return tl::unexpected(std::move(held.error()));
  signin.store_tokens(std::move(pair.id_token), std::move(pair.refresh_token), pair.expires_in);
  auth->generation.fetch_add(1, std::memory_order_acq_rel);
  return Done{};
}

}  // namespace tova
