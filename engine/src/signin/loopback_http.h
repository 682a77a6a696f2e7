#pragma once

// The server side of the browser's redirect to the loopback sign-in listener:
// the request read from an accepted connection, the query lookup, the two text
// encodings of the sign-in flow, and the three answers. Pure functions over
// bytes; the socket part is loopback_socket.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova::signin {

// One request as far as the redirect cares.
struct LoopbackRequest {
  std::string path;   // the target before its first "?", not decoded
  std::string query;  // the target after its first "?", empty without one
  bool host_matches = false;  // a Host line names this listener
  bool operator==(const LoopbackRequest&) const = default;
};

// A request is read until the end of its headers or until this much has
// arrived: a browser's redirect is a few hundred bytes, its cookies for a
// loopback host a few more; anything larger is not the redirect.
inline constexpr std::size_t kMaxRequestBytes = 8192;
// Bytes asked of one receive.
inline constexpr std::size_t kReceivePiece = 1024;

// The path of the redirect, and how the listener's Host is written.
inline constexpr std::string_view kRedirectPath = "/auth/google";

// [any-thread] Parses what was read of one request (any bytes: ill-formed UTF-8
// becomes U+FFFD first). Request line "GET <target> ..." (exactly "GET " in upper
// case; anything else leaves the target empty); header lines split at "\r\n";
// the Host matches on the first line named "host" in any case whose trimmed
// value is "127.0.0.1:PORT" or "localhost:PORT".
[[nodiscard]] LoopbackRequest parse_loopback_request(std::string_view bytes, std::uint16_t port);

// [any-thread] True for the browser's redirect: path exactly kRedirectPath and
// a matching Host.
[[nodiscard]] bool is_redirect(const LoopbackRequest& request) noexcept;

// [any-thread] True once `buffer` holds a whole request head ("\r\n\r\n"
// anywhere) or kMaxRequestBytes: reading stops there.
[[nodiscard]] bool request_complete(std::string_view buffer) noexcept;

// [any-thread] The value of the first "name=value" piece of `query` whose name
// equals `name` byte for byte, decoded ("%XY" to its byte, "+" to a blank, any
// other byte, a stray "%" included, as it is) and read as lossy UTF-8; nothing
// when no piece has that name (a piece without "=" has none).
[[nodiscard]] std::optional<std::string> query_param(std::string_view query, std::string_view name);

// [any-thread] Every byte but ASCII letters, digits and "-._~" as "%XY" (upper
// case hexadecimal); a blank is "%20", never "+".
[[nodiscard]] std::string percent_encode(std::string_view text);

// [any-thread] "&", "<", ">" as entities ("&" first); quotes stay.
[[nodiscard]] std::string html_escape(std::string_view text);

// The answers, each a whole HTTP/1.1 reply sent in one write and followed by
// closing the connection.

// [any-thread] The 64-byte not-found reply, empty body.
[[nodiscard]] std::string not_found_answer();
// [any-thread] "302 Found" to `location`, unchanged. A location holding a CR or
// LF would end the header early and let the rest forge headers or a body of its
// own: such a location gets the not-found reply instead.
[[nodiscard]] std::string redirect_answer(std::string_view location);
// [any-thread] "200 OK" with the result page: the title "登入沒有完成" and
// `message`, both HTML-escaped; Content-Length counts UTF-8 bytes.
[[nodiscard]] std::string result_page_answer(std::string_view message);
// [any-thread] "200 OK" with the same page saying the sign-in completed: for a
// build that names no signed-in page to send the browser to.
[[nodiscard]] std::string signed_in_answer();

}  // namespace tova::signin
