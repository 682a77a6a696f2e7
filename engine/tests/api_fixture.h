#pragma once

// A service double and Api handles on it, for the tests of the operations.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/src/api/api.h"
#include "engine/tests/fake_token_source.h"
#include "tests/support/service_double/service_double.h"

namespace tova::test {

inline ScriptedReply error_reply(int status, std::string code, std::string message = "m") {
  return ScriptedReply::json(status, R"({"error":")" + code + R"(","message":")" + message + R"("})");
}

inline ScriptedReply held_reply(ScriptedReply reply, std::shared_ptr<Hold> hold) {
  reply.hold = std::move(hold);
  return reply;
}

class ApiFixture : public ::testing::Test {
 protected:
  ServiceDouble svc;
  std::shared_ptr<FakeTokenSource> tokens = std::make_shared<FakeTokenSource>();

  Api dev_api(std::string name = "alice") {
    ApiSettings s;
    s.api_url = svc.base_url();
    s.dev_account = std::move(name);
    s.app_version = "1.4.0";
    s.platform = "macos";
    return *make_api(s);
  }
  Api token_api() {
    ApiSettings s;
    s.api_url = svc.base_url();
    s.token_source = tokens;
    s.app_version = "1.4.0";
    s.platform = "macos";
    return *make_api(s);
  }
  // The only logged request; fails the test when there is not exactly one.
  LoggedRequest only_request() {
    auto log = svc.log();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? LoggedRequest{} : log.back();
  }
};

}  // namespace tova::test
