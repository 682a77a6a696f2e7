// The page's upkeep commands through the engine's table: usage events checked
// against the catalogue (name, then undeclared keys in ascending order, then
// value types) and collected as posts, the shell's boot report, the page's log
// line on standard error, and the state snapshot under the reader asked for.

#include "engine/src/commands/diagnostic_commands.h"

#include <bit>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/analytics/track_event.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace diagnostic_commands_tests {
namespace {

using nlohmann::json;
using test::outcome;
using test::run;

// Reporting switched on with a collector in place of the network: every post
// the events make, by name with its parameters.
class DiagnosticCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    AnalyticsConfig config;
    config.url = "http://127.0.0.1:9/collect";
    config.app_id = std::string(32, 'a');
    config.session_id = "1700000000";
    config.post = [this](AnalyticsPost post) {
      const std::lock_guard lock(mutex);
      posts.push_back(json::parse(post.body)["events"][0]);
    };
    replace_analytics_config_for_tests(std::move(config));
  }
  void TearDown() override { replace_analytics_config_for_tests(std::nullopt); }
  std::vector<json> taken() {
    const std::lock_guard lock(mutex);
    return std::exchange(posts, {});
  }

  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  std::mutex mutex;
  std::vector<json> posts;
};

TEST_F(DiagnosticCommands, UsageEventsAreCheckedInTheirOrderAndPosted) {
  struct Case {
    const char* args;
    const char* answer;
    const char* posted;  // the event's name, or nullptr for none
  };
  const Case cases[] = {
      {R"({"name":"app_open"})", "bad_command 沒有這種事件:app_open", nullptr},
      {R"({"name":"Sign_out"})", "bad_command 沒有這種事件:Sign_out", nullptr},
      {R"({"name":"boot_fail","params":{"step":"x"}})", "bad_command 沒有這種事件:boot_fail", nullptr},
      {R"({"name":"nope","params":{"b":null}})", "bad_command 沒有這種事件:nope", nullptr},
      {R"({"name":"room_join","params":{"from":"lobby","x":1}})", "bad_command room_join 沒宣告的欄位:x", nullptr},
      {R"({"name":"room_join","params":{"b":1,"a":2}})", "bad_command room_join 沒宣告的欄位:a", nullptr},
      {R"({"name":"room_join","params":{"from":null}})", "bad_command from 只能是字串、數字或真假值", nullptr},
      {R"({"name":"room_join","params":{"from":[1]}})", "bad_command from 只能是字串、數字或真假值", nullptr},
      {R"({"name":"room_join","params":{"from":3}})", "ok {}", "room_join"},
      {R"({"name":"sign_out"})", "ok {}", "sign_out"},
      {R"({"name":"sign_out","params":{}})", "ok {}", "sign_out"},
      {R"({"name":"sign_out","params":null})", "bad_command 參數不對:", nullptr},
      {R"({"name":"sign_out","params":[]})", "bad_command 參數不對:", nullptr},
      {R"({"params":{}})", "bad_command 參數不對:missing field `name`", nullptr},
      {R"({"name":"lobby_enter"})", "ok {}", "lobby_enter"},
      {R"({"name":"lobby_enter"})", "ok {}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string got = outcome(run(*ctx, "analytics.event", c.args));
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
    const std::vector<json> posts = taken();
    if (c.posted == nullptr) {
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0]["name"], c.posted);
    }
  }

  // A text parameter reaches the report cut to 100 characters.
  const std::string long_text(150, 'x');
  EXPECT_EQ(outcome(run(*ctx, "analytics.event", json{{"name", "room_join"}, {"params", {{"from", long_text}}}}.dump())),
            "ok {}");
  const std::vector<json> posts = taken();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["params"]["from"], std::string(100, 'x'));
}

TEST_F(DiagnosticCommands, TheBootReportIsPostedAndNeedsBothTexts) {
  EXPECT_EQ(outcome(run(*ctx, "boot.failed", R"({"step":"load"})")), "bad_command 參數不對:missing field `webkit`");
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(outcome(run(*ctx, "boot.failed", json{{"step", std::string(120, 's')}, {"webkit", "2.44.1"}}.dump())),
            "ok {}");
  const std::vector<json> posts = taken();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["name"], "boot_fail");
  EXPECT_EQ(posts[0]["params"]["step"], std::string(100, 's'));
  EXPECT_EQ(posts[0]["params"]["webkit"], "2.44.1");

  // Reporting off: the same answer, nothing posted.
  replace_analytics_config_for_tests(std::nullopt);
  EXPECT_EQ(outcome(run(*ctx, "boot.failed", R"(["load","2.44.1"])")), "ok {}");
  EXPECT_EQ(outcome(run(*ctx, "analytics.event", R"({"name":"sign_out"})")), "ok {}");
  EXPECT_TRUE(taken().empty());
}

// The log line as standard error (pointed at a file, as the engine log is)
// receives it: one line, cut by characters, the page's line breaks kept.
TEST_F(DiagnosticCommands, APageLineIsCutByCharactersAndWrittenAsItIs) {
  struct Case {
    std::string text;
    std::string line;
  };
  std::string cjk;
  for (int i = 0; i < 2100; ++i) cjk += "頁";
  std::string cjk_cut;
  for (int i = 0; i < 2000; ++i) cjk_cut += "頁";
  const Case cases[] = {
      {std::string(2500, 'a'), "頁面:" + std::string(2000, 'a') + "\n"},
      {cjk, "頁面:" + cjk_cut + "\n"},
      {"first\nsecond \"q\"\t\\", "頁面:first\nsecond \"q\"\t\\\n"},
      {"", "頁面:\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const std::string got = outcome(run(*ctx, "page.log", json{{"text", c.text}}.dump()));
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, "ok {}");
    EXPECT_EQ(written, c.line);
  }
  EXPECT_EQ(outcome(run(*ctx, "page.log", R"({"text":5})")),
            "bad_command 參數不對:invalid type: integer `5`, expected a string");
}

TEST_F(DiagnosticCommands, TheStateUnderTheReaderAsked) {
  for (const char* args : {"null", "{}", R"({"reader":""})", R"({"reader":null})", "[]"}) {
    SCOPED_TRACE(args);
    const CommandResult state = run(*ctx, "state.get", args);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_TRUE(state->is_object());
    EXPECT_TRUE(state->contains("audio_on"));
    EXPECT_TRUE((*state)["audio"].is_null()) << "no audio open";
  }
  EXPECT_EQ(outcome(run(*ctx, "state.get", R"({"reader":5})")),
            "bad_command 參數不對:invalid type: integer `5`, expected a string");

  // The meter peaks are held per reader: "bridge" keeps its own apart from "",
  // so both see a peak of 0.5 (-6 dB) once.
  ctx->peak_levels[0].store(std::bit_cast<std::uint32_t>(0.5f));
  const CommandResult bridge = run(*ctx, "state.get", R"({"reader":"bridge"})");
  ASSERT_TRUE(bridge);
  const CommandResult plain = run(*ctx, "state.get", "null");
  ASSERT_TRUE(plain);
  EXPECT_NEAR((*bridge)["monitor_level"].get<double>(), -6.02, 0.01);
  EXPECT_EQ((*bridge)["monitor_level"], (*plain)["monitor_level"]) << "both readers see the peak once";
}

}  // namespace
}  // namespace diagnostic_commands_tests
}  // namespace tova
