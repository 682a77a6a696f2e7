// Lit objects' glow in a real WebKitGTK view: a build of the scheme probe
// (app_gallery_glow_probe) serves the gallery's glow page, which draws the
// glow items unlit and lit. The glow rests on canvas ellipses and shadows
// drawn out of sight, so a lit fireplace must ink dots past its own picture
// and an unlit one none.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/tests/web_probe.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app::gallery_glow_tests {
namespace {

TEST(GalleryGlowInWebKit, ALitFireplaceGlowsPastItsPictureAnUnlitOneNot) {
  const web_probe::ProbeRun run =
      web_probe::run_probe(APP_GALLERY_GLOW_PROBE, std::string(APP_BUILD_DIR) + "/page-artifacts/gallery_glow_webkit.png");
  if (!run.peer_missing.empty()) TOVA_PEER_MISSING() << run.peer_missing;
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.results.at("failed"), nlohmann::json::array()) << "pictures that did not decode";
  EXPECT_GT(run.results.at("lit").get<int>(), 100);
  EXPECT_EQ(run.results.at("unlit").get<int>(), 0);
}

}  // namespace
}  // namespace tova::app::gallery_glow_tests
