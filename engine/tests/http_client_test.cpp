// The transport: libcurl's multi interface on the "api" runtime, against the
// service double, the raw-socket server and the TLS double.

#include <algorithm>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"
#include "engine/tests/arrived_reply.h"
#include "tests/support/service_double/raw_server.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova {
namespace http {
// Sits in namespace http beside Header because gtest finds PrintTo by argument-dependent lookup;
// moved into the anonymous namespace below, it would no longer be picked up when EXPECT_EQ on two
// Headers fails.
void PrintTo(const Header& h, std::ostream* os) { *os << h.name << ": " << h.value; }
}  // namespace http
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using test::ServiceDouble;

// Two threads are in play: the test body blocks in send() while the coroutine runs on the
// fixture's ApiThread. gtest builds a fresh fixture for each test, so neither the thread nor its
// clients carry over from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // Being a fixture member, it outlives the clients that test bodies hold as locals, and those
  // clients are bound to its io context.
  ApiThread thread = *spawn_api_thread();

  http::Client client(http::ClientConfig config = {}) {
    auto c = http::Client::make(thread.runtime().io(), std::move(config));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  // Runs one request to its end and hands back its Outcome. Two layers of failure meet here: the
  // optional from thread.call is empty when the task gave no result, while the Outcome inside it
  // holds either a reply or a TransportError.
  http::Outcome send(const http::Client& c, http::Request request) {
    // The client and the request are captured by value, so the coroutine refers to nothing in this
    // stack frame while it runs on the other thread.
    auto out = thread.call<http::Outcome>([c, request]() -> asio::awaitable<http::Outcome> {
      co_return co_await c.send(request);
    });
    EXPECT_TRUE(out.has_value());
    // With no result to unwrap, a transport error reading "lost" takes its place, so callers can
    // still test the outcome instead of dereferencing an empty optional.
    return out ? *out : http::Outcome(tl::unexpect, http::TransportError{"lost"});
  }
};

TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  ServiceDouble svc;
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"a":1})").with_header("X-Tovalune-Geo-Country", "TW"));
  auto c = client();
  auto out = send(c, {http::Method::Get, svc.base_url() + "/v1/me", {}, std::nullopt});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, R"({"a":1})");
  // Scripted in mixed case and looked up in lower case: the match depends on header names being
  // compared without regard to case. The ASSERT guards the dereference on the next line.
  ASSERT_NE(http::find_header(out->headers, "x-tovalune-geo-country"), nullptr);
  EXPECT_EQ(*http::find_header(out->headers, "x-tovalune-geo-country"), "TW");
  EXPECT_FALSE(out->body_error);
}

// What libcurl would add on its own (Accept: */*, a form Content-Type on a
// body-less POST, Expect) never goes out; the defaults and the request's own
// headers do, a request header winning over a default of the same name.
TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersAndBytes) {
  // The raw server keeps the request bytes as they came, which the checks below take apart. Its
  // 204 has no body, and Connection: close ends each exchange, so no case leans on the connection
  // of the one before.
  test::RawServer raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  http::ClientConfig config;
  config.default_headers = {{"x-app-version", "1.2.3"}, {"x-app-features", "latest-ticket"}};
  auto c = client(config);

  struct Case {
    http::Method method;
    std::optional<std::string> body;
    http::Headers headers;
    std::vector<std::string> expected_lines;  // after the request line, sorted
  };
  // A POST without a body still states Content-Length: 0, while the GET and the DELETE state no
  // length at all. The PUT's 14 is the byte count of {"name":"a b"}. The GET overrides one
  // default, and its other default must still go out.
  const std::vector<Case> cases = {
      {http::Method::Post, std::nullopt, {{"api-version", "1.0.0"}},
       {"Content-Length: 0", "api-version: 1.0.0", "x-app-features: latest-ticket", "x-app-version: 1.2.3"}},
      {http::Method::Get, std::nullopt, {{"x-app-version", "override"}},
       {"x-app-features: latest-ticket", "x-app-version: override"}},
      {http::Method::Put, std::string(R"({"name":"a b"})"), {{"Content-Type", "application/json"}},
       {"Content-Length: 14", "Content-Type: application/json", "x-app-features: latest-ticket",
        "x-app-version: 1.2.3"}},
      {http::Method::Delete, std::nullopt, {}, {"x-app-features: latest-ticket", "x-app-version: 1.2.3"}},
  };
  // Sent one after another, each awaited, so that seen[i] below belongs to cases[i].
  for (const auto& k : cases) {
    auto out = send(c, {k.method, raw.base_url() + "/v1/rooms/-5", k.headers, k.body});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, 204);
  }
  const auto seen = raw.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& r = seen[i];
    const auto head_end = r.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::vector<std::string> lines;
    // Starts just past the request line. The last header's line break is the first half of the
    // blank-line marker, so the final find returns head_end itself, pos becomes head_end + 2 and
    // the loop stops without adding an empty line.
    std::size_t pos = r.find("\r\n") + 2;
    const std::string request_line = r.substr(0, r.find("\r\n"));
    EXPECT_EQ(request_line, std::string(http::method_name(cases[i].method)) + " /v1/rooms/-5 HTTP/1.1");
    while (pos < head_end) {
      const auto eol = r.find("\r\n", pos);
      lines.push_back(r.substr(pos, eol - pos));
      pos = eol + 2;
    }
    // Host carries the server's address, which the expected lists leave out; it is the one line
    // exempted from the exact comparison.
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("Host: "); });
    // Sorting both sides leaves header order untested, yet comparing the whole lists still catches
    // a line too many, such as an Accept added by libcurl. Sorting is by byte, so capitals come
    // first: Content-Length before api-version.
    std::sort(lines.begin(), lines.end());
    auto expected = cases[i].expected_lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << "case " << i;
    // What follows the four bytes of the blank-line marker is the body; for the three cases
    // without one, it must be empty.
    EXPECT_EQ(r.substr(head_end + 4), cases[i].body.value_or("")) << "case " << i;
  }
}

TEST_F(HttpClientTest, UnsafeUrlBytesAreEncodedAndRedirectsNotFollowed) {
  // The Location names port 1 on loopback, so a client that followed it would end in a refused
  // connection instead of returning the 302 expected below.
  test::RawServer raw("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  auto c = client();
  // The space must become %20 and each of the three UTF-8 bytes its own escape, %E5%8F%B0, while
  // the slashes stay as path separators.
  auto out = send(c, {http::Method::Get, raw.base_url() + "/v1/a b/\xE5\x8F\xB0", {}, std::nullopt});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, 302);
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_TRUE(raw.requests()[0].starts_with("GET /v1/a%20b/%E5%8F%B0 HTTP/1.1\r\n")) << raw.requests()[0];
}

// The reply's headers are those of its final status alone: an interim 1xx's
// are dropped, and the trailer fields of a chunked body (a Retry-After or a date
// that only a trailer carries) never join them.
TEST_F(HttpClientTest, TheHeadersAreTheFinalStatusesOnly) {
  struct Case {
    const char* name;
    std::string reply;
    http::Headers want;
  };
  // Two chunks, of 5 and 2 bytes, join to the 7 bytes {"a":1}. The text stops after the
  // zero-length chunk without the closing blank line, so that each case can append its trailer
  // fields and then end the message itself.
  const std::string chunked_body = "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n";
  // In the second case Date appears both in the head and in the trailer with different values; the
  // head's 1994 value must survive. In the third, the Retry-After belongs to the 100 and must
  // vanish with it.
  const std::vector<Case> cases = {
      {"trailers only",
       "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body +
           "Retry-After: 120\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n\r\n",
       {{"Transfer-Encoding", "chunked"}}},
      {"a header and a trailer of the same name",
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_body + "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\nRetry-After: 5\r\n\r\n",
       {{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Transfer-Encoding", "chunked"}}},
      {"an interim status first",
       "HTTP/1.1 100 Continue\r\nRetry-After: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
       {{"Content-Length", "7"}}},
  };
  auto c = client();
  for (const auto& k : cases) {
    test::RawServer raw(k.reply);
    auto out = send(c, {http::Method::Get, raw.base_url() + "/v1/me", {}, std::nullopt});
    ASSERT_TRUE(out) << k.name << ": " << out.error().message;
    EXPECT_FALSE(out->body_error) << k.name << ": " << *out->body_error;
    EXPECT_EQ(out->body, "{\"a\":1}") << k.name;
    // Compares the full list, so a trailer or interim field that slipped in fails the test just as
    // a missing header would.
    EXPECT_EQ(out->headers, k.want) << k.name;
  }
}

TEST_F(HttpClientTest, AHeaderValueWithALineBreakIsNeverSent) {
  ServiceDouble svc;
  auto c = client();
  // The value would split into two header lines on the wire. The whole request is refused rather
  // than sent with the header dropped or cut, which the zero count at the service confirms.
  auto out = send(c, {http::Method::Get, svc.base_url() + "/v1/me", {{"authorization", "Bearer a\r\nx-evil: 1"}}, std::nullopt});
  ASSERT_FALSE(out);
  // The message names the header but not its value, which here is a bearer token.
  EXPECT_EQ(out.error().message, "authorization 標頭放不進去");
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(HttpClientTest, KeepsConnectionsAlivePerClient) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  auto first = client();
  auto second = client();
  // Each send finishes before the next begins, so the connection is idle again and can be reused;
  // overlapping requests could open more than one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(first, {http::Method::Get, svc.base_url() + "/v1/me", {}, std::nullopt}));
  EXPECT_EQ(svc.connections(), 1u);
  ASSERT_TRUE(send(second, {http::Method::Get, svc.base_url() + "/v1/me", {}, std::nullopt}));
  EXPECT_EQ(svc.connections(), 2u) << "clients share no connections";
}

TEST_F(HttpClientTest, BindsToTheLocalAddress) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  http::ClientConfig config;
  config.local_address = asio::ip::make_address("127.0.0.2");
  auto c = client(config);
  ASSERT_TRUE(send(c, {http::Method::Get, svc.base_url() + "/v1/me", {}, std::nullopt}));
  ASSERT_EQ(svc.log().size(), 1u);
  EXPECT_EQ(svc.log()[0].remote_addr, "127.0.0.2");
}

TEST_F(HttpClientTest, LoopbackIsNeverProxied) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  const char* old = std::getenv("http_proxy");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The variable is set before the client is made and stays set through the send, so the test
  // holds whether proxies are read at creation or at each transfer. A request that went to the
  // proxy at port 1 would fail.
  auto c = client();
  auto out = send(c, {http::Method::Get, svc.base_url() + "/v1/me", {}, std::nullopt});
  // Put back before the first ASSERT, since a failing ASSERT returns from the test and would leave
  // the proxy set for the tests that follow.
  if (old) ::setenv("http_proxy", saved.c_str(), 1); else ::unsetenv("http_proxy");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(svc.count(), 1u);
}

// Replies that break off, lie or never come.
TEST_F(HttpClientTest, BrokenRepliesAreTransportOrBodyFailures) {
  struct Case {
    const char* name;
    std::string reply;
    test::RawServer::After after;
    bool reply_arrives;  // status and headers arrived: a body failure, not a transport one
  };
  // The dividing line is whether the head arrived. 100 bytes promised and 5 sent, or 10 promised
  // and 1 sent, still give a reply with status 200 and a body_error; a bad status line or no bytes
  // at all give a transport error.
  const std::vector<Case> cases = {
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", test::RawServer::After::Close, true},
      {"garbage status line", "HTP/9 abc\r\n\r\n", test::RawServer::After::Close, false},
      {"closed at once", "", test::RawServer::After::Close, false},
      {"silence", "", test::RawServer::After::Hang, false},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{", test::RawServer::After::Hang, true},
  };
  // The limit is what ends the two Hang cases; the others end when the server closes. A timeout in
  // mid-body counts as a body failure, not a transport one.
  http::ClientConfig config;
  config.timeout = 150ms;  // the real 10 s would only slow the test down
  auto c = client(config);
  for (const auto& k : cases) {
    test::RawServer raw(k.reply, k.after);
    auto out = send(c, {http::Method::Get, raw.base_url() + "/v1/me", {}, std::nullopt});
    if (k.reply_arrives) {
      ASSERT_TRUE(out) << k.name;
      EXPECT_EQ(out->status, 200) << k.name;
      EXPECT_TRUE(out->body_error) << k.name;
    } else {
      ASSERT_FALSE(out) << k.name;
      EXPECT_FALSE(out.error().message.empty()) << k.name;
    }
  }
}

// None of the three gets an HTTP reply, so each must come back as the error side of the Outcome,
// not as a made-up status.
TEST_F(HttpClientTest, RefusedConnectionAndBadAddressAreTransportFailures) {
  auto c = client();
  auto refused = send(c, {http::Method::Get, "http://127.0.0.1:1/v1/me", {}, std::nullopt});
  ASSERT_FALSE(refused);
  auto bad = send(c, {http::Method::Get, "nonsense://x", {}, std::nullopt});
  ASSERT_FALSE(bad);
  auto ftp = send(c, {http::Method::Get, "ftp://127.0.0.1/v1/me", {}, std::nullopt});
  ASSERT_FALSE(ftp) << "only http and https";
}

TEST_F(HttpClientTest, ARepliesBodyAboveTheCapIsRefused) {
  ServiceDouble svc;
  svc.set_default("GET", "/v1/big", ScriptedReply::json(200, std::string(5000, 'x')));
  svc.set_default("GET", "/v1/small", ScriptedReply::json(200, std::string(1000, 'x')));
  http::ClientConfig config;
  config.max_body_bytes = 4096;
  auto c = client(config);
  auto big = send(c, {http::Method::Get, svc.base_url() + "/v1/big", {}, std::nullopt});
  // Going over the cap is not a transport failure: the reply is there, and body_error names the
  // limit. The same client then fetches the 1000-byte body, so the stopped transfer has not spoilt
  // it.
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(*big->body_error, "回應超過 4096 位元組");
  auto small = send(c, {http::Method::Get, svc.base_url() + "/v1/small", {}, std::nullopt});
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->body_error);
  EXPECT_EQ(small->body.size(), 1000u);
}

TEST_F(HttpClientTest, AbortAllEndsATaskParkedOnATransfer) {
  ServiceDouble svc;
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(200, "{}");
  held.hold = hold;
  svc.script("GET", "/v1/me", held);
  // The waiting task runs on this second thread while the client lives on the fixture's. abort_all
  // on `mine` thus ends the task without touching the runtime that drives the client, which is why
  // the client can be used again below.
  ApiThread mine = *spawn_api_thread();
  auto c = client();
  const std::string url = svc.base_url() + "/v1/me";
  // call blocks until the task ends, so it needs a thread of its own while the test goes on to
  // abort it. Capturing by reference holds because pending.get() waits for it before the locals
  // go.
  auto pending = std::async(std::launch::async, [&] {
    return mine.call<http::Outcome>([c, url]() -> asio::awaitable<http::Outcome> {
      http::Request request{http::Method::Get, url, {}, std::nullopt};
      co_return co_await c.send(std::move(request));
    });
  });
  // Waiting until the service has the request makes sure the abort meets a transfer under way, not
  // a task that has yet to start.
  ASSERT_TRUE(hold->wait_arrived());
  mine.abort_all();
  // The outer optional is empty: an aborted task yields no Outcome at all, which differs from one
  // holding a TransportError.
  EXPECT_EQ(pending.get(), std::nullopt);
  hold->release();
  // The client is still good for others after an aborted transfer.
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  EXPECT_TRUE(send(c, {http::Method::Get, url, {}, std::nullopt}));
}

// The abort is posted while the whole reply already waits in the socket, so the
// transfer completes on the "api" thread before the abort reaches it: the await
// fails with operation_aborted all the same, and the aborted task hands nothing on.
TEST_F(HttpClientTest, AnAbortBehindAnArrivedReplyStillFailsTheAwait) {
  ServiceDouble svc;
  auto hold = std::make_shared<test::Hold>();
  const std::string body = R"({"late":true})";
  svc.script("GET", "/v1/me", test::ScriptedReply{200, body, "application/json", {}, {}, hold});
  ApiThread mine = *spawn_api_thread();
  auto c = client();
  const std::string url = svc.base_url() + "/v1/me";
  auto pending = std::async(std::launch::async, [&] {
    return mine.call<http::Outcome>([c, url]() -> asio::awaitable<http::Outcome> {
      http::Request request{http::Method::Get, url, {}, std::nullopt};
      co_return co_await c.send(std::move(request));
    });
  });
  ASSERT_TRUE(hold->wait_arrived());
  {
    // The thread held is the client's, not `mine`. The order inside this block matters: with the
    // client's thread held, the reply is released and must be seen waiting in the socket before
    // the abort is issued; leaving the block lets the client's thread go on.
    test::HeldThread held(thread.runtime().io());
    hold->release();
    // The client's socket is found by its port pair: the remote port the service logged for the
    // request and the service's own port.
    const int fd = test::loopback_socket(svc.log().at(0).remote_port, svc.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::wait_buffered(fd, body));
    mine.abort_all();
  }
  // Read after the block has ended, because the client's thread has to run again before the
  // transfer can complete.
  const auto outcome = pending.get();
  EXPECT_EQ(outcome, std::nullopt) << "delivered: " << (outcome && *outcome ? (*outcome)->body : "");
}

TEST_F(HttpClientTest, ManyTransfersRunAtOnce) {
  // 64 threads leave the service room to hold all twenty requests at the same time, so a shortfall
  // below points at the client.
  ServiceDouble svc(ServiceDouble::Options{.tls = std::nullopt, .threads = 64});
  auto hold = std::make_shared<test::Hold>();
  ScriptedReply held = ScriptedReply::json(200, "{}");
  held.hold = hold;
  svc.set_default("GET", "/v1/me", held);
  auto c = client();
  const std::string url = svc.base_url() + "/v1/me";
  std::vector<std::future<std::optional<http::Outcome>>> calls;
  for (int i = 0; i < 20; ++i) {
    // Each call blocks a thread of its own here, but all twenty coroutines share the one
    // ApiThread, so they overlap only if a waiting transfer leaves that thread free.
    calls.push_back(std::async(std::launch::async, [&] {
      return thread.call<http::Outcome>([c, url]() -> asio::awaitable<http::Outcome> {
        http::Request request{http::Method::Get, url, {}, std::nullopt};
      co_return co_await c.send(std::move(request));
      });
    }));
  }
  // All twenty are in the server at once: nothing serialises them.
  ASSERT_TRUE(hold->wait_arrived(20));
  // Released only after all twenty have arrived. A client that sent them one by one would get no
  // further than the first, as its reply is held back until here.
  hold->release();
  for (auto& f : calls) {
    auto out = f.get();
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->status, 200);
  }
}

TEST_F(HttpClientTest, VerifiesThePeerAlways) {
  std::string why;
  const auto made = test::TestCa::make(&why);
  ASSERT_TRUE(made) << why;
  const auto& ca = *made;
  ServiceDouble good(ServiceDouble::Options{.tls = ca.localhost});
  ServiceDouble wrong(ServiceDouble::Options{.tls = ca.wrong_name});
  good.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  wrong.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));

  http::ClientConfig trusting;
  trusting.ca_file = ca.ca_file;
  auto c = client(trusting);
  // Built from localhost and the port instead of base_url(), because the host in the URL is what
  // the certificate's name is checked against.
  const std::string good_url = "https://localhost:" + std::to_string(good.port()) + "/v1/me";
  auto ok = send(c, {http::Method::Get, good_url, {}, std::nullopt});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);

  auto wrong_name = send(c, {http::Method::Get, "https://localhost:" + std::to_string(wrong.port()) + "/v1/me", {}, std::nullopt});
  EXPECT_FALSE(wrong_name) << "a certificate for another name";

  http::ClientConfig other;
  other.ca_file = ca.other_ca_file;
  // Same server and URL as the call that passed; the CA file is the one thing changed, so the
  // refusal comes from the chain and not from the name.
  auto unknown = send(client(other), {http::Method::Get, good_url, {}, std::nullopt});
  EXPECT_FALSE(unknown) << "a certificate from an unknown CA";
  // The handshake fails before any HTTP is sent, so the service with the wrong name must have
  // counted no request.
  EXPECT_EQ(wrong.count(), 0u);
}

// Streamed downloads, over TLS as the tools and updates come: what reaches the
// sink, the redirect rule, the size bound, the sink's refusal and the stall rule.
class DownloadTest : public HttpClientTest {
 protected:
  // Made here and not in a constructor because ASSERT needs a function returning void; when it
  // fails in SetUp, gtest skips the test body, so `ca` is set whenever a body runs.
  void SetUp() override {
    std::string why;
    auto made = test::TestCa::make(&why);
    ASSERT_TRUE(made) << why;
    ca.emplace(std::move(*made));
  }

  std::unique_ptr<ServiceDouble> tls_double() {
    return std::make_unique<ServiceDouble>(ServiceDouble::Options{.tls = ca->localhost});
  }
  static std::string url(const ServiceDouble& svc, const std::string& path) {
    return "https://localhost:" + std::to_string(svc.port()) + path;
  }

  // Keeps the two routes of a body apart: `streamed` is what went through the sink, outcome->body
  // what the client kept in memory.
  struct Got {
    http::Outcome outcome;
    std::string streamed;
    int chunks = 0;
  };
  // Downloads `target`; the sink keeps what it gets and refuses once it holds
  // `refuse_after` bytes.
  Got download(const std::string& target, http::Download d = {}, std::size_t refuse_after = SIZE_MAX) {
    http::ClientConfig config;
    config.ca_file = ca->ca_file;
    auto c = client(config);
    // Shared with the sink, which runs on the ApiThread and is copied along with the request, so
    // the record lives as long as any copy of the sink does.
    auto got = std::make_shared<Got>();
    d.sink = [got, refuse_after](std::string_view chunk, std::string& reason) {
      // Checked before appending, so the chunk that crosses the limit is kept whole and the next
      // one is refused; `streamed` can end above `refuse_after`. The default SIZE_MAX is not
      // reached by these bodies.
      if (got->streamed.size() >= refuse_after) {
        reason = "磁碟滿了";
        return false;
      }
      got->streamed.append(chunk);
      ++got->chunks;
      return true;
    };
    http::Request request{http::Method::Get, target, {}, std::nullopt};
    request.download = std::move(d);
    got->outcome = send(c, std::move(request));
    return std::move(*got);
  }

  // Bytes that expose a lost, repeated or moved piece. i * 131 alone repeats every 256 bytes;
  // adding i / 7 breaks that: byte 0 is 0, but byte 256 is 36. The sum repeats after 1792 bytes,
  // which divides neither 4096 nor 8192, the larger piece sizes used below.
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
  }

  std::optional<test::TestCa> ca;
};

TEST_F(DownloadTest, TheBodyStreamsThroughHttpsRedirectsOnly) {
  auto svc = tls_double();
  ServiceDouble plain;  // an http target: a redirect must never reach it
  plain.set_default("GET", "/file", ScriptedReply::json(200, "plain"));
  const std::string body = pattern(200'000);
  ScriptedReply file = ScriptedReply::json(200, body);
  file.piece = 4096;
  svc->set_default("GET", "/file", file);
  auto redirect = [](const std::string& to) { return ScriptedReply::json(302, "").with_header("Location", to); };
  // Builds a chain in which /hop1 leads to /file and /hopN to /hop(N-1), so the number in the path
  // is the number of redirects followed.
  for (int i = 1; i <= 6; ++i) {
    const std::string next = i == 1 ? url(*svc, "/file") : url(*svc, "/hop" + std::to_string(i - 1));
    svc->set_default("GET", "/hop" + std::to_string(i), redirect(next));
  }
  svc->set_default("GET", "/to-http", redirect(plain.base_url() + "/file"));
  svc->set_default("GET", "/missing", ScriptedReply::json(404, "no such asset"));

  struct Case {
    const char* path;
    bool arrives;     // the body reaches the sink
    int status;       // of the reply, when there is one
  };
  const std::vector<Case> cases = {
      {"/file", true, 200},
      {"/hop2", true, 200},
      {"/hop5", true, 200},     // five redirects: the most followed
      {"/hop6", false, 0},      // six: refused before any body
      {"/to-http", false, 0},   // to http: never followed
      {"/missing", false, 404}, // an error status keeps its body out of the sink
  };
  for (const auto& k : cases) {
    auto got = download(url(*svc, k.path));
    // Status 0 marks the cases that must fail without any reply; the sink must have seen nothing,
    // not even a redirect's body.
    if (k.status == 0) {
      EXPECT_FALSE(got.outcome) << k.path;
      EXPECT_TRUE(got.streamed.empty()) << k.path;
      continue;
    }
    ASSERT_TRUE(got.outcome) << k.path << ": " << got.outcome.error().message;
    EXPECT_EQ(got.outcome->status, k.status) << k.path;
    EXPECT_FALSE(got.outcome->body_error) << k.path;
    if (k.arrives) {
      // Compared inside EXPECT_TRUE so that a mismatch prints a length and not 200,000 raw bytes.
      EXPECT_TRUE(got.streamed == body) << k.path << ": " << got.streamed.size() << " bytes";
      EXPECT_GT(got.chunks, 1) << k.path << ": chunk by chunk";
      EXPECT_TRUE(got.outcome->body.empty()) << k.path << ": never held in memory";
      EXPECT_EQ(http::find_header(got.outcome->headers, "Location"), nullptr) << k.path << ": the final reply's headers";
    } else {
      // An error reply's text goes to outcome->body instead, so a caller can report it without it
      // landing in the downloaded file.
      EXPECT_TRUE(got.streamed.empty()) << k.path;
      EXPECT_EQ(got.outcome->body, "no such asset");
    }
  }
  EXPECT_EQ(plain.count(), 0u);
}

// The size bound stops the transfer before the sink sees a byte past it, and the
// sink's own refusal stops it with its reason; the client serves on afterwards.
TEST_F(DownloadTest, TheSizeBoundAndTheSinkStopTheTransfer) {
  auto svc = tls_double();
  const std::string body = pattern(300'000);
  ScriptedReply file = ScriptedReply::json(200, body);
  file.piece = 8192;
  svc->set_default("GET", "/file", file);

  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::size_t refuse_after;
    http::BodyStop stop;
  };
  // The body is 300,000 bytes, so a bound of 299,999 must stop the transfer and one of 300,000
  // must let it finish: the bound itself is still allowed.
  const std::vector<Case> cases = {
      {"bound below the body", 100'000, SIZE_MAX, http::BodyStop::too_large},
      {"bound one byte short", body.size() - 1, SIZE_MAX, http::BodyStop::too_large},
      {"bound exactly the body", body.size(), SIZE_MAX, http::BodyStop::none},
      {"the sink refuses", UINT64_MAX, 50'000, http::BodyStop::sink},
  };
  for (const auto& k : cases) {
    http::Download d;
    d.max_bytes = k.max_bytes;
    auto got = download(url(*svc, "/file"), d, k.refuse_after);
    ASSERT_TRUE(got.outcome) << k.name << ": " << got.outcome.error().message;
    EXPECT_EQ(got.outcome->status, 200) << k.name;
    EXPECT_EQ(got.outcome->body_stop, k.stop) << k.name;
    EXPECT_LE(got.streamed.size(), k.max_bytes) << k.name;
    // Whatever reached the sink before a stop must be an unbroken beginning of the body, with no
    // gap or reordering.
    EXPECT_TRUE(body.starts_with(got.streamed)) << k.name;
    switch (k.stop) {
      case http::BodyStop::none:
        EXPECT_FALSE(got.outcome->body_error) << k.name;
        EXPECT_EQ(got.streamed.size(), body.size()) << k.name;
        break;
      case http::BodyStop::too_large:
        ASSERT_TRUE(got.outcome->body_error) << k.name;
        EXPECT_EQ(*got.outcome->body_error, "回應超過 " + std::to_string(k.max_bytes) + " 位元組") << k.name;
        break;
      // The sink's refusal. Its reason must come through word for word as the body_error. The
      // exact size is not pinned, since it depends on how the chunks fall around 50,000 bytes.
      default:
        ASSERT_TRUE(got.outcome->body_error) << k.name;
        EXPECT_EQ(*got.outcome->body_error, "磁碟滿了") << k.name;
        EXPECT_LT(got.streamed.size(), body.size()) << k.name;
        break;
    }
  }
}

// The stall rule: a head that never comes is a transport failure, a body that
// breaks off or goes silent a broken body, each found within the request's own
// limit; a body that trickles on without a gap as long as the limit is whole,
// however long it takes in all.
TEST_F(DownloadTest, TheStallRuleEndsSilenceButNotASlowBody) {
  auto svc = tls_double();
  const std::string body = pattern(40'000);
  auto held = std::make_shared<test::Hold>();
  ScriptedReply head_held = ScriptedReply::json(200, body);
  head_held.hold = held;
  svc->set_default("GET", "/held", head_held);
  // Three pieces of 1000 bytes, then nothing while the connection stays open. /closed copies this
  // and changes just the ending, so the two differ only in silence against a close.
  ScriptedReply silent = ScriptedReply::json(200, body);
  silent.piece = 1000;
  silent.stop_after = 3000;
  silent.stop_silent = true;
  svc->set_default("GET", "/silent", silent);
  ScriptedReply closed = silent;
  closed.stop_silent = false;
  svc->set_default("GET", "/closed", closed);
  ScriptedReply slow = ScriptedReply::json(200, body);
  slow.piece = 1000;
  slow.piece_gap = 60ms;  // 40 pieces: about 2.4 s in all
  svc->set_default("GET", "/slow", slow);

  struct Case {
    const char* path;
    std::chrono::milliseconds stall;
    bool head;             // a reply (with a broken body) rather than a transport failure
    std::size_t streamed;  // bytes the sink got
  };
  // /closed has a 30 s limit, so it is the close that ends it and not the stall rule. /slow allows
  // 1500 ms, far above its 60 ms gaps but below its 2.4 s in all, so a limit on the total time
  // would break it.
  const std::vector<Case> cases = {
      {"/held", 300ms, false, 0},
      {"/silent", 300ms, true, 3000},
      {"/closed", 30s, true, 3000},
      {"/slow", 1500ms, true, body.size()},
  };
  for (const auto& k : cases) {
    http::Download d;
    d.stall_timeout = k.stall;
    auto got = download(url(*svc, k.path), d);
    // Holds for failed downloads too: bytes handed to the sink before the break are not taken
    // back, so a caller must discard a partial file itself.
    EXPECT_EQ(got.streamed.size(), k.streamed) << k.path;
    if (!k.head) {
      ASSERT_FALSE(got.outcome) << k.path;
      // The 300 is this request's own stall_timeout; /held is the one case here that gets no head.
      EXPECT_EQ(got.outcome.error().message, "300 毫秒沒有收到任何資料");
      continue;
    }
    ASSERT_TRUE(got.outcome) << k.path << ": " << got.outcome.error().message;
    EXPECT_EQ(got.outcome->status, 200) << k.path;
    if (k.streamed == body.size()) {
      EXPECT_FALSE(got.outcome->body_error) << k.path << ": " << *got.outcome->body_error;
      EXPECT_TRUE(got.streamed == body) << k.path;
    } else {
      EXPECT_TRUE(got.outcome->body_error) << k.path;
      EXPECT_EQ(got.outcome->body_stop, http::BodyStop::broken) << k.path;
    }
  }
  // Lets the service finish the reply it is still holding for /held before the double is torn
  // down.
  held->release();
}

TEST(CredentialsAllowed, OnlyOverHttpsOrToLoopback) {
  EXPECT_TRUE(http::credentials_allowed("https://api.example.com/v1"));
  EXPECT_TRUE(http::credentials_allowed("HTTPS://api.example.com"));
  EXPECT_TRUE(http::credentials_allowed("http://127.0.0.1:8080/v1"));
  EXPECT_TRUE(http::credentials_allowed("http://127.9.0.1/v1"));
  EXPECT_TRUE(http::credentials_allowed("http://localhost:3000"));
  EXPECT_TRUE(http::credentials_allowed("http://[::1]:3000/v1"));
  EXPECT_FALSE(http::credentials_allowed("http://api.example.com/v1"));
  EXPECT_FALSE(http::credentials_allowed("http://127.0.0.1.evil.example/v1"));
  EXPECT_FALSE(http::credentials_allowed("http://localhost@evil.example/v1"));
  EXPECT_FALSE(http::credentials_allowed("http://10.0.0.1/v1"));
  EXPECT_FALSE(http::credentials_allowed("ftp://127.0.0.1/"));
  EXPECT_FALSE(http::credentials_allowed(""));
}

}  // namespace
}  // namespace tova
