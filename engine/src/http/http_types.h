#pragma once

// Plain HTTP values shared by the transport, the API client and the tests: methods,
// ordered header lists, requests, replies and the outcome of sending one request.

#include <cstdint>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace tova::http {

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };

// "GET", "POST", ...
std::string_view method_name(Method m) noexcept;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Headers in the order they were sent or received. Names compare without regard
// to ASCII case; a name may occur more than once.
using Headers = std::vector<Header>;

// [any-thread] The value of the first header named `name`, if any.
[[nodiscard]] const std::string* find_header(const Headers& headers, std::string_view name) noexcept;

// [any-thread] Replaces every header named `name` by one with `value` (appended
// when there was none).
void set_header(Headers& headers, std::string_view name, std::string value);

// [any-thread] True when `value` may stand in a header: every byte is a tab, a
// visible ASCII character, a space, or a byte of 128 and above. No other check.
[[nodiscard]] bool valid_header_value(std::string_view value) noexcept;

// [any-thread] ASCII case-insensitive equality of header names.
[[nodiscard]] bool header_name_equal(std::string_view a, std::string_view b) noexcept;

// [client thread, inside the transfer] Takes one chunk of a streamed body, in
// arrival order. Returns false to stop the transfer, with `reason` set to why;
// the reply then carries that reason (BodyStop::sink). The chunk's bytes are
// only valid during the call.
using BodySink = std::function<bool(std::string_view chunk, std::string& reason)>;

// A streamed download, opted into per request. The body of a final 2xx reply
// goes to `sink` chunk by chunk and never into Reply::body (any other status's
// body is kept there as usual, under the client's cap). Redirects are followed,
// only to https and at most `max_redirects` times. In place of the client's
// whole-exchange limit, a stall rule: the connection must stand within
// `connect_timeout`, and the transfer is abandoned once `stall_timeout` passes
// without a byte from the peer (head or body). A large file over a slow line
// thus takes as long as it needs, while a silent peer is never waited on for
// long.
struct Download {
  BodySink sink;
  // The transfer stops before the streamed body passes this many bytes: the
  // sink never receives the chunk that would cross it (BodyStop::too_large).
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  // [client thread, inside the transfer] The final 2xx reply's headers, once,
  // before its first chunk reaches `sink` (a download's progress learns the
  // body's length there). Optional.
  std::function<void(const Headers&)> head;
  int max_redirects = 5;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{30'000};
};

struct Request {
  Method method = Method::Get;
  std::string url;  // absolute, already encoded
  Headers headers;  // exactly these are sent, besides the client's defaults
  std::optional<std::string> body;
  // A paced body: sent in `pace_steps` chunks of ceil(length / steps) bytes, each
  // after the previous one by `pace_gap`, the last one at once; 0 or 1 sends it
  // whole. The length still goes out as Content-Length.
  std::size_t pace_steps = 0;
  std::chrono::milliseconds pace_gap{100};
  // Set: a streamed download (see Download); unset: the whole reply in memory.
  std::optional<Download> download{};
};

// Why a body that began did not arrive whole.
enum class BodyStop : std::uint8_t {
  none,       // it did
  broken,     // the connection broke, the peer stalled, or the time ran out
  too_large,  // the body would have passed the cap (the client's or Download::max_bytes)
  sink,       // the download's sink refused a chunk
};

// A reply whose status line and headers arrived.
struct Reply {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // Set when the body could not be read to its end (the connection broke, the
  // body was larger than the client's cap, the time ran out); `body` then holds
  // what arrived and must not be used.
  std::optional<std::string> body_error;
  BodyStop body_stop = BodyStop::none;  // set together with body_error
};

// No reply at all: the connection, name resolution, TLS, the time limit or sending
// failed, or the address did not parse. The message is the HTTP library's.
struct TransportError {
  std::string message;
};

using Outcome = tl::expected<Reply, TransportError>;

}  // namespace tova::http
