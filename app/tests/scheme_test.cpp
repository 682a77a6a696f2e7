// The app's scheme in a real WebKitGTK view under Xvfb: app_scheme_probe
// (scheme_probe.cpp) opens the fixture page, which fetches every file of the
// fixture table and addresses that must not be served, and hands back what the
// page saw (status, Content-Type, length, SHA-256 from crypto.subtle) and a
// screenshot. The probe runs once for the whole suite; each test reads its part.

#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include "app/src/assets/asset_table.h"
#include "app/tests/web_probe.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app {

const AssetTable& fixture_page_assets();

namespace scheme_tests {
namespace {

using web_probe::ProbeRun;
using web_probe::run_probe;

std::string sha256_hex_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string source_of(std::string_view key) {
  if (key == "/app/noise.bin") return APP_NOISE_FILE;
  return std::string(APP_FIXTURES_DIR) + "/" + std::string(key.substr(5));
}

class AppSchemeInWebKit : public ::testing::Test {
 protected:
  static const ProbeRun& probe() {
    static const ProbeRun run = run_probe(APP_SCHEME_PROBE, std::string(APP_BUILD_DIR) + "/app_scheme_probe.png");
    return run;
  }
  void SetUp() override {
    if (!probe().peer_missing.empty()) TOVA_PEER_MISSING() << probe().peer_missing;
    ASSERT_TRUE(probe().failure.empty()) << probe().failure;
  }
  const nlohmann::json& results() const { return probe().results; }
};

TEST_F(AppSchemeInWebKit, ServesEveryFileWithItsExactBytesAndContentType) {
  // Written out rather than computed, so a wrong table in the code shows here.
  const std::map<std::string, std::string> types = {
      {"/app/index.html", "text/html; charset=utf-8"},
      {"/app/probe.js", "text/javascript; charset=utf-8"},
      {"/app/data/sample.json", "application/json"},
      {"/app/img/dot.png", "image/png"},
      {"/app/notes/readme.txt", "text/plain; charset=utf-8"},
      {"/app/fonts/fake.woff2", "font/woff2"},
      {"/app/noise.bin", "application/octet-stream"},
      {"/app/empty.txt", "text/plain; charset=utf-8"},
  };
  const auto& files = results().at("files");
  ASSERT_EQ(files.size(), fixture_page_assets().entries.size());
  for (const auto& [key, type] : types) {
    ASSERT_TRUE(files.contains(key)) << key;
    const auto& seen = files.at(key);
    ASSERT_FALSE(seen.contains("error")) << key << ": " << seen.dump();
    EXPECT_EQ(seen.at("status"), 200) << key;
    EXPECT_EQ(seen.at("type"), type) << key;
    EXPECT_EQ(seen.at("length"), std::filesystem::file_size(source_of(key))) << key;
    EXPECT_EQ(seen.at("sha256"), sha256_hex_of_file(source_of(key))) << key;
    EXPECT_TRUE(seen.at("csp").is_null()) << key << ": served as stored, with no content-security policy";
  }
}

TEST_F(AppSchemeInWebKit, AnswersAddressesNotInTheTableWithAnEmpty404) {
  const auto& refused = results().at("refused");
  for (const char* name : {"other_case", "no_prefix", "absent", "folder"}) {
    const auto& seen = refused.at(name);
    EXPECT_EQ(seen.value("status", 0), 404) << name << ": " << seen.dump();
    EXPECT_EQ(seen.value("length", -1), 0) << name;
  }
  // Another host: the page's fetch is cross-origin, which WebKit refuses before
  // any answer reaches the page; opened as a page of its own it is a 404.
  const auto& other = refused.at("other_host");
  EXPECT_TRUE(other.contains("error") || other.value("status", 0) == 404) << other.dump();
  EXPECT_NE(other.value("status", 0), 200);
  EXPECT_EQ(results().at("other_host_navigation"), 404) << results().at("other_host_navigation").dump();
}

TEST_F(AppSchemeInWebKit, PageIsASecureContextWhoseScriptRunsAndImageDecodes) {
  EXPECT_EQ(results().at("script_ran"), true);
  EXPECT_EQ(results().at("inline_ran"), true) << "the page's inline script runs as written";
  EXPECT_EQ(results().at("secure"), true) << "crypto.subtle and local storage need a secure context";
  EXPECT_EQ(results().at("storage"), true);
  EXPECT_EQ(results().at("png"), (nlohmann::json{{"width", 4}, {"height", 4}}));
  EXPECT_EQ(results().at("repeat_equal"), true) << "two fetches of one file give equal bytes";
}

TEST_F(AppSchemeInWebKit, ScreenshotShowsThePageDrawn) {
  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(probe().screenshot.c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error != nullptr ? error->message : "?");
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guint8* pixels = gdk_pixbuf_read_pixels(shot);
  const auto rgb = [&](int x, int y) {
    const guint8* p = pixels + y * stride + x * channels;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_GE(gdk_pixbuf_get_width(shot), 400);
  EXPECT_GE(gdk_pixbuf_get_height(shot), 300);
  // The page's background, and the 4 x 4 fixture PNG drawn at 128 x 128 from
  // (16, 16): red, green, blue and white quarters.
  EXPECT_EQ(rgb(380, 280), (std::array<int, 3>{236, 230, 214}));
  EXPECT_EQ(rgb(48, 48), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(rgb(112, 48), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(rgb(48, 112), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(rgb(112, 112), (std::array<int, 3>{255, 255, 255}));
  g_object_unref(shot);
}

}  // namespace
}  // namespace scheme_tests
}  // namespace tova::app
