#pragma once

// Plain HTTP values shared by the transport, the API client and the tests: methods,
// ordered header lists, requests, replies and the outcome of sending one request.

#include <cstdint>
#include <chrono>
#include <cstddef>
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
};

// No reply at all: the connection, name resolution, TLS, the time limit or sending
// failed, or the address did not parse. The message is the HTTP library's.
struct TransportError {
  std::string message;
};

using Outcome = tl::expected<Reply, TransportError>;

}  // namespace tova::http
