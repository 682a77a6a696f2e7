#pragma once

// The "listen" thread: polls a broadcast's HLS playlist over HTTPS, fetches the
// segments it has not played yet (starting 6 s behind the newest), and hands each
// to the segment reader, which fills the listen's rings. Requests run on the
// listen's own ApiThread, so that a stop aborts the one in flight; every wait is
// cut into 50 ms naps that check the stop flag first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/src/opus.h"
#include "core/src/rt/clock.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"

namespace tova {

struct ListenerArgs;

// A request that got no usable body.
struct FetchError {
  std::string message;                   // "{url}:{404 Not Found | transport text}"
  std::optional<std::uint16_t> status;   // only for a reply outside 200..299
  bool operator==(const FetchError&) const = default;
};
// The task list was closed before the request started, or the request was
// cancelled before it answered: the listen is being stopped.
struct FetchAborted {};
using FetchOutcome = std::variant<std::string, FetchError, FetchAborted>;

// [any-thread] The standard reason phrase of an HTTP status ("Not Found"), or
// empty for a status without one.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status) noexcept;

// [api-thread] GET `url`: the whole body of a 2xx reply, else a FetchError. The
// client's cap bounds the body (a broadcast segment is well under a megabyte).
asio::awaitable<std::variant<std::string, FetchError>> fetch_bytes(http::Client client, std::string url);

// ["listen", never the "api" thread] fetch_bytes as a task of `api`, waiting for
// its outcome.
[[nodiscard]] FetchOutcome fetch_bytes_blocking(const ApiThread& api, const http::Client& client,
                                                const std::string& url);

// What a listener waits with, logs to and is built from. The engine's waits
// really sleep; tests move a manual clock and keep the log lines.
class ListenHooks {
 public:
  virtual ~ListenHooks() = default;
  // ["listen"] Monotonic now.
  [[nodiscard]] virtual Instant now() const { return system_clock().now(); }
  // ["listen"] Sleeps `d` (at most 50 ms at a time).
  virtual void nap(std::chrono::milliseconds d);
  // ["listen"] Writes one log line (without its line break).
  virtual void log(const std::string& line);
  // ["listen"] The HTTPS client's settings: 10 s for a whole exchange, no default
  // headers (the listen server and the playlist need no authorization).
  [[nodiscard]] virtual http::ClientConfig client_config() const;
  // ["listen"] The listen's decoder: Opus Custom, 960-sample frames, stereo.
  [[nodiscard]] virtual Result<OpusDecoder> open_decoder() const { return OpusDecoder::create(OPUS_BROADCAST_FRAME, 2); }
};
[[nodiscard]] std::shared_ptr<ListenHooks> real_listen_hooks();

// The wait after a pass: target / 2, clamped to 0.5..10 s; a NaN target waits
// as long as after a failure.
inline constexpr double kListenRetrySeconds = 2.0;
[[nodiscard]] std::chrono::milliseconds pass_wait(double target_duration) noexcept;

// ["listen"] The thread's body: runs until its stop flag is set, its requests
// are aborted, or its tap is dropped; publishes the last segment handled in
// `played` after every pass and on the way out.
void run_listener(ListenerArgs args);

}  // namespace tova
