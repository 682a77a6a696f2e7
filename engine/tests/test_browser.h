#pragma once

// A browser for the sign-in tests: plain HTTP/1.1 GETs over raw sockets to
// 127.0.0.1, the Host line naming the address's host as a browser would, and a
// raw mode for clients that misbehave.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tova::test {

struct BrowserPage {
  int status = 0;  // 0: nothing came back
  std::optional<std::string> location;
  std::string body;
  std::string raw;
};

// [test thread] Connects to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline BrowserPage parse_page(std::string raw) {
  BrowserPage page;
  page.raw = std::move(raw);
  if (page.raw.rfind("HTTP/1.1 ", 0) == 0) page.status = std::atoi(page.raw.c_str() + 9);
  const auto head_end = page.raw.find("\r\n\r\n");
  const std::string head = page.raw.substr(0, head_end);
  if (head_end != std::string::npos) page.body = page.raw.substr(head_end + 4);
  const auto at = head.find("\r\nLocation: ");
  if (at != std::string::npos) {
    const auto start = at + 12;
    page.location = head.substr(start, head.find("\r\n", start) - start);
  }
  return page;
}

// [test thread] Sends `bytes` to 127.0.0.1:port and reads until the server
// closes; status 0 when the connection was refused.
inline BrowserPage raw_exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string raw;
  std::array<char, 4096> buf{};
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    raw.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_page(std::move(raw));
}

// [test thread] GET of an "http://HOST:PORT/target" address.
inline BrowserPage browser_get(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return {};
  const auto slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return {};
  const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nUser-Agent: test-browser\r\nAccept: text/html\r\nConnection: close\r\n\r\n");
}

// [test thread] What a browser does with the sign-in's address: asks the
// provider, then follows its redirect to the loopback listener. `change`, when
// given, edits the redirect's address first (a stale or forged link).
template <class Change>
BrowserPage follow_sign_in(const std::string& url, Change change) {
  const BrowserPage provider = browser_get(url);
  if (provider.status != 302 || !provider.location) return provider;
  return browser_get(change(*provider.location));
}
inline BrowserPage follow_sign_in(const std::string& url) {
  return follow_sign_in(url, [](std::string s) { return s; });
}

}  // namespace tova::test
