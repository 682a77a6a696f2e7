#pragma once

// Google sign-in through the browser: the OAuth 2.0 authorization-code flow with
// PKCE (S256) and a loopback redirect.
//
// start_google_sign_in opens a listener on 127.0.0.1, records the pending
// sign-in (state, verifier, redirect URI) in the sign-in state and returns the
// provider's authorization URL, which the shell opens in the member's browser.
// A detached thread "sign-in" then waits for the browser's redirect; when it
// carries the pending state and a code, the thread exchanges the code for a
// Google ID token, that for the identity service's token pair, keeps the pair
// (store_tokens, the refresh token going on to the keyring), sends the browser
// to the signed-in page and starts the account sync.
//
// Secrets: the code, the verifier, the client secret and every token stay out of
// log lines, errors and pages; log lines carry only the exchanges' own messages,
// escaped.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.h"
#include "core/src/json/record.h"
#include "core/src/rt/clock.h"
#include "engine/src/signin/pkce.h"
#include "engine/src/signin/sign_in.h"

namespace tova {

struct EngineContext;

namespace signin {
class LoopbackListener;
}

// How long the browser has for its redirect, counted from the start.
inline constexpr std::chrono::milliseconds kSignInTimeLimit{300'000};
// The nap between two accepts that found nothing: an idle thread sees its
// cancel flag and its time limit within this.
inline constexpr std::chrono::milliseconds kAcceptNap{20};

// The identity service's identifier of Google as a provider (its published
// value, not a secret).
inline constexpr std::string_view kGoogleProviderId = "google.com";

// The page texts and login errors of the flow.
inline constexpr std::string_view kStaleSignInLink = "這個登入連結不是這次的,請回 Tova Lune 重新按「用 Google 登入」";
inline constexpr std::string_view kSignInNotCompleted = "登入沒有完成,再試一次";

// What tests replace.
struct GoogleSignInHooks {
  const Clock* clock = &system_clock();  // monotonic: the time limit
  std::chrono::milliseconds time_limit = kSignInTimeLimit;
  signin::EntropySource entropy = signin::system_entropy;
  // Starts the account sync after a completed sign-in; empty: spawn_account_sync.
  std::function<void(const std::shared_ptr<EngineContext>&)> account_sync;
  // Where the browser goes after a completed sign-in; none: signed_in_page().
  std::optional<std::string> signed_in_page;
};

// [any-thread] The signed-in page: TOVALUNE_SIGNED_IN_PAGE, else the
// deployment's built-in address; empty when neither names one.
[[nodiscard]] std::string signed_in_page();

// [commands thread] Starts a browser sign-in and returns its authorization URL,
// or the text of why it could not start: "開不了登入用的 port:{}", a system text,
// kSignInNotConfigured (client id or API key empty; checked before any random
// draw), "讀不到系統亂數". An older sign-in still waiting is cancelled; the
// login error is cleared.
[[nodiscard]] Result<std::string> start_google_sign_in(const std::shared_ptr<SignIn>& signin,
                                                       std::shared_ptr<EngineContext> context,
                                                       GoogleSignInHooks hooks = {});

// What one served connection means for the wait.
struct KeepWaiting {};
struct SignedIn {};
struct SignInFinished {
  std::string message;  // what the browser was shown
};
using RedirectOutcome = std::variant<KeepWaiting, SignedIn, SignInFinished>;

// [sign-in thread] Serves one accepted connection `fd` (the caller closes it)
// of the listener on `port`: the not-found reply for anything but the redirect
// (keep waiting); else the stale-link page, a failure page, or the redirect to
// `page` once the pair is kept (a page of its own saying so when `page` is
// empty).
[[nodiscard]] RedirectOutcome handle_redirect(int fd, SignIn& signin, std::uint16_t port, const std::string& page);

// How one of the two sign-in requests failed.
struct SignInFailure {
  enum class Kind { rejected, unreachable } kind;
  std::string message;
};

// [any-thread] Logs the failure ("連不上登入服務:{}" or "登入被拒絕:{}", the
// message escaped) and sets the login error to its text, which it returns.
std::string report_sign_in_failure(SignIn& signin, const SignInFailure& failure);

// The identity service's answer to the sign-in with Google's ID token.
struct FirebaseSignIn {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;  // seconds as decimal text

  static auto json_fields() {
    using namespace json;
    return fields(field("idToken", &FirebaseSignIn::id_token), field("refreshToken", &FirebaseSignIn::refresh_token),
                  field("expiresIn", &FirebaseSignIn::expires_in));
  }
};

// [sign-in thread] Keeps the pair unless the generation moved on from
// `generation` (a sign-out meanwhile: "signed_out", nothing kept); then raises
// the generation, so requests made for the member before are not mistaken for
// this sign-in's.
[[nodiscard]] ApiResult<Done> commit_sign_in(SignIn& signin, std::uint64_t generation, FirebaseSignIn pair);

}  // namespace tova
