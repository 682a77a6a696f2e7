// The transport: libcurl's multi interface on the "api" runtime, against the
// service double, the raw-socket server and the TLS double.

#include <gtest/gtest.h>

#include "engine/src/api_thread/api_thread.h"
#include "engine/src/http/http_client.h"
#include "tests/support/service_double/raw_server.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using test::ServiceDouble;

class HttpClientTest : public ::testing::Test {
 protected:
  ApiThread thread = *spawn_api_thread();

  http::Client client(http::ClientConfig config = {}) {
    auto c = http::Client::make(thread.runtime().io(), std::move(config));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  http::Outcome send(const http::Client& c, http::Request request) {
    auto out = thread.call<http::Outcome>([c, request]() -> asio::awaitable<http::Outcome> {
      co_return co_await c.send(request);
    });
    EXPECT_TRUE(out.has_value());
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
  ASSERT_NE(http::find_header(out->headers, "x-tovalune-geo-country"), nullptr);
  EXPECT_EQ(*http::find_header(out->headers, "x-tovalune-geo-country"), "TW");
  EXPECT_FALSE(out->body_error);
}

}  // namespace
}  // namespace tova
