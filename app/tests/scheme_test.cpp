// The app's scheme in a real WebKitGTK view under Xvfb: app_scheme_probe
// (scheme_probe.cpp) opens the fixture page, which fetches every file of the
// fixture table and addresses that must not be served, and hands back what the
// page saw (status, Content-Type, length, SHA-256 from crypto.subtle) and a
// screenshot. The probe runs once for the whole suite; each test reads its part.

#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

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
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/xvfb/xvfb.h"

namespace tova::app {

const AssetTable& fixture_page_assets();

namespace scheme_tests {
namespace {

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

// What one run of the probe left: the page's results and the screenshot, or why
// there are none.
struct ProbeRun {
  std::string peer_missing;  // the display or the session could not be had
  std::string failure;       // the probe ran and failed
  nlohmann::json results;
  std::string screenshot;    // path of the PNG in the build folder
};

ProbeRun run_probe() {
  ProbeRun run;
  test::XvfbDisplay display;
  if (!display.why_not().empty()) {
    run.peer_missing = "no X display for the web view: " + display.why_not();
    return run;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tova-scheme-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    run.failure = "no temporary folder";
    return run;
  }
  const std::filesystem::path dir = pattern;
  const std::string results = (dir / "results.json").string();
  const std::string screenshot = (dir / "screenshot.png").string();
  // WebKit's caches and runtime files stay in the private folder. Compositing
  // off: Xvfb has no GPU, and 2.50's software path draws the same page.
  const std::vector<std::string> environment = {
      "WEBKIT_DISABLE_COMPOSITING_MODE=1", "XDG_RUNTIME_DIR=" + dir.string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      // Read only by the sanitizer builds. The probe's own code runs on the main
      // thread; its other threads are GLib's, GTK's and WebKit's, uninstrumented,
      // so the thread sanitizer cannot see their locks and reports only noise
      // (enough of it to stall the page past its deadline).
      "LSAN_OPTIONS=suppressions=" APP_SOURCE_DIR "/tests/probe_leaks.supp:print_suppressions=0",
      "TSAN_OPTIONS=report_bugs=0",
  };
  // The probe gives up by itself after 60 s; the outer deadline only guards
  // against a probe that cannot even do that.
  const test::GuiRun gui = test::run_gui_program(display, {APP_SCHEME_PROBE, results, screenshot, "60"},
                                                 environment, (dir / "probe.log").string(), std::chrono::seconds(120));
  if (!gui.finished) {
    run.failure = "the probe did not end within 120 s:\n" + gui.output;
  } else if (gui.exit_code == 127 || gui.output.find("dbus-run-session") != std::string::npos) {
    run.peer_missing = "no D-Bus session for the web view (dbus-run-session, setpriv): " + gui.output;
  } else if (gui.exit_code == 5) {
    run.peer_missing = "GTK could not open the Xvfb display: " + gui.output;
  } else if (gui.exit_code != 0) {
    run.failure = "the probe failed with status " + std::to_string(gui.exit_code) + ":\n" + gui.output;
  } else {
    std::ifstream in(results);
    run.results = nlohmann::json::parse(in, nullptr, false);
    if (run.results.is_discarded()) run.failure = "the probe's results are not JSON";
    // Kept in the build folder for people to look at, copied beside and renamed
    // into place so that a run beside this one never reads half a picture.
    run.screenshot = std::string(APP_BUILD_DIR) + "/app_scheme_probe.png";
    const std::string copy = run.screenshot + "." + std::to_string(::getpid());
    std::error_code copy_error;
    std::filesystem::copy_file(screenshot, copy, std::filesystem::copy_options::overwrite_existing, copy_error);
    if (!copy_error) std::filesystem::rename(copy, run.screenshot, copy_error);
    if (copy_error) run.failure = "the screenshot could not be kept: " + copy_error.message();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

class AppSchemeInWebKit : public ::testing::Test {
 protected:
  static const ProbeRun& probe() {
    static const ProbeRun run = run_probe();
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
