// The account: Me's strict reading, the AccountInfo copy, fetch and rename
// against the service double, and the account cell's sign-in rule.

#include <future>

#include "engine/src/api/account.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace account_tests {
namespace {

using test::ScriptedReply;

// Follows the account from the service's JSON to the cell that the Api holds. The decoding test
// feeds texts to decode_me and copies the accepted ones with account_from_me. The fixture tests
// then call fetch_account and rename_account against scripted replies, checking the result, the
// requests sent and current_account() afterwards. The sample text below fills the known fields,
// uses the largest 32-bit badge number, and adds the unknown keys "x" and "later", which the
// reader has to pass over.
constexpr const char* kMe =
    R"({"account_id":"a1","badge":{"item":"star","lit":true,"number":4294967295,"x":1},"character":"cat",)"
    R"("display_name":"小明","flags":["voice-priority"],"gm":true,"skin":["hair.1","eyes.2"],"later":[null]})";

TEST(MeRecord, StrictReading) {
  struct Case {
    const char* body;
    bool ok;
  };
  // An absent key and a null are different things here: flags may be left out but not be null,
  // while badge, gm and character accept null. The identity, the name and the skin are required,
  // and a repeated key is refused. A badge number runs from 1 to 4294967295, so 0, 4294967296 and
  // 1.5 all fail, and one bad badge fails the whole record.
  const Case cases[] = {
      {kMe, true},
      {R"({"account_id":"a","display_name":"n","skin":[]})", true},
      {R"({"account_id":"a","display_name":"n","skin":[],"flags":null})", false},
      {R"({"account_id":"a","display_name":"n","skin":null})", false},
      {R"({"account_id":"a","display_name":"n","skin":[1]})", false},
      {R"({"account_id":"a","display_name":"n"})", false},
      {R"({"account_id":"a","account_id":"a","display_name":"n","skin":[]})", false},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":null,"gm":null,"character":null})", true},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":{"item":"i","lit":true,"number":0}})", false},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":{"item":"i","lit":true,"number":4294967296}})", false},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":{"item":"i","number":1}})", false},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":{"item":"i","lit":true,"number":1.5}})", false},
      {R"({"account_id":"a","display_name":"n","skin":[],"badge":"gold"})", false},
      {R"("me")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(decode_me(c.body)), c.ok) << c.body;
  auto missing = decode_me(R"({"skin":[]})");
  ASSERT_FALSE(missing);
  // Both the id and the name are missing from this text; the message has to name the missing id so
  // that a log reader can see what was wrong.
  EXPECT_NE(missing.error().full().find("account_id"), std::string::npos);

  // The copy takes over the id, name, skin, flags, character and gm; the badge is read and checked
  // but does not appear in the result.
  EXPECT_EQ(account_from_me(*decode_me(kMe)),
            (AccountInfo{"a1", "小明", {"hair.1", "eyes.2"}, {"voice-priority"}, "cat", true}));
  // Optional values settle to plain defaults in the copy: absent flags become an empty list, an
  // absent character stays empty, and a null gm becomes false.
  EXPECT_EQ(account_from_me(*decode_me(R"({"account_id":"a","display_name":"n","skin":[],"gm":null})")),
            (AccountInfo{"a", "n", {}, {}, std::nullopt, false}));
}

class AccountTest : public test::ApiFixture {};

TEST_F(AccountTest, FetchAndRenameStoreTheAccount) {
  svc.script("GET", "/v1/me", ScriptedReply::json(200, kMe));
  svc.script("PUT", "/v1/me",
             ScriptedReply::json(200, R"({"account_id":"a1","display_name":"say \"hi\"\\","skin":[]})"));
  Api api = dev_api();
  // Copies of an Api share one account cell. The calls below go through `api` and the checks
  // through `copy`, which would miss the change if the cell were copied too.
  Api copy = api;
  EXPECT_EQ(api.current_account(), std::nullopt);
  auto fetched = fetch_account(api);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(copy.current_account(), fetched.value());

  auto renamed = rename_account(api, "say \"hi\"\\");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->display_name, "say \"hi\"\\");
  // The reply to the rename is read as a full account and replaces the stored one, so the skin
  // from the first fetch is gone as well as the old name.
  EXPECT_EQ(copy.current_account(), renamed.value());

  const auto log = svc.log();
  // Two requests in total: the rename relies on its own reply and does not fetch the account
  // again.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/v1/me");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].method, "PUT");
  EXPECT_EQ(log[1].target, "/v1/me");
  EXPECT_EQ(log[1].header("content-type"), "application/json");
  // The quotes and the backslash in the name must be escaped, or the body would not be valid JSON.
  EXPECT_EQ(log[1].body, R"({"display_name":"say \"hi\"\\"})");
}

TEST_F(AccountTest, FailuresLeaveTheCellAsItWas) {
  svc.script("GET", "/v1/me", ScriptedReply::json(200, kMe));
  Api api = dev_api();
  ASSERT_TRUE(fetch_account(api));
  const auto stored = api.current_account();

  struct Case {
    ScriptedReply reply;
    const char* code;
    std::optional<std::uint16_t> status;
  };
  // In the last row the service answers 200, but a badge number of 0 fails the strict reading. The
  // caller then gets "unreachable" without a status, because the reply could not be used as an
  // account.
  const std::vector<Case> cases = {
      {test::error_reply(400, "name_taken", "有人用了"), "name_taken", 400},
      {test::error_reply(401, "unauthenticated"), "unauthenticated", 401},
      {test::error_reply(403, "forbidden"), "forbidden", 403},  // unlisted, read as ErrorBody
      {ScriptedReply::json(200, R"({"account_id":"a","display_name":"n","skin":[],"badge":{"item":"i","lit":true,"number":0}})"),
       "unreachable", std::nullopt},
  };
  for (const auto& c : cases) {
    svc.script("PUT", "/v1/me", c.reply);
    auto r = rename_account(api, "x");
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().status, c.status);
    // The rows share one Api, so a failure that emptied or changed the cell would show at once,
    // even for the 401.
    EXPECT_EQ(api.current_account(), stored);
  }
}

TEST_F(AccountTest, ARenameAnsweredAfterASignOutLeavesTheCellEmpty) {
  svc.script("GET", "/v1/me", ScriptedReply::json(200, kMe));
  auto hold = std::make_shared<test::Hold>();
  // The held reply is a valid account, so the sign-out alone can explain the error that the rename
  // returns.
  svc.script("PUT", "/v1/me", test::held_reply(ScriptedReply::json(200, kMe), hold));
  Api api = dev_api();
  ASSERT_TRUE(fetch_account(api));
  auto pending = std::async(std::launch::async, [&] { return rename_account(api, "新名字"); });
  // The order matters: the request must have reached the service before the sign-out, and the
  // reply must be released after it. Signing out sooner could stop the rename before it was sent,
  // which is a different case.
  ASSERT_TRUE(hold->wait_arrived());
  api.sign_out();
  hold->release();
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::signed_out()));
  EXPECT_EQ(api.current_account(), std::nullopt);
  // A store with a stale generation never fills the cell.
  EXPECT_EQ(api.store_account(api.generation() - 1, AccountInfo{}), tl::unexpected(ApiError::signed_out()));
  EXPECT_EQ(api.current_account(), std::nullopt);
}

TEST_F(AccountTest, ARenameWhileTheEngineStopsSendsNothing) {
  Api api = dev_api();
  api.tasks().abort_all();
  // A closed task list is reported as the engine ending, not as a sign-out, so a caller can tell
  // the two apart.
  EXPECT_EQ(rename_account(api, "x"), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(fetch_account(api), tl::unexpected(ApiError::engine_ending()));
  EXPECT_EQ(svc.count(), 0u);
}

}  // namespace
}  // namespace account_tests
}  // namespace tova
