#pragma once

// The error of every call to the service, its display forms and the texts the
// member reads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "engine/src/http/http_types.h"

namespace tova {

struct ApiError {
  std::optional<std::uint64_t> retry_after;  // seconds, from Retry-After or set by the maker
  std::optional<std::int64_t> room_id;       // a room the service names (the room already open)
  std::string code;                          // the service's code or one of the client's own
  std::string message;                       // the service's or the client's; may be empty
  std::optional<std::uint16_t> status;       // the reply's HTTP status; none without a reply

  // Code "unreachable" with `message` and nothing else.
  [[nodiscard]] static ApiError unreachable(std::string message);
  // Code "unauthenticated" with `message`, status 401.
  [[nodiscard]] static ApiError unauthenticated(std::string message);
  // Code "signed_out", "已經登出了": a result that outlived its sign-in.
  [[nodiscard]] static ApiError signed_out();
  // Code "local": a request this client refuses to form or send.
  [[nodiscard]] static ApiError local(std::string message);
  // "unreachable" "引擎正在結束": the task list is closed or the task was aborted.
  [[nodiscard]] static ApiError engine_ending();
  // The refusals before sending.
  [[nodiscard]] static ApiError app_outdated_refusal();
  [[nodiscard]] static ApiError banned_refusal();

  // The log form: "{status} {code}:{message}", or "{code}:{message}" without a
  // status.
  [[nodiscard]] std::string display() const;

  // The text the member reads (fixed texts for known codes, the connectivity text
  // for server failures, else the message, else a generic text with the code).
  [[nodiscard]] std::string user_message() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// The success value of an operation that returns no body.
struct Done {
  bool operator==(const Done&) const = default;
};

// [any-thread] The first Retry-After header as whole seconds: an optional "+",
// then decimal digits fitting 64 bits, blanks around allowed. Anything else (an
// HTTP date, a minus, a fraction, a control byte) is no value.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(const http::Headers& headers);

// The longest wait a Retry-After may ask for. The service's figure is kept as
// sent; whoever turns it into time clamps it here, so no value, however large,
// overflows a clock's duration (steady_clock counts nanoseconds in 64 bits: 292
// years). A day is longer than any wait the service means.
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 24 * 60 * 60;

// [any-thread] `seconds` clamped to kMaxRetryAfterSeconds, as a duration.
[[nodiscard]] std::chrono::seconds retry_after_delay(std::uint64_t seconds) noexcept;

}  // namespace tova
