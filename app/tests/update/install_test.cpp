// Installing a release into the per-user layout: the archive scripts/make-release
// makes, installed and started; archives that would write outside the program,
// refused with nothing changed; the engine and the exit, injected and counted.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/update/updater.h"
#include "app/tests/update/fixtures.h"

namespace tova::app::update {
namespace {

using namespace test;

constexpr std::string_view kEndpoint = "https://downloads.test/app/update/linux.json";
constexpr std::string_view kBaseUrl = "https://downloads.test/releases";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string manifest_for(std::string_view version, std::string_view url, std::string_view minisig) {
  nlohmann::json archive{{"url", url}, {"minisig", minisig}};
  return nlohmann::json{{"version", version}, {"archives", {{std::string(build_architecture()), archive}}}}.dump();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "no minisign (the verifier's tests report it)";
    key_ = SigningKey::make();
    running_ = make_prefix("3.16.0");
    prefix_ = running_.parent_path().parent_path().parent_path().parent_path();
    work_ = private_folder("update-work");
    marker_ = work_ / "marker";
    ::setenv("TOVA_UPDATE_MARKER", marker_.c_str(), 1);
  }

  Updater make_updater(std::string endpoint = std::string(kEndpoint)) {
    UpdaterSettings settings{std::move(endpoint), key_.setting(), "3.16.0"};
    UpdaterHooks hooks;
    hooks.fetch = [this](const std::string& url, std::size_t max_bytes) -> Result<std::string> {
      ++fetches_[url];
      const auto body = served_.find(url);
      if (body == served_.end()) return fail("404");
      if (body->second.size() > max_bytes) return fail("too large");
      return body->second;
    };
    hooks.probe = {running_, geteuid()};
    hooks.stop_engine = [this] { ++engine_stops_; };
    hooks.request_exit = [this](int status) { exits_.push_back(status); };
    return Updater(std::move(settings), std::move(hooks));
  }

  fs::path release_tree(std::string_view program) { return test::release_tree(work_, program); }

  // scripts/make-release over `tree`, its manifest and archive served.
  void publish(const fs::path& tree, std::string_view version) {
    const Release release = make_release(key_, tree, version, kBaseUrl, build_architecture());
    served_[std::string(kEndpoint)] = release.manifest;
    served_[std::string(kBaseUrl) + "/" + release.name] = release.archive;
  }

  // `archive` signed for `version` and offered by the manifest.
  void offer(const fs::path& archive, std::string_view version) {
    const std::string minisig =
        key_.sign(archive, "version:" + std::string(version) + " platform:" + build_platform());
    const std::string url = std::string(kBaseUrl) + "/" + archive.filename().string();
    served_[url] = read_file(archive);
    served_[std::string(kEndpoint)] = manifest_for(version, url, minisig);
  }

  [[nodiscard]] fs::path current() const { return fs::read_symlink(prefix_ / "current"); }

  SigningKey key_;
  fs::path prefix_;
  fs::path running_;
  fs::path work_;
  fs::path marker_;
  std::map<std::string, std::string> served_;
  std::map<std::string, int> fetches_;
  int engine_stops_ = 0;
  std::vector<int> exits_;
};

TEST_F(InstallTest, AReleaseFromMakeReleaseInstallsSwitchesAndStartsTheNewProgram) {
  // An older version kept from before, which this install retires.
  write_file(prefix_ / "versions" / "3.15.0" / "bin" / "tovalune", "#!/bin/sh\n");
  // The new program says where it runs from, whether it leads a session of its
  // own and where its standard input comes from.
  publish(release_tree("#!/bin/sh\n"
                       "set -- $(cat /proc/$$/stat)\n"
                       "if [ \"$6\" = \"$$\" ]; then session=own; else session=shared; fi\n"
                       "echo \"$0 $session $(readlink /proc/$$/fd/0)\" > \"$TOVA_UPDATE_MARKER\"\n"),
          "3.17.0");
  Updater updater = make_updater();
  EXPECT_TRUE(updater.available());

  auto downloaded = updater.download();
  ASSERT_TRUE(downloaded) << downloaded.error().full();
  EXPECT_EQ(*downloaded, "\"3.17.0\"");
  auto installed = updater.install();
  ASSERT_TRUE(installed) << installed.error().full();

  EXPECT_EQ(engine_stops_, 1);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(current(), fs::path("versions/3.17.0"));
  // The previous version stays (a way back), the older one goes, no staging.
  EXPECT_EQ(names_in(prefix_ / "versions"), (std::set<std::string>{"3.16.0", "3.17.0"}));
  EXPECT_EQ(names_in(prefix_), (std::set<std::string>{"current", "versions"}));
  const fs::path program = prefix_ / "versions" / "3.17.0" / "bin" / "tovalune";
  EXPECT_EQ(read_file(prefix_ / "versions" / "3.17.0" / "share" / "tovalune" / "readme.txt"), "notes");
  const auto helper = fs::status(prefix_ / "versions" / "3.17.0" / "share" / "tovalune" / "helper").permissions();
  EXPECT_EQ(helper & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
  EXPECT_NE(helper & fs::perms::owner_exec, fs::perms::none);

  // The new program ran, from its own folder, with our environment (the
  // marker's name), in a session of its own, reading nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(marker_).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(marker_), program.string() + " own /dev/null\n");

  // The archive was consumed.
  auto again = updater.install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "還沒下載新版");
}

TEST_F(InstallTest, ArchivesThatWouldWriteOutsideTheProgramAreRefusedWithNothingChanged) {
  const fs::path bad = work_ / "bad";
  fs::create_directories(bad);
  ASSERT_EQ(run("python3 " UPDATE_FIXTURES_DIR "/bad_archives.py " + bad.string()), 0);
  const auto versions_before = names_in(prefix_ / "versions");
  // Each archive's fault, as the refusal names it.
  const std::map<std::string, std::string> why = {
      {"parent.tar.gz", "「../x」往上層走"},
      {"absolute.tar.gz", "絕對路徑「/abs」"},
      {"inner_parent.tar.gz", "「a/../../b」往上層走"},
      {"link_to_etc.tar.gz", "連結「share/etc」指到新版以外"},
      {"link_up.tar.gz", "連結「share/up」指到新版以外"},
      {"link_up_after_down.tar.gz", "連結「share/out」指到新版以外"},
      {"file_through_link.tar.gz", "寫不進新版的「inside/evil」"},
      {"hard_link.tar.gz", "「bin/copy」是硬連結"},
      {"fifo.tar.gz", "「share/pipe」不是一般檔案"},
      {"device.tar.gz", "「share/null」不是一般檔案"},
      {"no_program.tar.gz", "沒有可以執行的 bin/tovalune"},
      {"program_is_link.tar.gz", "沒有可以執行的 bin/tovalune"},
      {"not_an_archive.tar.gz", "壓縮檔打不開"},
  };
  int stops = 0;
  for (const auto& entry : fs::directory_iterator(bad)) {
    if (entry.path().extension() != ".gz") continue;
    SCOPED_TRACE(entry.path().filename().string());
    offer(entry.path(), "3.17.0");
    Updater updater = make_updater();
    auto downloaded = updater.download();
    ASSERT_TRUE(downloaded) << downloaded.error().full();
    auto installed = updater.install();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("新版裝不上:")) << installed.error().message;
    EXPECT_NE(installed.error().message.find(why.at(entry.path().filename().string())), std::string::npos)
        << installed.error().message;
    EXPECT_EQ(engine_stops_, ++stops);
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(current(), fs::path("versions/3.16.0"));
    EXPECT_EQ(names_in(prefix_ / "versions"), versions_before);
    EXPECT_EQ(names_in(prefix_), (std::set<std::string>{"current", "versions"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status("/abs")));
    auto again = updater.install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "還沒下載新版");
  }
  EXPECT_EQ(stops, static_cast<int>(why.size()));
}

TEST_F(InstallTest, TheArchiveIsVerifiedAgainAtInstall) {
  publish(release_tree("#!/bin/sh\n"), "3.17.0");
  const std::string good = served_[std::string(kBaseUrl) + "/tovalune-3.17.0-linux-" +
                                   std::string(build_architecture()) + ".tar.gz"];
  Updater updater = make_updater();
  ASSERT_TRUE(updater.download());
  auto downloaded = updater.pending().take_downloaded();
  ASSERT_TRUE(downloaded);

  // Changed in memory after the download.
  Downloaded changed = *downloaded;
  changed.archive[changed.archive.size() / 2] ^= 0x20;
  // Signed and named as an older version than the running one.
  Downloaded older = *downloaded;
  older.offer.version = "3.15.0";
  older.offer.semver = *parse_semver("3.15.0");
  const fs::path file = work_ / "older.tar.gz";
  write_file(file, good);
  older.offer.minisig = key_.sign(file, "version:3.15.0 platform:" + build_platform());

  for (Downloaded* refused : {&changed, &older}) {
    updater.pending().set_downloaded(*refused);
    auto installed = updater.install();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("新版裝不上:")) << installed.error().message;
    EXPECT_EQ(current(), fs::path("versions/3.16.0"));
    EXPECT_EQ(names_in(prefix_ / "versions"), (std::set<std::string>{"3.16.0"}));
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(InstallTest, ASpawnThatFailsAfterTheSwitchKeepsTheSwitch) {
  publish(release_tree("#!/nonexistent/interpreter\n"), "3.17.0");
  Updater updater = make_updater();
  ASSERT_TRUE(updater.download());
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message.starts_with("新版裝不上:")) << installed.error().message;
  EXPECT_EQ(current(), fs::path("versions/3.17.0"));
  EXPECT_EQ(engine_stops_, 1);
  EXPECT_TRUE(exits_.empty());
}

TEST_F(InstallTest, AnInstallWithoutADownloadLeavesTheEngineRunning) {
  Updater updater = make_updater();
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "還沒下載新版");
  EXPECT_EQ(engine_stops_, 0);
  EXPECT_TRUE(fetches_.empty());
}

TEST_F(InstallTest, OnlyAPerUserLayoutWithSettingsHasAnUpdater) {
  EXPECT_TRUE(make_updater().available());

  // A build tree; a tree without `current`.
  const fs::path build_tree = private_folder("update-build");
  write_file(build_tree / "bin" / "tovalune", "#!/bin/sh\n");
  fs::remove(prefix_ / "current");
  for (const fs::path& exe : {build_tree / "bin" / "tovalune", running_}) {
    SCOPED_TRACE(exe.string());
    UpdaterHooks hooks;
    hooks.fetch = [this](const std::string& url, std::size_t) -> Result<std::string> {
      ++fetches_[url];
      return fail("404");
    };
    hooks.probe = {exe, geteuid()};
    hooks.stop_engine = [this] { ++engine_stops_; };
    Updater updater({std::string(kEndpoint), key_.setting(), "3.16.0"}, std::move(hooks));
    EXPECT_FALSE(updater.available());
    for (auto answer : {updater.check(), updater.download()}) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, kNotUpdatable);
    }
  }
  EXPECT_TRUE(fetches_.empty());
  fs::create_directory_symlink("versions/3.16.0", prefix_ / "current");

  // No settings (development, CI); a key that does not read; an http endpoint.
  EXPECT_FALSE(Updater({}, {}).available());
  Updater bad_key({std::string(kEndpoint), "AAAA", "3.16.0"}, {nullptr, {running_, geteuid()}, {}, {}});
  EXPECT_FALSE(bad_key.available());
  Updater http({"http://downloads.test/app/update/linux.json", key_.setting(), "3.16.0"},
               {nullptr, {running_, geteuid()}, {}, {}});
  EXPECT_FALSE(http.available());
}

}  // namespace
}  // namespace tova::app::update

namespace tova::app::update {
namespace {

// scripts/install-user over a build whose install is one script: the layout it
// makes is the one the updater accepts, reached through ~/.local/bin.
TEST(InstallUser, MakesTheLayoutTheUpdaterAccepts) {
  const fs::path project = private_folder("update-install-project");
  write_file(project / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.20)\nproject(fake NONE)\n"
             "install(PROGRAMS tovalune DESTINATION bin)\n");
  write_file(project / "tovalune", "#!/bin/sh\n");
  fs::permissions(project / "tovalune", fs::perms(0755));
  const fs::path home = private_folder("update-home");
  ASSERT_EQ(run("cmake -S " + project.string() + " -B " + (project / "build").string() + " >/dev/null"), 0);
  const std::string install = "env -u XDG_DATA_HOME HOME=" + home.string() + " " UPDATE_SCRIPTS_DIR
                              "/install-user --no-build " + (project / "build").string() + " >/dev/null";
  for (int round = 0; round < 2; ++round) {  // a second install replaces the first
    SCOPED_TRACE(round);
    ASSERT_EQ(run(install), 0);
    auto layout = find_layout({home / ".local" / "bin" / "tovalune", geteuid()});
    ASSERT_TRUE(layout) << layout.error().full();
    EXPECT_EQ(layout->version, "3.16.0");
    const fs::path prefix = home / ".local" / "lib" / (std::string(build_architecture()) + "-linux-gnu") / "tovalune";
    EXPECT_EQ(layout->prefix, fs::canonical(prefix));
    EXPECT_EQ(names_in(prefix / "versions"), std::set<std::string>{"3.16.0"});
    const std::string desktop = read_file(home / ".local" / "share" / "applications" / "tovalune.desktop");
    EXPECT_NE(desktop.find("Exec=" + (home / ".local" / "bin" / "tovalune").string() + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace tova::app::update
