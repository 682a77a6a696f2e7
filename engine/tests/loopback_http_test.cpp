// The loopback redirect: the request parser and the encoders as tables, the
// answers byte for byte, and real sockets with curl and with clients that
// misbehave.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <dirent.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/signin/loopback_http.h"
#include "engine/src/signin/loopback_socket.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::signin {
namespace {

using namespace std::chrono_literals;

// The port that the parse table's Host lines name. The parser takes the port as an argument, so
// these cases need no socket.
constexpr std::uint16_t kPort = 53682;

struct ParseCase {
  const char* name;
  std::string bytes;
  std::string path;
  std::string query;
  bool host;
};

TEST(LoopbackRequest, ParsesTheRedirectAndNothingElse) {
  const std::string host = "Host: 127.0.0.1:53682\r\n";
  // The checks after the loop pick entries 0 (the plain redirect) and 6 (the trailing slash) by
  // index, so a new case belongs at the end.
  const std::vector<ParseCase> cases = {
      {"the redirect", "GET /auth/google?state=a&code=b HTTP/1.1\r\n" + host + "\r\n", "/auth/google",
       "state=a&code=b", true},
      {"localhost, no blank after the colon", "GET /auth/google HTTP/1.1\r\nhost:localhost:53682\r\n\r\n",
       "/auth/google", "", true},
      {"host name in capitals", "GET /auth/google HTTP/1.1\r\nHost: LOCALHOST:53682\r\n\r\n", "/auth/google", "",
       false},
      {"another port, then the right one",
       "GET /auth/google HTTP/1.1\r\nHost: localhost:1\r\nHOST: 127.0.0.1:53682 \r\n\r\n", "/auth/google", "", true},
      {"get in lower case", "get /auth/google HTTP/1.1\r\n" + host + "\r\n", "", "", true},
      {"POST", "POST /auth/google HTTP/1.1\r\n" + host + "\r\n", "", "", true},
      {"trailing slash", "GET /auth/google/ HTTP/1.1\r\n" + host + "\r\n", "/auth/google/", "", true},
      {"fragment", "GET /auth/google#x HTTP/1.1\r\n" + host + "\r\n", "/auth/google#x", "", true},
      {"bare line feeds", "GET /auth/google HTTP/1.1\nHost: 127.0.0.1:53682\n\n", "/auth/google", "", false},
      {"no blank after the target", "GET /auth/google?x=1", "/auth/google", "x=1", false},
      {"empty", "", "", "", false},
      {"a second ? stays in the query", "GET /a?b?c HTTP/1.1\r\n\r\n", "/a", "b?c", false},
      {"invalid UTF-8 in the target", "GET /auth/\xff\xfe?s=\xc3 HTTP/1.1\r\n" + host + "\r\n",
       "/auth/\xEF\xBF\xBD\xEF\xBF\xBD", "s=\xEF\xBF\xBD", true},
      {"a Host line without a value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "/", "", false},
  };
  for (const auto& c : cases) {
    const LoopbackRequest r = parse_loopback_request(c.bytes, kPort);
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.query, c.query) << c.name;
    EXPECT_EQ(r.host_matches, c.host) << c.name;
  }
  EXPECT_TRUE(is_redirect(parse_loopback_request(cases[0].bytes, kPort)));
  // The same bytes stop being the redirect once the expected port is 53683: the Host line counts,
  // not just the path.
  EXPECT_FALSE(is_redirect(parse_loopback_request(cases[0].bytes, kPort + 1)));
  EXPECT_FALSE(is_redirect(parse_loopback_request(cases[6].bytes, kPort)));
}

TEST(LoopbackRequest, QueryParametersDecodeAsTheBrowserEncodedThem) {
  struct Case {
    std::string query;
    // nullopt means the parameter is absent, which differs from present and empty: "state" without
    // an equals sign gives nullopt, "state=" gives "".
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {"state=a%2Bb", "a+b"},
      {"state=a+b", "a b"},
      {"state=%41%zz", "A%zz"},
      {"state", std::nullopt},
      {"state=", ""},
      {"state=1&state=2", "1"},
      {"State=1", std::nullopt},
      {"x=1&state=%e5%A5%BD", "\xE5\xA5\xBD"},
      {"state=%ff%41", "\xEF\xBF\xBD" "A"},  // an invalid byte becomes U+FFFD
      {"state=%4", "%4"},
      {"state=a=b", "a=b"},
      {"", std::nullopt},
      {"&&state=x", "x"},
  };
  // Names match by case, the first duplicate wins, and the value runs from the first equals sign,
  // so "state=a=b" gives "a=b". A percent sign without two hex digits after it stays as written,
  // as in "%zz" and the cut-off "%4".
  for (const auto& c : cases) EXPECT_EQ(query_param(c.query, "state"), c.state) << c.query;
}

TEST(LoopbackEncoding, PercentEncodingAndHtmlEscaping) {
  EXPECT_EQ(percent_encode("openid email profile"), "openid%20email%20profile");
  EXPECT_EQ(percent_encode("a~b.c_d-e"), "a~b.c_d-e");
  EXPECT_EQ(percent_encode("/"), "%2F");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("+/="), "%2B%2F%3D");
  // The length is passed because the literal begins with a NUL; built from the pointer alone, the
  // string would be empty and the test would miss both bytes.
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(html_escape("a<b>&c"), "a&lt;b&gt;&amp;c");
  // Existing entities are not recognised: the ampersand is escaped again, so text that reads
  // "&lt;" is shown to the user as exactly that.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_escape("\"'"), "\"'");
}

TEST(LoopbackAnswers, AreByteForByte) {
  const std::string not_found = not_found_answer();
  EXPECT_EQ(not_found, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // 24 bytes of status line, 19 for each of the two headers with their line ends, and 2 for the
  // closing blank line.
  EXPECT_EQ(not_found.size(), 64u);

  EXPECT_EQ(redirect_answer("https://example.test/done?a=1"),
            "HTTP/1.1 302 Found\r\nLocation: https://example.test/done?a=1\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  // A target that would split the header gets the not-found answer.
  EXPECT_EQ(redirect_answer("https://x.test/\r\nSet-Cookie: a=b"), not_found);
  // A lone line feed or a lone carriage return is enough for the refusal; it does not take the
  // pair.
  EXPECT_EQ(redirect_answer("https://x.test/\nx"), not_found);
  EXPECT_EQ(redirect_answer("https://x.test/\rx"), not_found);

  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Tova Lune</title><body "
      "style=\"background:#1b1b22;color:#e6e8ec;font:20px system-ui;padding:48px\"><h1 "
      "style=\"color:#ffe066\">登入沒有完成</h1><p>a&lt;b&gt; &amp; 再試一次</p>";
  // Content-Length counts bytes, not characters: body.size() takes three for each Chinese
  // character here. The message is escaped before it is measured.
  EXPECT_EQ(result_page_answer("a<b> & 再試一次"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// ----------------------------------------------------------------------------
// Real sockets

int open_descriptors() {
  // The descriptor that opendir itself holds is counted too. It is there in each call, so it
  // cancels out when two counts are compared.
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// A loopback listener like the sign-in's: non-blocking, 127.0.0.1, a port the
// system chose.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which makes bind choose a free one; getsockname below reads
    // back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Waits for one connection (a guard against a hang, not a timing rule).
  int accept_one() const {
    // 2000 tries 5 ms apart give a client about ten seconds. The listener does not block, so
    // accept4 returns at once when nobody is waiting.
    for (int i = 0; i < 2000; ++i) {
      // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
      // asked for again here.
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return c;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  // Accepts, reads one request and answers as the sign-in would.
  LoopbackRequest serve_one(const std::string& redirect_to, std::chrono::milliseconds limit = kRequestTimeLimit) const {
    const int c = accept_one();
    EXPECT_GE(c, 0);
    if (c < 0) return {};
    LoopbackRequest r = read_loopback_request(c, port, limit);
    // The redirect check comes first, so a code sent to another path or with a wrong Host gets the
    // 404. A proper redirect without a code, such as one carrying an error, gets the result page.
    if (!is_redirect(r)) {
      send_answer(c, not_found_answer());
    } else if (query_param(r.query, "code")) {
      send_answer(c, redirect_answer(redirect_to));
    } else {
      send_answer(c, result_page_answer("登入沒有完成,再試一次"));
    }
    ::close(c);
    return r;
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The kernel completes the connection from the listen backlog, so this returns before anyone has
  // called accept. That lets one thread connect first and accept afterwards.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buf{};
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Ends at the peer's close (0) as well as on an error (-1), and returns what had arrived by
    // then. The caller relies on the server closing after its answer.
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// curl's whole reply, headers and body, as it arrived.
std::optional<std::string> curl_raw(const std::string& url) {
  // The single quotes keep the shell from acting on the & in a query. Neither -f nor -L is given,
  // so a 404 still exits with 0 and a 302 is reported, not followed.
  const std::string command = "curl -s -i --max-time 20 '" + url + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

TEST(LoopbackSocket, CurlReceivesTheThreeAnswersExactly) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "curl is not installed";
  Listener listener;
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port);
  // Taken with the listener already open, so a difference at the end can only come from what
  // serving left behind.
  const int before = open_descriptors();

  // The server needs a thread of its own, because curl_raw blocks this one until the answer has
  // arrived.
  auto served = std::async(std::launch::async, [&] { return listener.serve_one("https://example.test/signed-in"); });
  EXPECT_EQ(curl_raw(base + "/elsewhere"), not_found_answer());
  EXPECT_EQ(served.get().path, "/elsewhere");

  served = std::async(std::launch::async, [&] { return listener.serve_one("https://example.test/signed-in"); });
  EXPECT_EQ(curl_raw(base + "/auth/google?state=s&code=c%2B1"), redirect_answer("https://example.test/signed-in"));
  const LoopbackRequest r = served.get();
  // The query is kept as it was sent; query_param does the decoding, here from "c%2B1" to "c+1".
  EXPECT_EQ(query_param(r.query, "code"), "c+1");

  served = std::async(std::launch::async, [&] { return listener.serve_one("https://example.test/signed-in"); });
  EXPECT_EQ(curl_raw(base + "/auth/google?error=access_denied"), result_page_answer("登入沒有完成,再試一次"));
  // Waits until serve_one has closed its connection; counting descriptors earlier could still find
  // it open.
  served.get();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(LoopbackSocket, TenThousandBytesWithoutTheMarkerStopAfterTheLimit) {
  Listener listener;
  auto served = std::async(std::launch::async, [&] { return listener.serve_one("x"); });
  const int c = connect_to(listener.port);
  // "GET /auth/google?" is 17 bytes, so the request is 10,000 bytes in all. No blank follows the
  // target, so whatever was read after the question mark ends up in the query, and its size plus
  // 17 is the number of bytes taken.
  const std::string request = "GET /auth/google?" + std::string(10'000 - 17, 'a');
  ASSERT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const LoopbackRequest r = served.get();
  // Reading stopped after the piece that took the buffer past 8191 bytes.
  EXPECT_GE(r.query.size() + 17, kMaxRequestBytes);
  // A read starts only while the buffer is below the limit and adds at most one piece, which
  // bounds the overshoot.
  EXPECT_LT(r.query.size() + 17, kMaxRequestBytes + kReceivePiece);
  EXPECT_EQ(read_all(c), not_found_answer());
  ::close(c);
}

TEST(LoopbackSocket, SilentTricklingAndVanishingClientsEndTheReadAndTheProcessLives) {
  Listener listener;
  const int before = open_descriptors();

  {  // connects and says nothing
    auto served = std::async(std::launch::async, [&] { return listener.serve_one("x", 200ms); });
    const int c = connect_to(listener.port);
    // A read that timed out with nothing received equals a default request, which is no redirect,
    // so the client still gets the 404.
    EXPECT_EQ(served.get(), LoopbackRequest{});
    EXPECT_EQ(read_all(c), not_found_answer());
    ::close(c);
  }
  {  // a byte at a time, each well inside a receive time-out: the read still ends
     // at its own limit while the client goes on for minutes
    auto served = std::async(std::launch::async, [&] { return listener.serve_one("x", 300ms); });
    const int c = connect_to(listener.port);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread trickler([&] {
      // 234 bytes at one per 100 ms would take over 23 seconds, far beyond the 300 ms limit.
      const std::string request = "GET /auth/google HTTP/1.1\r\nX-Pad: " + std::string(200, 'p');
      for (char ch : request) {
        if (stop.load()) break;
        if (::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        std::this_thread::sleep_for(100ms);
      }
    });
    const LoopbackRequest r = served.get();
    // About three or four bytes fit into 300 ms. Forty would take some four seconds, which leaves
    // room for a slow machine.
    EXPECT_LT(sent.load(), 40) << "the read waited for the trickle to end";
    EXPECT_FALSE(is_redirect(r));
    // The thread uses c and these locals by reference, so it has to be stopped and joined before
    // the socket is closed and the block ends.
    stop = true;
    trickler.join();
    ::close(c);
  }
  {  // resets before the answer: the writes fail quietly, no SIGPIPE
    const int c = connect_to(listener.port);
    const int accepted = listener.accept_one();
    ASSERT_GE(accepted, 0);
    const std::string request = "GET /auth/google?error=x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(listener.port) + "\r\n\r\n";
    ASSERT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    linger reset{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
    // Whether the bytes or the reset arrive first is the kernel's affair.
    (void)read_loopback_request(accepted, listener.port, 500ms);
    // The first write may merely collect the pending reset; a later one meets the broken
    // connection, which is where SIGPIPE would end the process. Hence three large answers, not
    // one.
    for (int i = 0; i < 3; ++i) send_answer(accepted, result_page_answer(std::string(100'000, 'x')));
    ::close(accepted);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tova::signin
