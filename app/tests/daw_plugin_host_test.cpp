// The DAW plug-in installer against the real user database and a real
// plug-in host. Every process runs in a private home: the fake_home preload
// library makes the user database answer a temporary folder (see
// daw-plugin/tests/host_process.h), so no case writes into the real home.

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/src/daw_plugin/installer.h"
#include "app/tests/daw_plugin_fixture.h"
#include "daw-plugin/tests/host_process.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using namespace daw_plugin_fixture;
using plugin::testing::PluginHome;
using plugin::testing::run_child;

bool holds_no_plugin(const fs::path& home) {
  return !fs::exists(home / ".clap") && !fs::exists(home / ".vst3");
}

// Which home the installation takes: HOME when it is set, valid UTF-8 and
// absolute, else the user database's (through the real getpwuid_r, which the
// preload library answers).
TEST(DawPluginHome, HomeThenTheUserDatabase) {
  struct Row {
    const char* name;
    std::optional<std::string> home;  // none: HOME unset
    bool from_home;                   // false: the user database's home
  };
  const Row rows[] = {
      {"HOME set", "", true},  // "" stands for the other private folder
      {"HOME unset", std::nullopt, false},
      {"HOME not UTF-8", "/tmp/\xff\xfe", false},
      {"HOME relative", "home", false},
  };
  const fs::path source = test_files::private_folder("daw-plugin-source");
  make_bundles(source);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PluginHome user_database;
    PluginHome home_variable;
    auto env = user_database.env();
    if (!row.home) {
      env["HOME"] = "";  // removed
    } else {
      env["HOME"] = row.home->empty() ? home_variable.path().string() : *row.home;
    }
    const auto run = run_child({APP_DAW_PLUGIN_INSTALL_CHILD, source.string()}, env, 60s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("reply: null\n"), std::string::npos) << run.output;
    const fs::path chosen = row.from_home ? home_variable.path() : user_database.path();
    const fs::path other = row.from_home ? user_database.path() : home_variable.path();
    EXPECT_EQ(tree_difference(source / "Tova Lune.clap", chosen / ".clap/Tova Lune.clap"), "");
    EXPECT_EQ(tree_difference(source / "Tova Lune.vst3", chosen / ".vst3/Tova Lune.vst3"), "");
    EXPECT_TRUE(holds_no_plugin(other));
    EXPECT_NE(run.output.find("DAW 外掛裝好了:" + (chosen / ".clap").string() + "、" + (chosen / ".vst3").string()),
              std::string::npos)
        << run.output;
  }
  fs::remove_all(source);
}

// The build tree's own bundles, found as the program finds them, installed
// into a home and found there by qtractor's CLAP scanner, which loads the
// module from the installed file.
TEST(DawPluginHome, TheInstalledClapIsFoundByAHostsScanner) {
  const auto source = daw_plugin_source_dir(fs::path(APP_RESOURCE_DIR));
  ASSERT_TRUE(source) << APP_RESOURCE_DIR << " holds no plug-in (is the daw_plugin target built?)";
  PluginHome home;
  DawPluginPlaces places;
  places.home = home.path();
  ASSERT_EQ(install_daw_plugin_blocking(*source, places), std::nullopt);
  const fs::path clap = home.path() / ".clap/Tova Lune.clap";
  EXPECT_EQ(tree_difference(fs::canonical(*source / "Tova Lune.clap"), clap), "");
  EXPECT_EQ(tree_difference(fs::canonical(*source / "Tova Lune.vst3"), home.path() / ".vst3/Tova Lune.vst3"), "");

  const auto scanner = plugin::testing::plugin_hosts_dir() / "usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan";
  if (const auto why = plugin::testing::why_cannot_run(scanner, home.env()); !why.empty()) TOVA_PEER_MISSING() << why;
  const auto scan = run_child({"sh", "-c", "echo \"CLAP:$1\" | exec \"$2\"", "sh", clap.string(), scanner.string()},
                              home.env(), 60s);
  ASSERT_EQ(scan.exit_code, 0) << scan.output;
  std::vector<std::string> found;
  std::istringstream lines(scan.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("CLAP|")) found.push_back(line);
  }
  ASSERT_EQ(found.size(), 1u) << scan.output;
  EXPECT_TRUE(found[0].starts_with("CLAP|Tova Lune|2:2|")) << found[0];
  EXPECT_NE(found[0].find("|" + clap.string() + "|"), std::string::npos) << found[0];
}

}  // namespace
}  // namespace tova::app
