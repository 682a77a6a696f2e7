// The character packs in a real WebKitGTK view: the gallery probe's table
// holds the packs' files as the program's does, so the four packs load over
// the app scheme, and a pack figure's measurement reads the sheet back through
// a canvas (a sheet the view counted as foreign would leave it without extents).

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/tests/web_probe.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app::gallery_packs_tests {
namespace {

TEST(GalleryPacksInWebKit, LoadsTheFourPacksOverTheSchemeAndReadsTheirSheetsBack) {
  const web_probe::ProbeRun run =
      web_probe::run_probe(APP_GALLERY_PROBE, std::string(APP_BUILD_DIR) + "/page-artifacts/gallery_packs_webkit.png");
  if (!run.peer_missing.empty()) TOVA_PEER_MISSING() << run.peer_missing;
  ASSERT_TRUE(run.failure.empty()) << run.failure;

  const char* packs[] = {"shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"};
  for (const char* id : packs) {
    EXPECT_EQ(run.results.at("packs").at(id), "ready") << id;
    const nlohmann::json& figure = run.results.at("figures").at(id);
    ASSERT_TRUE(figure.is_object()) << id << " has no figure";
    const nlohmann::json& extents = figure.at("extents");
    ASSERT_TRUE(extents.is_object()) << id << ": the figure's dots could not be read back";
    EXPECT_GT(extents.at("top").get<double>(), 40) << id;
    EXPECT_GT(extents.at("left").get<double>() + extents.at("right").get<double>(), 10) << id;
    EXPECT_LE(extents.at("bottom").get<double>(), 1) << id << ": the feet stand below the anchor";
    EXPECT_GE(figure.at("width").get<int>(), 56) << id;
    EXPECT_EQ(figure.at("height").get<int>(), 76 + figure.at("extraTop").get<int>()) << id;
  }
}

}  // namespace
}  // namespace tova::app::gallery_packs_tests
