// The boot page's inline script, without a window: it parses as ES5 (acorn),
// and its accounting runs in node's vm on a fake clock, frames, document and
// visibility (boot_page/accounting.js), on the product's page and on the
// tests' page with short times.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/tests/test_files.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app {
namespace boot_page_tests {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;

bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::string& command) {
  Outcome out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.output.append(buffer, n);
  const int status = ::pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// The one inline script (the one without a src) of the page.
std::string inline_script(const std::string& html) {
  const auto start = html.find("<script>");
  const auto end = html.find("</script>", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return html.substr(start + 8, end - start - 8);
}

const char* const kPages[] = {APP_BOOT_PAGE, APP_BOOT_FIXTURE_PAGE};

TEST(BootPage, ScriptIsEcmaScript5) {
  if (!have_tool("acorn")) TOVA_PEER_MISSING() << "acorn (node-acorn) parses the script";
  const fs::path work = test_files::private_folder("boot-page");
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    const std::string script = inline_script(read_file(page));
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(script.find("@BOOT_"), std::string::npos) << "a build value was left out";
    std::ofstream(work / "boot.js") << script;
    const Outcome parsed = run("acorn --ecma5 --silent '" + (work / "boot.js").string() + "'");
    EXPECT_EQ(parsed.status, 0) << parsed.output;
  }
  // And it does catch what an older engine cannot run.
  std::ofstream(work / "arrow.js") << "var f = () => 1;\n";
  EXPECT_NE(run("acorn --ecma5 --silent '" + (work / "arrow.js").string() + "'").status, 0);
  fs::remove_all(work);
}

TEST(BootPage, AccountingInNode) {
  if (!have_tool("node")) TOVA_PEER_MISSING() << "node runs the script";
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    const Outcome ran = run(std::string("node '") + APP_SOURCE_DIR + "/tests/boot_page/accounting.js' '" + page + "'");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find(" passed, 0 failed"), std::string::npos) << ran.output;
  }
}

TEST(BootPage, SkeletonAndTimes) {
  const std::string product = read_file(APP_BOOT_PAGE);
  for (const char* part : {"<html lang=\"zh-Hant\">", "<meta charset=\"utf-8\">",
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
                           "<title>Tova Lune</title>",
                           "<div id=\"boot-screen\" role=\"status\"><div class=\"boot-box\"><div class=\"boot-logo\">"
                           "Tova Lune</div><div class=\"boot-status\">正在開啟練團街…</div></div></div>",
                           "<span id=\"hud\"></span>", "<canvas id=\"game\"></canvas>",
                           "<section id=\"wardrobe\" role=\"dialog\" aria-modal=\"true\" aria-label=\"衣櫃\" hidden>",
                           "var WATCHDOG_MS = 20000;", "var TICK_MS = 500;", "var FRAME_STALE_MS = 1000;",
                           "var MIN_WEBKIT = \"2.40\";"}) {
    EXPECT_NE(product.find(part), std::string::npos) << part;
  }
  // The page's script is the body's last element.
  const auto script = product.find("<script src=\"app.min.js\"></script>");
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(product.substr(script), "<script src=\"app.min.js\"></script>\n</body>\n</html>\n");
}

// Both pages carry the page's six style blocks in the head, before the boot
// script, the boot screen's own rules among them: the boot screen is drawn
// from the first paint, and the fixture's short times change nothing else.
TEST(BootPage, StyleBlocksBeforeTheBootScript) {
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    const std::string html = read_file(page);
    const auto script = html.find("<script>");
    const auto head_end = html.find("</head>");
    ASSERT_NE(script, std::string::npos);
    ASSERT_LT(script, head_end);
    int blocks = 0;
    for (auto at = html.find("<style>"); at != std::string::npos; at = html.find("<style>", at + 1)) {
      EXPECT_LT(at, script) << "a style block after the boot script";
      ++blocks;
    }
    EXPECT_EQ(blocks, 6);
    EXPECT_EQ(html.find("@PAGE_STYLE@"), std::string::npos);
    const auto boot_rule = html.find("#boot-screen { position: fixed;");
    EXPECT_LT(boot_rule, script);
  }
}

}  // namespace
}  // namespace boot_page_tests
}  // namespace tova::app
