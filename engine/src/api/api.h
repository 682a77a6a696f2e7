#pragma once

// The Api handle: everything a request to the service needs (base address,
// authorisation, HTTP clients, the engine's task list) and the state the
// service's answers change (sign-in generation, "app_outdated", the banned mark,
// the location). The engine start builds one; every thread and job keeps a copy,
// and copies share all state but the base address and the developer account name.

#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/src/error.h"
#include "core/src/net_info.h"
#include "engine/src/api/api_error.h"
#include "engine/src/api/token_source.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"

namespace tova {

// A developer account: requests carry `x-dev-account` with the name, no token.
struct DevAccount {
  std::string name;
};
// The sign-in service: requests carry a bearer token it supplies.
struct Tokens {
  std::shared_ptr<TokenSource> source;
};
using AuthMode = std::variant<DevAccount, Tokens>;

// The two HTTP clients of an Api, replaced whole, never changed in place.
struct HttpClients {
  http::Headers default_headers;                   // sent with every request of both
  http::Client request;                            // 10 s per request: operations, raw calls
  http::Client long_poll;                          // 35 s per request: the event long-poll only
  std::optional<asio::ip::address> local_address;  // both bind here; none at engine start
};

// Tuning of build_http_clients: the real time limits by default; tests shorten
// them and trust their own certificate authority.
struct HttpTuning {
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds long_poll_timeout{35'000};
  std::size_t max_body_bytes = http::ClientConfig{}.max_body_bytes;
  std::string ca_file;  // empty: the system's roots
};

// [any-thread] Builds both clients on `runtime` with the default headers, bound to
// `local_address` when one is given. Fails with the HTTP library's description.
[[nodiscard]] Result<HttpClients> build_http_clients(ApiRuntime& runtime, http::Headers default_headers,
                                                     std::optional<asio::ip::address> local_address,
                                                     const HttpTuning& tuning = {});

// The authorisation header of one request attempt.
struct AuthHeader {
  std::string name;
  std::string value;
  bool operator==(const AuthHeader&) const = default;
};

// A held sign-in lock whose generation was current when it was taken.
using AuthLock = std::unique_lock<std::mutex>;

// The engine's copy of the signed-in account.
struct AccountInfo {
  std::string account_id;
  std::string display_name;
  std::vector<std::string> skin;
  std::vector<std::string> flags;
  std::optional<std::string> character;
  bool gm = false;
  bool operator==(const AccountInfo&) const = default;

  // The page's account object (the snapshot, account.get, account.rename):
  // five keys; the flags stay in the engine.
  static auto json_fields() {
    using namespace json;
    return fields(field("account_id", &AccountInfo::account_id), field("display_name", &AccountInfo::display_name),
                  field("skin", &AccountInfo::skin), field("character", &AccountInfo::character).or_null(),
                  field("gm", &AccountInfo::gm));
  }
};

// One pass-through call made now and run later (the api.call command, the block
// list, profile saves).
struct ApiCallJob {
  std::string path;  // begins with "/v1/"; appended to the base address as it is
  std::optional<nlohmann::json> body;
  http::Method method = http::Method::Get;
  // Called exactly once with the outcome (under the sign-in lock when it is the
  // request's own); never when the job is dropped unstarted.
  std::function<void(ApiResult<nlohmann::json>)> completion;
  std::uint64_t generation = 0;  // the sign-in generation when the job was made
};

// The writes waiting for their turn; at most one runs at a time, so that writes
// reach the service in the order they were submitted.
struct WriteQueue {
  std::mutex mutex;  // held for short updates only, never while a job runs
  std::deque<ApiCallJob> jobs;
  bool busy = false;  // a write was started and has not finished
};

class Api {
 public:
  // [any-thread] `base_url` without trailing "/" (make_api removes them).
  // `tuning` is what `clients` were built with; rebuilt clients keep it.
  Api(std::string base_url, AuthMode auth, HttpClients clients, ApiThread tasks, std::shared_ptr<AuthState> auth_state,
      HttpTuning tuning = {});

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const AuthMode& auth() const noexcept { return auth_; }
  [[nodiscard]] bool uses_tokens() const noexcept { return std::holds_alternative<Tokens>(auth_); }

  // [any-thread] The runtime handle and task list this handle's blocking calls
  // run on: the engine's, or a clone's own.
  [[nodiscard]] const ApiThread& tasks() const noexcept { return own_tasks_ ? *own_tasks_ : shared_->tasks; }

  // [any-thread] A handle for a user with a runtime task list and a client of its
  // own (the live push, whose stop aborts just its own requests): base address,
  // authorisation, sign-in state, flags and account are shared with this one;
  // operations go through `client` and blocking calls run on `tasks`.
  [[nodiscard]] Api clone(http::Client client, ApiThread tasks) const;

  // [any-thread] Copies of the current clients, taken under the read lock.
  [[nodiscard]] http::Client request_client() const;
  [[nodiscard]] http::Client long_poll_client() const;
  [[nodiscard]] HttpClients clients() const;
  // [any-thread] Raised each time the clients are replaced.
  [[nodiscard]] std::uint64_t clients_epoch() const noexcept;
  // How a rebuild of the clients ended.
  enum class Rebind : std::uint8_t {
    replaced,    // the new clients are in place and the epoch went up
    overtaken,   // another writer replaced the clients meanwhile: the new ones were dropped
  };
  // [any-thread, never the "api" thread] Builds both clients from `seen` (a copy
  // taken with clients()): its default headers, bound to `local_address`, with the
  // tuning the first clients were built with. Puts them in place and raises the
  // epoch only while the clients are still bound to `seen.local_address`, so a
  // concurrent replacement is never lost. A failed build leaves the old clients.
  [[nodiscard]] Result<Rebind> rebuild_clients(const HttpClients& seen,
                                               std::optional<asio::ip::address> local_address);

  // [any-thread] The current sign-in generation, read without the lock.
  [[nodiscard]] std::uint64_t generation() const noexcept;
  // [any-thread, never under the sign-in lock] The sign-in lock, when
  // `generation` is still current; else "signed_out".
  [[nodiscard]] ApiResult<AuthLock> lock_auth(std::uint64_t generation) const;
  // [any-thread, never under the sign-in lock] Ends the current sign-in for every
  // request under way, then empties the account.
  void sign_out() const;

  // [any-thread, may block: never the "api" thread] The authorisation header:
  // "unreachable" while the engine's task list is closed; the token source's
  // errors; "local" when the header cannot be formed.
  [[nodiscard]] ApiResult<AuthHeader> auth_header() const;
  // [any-thread, may block] auth_header for a request to `url`, refusing to send
  // a bearer token in the clear: only https or a loopback address get one.
  [[nodiscard]] ApiResult<AuthHeader> auth_header_for(std::string_view url) const;

  // [any-thread] Set for good once the service answered "app_outdated".
  [[nodiscard]] bool app_outdated() const noexcept;
  void mark_app_outdated() const noexcept;
  // [any-thread] The generation at which the service answered "banned" (the
  // largest value when it never did).
  [[nodiscard]] std::uint64_t banned() const noexcept;
  // [any-thread, under the sign-in lock] Marks `generation` as banned.
  void mark_banned(std::uint64_t generation, const AuthLock& held) const noexcept;

  // [any-thread] A copy of the signed-in account, if any.
  [[nodiscard]] std::optional<AccountInfo> current_account() const;
  // [any-thread, never under the sign-in lock] Stores `account` in the account
  // cell while `generation` (read before its request started) is still current,
  // both under the sign-in lock, so that a sign-out can never be followed by a
  // late store; else "signed_out" and the cell is left alone.
  [[nodiscard]] ApiResult<AccountInfo> store_account(std::uint64_t generation, AccountInfo account) const;

  // [any-thread, never the "api" thread; blocks] One pass-through call: any
  // method, a path under "/v1/" joined to the base address as it is, an optional
  // JSON body, the reply as free JSON (an empty 2xx body is null). One token
  // refresh and repeat after a 401; the result of a call that outlived
  // `generation` is "signed_out". A path that dot-segment removal would change is
  // "invalid_path", never sent.
  [[nodiscard]] ApiResult<nlohmann::json> raw_call(std::uint64_t generation, http::Method method,
                                                   const std::string& path,
                                                   const std::optional<nlohmann::json>& body) const;
  // [any-thread] Starts a read job at once beside everything else.
  void submit_read(ApiCallJob job) const;
  // [any-thread] Queues a write job behind the earlier writes and starts the next
  // write when none runs.
  void submit_write(ApiCallJob job) const;
  // [any-thread] Starts the next waiting write when none is running; a job whose
  // generation is stale is answered "signed_out" and never sent.
  void pump_writes() const;

  // [any-thread] The location from the service's latest reply headers.
  [[nodiscard]] std::optional<Geo> geo() const;
  // [any-thread] Replaces the location (prepared before the lock is taken).
  void set_geo(Geo geo) const;

 private:
  struct Shared {
    Shared(HttpClients c, ApiThread t, std::shared_ptr<AuthState> a, HttpTuning u)
        : clients(std::move(c)), tuning(std::move(u)), tasks(std::move(t)), auth_state(std::move(a)) {}
    mutable std::shared_mutex clients_lock;
    HttpClients clients;
    const HttpTuning tuning;
    std::atomic<std::uint64_t> clients_epoch{0};
    ApiThread tasks;
    std::shared_ptr<AuthState> auth_state;
    std::atomic<bool> app_outdated{false};
    std::atomic<std::uint64_t> banned{UINT64_MAX};
    mutable std::mutex account_lock;
    std::optional<AccountInfo> account;
    mutable std::mutex geo_lock;
    std::optional<Geo> geo;
    WriteQueue writes;
  };
  friend asio::awaitable<void> run_write_job(Api api, ApiCallJob job);

  std::string base_url_;
  AuthMode auth_;
  std::shared_ptr<Shared> shared_;
  std::optional<http::Client> own_client_;  // a clone's
  std::optional<ApiThread> own_tasks_;      // a clone's
};

// [any-thread] The default headers of the engine's clients: `x-app-version` and
// `x-app-platform` when given and valid header values, then `x-app-features`
// "latest-ticket".
[[nodiscard]] http::Headers default_app_headers(const std::optional<std::string>& app_version,
                                                const std::optional<std::string>& platform);

// What the engine start knows when it builds its Api.
struct ApiSettings {
  std::string api_url;                        // TOVALUNE_API_URL or the built-in default
  std::string dev_account;                    // TOVALUNE_DEV_ACCOUNT; empty when unset
  std::shared_ptr<TokenSource> token_source;  // the process-wide sign-in service
  std::optional<std::string> app_version;
  std::optional<std::string> platform;
  HttpTuning tuning;
};

// [any-thread] The API part of the engine start: the runtime, the clients and a
// fresh Api. Fails with "開不了 API 執行緒" or "建不了 HTTPS 用戶端".
[[nodiscard]] Result<Api> make_api(const ApiSettings& settings);

}  // namespace tova
