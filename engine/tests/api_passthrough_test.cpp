// api.call: the method and path rules, and requests through the real command
// thread and the API client against the service double (the request line as
// sent, bodies, reads beside a held write, writes in order and the failure of
// one failing those behind it, a sign-out under way, no answer while closing).

#include "engine/src/commands/api_passthrough.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tests/api_fixture.h"
#include "engine/tests/command_rig.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/http_peer/http_peer.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace api_passthrough_tests {
namespace {

using nlohmann::json;
using test::CommandRig;
using test::error;
using test::ok;
using test::ScriptedReply;

TEST(ApiPassthrough, MethodBeforePathAndThePathRules) {
  auto ctx = test::lobby_context();
  ctx->api = test::offline_api();
  const std::string bad_path = "只能轉 /v1/ 底下的路徑:";
  struct Case {
    json args;
    const char* code;  // nullptr: accepted
    std::string message;
  };
  const Case cases[] = {
      {{{"method", "get"}, {"path", "/v1/me"}}, "bad_command", "method 只能是 GET、POST、PUT、PATCH、DELETE:get"},
      {{{"method", "GET "}, {"path", "/v2"}}, "bad_command", "method 只能是 GET、POST、PUT、PATCH、DELETE:GET "},
      {{{"method", "GET"}}, "bad_command", "參數不對:missing field `path`"},
      {json::array({"GET", "/v1/me", nullptr}), nullptr, ""},
      {json::array({"DELETE", "/v1/me/blocks/x-1_2.3~"}), nullptr, ""},
      {{{"method", "GET"}, {"path", "/v1"}}, "invalid_path", bad_path + "/v1"},
      {{{"method", "GET"}, {"path", "/v2/rooms"}}, "invalid_path", bad_path + "/v2/rooms"},
      {{{"method", "GET"}, {"path", "/v1/../x"}}, "invalid_path", bad_path + "/v1/../x"},
      {{{"method", "GET"}, {"path", "/v1/a b"}}, "invalid_path", bad_path + "/v1/a b"},
      {{{"method", "GET"}, {"path", "/v1/./me"}}, "invalid_path", bad_path + "/v1/./me"},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=a b"}}, nullptr, ""},
      {{{"method", "GET"}, {"path", "/v1/rooms?"}}, nullptr, ""},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=%20&x=ü&y=台北,1!'()*@:;$~"}}, nullptr, ""},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=%2"}}, "invalid_path", bad_path + "/v1/rooms?q=%2"},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=%zz"}}, "invalid_path", bad_path + "/v1/rooms?q=%zz"},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=<"}}, "invalid_path", bad_path + "/v1/rooms?q=<"},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=#"}}, "invalid_path", bad_path + "/v1/rooms?q=#"},
      {{{"method", "GET"}, {"path", "/v1/rooms?q=a\u0301"}}, "invalid_path", bad_path + "/v1/rooms?q=a\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto checked = api_call_passthrough(*ctx, CommandArgs::from_text(c.args.dump()));
    if (c.code == nullptr) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->path, c.args.is_array() ? c.args[1] : c.args["path"]);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, c.code);
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

class ApiPassthroughCalls : public test::ApiFixture {
 protected:
  void SetUp() override {
    ctx = test::lobby_context();
    ctx->api = std::make_shared<Api>(dev_api());
  }
  std::shared_ptr<EngineContext> ctx;
};

TEST_F(ApiPassthroughCalls, TheRequestGoesOutAsSentAndItsAnswerComesBack) {
  svc.script("GET", "/v1/rooms", ScriptedReply::json(200, R"({"rooms":[1]})"));
  svc.script("POST", "/v1/me/notes", ScriptedReply::json(200, "[]"));
  svc.script("PUT", "/v1/me/notes", ScriptedReply::json(204, ""));
  svc.script("PATCH", "/v1/me/notes", test::error_reply(429, "rate_limited", "慢一點").with_header("Retry-After", "3"));
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("api.call", {{"method", "GET"}, {"path", "/v1/rooms?q=a b&u=ü&p=%20"}}), ok({{"rooms", {1}}}));
  auto sent = svc.log().back();
  EXPECT_EQ(sent.target, "/v1/rooms?q=a%20b&u=%C3%BC&p=%20");
  EXPECT_EQ(sent.header("api-version"), std::nullopt);
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(rig.call("api.call", {{"method", "POST"}, {"path", "/v1/me/notes"}, {"body", json::object()}}), ok(json::array()));
  EXPECT_EQ(svc.log().back().body, "{}");
  EXPECT_EQ(rig.call("api.call", json::array({"PUT", "/v1/me/notes", nullptr})), ok(nullptr));
  EXPECT_EQ(svc.log().back().body, "");
  const json limited = rig.call("api.call", {{"method", "PATCH"}, {"path", "/v1/me/notes"}});
  EXPECT_EQ(limited["error"], (json{{"code", "rate_limited"}, {"message", "慢一點"}, {"retry_after", 3}, {"status", 429}}));
}

TEST_F(ApiPassthroughCalls, ReadsPassAHeldWriteAndAnUnreachableWriteFailsTheOnesBehindIt) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("POST", "/v1/me/first", test::held_reply(ScriptedReply::json(200, "not json"), hold));
  svc.script("GET", "/v1/me", ScriptedReply::json(200, R"({"me":1})"));
  CommandRig rig(ctx);
  const auto first = rig.send("api.call", {{"method", "POST"}, {"path", "/v1/me/first"}});
  ASSERT_TRUE(hold->wait_arrived());
  const auto second = rig.send("api.call", {{"method", "DELETE"}, {"path", "/v1/me/second"}});
  EXPECT_EQ(rig.call("api.call", {{"method", "GET"}, {"path", "/v1/me"}}), ok({{"me", 1}}));
  EXPECT_FALSE(rig.answered(first));
  hold->release();
  const json failed = rig.answer(first);
  EXPECT_EQ(failed["error"]["code"], "unreachable");
  EXPECT_EQ(rig.answer(second), failed) << "the write behind it is failed with the same error";
  EXPECT_EQ(svc.count("DELETE", "/v1/me/second"), 0u);
}

TEST_F(ApiPassthroughCalls, ASignOutUnderWayAnswersSignedOutAndNothingIsAnsweredWhileClosing) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/me", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  CommandRig rig(ctx);
  const auto id = rig.send("api.call", {{"method", "GET"}, {"path", "/v1/me"}});
  ASSERT_TRUE(hold->wait_arrived());
  ctx->api->sign_out();
  hold->release();
  EXPECT_EQ(rig.answer(id), error("signed_out", "已經登出了"));

  ctx->closing.store(true);
  // A job ending while the engine closes is not answered, whatever its outcome.
  api_call_reply(ctx, 77)(json::object());
  EXPECT_FALSE(rig.answered(77));
}

// Against Python's http.server: the request line, headers and body as another
// HTTP implementation reads them off the socket.
class ApiPassthroughPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      peer.emplace();
      base_url = peer->base_url();
    } catch (const std::exception& e) {
      peer.reset();
      why_not = e.what();
      return;
    }
    ApiSettings s;
    s.api_url = base_url;
    s.dev_account = "alice";
    s.app_version = "1.4.0";
    s.platform = "linux";
    ctx = test::lobby_context();
    ctx->api = std::make_shared<Api>(*make_api(s));
  }
  // The headers every request carries, after the Host.
  std::vector<std::pair<std::string, std::string>> common_headers() const {
    return {{"Host", base_url.substr(std::string("http://").size())},
            {"x-dev-account", "alice"},
            {"x-app-version", "1.4.0"},
            {"x-app-platform", "linux"},
            {"x-app-features", "latest-ticket"}};
  }
  std::optional<test::HttpPeer> peer;
  std::string why_not;
  std::string base_url;
  std::shared_ptr<EngineContext> ctx;
};

TEST_F(ApiPassthroughPeer, TheRequestAsTheServerReadsIt) {
  if (!peer) TOVA_PEER_MISSING() << "no Python HTTP peer: " << why_not;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers common = common_headers();
  // The headers of a request: the Host and the sign-in, then `body_type` (a
  // Content-Type or nothing), the app's headers, then `length` when not empty.
  const auto headers = [&](const std::string& body_type, const std::string& length) {
    Headers h{common[0], common[1]};
    if (!body_type.empty()) h.emplace_back("Content-Type", body_type);
    h.insert(h.end(), common.begin() + 2, common.end());
    if (!length.empty()) h.emplace_back("Content-Length", length);
    return h;
  };
  struct Case {
    json args;
    std::string request_line;
    Headers headers;
    std::string body;
  };
  const Case cases[] = {
      // Encoded as a URL holds them: the space and "ü"; "%20" and an escaped
      // line break stay as they were; no "api-version", no body.
      {{{"method", "GET"}, {"path", "/v1/rooms?q=a b&u=ü&p=%20&n=%0d%0a"}},
       "GET /v1/rooms?q=a%20b&u=%C3%BC&p=%20&n=%0d%0a HTTP/1.1",
       headers("", ""),
       ""},
      {{{"method", "POST"}, {"path", "/v1/me/notes"}, {"body", json::object()}},
       "POST /v1/me/notes HTTP/1.1",
       headers("application/json", "2"),
       "{}"},
      // A null body is no body; a write still says its length.
      {json::array({"PUT", "/v1/me/notes", nullptr}), "PUT /v1/me/notes HTTP/1.1", headers("", "0"), ""},
      {{{"method", "PATCH"}, {"path", "/v1/me/x-1_2.3~"}, {"body", {{"a", {1, "ü"}}}}},
       "PATCH /v1/me/x-1_2.3~ HTTP/1.1",
       headers("application/json", "14"),
       R"({"a":[1,"ü"]})"},
      {{{"method", "DELETE"}, {"path", "/v1/me/blocks/b"}}, "DELETE /v1/me/blocks/b HTTP/1.1", headers("", ""), ""},
  };
  CommandRig rig(ctx);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(rig.call("api.call", c.args), ok({{"n", ++n}}));
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, c.request_line);
    EXPECT_EQ(seen[0].headers, c.headers);
    EXPECT_EQ(seen[0].body, c.body);
  }
  // The service's empty 204 is null.
  peer->reply(204);
  EXPECT_EQ(rig.call("api.call", {{"method", "GET"}, {"path", "/v1/me"}}), ok(nullptr));
}

// Methods and paths that would make another request than the one they name (a
// second request line, a header, another host, another endpoint) are refused on
// "commands": the peer reads nothing of them.
TEST_F(ApiPassthroughPeer, HostileMethodsAndPathsAreRefusedBeforeAnythingIsSent) {
  if (!peer) TOVA_PEER_MISSING() << "no Python HTTP peer: " << why_not;
  struct Case {
    std::string method;
    std::string path;
    const char* code;
  };
  const Case cases[] = {
      {"GET /v1/admin HTTP/1.1\r\nX:", "/v1/me", "bad_command"},
      {"CONNECT", "/v1/me", "bad_command"},
      {"TRACE", "/v1/me", "bad_command"},
      {"HEAD", "/v1/me", "bad_command"},
      {"get", "/v1/me", "bad_command"},
      {"", "/v1/me", "bad_command"},
      {"GET", "/v1/me HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /v1/me", "invalid_path"},
      {"GET", "/v1/me\nX-Injected: 1", "invalid_path"},
      {"GET", "/v1/me?q=\r\nX-Injected: 1", "invalid_path"},
      {"GET", std::string("/v1/me?q=a\0b", 12), "invalid_path"},
      {"GET", "//evil.example/v1/me", "invalid_path"},
      {"GET", "http://evil.example/v1/me", "invalid_path"},
      {"GET", "/v1/@evil.example", "invalid_path"},
      {"GET", "/v1/../admin", "invalid_path"},
      {"GET", "/v1/./me", "invalid_path"},
      {"GET", "/v1/me/%2e%2e/admin", "invalid_path"},
      {"GET", "/v1\\..\\admin", "invalid_path"},
      {"DELETE", "/v1/me/blocks/..", "invalid_path"},
      {"GET", "/v1/me#/../admin", "invalid_path"},
      {"GET", "/v1/me?q=%0", "invalid_path"},
  };
  CommandRig rig(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.method).dump() + " " + json(c.path).dump());
    const json answer = rig.call("api.call", {{"method", c.method}, {"path", c.path}});
    EXPECT_EQ(answer["error"]["code"], c.code) << answer.dump();
  }
  // Every refusal was answered before the peer saw a request; one allowed call
  // after them is the only one it read.
  EXPECT_EQ(rig.call("api.call", {{"method", "GET"}, {"path", "/v1/me"}}), ok({{"n", 1}}));
  const auto seen = peer->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET /v1/me HTTP/1.1");
}

}  // namespace
}  // namespace api_passthrough_tests
}  // namespace tova
