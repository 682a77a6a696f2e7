/*
 * Keeps the member's tokens, renews them over HTTPS and mirrors the refresh token into a store.
 * bearer_token serves the cached ID token or goes through refresh_tokens, which notes the
 * generation, runs the exchange without a lock, and applies the outcome only after lock_if_current
 * has accepted that generation. Token changes reach the store through a queue read by one detached
 * thread, which first loads the stored token. That thread and the SignIn object share the queue,
 * the counters and the text slots by shared_ptr, so either may outlive the other.
 */
#include "engine/src/signin/sign_in.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <variant>

#include "core/src/json/record.h"
#include "core/src/rt/thread.h"
#include "core/src/text/env.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/signin/exchange.h"
#include "engine/src/signin/loopback_http.h"
#include "engine/src/signin/pkce.h"

namespace tova {

namespace {

constexpr std::string_view kWaitingStorage = "正在讀取登入資料…";
constexpr std::string_view kSignInFirst = "請先登入";
constexpr std::string_view kSignInExpired = "登入已失效,請重新登入";
constexpr std::string_view kStoreUnreadable = "讀不到登入資料,請重新登入";

// The refresh endpoint's reply; other members are ignored, a repeated one makes
// it unreadable.
struct FirebaseRefresh {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;  // seconds as decimal text

  static auto json_fields() {
    using namespace json;
    return fields(field("id_token", &FirebaseRefresh::id_token), field("refresh_token", &FirebaseRefresh::refresh_token),
                  field("expires_in", &FirebaseRefresh::expires_in));
  }
};

using RefreshOutcome = signin::ExchangeOutcome<FirebaseRefresh>;

// Lets bearer_token tell a caller to come back later while the stored token is still being read,
// instead of telling a member who may be signed in to sign in.
ApiError waiting_storage() {
  ApiError e;
  e.code = "waiting_storage";
  e.message = std::string(kWaitingStorage);
  e.retry_after = 1;
  return e;
}

// The body of thread "storage": the load, then the requests in sending order.
void run_storage(std::shared_ptr<StorageQueue> requests, std::unique_ptr<TokenStore> store,
                 std::shared_ptr<StorageState> storage, std::shared_ptr<LockedText> refresh_token,
                 std::shared_ptr<LockedText> login_error, std::uint64_t changes_at_start, SignInLog log) {
  // A token change while the store was read overtakes the load: the counter is
  // compared under the lock of the slot about to be written, and every change
  // raises it before it writes a slot.
  auto loaded = store->get();
  if (!loaded) {
    std::lock_guard lock(login_error->mutex);
    if (storage->changes.load(std::memory_order_acquire) == changes_at_start) {
      log("讀不到鑰匙圈:" + escape_for_log(loaded.error().message));
      login_error->value = std::string(kStoreUnreadable);
    }
  } else {
    // Either order ends with the newer token: a change that has already raised the counter makes
    // the load step aside, and one that raises it after the comparison waits for this lock and
    // then overwrites the loaded value.
    std::lock_guard lock(refresh_token->mutex);
    if (storage->changes.load(std::memory_order_acquire) == changes_at_start) refresh_token->value = std::move(*loaded);
  }
  // Cleared only after the slot is written. The release pairs with the acquire in loading(), so a
  // caller that sees false also finds the loaded token.
  storage->loading.store(false, std::memory_order_release);

  // Two optionals are nested here: an empty outer one ends the thread, an empty inner one asks for
  // the stored token to be deleted.
  while (auto request = requests->next()) {
    if (*request) {
      store->set(**request);
    } else {
      store->remove();
    }
  }
}

// The process-wide cell: written once under the mutex, then only read.
std::mutex g_cell_mutex;
std::shared_ptr<SignIn> g_cell;
// Lets existing() read g_cell without the mutex; it is set after the pointer has been written.
std::atomic<bool> g_cell_filled{false};

}  // namespace

SignInLog stderr_sign_in_log() {
  // The precision bounds the output because a string_view need not end in a NUL.
  return [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
}

// ----------------------------------------------------------------------------
// Time

std::uint64_t unix_ms(const Clock& clock) noexcept {
  const auto since = clock.wall_now().time_since_epoch();
  // A negative count cast to unsigned would become a time near the top of the range.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t expiry_ms(std::uint64_t now_ms, std::uint64_t lifetime_s) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The product and the sum can each overflow, so each is checked before it is computed. With
  // now_ms 1000 and a lifetime of 3600 the result is 3601000.
  if (lifetime_s > kMax / 1000) return kMax;
  const std::uint64_t lifetime_ms = lifetime_s * 1000;
  return lifetime_ms > kMax - now_ms ? kMax : now_ms + lifetime_ms;
}

std::uint64_t parse_lifetime(std::string_view text) noexcept {
  text = trim_white_space(text);
  // Only one plus sign is dropped; "-5", "++5" and a lone "+" all give the default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultLifetimeS;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultLifetimeS;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether the next step would overflow before taking it. After 1844674407370955161 a
    // digit 5 still fits and gives the largest 64-bit value, while a 6 returns the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultLifetimeS;
    value = value * 10 + digit;
  }
  return value;
}

// ----------------------------------------------------------------------------
// Endpoints

SignInEndpoints sign_in_endpoints(const std::optional<std::string>& base) {
  if (!base) {
    return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
            "https://identitytoolkit.googleapis.com/v1/accounts:signInWithIdp",
            "https://securetoken.googleapis.com/v1/token"};
  }
  std::string b = *base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return {b + "/auth", b + "/token", b + "/signInWithIdp", b + "/refresh"};
}

SignInEndpoints sign_in_endpoints() { return sign_in_endpoints(env_text("TOVALUNE_SIGNIN_BASE")); }

// ----------------------------------------------------------------------------
// Storage channel

void StorageQueue::send(StorageRequest request) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    requests.push_back(std::move(request));
  }
  // Notified after the mutex is released, so the woken thread does not run straight into a held
  // lock.
  arrived.notify_one();
}

void StorageQueue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  arrived.notify_all();
}

std::optional<StorageRequest> StorageQueue::next() {
  std::unique_lock lock(mutex);
  arrived.wait(lock, [&] { return closed || !requests.empty(); });
  // After the wait, an empty queue can only mean that it was closed. Requests left at the close
  // are still handed out first, so a token sent just before is still passed to the store.
  if (requests.empty()) return std::nullopt;
  StorageRequest r = std::move(requests.front());
  requests.pop_front();
  // Wrapped in a second optional, so a delete request arrives as a present but empty value and
  // does not look like the end of the queue.
  return r;
}

// ----------------------------------------------------------------------------
// Creation

SignIn::SignIn(SignInKeys keys, SignInEndpoints endpoints, SignInHooks hooks, ApiThread tasks, http::Client client,
               std::shared_ptr<StorageQueue> storage_requests, std::shared_ptr<StorageState> storage,
               std::shared_ptr<LockedText> refresh_token, std::shared_ptr<LockedText> login_error)
    : keys_(std::move(keys)),
      endpoints_(std::move(endpoints)),
      hooks_(std::move(hooks)),
      tasks_(std::move(tasks)),
      client_(std::move(client)),
      storage_requests_(std::move(storage_requests)),
      storage_(std::move(storage)),
      refresh_token_(std::move(refresh_token)),
      login_error_(std::move(login_error)) {}

// Without the close the detached thread would wait in next() forever and keep the store and the
// shared records alive.
SignIn::~SignIn() { storage_requests_->close(); }

Result<std::shared_ptr<SignIn>> SignIn::start_storage(const SignInKeys& keys, SignInEndpoints endpoints,
                                                      std::unique_ptr<TokenStore> store, SignInHooks hooks) {
  auto requests = std::make_shared<StorageQueue>();
  auto storage = std::make_shared<StorageState>();
  auto refresh_token = std::make_shared<LockedText>();
  auto login_error = std::make_shared<LockedText>();

  try {
    // The captured shared_ptr copies keep the records alive for a thread nobody joins. The
    // starting count is passed as a literal 0: read inside the thread, it could already include a
    // change made before the thread ran, and the load would then overwrite that change.
    std::thread thread([=, store = std::move(store), log = hooks.log]() mutable {
      const rt::ThreadSetUp thread_set_up("storage");
      run_storage(requests, std::move(store), storage, refresh_token, login_error, 0, log);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // The store went with the lambda; nothing is loaded and requests are lost.
    hooks.log(std::string("開不了儲存執行緒:") + e.what());
    // Left at true, this would make bearer_token answer "waiting" for good whenever no fresh ID
    // token is cached.
    storage->loading.store(false, std::memory_order_release);
    requests->close();
  }

  auto tasks = spawn_api_thread();
  if (!tasks) {
    // The storage thread may already be running at this point; closing the queue is what lets it
    // end when creation fails.
    requests->close();
    return fail("開不了 API 執行緒");
  }
  http::ClientConfig config;
  config.timeout = hooks.request_timeout;
  // The client runs on the I/O context of the task list's runtime, so the tasks must exist first
  // and are moved into the object only afterwards.
  auto client = http::Client::make(tasks->runtime().io(), std::move(config));
  if (!client) {
    requests->close();
    return fail("建不了 HTTPS 用戶端");
  }
  // Plain new, because make_shared cannot reach the private constructor.
  return std::shared_ptr<SignIn>(new SignIn(keys, std::move(endpoints), std::move(hooks), std::move(*tasks),
                                            std::move(*client), std::move(requests), std::move(storage),
                                            std::move(refresh_token), std::move(login_error)));
}

Result<std::shared_ptr<SignIn>> SignIn::install(const SignInKeys& keys, std::unique_ptr<TokenStore> store) {
  if (auto made = existing()) return made;
  std::lock_guard lock(g_cell_mutex);
  // Checked again under the mutex: two callers can both find the cell empty above, and the second
  // must not start another storage thread.
  if (g_cell) return g_cell;  // made while this caller waited; `store` goes unused
  auto made = start_storage(keys, sign_in_endpoints(), std::move(store));
  if (!made) return made;
  g_cell = *made;
  // Stored last, with release, so a thread that reads true in existing() also sees the finished
  // pointer. A failed creation returns earlier and leaves the cell empty.
  g_cell_filled.store(true, std::memory_order_release);
  return made;
}

Result<std::shared_ptr<SignIn>> SignIn::shared(const SignInKeys& keys) {
  if (auto made = existing()) return made;
  return install(keys, std::make_unique<MemoryTokenStore>());
}

std::shared_ptr<SignIn> SignIn::existing() {
  if (!g_cell_filled.load(std::memory_order_acquire)) return nullptr;
  return g_cell;  // never written again once filled
}

// ----------------------------------------------------------------------------
// Tokens

ApiResult<std::string> SignIn::bearer_token() {
  const std::uint64_t now = unix_ms(*hooks_.clock);
  {
    std::lock_guard lock(id_token_lock_);
    // Strictly more than the margin left: a token with exactly the margin is
    // stale. Written without now + margin, which could wrap.
    if (id_token_ && id_token_->expires_at_ms > kTokenMarginMs && id_token_->expires_at_ms - kTokenMarginMs > now) {
      // With an expiry of 1000000 the token is served at 699999 and no longer at 700000.
      return id_token_->token;
    }
  }
  // Asked after the cache, so a token from a sign-in finished during the load is usable at once,
  // and before the refresh token, which may merely not have been read yet.
  if (loading()) return tl::unexpected(waiting_storage());
  // With neither token the member is told to sign in. With only a stale ID token the call goes on
  // to refresh_tokens, which discards it and reports the sign-in as expired.
  if (!refresh_token_->copy()) {
    std::lock_guard lock(id_token_lock_);
    if (!id_token_) return tl::unexpected(ApiError::unauthenticated(std::string(kSignInFirst)));
  }
  if (auto refreshed = refresh_tokens(); !refreshed) return tl::unexpected(std::move(refreshed.error()));
  std::lock_guard lock(id_token_lock_);
  // Another thread may have dropped the tokens between the refresh and this lock.
  if (!id_token_) return tl::unexpected(ApiError::unauthenticated(std::string(kSignInExpired)));
  // The margin is not tested again: a new token with a lifetime under 300 seconds would otherwise
  // never be handed out.
  return id_token_->token;
}

ApiResult<Done> SignIn::refresh() { return refresh_tokens(); }

// Leaves the tokens and the generation alone, so a later call can try the same refresh token
// again. The precise reason goes to the log only; the member sees the general text.
ApiError SignIn::unreachable(std::string_view why) {
  hooks_.log("連不上登入服務:" + escape_for_log(why));
  login_error_->replace(std::string(kSignInUnreachable));
  return ApiError::unreachable(std::string(kSignInUnreachable));
}

ApiError SignIn::refused(std::uint64_t g0, std::string_view why) {
  hooks_.log("refresh token 被拒絕:" + escape_for_log(why));
  auto held = auth_state_->lock_if_current(g0);
  // Without the lock nothing is dropped: the refusal concerns a token read under g0, which may
  // have been replaced since.
  if (!held) return std::move(held.error());
  drop_tokens();
  login_error_->replace(std::string(kSignInExpired));
  // Raised while `held` is still in scope, so the drop and the new generation form one step for
  // others that take this lock.
  auth_state_->generation.fetch_add(1, std::memory_order_acq_rel);
  return ApiError::unauthenticated(std::string(kSignInExpired));
}

ApiResult<Done> SignIn::refresh_tokens() {
  // Read before the token is copied. In the opposite order, a forget_tokens between the two reads
  // would pair the old token with the new generation, and the reply could bring back a sign-in
  // that had just been forgotten.
  const std::uint64_t g0 = auth_state_->generation.load(std::memory_order_acquire);
  const std::optional<std::string> refresh_token = refresh_token_->copy();
  if (!refresh_token) {
    std::lock_guard lock(id_token_lock_);
    id_token_.reset();
    return tl::unexpected(ApiError::unauthenticated(std::string(kSignInExpired)));
  }

  // A request without a key can only be refused, and a refusal deletes the
  // stored token; a clear-text address would carry the token and the key to
  // anyone on the path. Neither is sent.
  const std::string url = endpoints_.refresh + "?key=" + signin::percent_encode(keys_.api_key);
  // Treated as unreachable rather than refused, which keeps the stored token until the
  // configuration is put right.
  if (keys_.api_key.empty()) return tl::unexpected(unreachable(kSignInNotConfigured));
  if (!http::credentials_allowed(url)) return tl::unexpected(unreachable(kSignInClearText));

  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // A raw "&" in a form body would start a new field and a "+" would be read as a space.
  request.body = "grant_type=refresh_token&refresh_token=" + signin::percent_encode(*refresh_token);
  // No lock is held while the exchange runs; it is bounded by the client's limit.
  RefreshOutcome outcome =
      signin::classify_exchange<FirebaseRefresh>(signin::run_exchange(tasks_, client_, std::move(request)));

  if (auto* failed = std::get_if<signin::Unreachable>(&outcome)) return tl::unexpected(unreachable(failed->why));
  if (auto* refusal = std::get_if<signin::Refused>(&outcome)) return tl::unexpected(refused(g0, refusal->why));
  auto& tokens = std::get<FirebaseRefresh>(outcome);
  auto held = auth_state_->lock_if_current(g0);
  if (!held) return tl::unexpected(std::move(held.error()));
  // Runs with `held` in scope, as store_tokens requires. A successful refresh does not raise the
  // generation; refused and forget_tokens do.
  store_tokens(std::move(tokens.id_token), std::move(tokens.refresh_token), tokens.expires_in);
  return Done{};
}

void SignIn::store_tokens(std::string id_token, std::string refresh_token, std::string_view lifetime) {
  // The lifetime counts from the handling of the reply: "3600" gives now plus 3600000 ms.
  const std::uint64_t expires = expiry_ms(unix_ms(*hooks_.clock), parse_lifetime(lifetime));
  {
    std::lock_guard lock(id_token_lock_);
    id_token_ = IdToken{std::move(id_token), expires};
  }
  // Raised before the slots and the request, so a load still running sees it.
  storage_->changes.fetch_add(1, std::memory_order_acq_rel);
  // Sent as a copy before the next line moves the string away; swapped, the store would be given a
  // moved-from text.
  storage_requests_->send(refresh_token);
  refresh_token_->replace(std::move(refresh_token));
  login_error_->replace(std::nullopt);
}

void SignIn::drop_tokens() {
  // Raised first, so a load still running leaves the slot empty instead of bringing the dropped
  // token back.
  storage_->changes.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(id_token_lock_);
    id_token_.reset();
  }
  refresh_token_->replace(std::nullopt);
  // A redirect that arrives later then finds no pending sign-in to match.
  set_pending(std::nullopt);
  // Queued behind any earlier store request, so the deletion is carried out after it.
  storage_requests_->send(std::nullopt);
}

void SignIn::forget_tokens() {
  // Locks whatever the generation is, unlike refused: forgetting applies to the tokens held now,
  // not to those of an earlier request.
  std::lock_guard lock(auth_state_->lock);
  drop_tokens();
  auth_state_->generation.fetch_add(1, std::memory_order_acq_rel);
}

void SignIn::abort_tasks() { tasks_.abort_tasks(); }

std::shared_ptr<AuthState> SignIn::api_state() { return auth_state_; }

bool SignIn::has_credentials() const {
  {
    // The block releases this lock before the refresh token's own lock is taken, so the two are
    // never held together.
    std::lock_guard lock(id_token_lock_);
    if (id_token_) return true;
  }
  return refresh_token_->copy().has_value();
}

std::optional<PendingSignIn> SignIn::pending() const {
  std::lock_guard lock(pending_lock_);
  return pending_;
}

void SignIn::set_pending(std::optional<PendingSignIn> pending) {
  std::lock_guard lock(pending_lock_);
  pending_ = std::move(pending);
}

std::optional<PendingSignIn> SignIn::take_pending_matching(const std::optional<std::string>& state) {
  std::lock_guard lock(pending_lock_);
  if (!pending_ || !state || !signin::same_secret(*state, pending_->state)) return std::nullopt;
  std::optional<PendingSignIn> taken = std::move(pending_);
  // A moved-from optional still counts as filled; without the reset a second redirect would be
  // compared with leftover contents. Since the match and the removal share one lock, only one
  // caller can take the sign-in.
  pending_.reset();
  return taken;
}

void SignIn::replace_cancel(CancelFlag flag) {
  std::lock_guard lock(cancel_lock_);
  // The older flag is set before it is replaced, as this may be the last place that can reach it.
  // No flag is held before the first sign-in or after clear_cancel.
  if (cancel_) cancel_->store(true, std::memory_order_release);
  cancel_ = std::move(flag);
}

void SignIn::clear_cancel(const CancelFlag& flag) {
  std::lock_guard lock(cancel_lock_);
  // Compares the pointers, not the flag values. If sign-in B has replaced A, A's late clear finds
  // B's flag and leaves it in place.
  if (cancel_ == flag) cancel_.reset();
}

}  // namespace tova
