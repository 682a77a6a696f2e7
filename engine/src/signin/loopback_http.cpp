/*
 * Turns the raw bytes of a browser's request into a path, a query and a Host verdict, and builds
 * the replies as complete strings. request_complete tells the reader when to stop,
 * parse_loopback_request splits what arrived, and is_redirect judges the result. The query stays
 * encoded until query_param looks up a value in it. No state is kept between calls.
 */
#include "engine/src/signin/loopback_http.h"

#include "core/src/text/utf8.h"

namespace tova::signin {

namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool ascii_equal_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The -1 for a non-digit lets query_param keep a malformed escape as plain text.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request line's target: the text after "GET " up to the first blank.
std::string_view request_target(std::string_view line) {
  constexpr std::string_view get = "GET ";
  if (line.substr(0, get.size()) != get) return {};
  line.remove_prefix(get.size());
  // Without a second blank, find returns npos and the whole remainder is the target.
  return line.substr(0, line.find(' '));
}

// Splits at the first colon only, so the one before the port stays in the value: "Host:
// localhost:51234" is compared as "localhost:51234".
bool host_line_matches(std::string_view line, std::string_view own_a, std::string_view own_b) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (!ascii_equal_nocase(line.substr(0, colon), "host")) return false;
  const auto value = trim_white_space(line.substr(colon + 1));
  return value == own_a || value == own_b;
}

// status_part may carry further header lines after the status, as the redirect and page replies
// do. It must not end in a line break, because one is added here.
std::string answer(std::string_view status_part, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status_part;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

LoopbackRequest parse_loopback_request(std::string_view bytes, std::uint16_t port) {
  const std::string text = utf8_lossy(bytes);
  const std::string own_ip = "127.0.0.1:" + std::to_string(port);
  const std::string own_name = "localhost:" + std::to_string(port);

  LoopbackRequest request;
  // rest and target are views into text, which must outlive them; path and query are copied out
  // before the return.
  std::string_view rest = text;
  bool first = true;
  std::string_view target;
  while (true) {
    const auto end = rest.find("\r\n");
    const std::string_view piece = rest.substr(0, end);
    if (first) {
      target = request_target(piece);
      first = false;
    } else if (!request.host_matches && host_line_matches(piece, own_ip, own_name)) {
      request.host_matches = true;
    }
    // Checked after the piece was handled, so a last line without a line break still counts.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return request;
}

// The Host check keeps out requests that reach this port under some other host name.
bool is_redirect(const LoopbackRequest& request) noexcept {
  return request.host_matches && request.path == kRedirectPath;
}

bool request_complete(std::string_view buffer) noexcept {
  return buffer.size() >= kMaxRequestBytes || (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string_view::npos);
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      const std::string_view raw = piece.substr(eq + 1);
      std::string bytes;
      bytes.reserve(raw.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must be present: "%2F" gives 2 * 16 + 15 = 47, a slash, while a trailing
        // "%2" stays as written.
        if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
          bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
          i += 2;
        } else if (raw[i] == '+') {
          bytes.push_back(' ');
        } else {
          bytes.push_back(raw[i]);
        }
      }
      // Converted only after all escapes are decoded, since one character may be spread over
      // several of them.
      return utf8_lossy(bytes);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a negative char would index outside kHex. Byte 0xC3 splits into 12 and 3
    // and becomes "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

// Enough for text between tags, but not for attribute values, where a quote would end the value.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string not_found_answer() { return answer("404 Not Found", {}); }

std::string redirect_answer(std::string_view location) {
  if (location.find_first_of("\r\n") != std::string_view::npos) return not_found_answer();
  std::string status = "302 Found\r\nLocation: ";
  status += location;
  return answer(status, {});
}

// The one layout behind both result pages. Escaping happens here, so callers pass plain text;
// escaping it beforehand would show the entities literally.
static std::string page_answer(std::string_view title, std::string_view message) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Tova Lune</title><body "
      "style=\"background:#1b1b22;color:#e6e8ec;font:20px system-ui;padding:48px\"><h1 "
      "style=\"color:#ffe066\">";
  body += html_escape(title);
  body += "</h1><p>";
  body += html_escape(message);
  body += "</p>";
  return answer("200 OK\r\nContent-Type: text/html; charset=utf-8", body);
}

std::string result_page_answer(std::string_view message) { return page_answer("登入沒有完成", message); }

std::string signed_in_answer() { return page_answer("登入完成", "可以關掉這一頁,回 Tova Lune 了"); }

}  // namespace tova::signin
