#pragma once

// The sign-in state: the one record of the process that holds the member's
// identity-service credentials (the ID token and its expiry, the refresh token),
// the last sign-in problem to show, the browser sign-in under way, the identity
// service's endpoints and keys, and its own HTTP client and task list on the
// "api" runtime. The API client reaches it only as its TokenSource.
//
// It is made once per process (install or shared) and never released while the
// process runs; engine stops only abort its requests (abort_tasks).
//
// Locks: id_token, refresh_token, login_error, pending and the task list are
// each held only for a read, a copy or a replacement, never two at once and
// never across a network exchange. The AuthState lock is the only one held
// around other work (drop_tokens, store_tokens), and it is always taken first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/token_source.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"
#include "engine/src/signin/signin_log.h"
#include "engine/src/signin/token_store.h"

namespace tova {

// The identity service's addresses, in this order.
struct SignInEndpoints {
  std::string auth;              // OAuth 2.0 authorization endpoint
  std::string token;             // OAuth 2.0 token endpoint
  std::string sign_in_with_idp;  // sign-in with an identity provider's token
  std::string refresh;           // refresh-token exchange
  bool operator==(const SignInEndpoints&) const = default;
};

// [any-thread] The endpoints under TOVALUNE_SIGNIN_BASE (trailing "/" removed;
// "{}/auth", "{}/token", "{}/signInWithIdp", "{}/refresh") when it is set and
// valid UTF-8, else the public https endpoints. The value is not checked: a
// clear-text base other than loopback is refused per request instead.
[[nodiscard]] SignInEndpoints sign_in_endpoints();
// The same, from a given value of the variable.
[[nodiscard]] SignInEndpoints sign_in_endpoints(const std::optional<std::string>& base);

// What the engine start hands over: the identity service's web API key and the
// OAuth client pair, each empty when the configuration has none.
struct SignInKeys {
  std::string api_key;
  std::string client_id;
  std::string client_secret;
};

// Texts the refresh and the browser sign-in share.
// Nothing was sent: the identity service's keys are not configured (81 bytes).
inline constexpr std::string_view kSignInNotConfigured =
    "還沒設定 Google 登入(TOVALUNE_GOOGLE_CLIENT_ID、TOVALUNE_FIREBASE_API_KEY)";
// Nothing was sent: the address would carry a code, a token or the key to anyone
// on the path.
inline constexpr std::string_view kSignInClearText = "登入服務不是 https,不送登入資料";
// The login error of an exchange that found the service unreachable.
inline constexpr std::string_view kSignInUnreachable = "連不上登入服務,檢查網路後再試";

// What tests replace.
struct SignInHooks {
  const Clock* clock = &system_clock();  // its wall_now is "now"
  SignInLog log = stderr_sign_in_log();
  std::chrono::milliseconds request_timeout{10'000};  // per request, the whole exchange
};

// The two counters thread "storage" shares with the sign-in state.
struct StorageState {
  std::atomic<std::uint64_t> changes{0};  // raised by every store_tokens and drop_tokens
  std::atomic<bool> loading{true};        // until the stored token has been read
};

// A text under its own mutex (the refresh token, the login error).
struct LockedText {
  mutable std::mutex mutex;
  std::optional<std::string> value;

  [[nodiscard]] std::optional<std::string> copy() const {
    std::lock_guard lock(mutex);
    return value;
  }
  void replace(std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    value = std::move(text);
  }
};

// A request to thread "storage": a token to store, or none to delete the stored
// one.
using StorageRequest = std::optional<std::string>;

// The unbounded channel to thread "storage". Sends never block; a send after
// close is dropped.
struct StorageQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<StorageRequest> requests;
  bool closed = false;

  void send(StorageRequest request);
  void close();
  // [storage thread] The next request, or none once closed and drained.
  [[nodiscard]] std::optional<StorageRequest> next();
};

struct IdToken {
  std::string token;
  std::uint64_t expires_at_ms = 0;  // Unix time
};

// The browser sign-in waiting for its redirect.
struct PendingSignIn {
  std::string state;         // 22 characters of unpadded Base64url
  std::string verifier;      // the PKCE code verifier, 43 characters
  std::string redirect_uri;  // "http://localhost:PORT/auth/google"
};

// Set to stop a browser sign-in's waiting thread; looked at every 20 ms while it
// is idle and after each connection it served.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A cached ID token is handed out only while it has more than this left, so a
// request signed with it cannot reach the service expired.
inline constexpr std::uint64_t kTokenMarginMs = 300'000;
// The lifetime of an ID token whose reply gave an unreadable one.
inline constexpr std::uint64_t kDefaultLifetimeS = 3600;

// [any-thread] Unix time in milliseconds on `clock`; 0 before 1970.
[[nodiscard]] std::uint64_t unix_ms(const Clock& clock) noexcept;
// [any-thread] now + lifetime seconds, saturated at the largest value instead of
// wrapping: a huge lifetime would otherwise land in the past and refresh before
// every request.
[[nodiscard]] std::uint64_t expiry_ms(std::uint64_t now_ms, std::uint64_t lifetime_s) noexcept;
// [any-thread] The lifetime text of a reply ("3600", " +3600 ") in seconds;
// kDefaultLifetimeS when it is not an unsigned 64-bit decimal number.
[[nodiscard]] std::uint64_t parse_lifetime(std::string_view text) noexcept;

class SignIn final : public TokenSource {
 public:
  // [any-thread] The process's sign-in state, made with `store` when there is
  // none yet; otherwise the existing one, and `store` is released unused.
  // Concurrent callers wait for one creation. Fails with "開不了 API 執行緒" or
  // "建不了 HTTPS 用戶端" (and a later call tries again).
  [[nodiscard]] static Result<std::shared_ptr<SignIn>> install(const SignInKeys& keys, std::unique_ptr<TokenStore> store);
  // [any-thread] The process's sign-in state, made with a new, empty
  // MemoryTokenStore when there is none yet.
  [[nodiscard]] static Result<std::shared_ptr<SignIn>> shared(const SignInKeys& keys);
  // [any-thread] The process's sign-in state once made; never makes one.
  [[nodiscard]] static std::shared_ptr<SignIn> existing();

  // [any-thread] A sign-in state of its own, outside the process cell (install
  // and tests): starts thread "storage" over `store` and takes an ApiThread of
  // its own on the "api" runtime.
  [[nodiscard]] static Result<std::shared_ptr<SignIn>> start_storage(const SignInKeys& keys, SignInEndpoints endpoints,
                                                                     std::unique_ptr<TokenStore> store,
                                                                     SignInHooks hooks = {});

  // Closes the storage channel: thread "storage" ends after the requests sent so
  // far. (The process's own state is never destroyed.)
  ~SignIn() override;
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  // TokenSource. [any-thread, never the "api" thread: they may wait for a refresh]
  ApiResult<std::string> bearer_token() override;
  ApiResult<Done> refresh() override;
  void forget_tokens() override;
  void abort_tasks() override;
  std::shared_ptr<AuthState> api_state() override;

  // [any-thread, never the "api" thread] Exchanges the refresh token for new
  // tokens now.
  [[nodiscard]] ApiResult<Done> refresh_tokens();
  // [any-thread, under the AuthState lock] Keeps a new token pair: the ID token
  // valid for `lifetime` seconds (a reply's text), the refresh token in memory and,
  // through thread "storage", in the store; clears the login error.
  void store_tokens(std::string id_token, std::string refresh_token, std::string_view lifetime);
  // [any-thread, under the AuthState lock] Forgets both tokens and the pending
  // browser sign-in, and deletes the stored token; the login error stays.
  void drop_tokens();

  // [any-thread] An ID token (fresh or not) or a refresh token (even empty) is
  // held; the load of the stored token is not waited for.
  [[nodiscard]] bool has_credentials() const;
  // [any-thread] True until thread "storage" has read the stored token.
  [[nodiscard]] bool loading() const noexcept { return storage_->loading.load(std::memory_order_acquire); }
  // [any-thread] A copy of the last sign-in problem, if any.
  [[nodiscard]] std::optional<std::string> login_error() const { return login_error_->copy(); }
  // [any-thread] Sets or clears the problem shown (the browser sign-in).
  void set_login_error(std::optional<std::string> text) { login_error_->replace(std::move(text)); }

  [[nodiscard]] const std::string& api_key() const noexcept { return keys_.api_key; }
  [[nodiscard]] const std::string& client_id() const noexcept { return keys_.client_id; }
  [[nodiscard]] const std::string& client_secret() const noexcept { return keys_.client_secret; }
  [[nodiscard]] const SignInEndpoints& endpoints() const noexcept { return endpoints_; }
  // [any-thread] The sign-in's own task list and HTTP client (the browser
  // sign-in's requests run there too).
  [[nodiscard]] const ApiThread& tasks() const noexcept { return tasks_; }
  [[nodiscard]] const http::Client& client() const noexcept { return client_; }

  // [any-thread] The browser sign-in under way.
  [[nodiscard]] std::optional<PendingSignIn> pending() const;
  void set_pending(std::optional<PendingSignIn> pending);
  // [any-thread] Takes the pending sign-in out when `state` is its state
  // (compared in constant time); otherwise leaves it and returns none.
  [[nodiscard]] std::optional<PendingSignIn> take_pending_matching(const std::optional<std::string>& state);

  // [any-thread] Makes `flag` the newest browser sign-in's cancel flag, setting
  // the older one's (that thread then ends).
  void replace_cancel(CancelFlag flag);
  // [any-thread] Forgets `flag` when it is still the newest; a newer sign-in's
  // flag stays.
  void clear_cancel(const CancelFlag& flag);

  // [any-thread] Writes one line to the sign-in's log sink.
  void log(std::string_view line) const { hooks_.log(line); }

 private:
  SignIn(SignInKeys keys, SignInEndpoints endpoints, SignInHooks hooks, ApiThread tasks, http::Client client,
         std::shared_ptr<StorageQueue> storage_requests, std::shared_ptr<StorageState> storage,
         std::shared_ptr<LockedText> refresh_token, std::shared_ptr<LockedText> login_error);

  // Refresh outcomes that end unreachable or refused, after their log line.
  ApiError unreachable(std::string_view why);
  ApiError refused(std::uint64_t g0, std::string_view why);

  const SignInKeys keys_;
  const SignInEndpoints endpoints_;
  const SignInHooks hooks_;
  const ApiThread tasks_;
  const http::Client client_;
  const std::shared_ptr<StorageQueue> storage_requests_;
  const std::shared_ptr<StorageState> storage_;
  const std::shared_ptr<LockedText> refresh_token_;
  const std::shared_ptr<LockedText> login_error_;
  const std::shared_ptr<AuthState> auth_state_ = std::make_shared<AuthState>();
  mutable std::mutex id_token_lock_;
  std::optional<IdToken> id_token_;
  mutable std::mutex pending_lock_;
  std::optional<PendingSignIn> pending_;
  std::mutex cancel_lock_;
  CancelFlag cancel_;
};

}  // namespace tova
