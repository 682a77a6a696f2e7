// The asset gallery's text section in a real WebKitGTK view: a second build of
// the scheme probe (app_gallery_probe) serves the gallery page, its script and
// the built font from a table of their own. Its sample lines, drawn at ×1–×3
// through the page's text code, must be two-level and the font builder's dots.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/web_probe.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app::gallery_text_tests {
namespace {

// Each dot of rows as a scale × scale block.
std::vector<std::string> scaled(const nlohmann::json& rows, int scale) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string wide;
    for (char c : row.get<std::string>()) wide.append(static_cast<size_t>(scale), c);
    for (int i = 0; i < scale; ++i) out.push_back(wide);
  }
  return out;
}

TEST(GalleryTextInWebKit, DrawsTheBuildersDotsTwoLevelAtEveryMultiple) {
  const web_probe::ProbeRun run =
      web_probe::run_probe(APP_GALLERY_PROBE, std::string(APP_BUILD_DIR) + "/page-artifacts/gallery_text_webkit.png");
  if (!run.peer_missing.empty()) TOVA_PEER_MISSING() << run.peer_missing;
  ASSERT_TRUE(run.failure.empty()) << run.failure;

  std::ifstream in(APP_FONT_DOTS);
  const nlohmann::json dots = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(dots.is_discarded()) << APP_FONT_DOTS;
  EXPECT_EQ(run.results.at("font"), true) << "the page's font face did not load from the table";

  const auto& lines = run.results.at("lines");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    const std::string text = line.at("text");
    const nlohmann::json* sample = nullptr;
    for (const auto& s : dots.at("strings")) {
      if (s.at("text") == text) sample = &s;
    }
    ASSERT_NE(sample, nullptr) << text << " is not one of the font builder's samples";
    for (int scale = 1; scale <= 3; ++scale) {
      const auto& drawn = line.at("scales").at(static_cast<size_t>(scale - 1));
      EXPECT_EQ(drawn.at("alphas"), (nlohmann::json{0, 255})) << text << " ×" << scale;
      EXPECT_EQ(drawn.at("rows").get<std::vector<std::string>>(), scaled(sample->at("rows"), scale))
          << text << " ×" << scale;
    }
  }
}

}  // namespace
}  // namespace tova::app::gallery_text_tests
