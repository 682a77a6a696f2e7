/*
 * Builds the HTTP clients and the Api handle that gives requests their address, authorisation and
 * clients. Copies of a handle point to one Shared block, where the clients, the account and the
 * location have a lock each and the flags are atomics. Work on an account starts by reading the
 * generation and ends in store_account, which refuses the result once that generation is stale.
 */
#include "engine/src/api/api.h"

#include <algorithm>

#include <fmt/format.h>

namespace tova {

Result<HttpClients> build_http_clients(ApiRuntime& runtime, http::Headers default_headers,
                                       std::optional<asio::ip::address> local_address, const HttpTuning& tuning) {
  http::ClientConfig config;
  config.default_headers = default_headers;
  config.local_address = local_address;
  config.max_body_bytes = tuning.max_body_bytes;
  config.ca_file = tuning.ca_file;

  // The time limit is the one setting in which the two clients differ, so the same config is
  // changed between the two make calls.
  config.timeout = tuning.request_timeout;
  auto request = http::Client::make(runtime.io(), config);
  if (!request) return tl::unexpected(request.error());
  config.timeout = tuning.long_poll_timeout;
  auto long_poll = http::Client::make(runtime.io(), config);
  if (!long_poll) return tl::unexpected(long_poll.error());
  return HttpClients{std::move(default_headers), std::move(*request), std::move(*long_poll), local_address};
}

Api::Api(std::string base_url, AuthMode auth, HttpClients clients, ApiThread tasks, std::shared_ptr<AuthState> auth_state,
         HttpTuning tuning)
    : base_url_(std::move(base_url)),
      auth_(std::move(auth)),
      shared_(std::make_shared<Shared>(std::move(clients), std::move(tasks), std::move(auth_state), std::move(tuning))) {}

// The copy holds the same Shared pointer, so a sign-out or an "app_outdated" mark made through
// either handle is seen by both.
Api Api::clone(http::Client client, ApiThread tasks) const {
  Api copy = *this;
  copy.own_client_ = std::move(client);
  copy.own_tasks_ = std::move(tasks);
  return copy;
}

http::Client Api::request_client() const {
  // A clone's client belongs to that handle and is not touched by rebuild_clients, so it needs no
  // lock.
  if (own_client_) return *own_client_;
  std::shared_lock lock(shared_->clients_lock);
  return shared_->clients.request;
}

http::Client Api::long_poll_client() const {
  // A shared lock lets many requests copy at once; only the swap in rebuild_clients shuts them
  // out.
  std::shared_lock lock(shared_->clients_lock);
  return shared_->clients.long_poll;
}

HttpClients Api::clients() const {
  std::shared_lock lock(shared_->clients_lock);
  return shared_->clients;
}

std::uint64_t Api::clients_epoch() const noexcept { return shared_->clients_epoch.load(std::memory_order_acquire); }

Result<Api::Rebind> Api::rebuild_clients(const HttpClients& seen, std::optional<asio::ip::address> local_address) {
  // Built outside the lock: requests keep copying the old clients meanwhile.
  auto fresh = build_http_clients(shared_->tasks.runtime(), seen.default_headers, local_address, shared_->tuning);
  if (!fresh) return tl::unexpected(fresh.error());
  {
    std::unique_lock lock(shared_->clients_lock);
    // Two callers may both have seen address A. The first swaps in clients bound to B; the second
    // then finds B instead of A and drops its own.
    if (shared_->clients.local_address != seen.local_address) return Rebind::overtaken;
    // Swapping moves the old clients into fresh, which is destroyed after this block, so letting
    // go of them does not happen under the lock.
    std::swap(shared_->clients, *fresh);
  }
  // After the swap, so that whoever sees the new epoch also gets the new clients.
  shared_->clients_epoch.fetch_add(1, std::memory_order_acq_rel);
  return Rebind::replaced;  // the old clients go when the last request holding them ends
}

std::uint64_t Api::generation() const noexcept {
  return shared_->auth_state->generation.load(std::memory_order_acquire);
}

ApiResult<AuthLock> Api::lock_auth(std::uint64_t generation) const {
  return shared_->auth_state->lock_if_current(generation);
}

// The sign-in ends before the account is emptied. In the other order, a reply whose generation
// still counted as current could fill the account again between the two steps.
void Api::sign_out() const {
  if (const auto* tokens = std::get_if<Tokens>(&auth_)) {
    tokens->source->forget_tokens();
  } else {
    shared_->auth_state->raise_generation();
  }
  std::lock_guard lock(shared_->account_lock);
  shared_->account.reset();
}

ApiResult<AuthHeader> Api::auth_header() const {
  if (shared_->tasks.is_closed()) return tl::unexpected(ApiError::engine_ending());
  if (const auto* tokens = std::get_if<Tokens>(&auth_)) {
    auto token = tokens->source->bearer_token();
    if (!token) return tl::unexpected(token.error());
    std::string value = fmt::format("Bearer {}", *token);
    // A token with a character that a header may not hold ends here as a local error, before any
    // request is made.
    if (!http::valid_header_value(value)) return tl::unexpected(ApiError::local("authorization 標頭放不進去"));
    return AuthHeader{"authorization", std::move(value)};
  }
  const std::string& name = std::get<DevAccount>(auth_).name;
  // The cast matters where char is signed: the byte 0xE4 would be -28 there and pass as ASCII, but
  // as unsigned it is 228 and is refused.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 128; })) {
    return tl::unexpected(ApiError::local(fmt::format("開發用帳號只能用英數字({}):{}", "TOVALUNE_DEV_ACCOUNT", name)));
  }
  if (!http::valid_header_value(name)) return tl::unexpected(ApiError::local("x-dev-account 標頭放不進去"));
  return AuthHeader{"x-dev-account", name};
}

ApiResult<AuthHeader> Api::auth_header_for(std::string_view url) const {
  // Checked before the token source is asked: a token that may not be sent is
  // never fetched either.
  if (uses_tokens() && !shared_->tasks.is_closed() && !http::credentials_allowed(url)) {
    return tl::unexpected(ApiError::local("API Server 不是 https,不送登入資料"));
  }
  // A closed task list also comes this way, whatever the URL, so the caller gets the engine-ending
  // error and not the one about https.
  return auth_header();
}

bool Api::app_outdated() const noexcept { return shared_->app_outdated.load(std::memory_order_acquire); }

void Api::mark_app_outdated() const noexcept { shared_->app_outdated.store(true, std::memory_order_release); }

std::uint64_t Api::banned() const noexcept { return shared_->banned.load(std::memory_order_acquire); }

// The lock argument is not read. It makes the caller show that it holds the sign-in lock, so the
// generation it checked cannot change before this store.
void Api::mark_banned(std::uint64_t generation, const AuthLock&) const noexcept {
  shared_->banned.store(generation, std::memory_order_release);
}

std::optional<AccountInfo> Api::current_account() const {
  std::lock_guard lock(shared_->account_lock);
  return shared_->account;
}

ApiResult<AccountInfo> Api::store_account(std::uint64_t generation, AccountInfo account) const {
  // Held until the function returns, so the sign-in cannot end between the generation check and
  // the write below.
  auto held = lock_auth(generation);
  if (!held) return tl::unexpected(std::move(held.error()));
  {
    std::lock_guard cell(shared_->account_lock);  // always after the sign-in lock
    // Copied, not moved, because the same value is returned to the caller.
    shared_->account = account;
  }
  return account;
}

std::optional<Geo> Api::geo() const {
  std::lock_guard lock(shared_->geo_lock);
  return shared_->geo;
}

void Api::set_geo(Geo geo) const {
  std::lock_guard lock(shared_->geo_lock);
  shared_->geo = std::move(geo);
}

http::Headers default_app_headers(const std::optional<std::string>& app_version,
                                  const std::optional<std::string>& platform) {
  // Like every header value: no control character other than tab.
  auto acceptable = [](const std::optional<std::string>& v) { return v && http::valid_header_value(*v); };
  http::Headers headers;
  // A missing or unacceptable value just leaves its header out; the engine still starts.
  if (acceptable(app_version)) headers.push_back({"x-app-version", *app_version});
  if (acceptable(platform)) headers.push_back({"x-app-platform", *platform});
  headers.push_back({"x-app-features", "latest-ticket"});
  return headers;
}

Result<Api> make_api(const ApiSettings& settings) {
  // Paths begin with "/" and are appended as they are, so all trailing slashes go: a base ending
  // in "//" would otherwise give "///v1/me".
  std::string base = settings.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  AuthMode auth;
  std::shared_ptr<AuthState> state;
  // A developer account name takes precedence: when one is set, the token source is not looked at
  // and may be null.
  if (!settings.dev_account.empty()) {
    auth = DevAccount{settings.dev_account};
    state = std::make_shared<AuthState>();
  } else {
    if (!settings.token_source) return fail("建不了 API:沒有登入服務");
    // With tokens the sign-in state comes from the source, and sign_out accordingly goes through
    // the source instead of raising the generation itself.
    state = settings.token_source->api_state();
    auth = Tokens{settings.token_source};
  }

  auto thread = spawn_api_thread();
  if (!thread) return tl::unexpected(thread.error().wrap("開不了 API 執行緒"));
  // The clients are built on this thread's runtime, so the thread must exist first, and it moves
  // into the handle only once they are made. No local address is bound at this point;
  // rebuild_clients can set one later.
  auto clients = build_http_clients(thread->runtime(), default_app_headers(settings.app_version, settings.platform),
                                    std::nullopt, settings.tuning);
  if (!clients) return tl::unexpected(clients.error().wrap("建不了 HTTPS 用戶端"));
  return Api(std::move(base), std::move(auth), std::move(*clients), std::move(*thread), std::move(state),
             settings.tuning);
}

}  // namespace tova
