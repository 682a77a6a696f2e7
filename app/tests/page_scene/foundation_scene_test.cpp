// The page's foundation in the real shell: the product's start in WebKitGTK,
// native on the engine, signed in as member1 on the local stack, with the
// example's outside links as the build's. One program for the whole file.

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/page_scene/page_window.h"
#include "app/tests/shell_program.h"
#include "app/tests/test_files.h"

namespace tova::app {
std::string_view scene_page_links();
}

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using page_scene::LocalStack;
using page_scene::PageWindow;
using page_scene::PageWindowOptions;
using shell_test::have_tool;
using shell_test::run_tool;
using test_files::read_file;

// The areas still placeholders that start-up and the first frames reach:
// the header, the block list's panel, what the world's switch into the lobby
// tells the decor editor and the sidebar, the later panels the hall's frame
// asks after, and the DAW plug-in's offer.
const std::vector<std::string> kPlaceholdersReached = {
    "頁面:還沒做好:decor.editing",
    "頁面:還沒做好:decor.showDecorButton",
    "頁面:還沒做好:decor.leaveDecorMode",
    "頁面:還沒做好:world-switch.closeDecorMenu",
    "頁面:還沒做好:mailbox.markTab",
    "頁面:還沒做好:mailbox.render",
    "頁面:還沒做好:gmPanels.markTabs",
    "頁面:還沒做好:gmPanels.render",
    "頁面:還沒做好:help.isOpen",
    "頁面:還沒做好:musicStand.isOpen"};

// A question answered once `n` more engine events reached the page (after
// the page's own bridge took them: it listened first).
std::string after_engine_events(int n) {
  return "new Promise((done) => { let n = 0; const off = window.__TOVALUNE_HOST__.listen(\"tv\", () => { if (++n === " +
         std::to_string(n) + ") { off.then((stop) => stop()); done(n); } }); })";
}

class FoundationScene : public shell_test::ShellProgram {
 protected:
  static void SetUpTestSuite() {
    ShellProgram::SetUpTestSuite();
    if (!display_->why_not().empty()) return;
    stack_ = new LocalStack();
    if (!stack_->why_not().empty()) return;
    PageWindowOptions options;
    options.member = 1;
    options.api = stack_->api();
    options.environment = {"TOVA_SHELL_HOST_LINKS=" + std::string(scene_page_links())};
    member1_ = new PageWindow(*display_, std::move(options));
  }
  static void TearDownTestSuite() {
    if (member1_ != nullptr) {
      const test::GuiRun end = member1_->quit();
      EXPECT_TRUE(end.finished && end.exit_code == 0) << end.output;
    }
    delete member1_;
    member1_ = nullptr;
    delete stack_;
    stack_ = nullptr;
    ShellProgram::TearDownTestSuite();
  }

  void SetUp() override {
    ShellProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(stack_->why_not(), "");
    ASSERT_EQ(member1_->why_not(), "");
    ASSERT_TRUE(member1_->wait_ready()) << member1_->diagnostics();
  }

  static PageWindow& page() { return *member1_; }

  static inline LocalStack* stack_ = nullptr;
  static inline PageWindow* member1_ = nullptr;
};

TEST_F(FoundationScene, ThePageRunsNativeSignedInAndWithoutAnError) {
  // The state read start-up's handshake makes completes the page's copy.
  const auto read = page().ask("window.__tvReadState()");
  ASSERT_TRUE(read && read.value->is_string()) << read.error.value_or("no answer") << page().diagnostics();
  const json seen = json::parse(read.value->get<std::string>(), nullptr, false);
  EXPECT_EQ(seen["bridge"], "native") << seen;
  EXPECT_EQ(seen["mode"], "dev_account") << seen;
  EXPECT_EQ(seen["full"], true) << seen;
  EXPECT_TRUE(seen["pending"].is_number_unsigned()) << seen;
  // Meters after it never take it back.
  ASSERT_TRUE(page().ask(after_engine_events(3))) << page().diagnostics();
  const json later = page().inspect();
  EXPECT_EQ(later["full"], true) << later;
  EXPECT_EQ(later["mode"], "dev_account") << later;
  // On the local stack, as member1.
  EXPECT_TRUE(shell_test::wait_for([] { return stack_->logs().find("(member1)") != std::string::npos; }))
      << stack_->logs();

  // What the boot page caught while the page loaded and ran: uncaught
  // errors, failed loads, unhandled rejections.
  const auto caught = page().ask("window.__tvBoot.errors");
  ASSERT_TRUE(caught) << caught.error.value_or("no answer");
  EXPECT_EQ(*caught.value, json::array()) << *caught.value;
  const std::string log = read_file(page().engine_log());
  EXPECT_EQ(test_files::count_of(log, "頁面:頁面錯誤"), 0u) << log;
  EXPECT_EQ(test_files::count_of(log, "頁面:沒有接住的錯誤"), 0u) << log;
}

// The page's own once-only logging, through the bridge's throttled page log
// and the engine, with the sampler fed by a dozen engine events: a lost "once"
// would show as a second line or a tenth time.
TEST_F(FoundationScene, EachPlaceholderReachedSaysSoOnceInTheLog) {
  const auto events = page().ask(after_engine_events(12));
  ASSERT_TRUE(events) << events.error.value_or("no answer") << page().diagnostics();
  EXPECT_EQ(*events.value, 12);
  // Every page.log sent so far has been answered, so the engine wrote it.
  ASSERT_TRUE(page().wait_until("JSON.parse(window.__tvInspect()).pending === 0")) << page().inspect();

  std::vector<std::string> page_lines;
  std::istringstream log(read_file(page().engine_log()));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("頁面:");
    if (at != std::string::npos) page_lines.push_back(line.substr(at));
  }
  std::vector<std::string> expected = kPlaceholdersReached;
  std::sort(expected.begin(), expected.end());
  std::sort(page_lines.begin(), page_lines.end());
  EXPECT_EQ(page_lines, expected) << read_file(page().engine_log());
}

// The outside links the build was given (here the committed example) reach
// app_info, and the page offers each of them.
TEST_F(FoundationScene, TheBuildsLinksReachAppInfoAsThePageReadsThem) {
  const auto answer = page().ask("window.__tvAppInfo()");
  ASSERT_TRUE(answer && answer.value->is_string()) << answer.error.value_or("no answer");
  const json seen = json::parse(answer.value->get<std::string>(), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << *answer.value;
  EXPECT_EQ(seen["info"]["platform"], "linux") << seen;
  EXPECT_EQ(seen["info"]["links"], json::parse(scene_page_links())) << seen;
  EXPECT_EQ(seen["links"], json::parse(R"({
    "site": "https://tovalune.example",
    "listen_page": "https://listen.tovalune.example",
    "discord": "https://discord.example/invite/tovalune",
    "threads": "https://threads.example/@tovalune",
    "instagram": "https://instagram.example/tovalune",
    "support_mail": "mailto:help@tovalune.example"
  })")) << seen;
}

// A question that throws or rejects is answered with its error, and the next
// one still gets its own answer.
TEST_F(FoundationScene, AFailedQuestionIsAnsweredWithItsError) {
  const auto refused = page().ask("Promise.reject(new Error(\"問不到\"))");
  EXPECT_FALSE(refused);
  EXPECT_NE(refused.error.value_or("").find("問不到"), std::string::npos) << refused.error.value_or("no answer");
  const auto thrown = page().ask("window.noSuchThing.at");
  EXPECT_FALSE(thrown);
  EXPECT_TRUE(thrown.error.has_value());
  const auto next = page().ask("[1 + 1, \"排練\"]");
  ASSERT_TRUE(next) << next.error.value_or("no answer");
  EXPECT_EQ(*next.value, json::parse(R"([2, "排練"])"));
}

// The harness's own reach into the window: keys land in the page, and the
// screenshot shows the page once start-up closed the boot screen: the hall
// over the lobby.
TEST_F(FoundationScene, KeysAndScreenshotsReachTheWindow) {
  if (window_manager_ < 0 || !have_tool("xdotool") || !have_tool("import")) {
    TOVA_PEER_MISSING() << "openbox, xdotool and ImageMagick reach the window";
  }
  ASSERT_TRUE(page().ask("(window.__sceneKeys = [], window.addEventListener(\"keydown\", (e) => "
                         "window.__sceneKeys.push(e.key)), true)"));
  ASSERT_TRUE(page().press("Escape"));
  EXPECT_TRUE(page().wait_until("window.__sceneKeys.includes(\"Escape\")", 30s)) << page().diagnostics();

  ASSERT_TRUE(page().wait_until("document.getElementById(\"boot-screen\").hidden", 30s)) << page().diagnostics();
  const auto shot = page().keep_screenshot("foundation_started");
  ASSERT_TRUE(shot);
  // The hall's top bar, where the boot screen's paper (#ece6d6) stood.
  const auto pixel = run_tool(display_->display(), {"convert", shot->string(), "-format", "%[hex:p{20,20}]", "info:"});
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->substr(0, 6), "F2EDDF");
}

// Start-up loaded the world's pictures and started the frame loop: the lobby
// stands behind the hall, and the frame loop keeps the whole canvas, fitted
// to the window under the header, filled with its dark ground (a canvas no
// frame drew is transparent).
TEST_F(FoundationScene, TheLobbyStandsBehindTheHallDrawnByTheFrameLoop) {
  ASSERT_TRUE(page().wait_until("document.getElementById(\"boot-screen\").hidden", 30s)) << page().diagnostics();
  EXPECT_EQ(page().inspect()["scene"], "lobby") << page().inspect();
  const auto drawn = page().ask(
      "(() => { const c = document.getElementById(\"game\"); const r = Math.max(1, Math.round(devicePixelRatio));"
      " const header = document.querySelector(\"header\").getBoundingClientRect().height;"
      " const dot = (x, y) => Array.from(c.getContext(\"2d\").getImageData(x, y, 1, 1).data);"
      " return {fits: c.width === innerWidth * r && c.height === Math.round((innerHeight - header) * r),"
      " corners: [dot(0, 0), dot(c.width - 1, c.height - 1)]}; })()");
  ASSERT_TRUE(drawn) << drawn.error.value_or("no answer") << page().diagnostics();
  EXPECT_EQ((*drawn.value)["fits"], true) << *drawn.value;
  EXPECT_EQ((*drawn.value)["corners"], json::parse("[[27, 27, 34, 255], [27, 27, 34, 255]]")) << *drawn.value;
  const std::string log = read_file(page().engine_log());
  EXPECT_EQ(test_files::count_of(log, "頁面開好了"), 1u) << log;
  // No frame step failed.
  EXPECT_EQ(test_files::count_of(log, "頁面:畫"), 0u) << log;
  EXPECT_EQ(test_files::count_of(log, "頁面:大廳對話框"), 0u) << log;
}

}  // namespace
}  // namespace tova::app
