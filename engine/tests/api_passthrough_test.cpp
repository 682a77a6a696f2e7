// api.call: the method and path rules, and requests through the real command
// thread and the API client against the service double (the request line as
// sent, bodies, reads beside a held write, writes in order and the failure of
// one failing those behind it, a sign-out under way, no answer while closing).

#include "engine/src/commands/api_passthrough.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/tests/api_fixture.h"
#include "engine/tests/command_rig.h"
#include "engine/tests/session_test_support.h"

namespace tova {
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

}  // namespace
}  // namespace tova
