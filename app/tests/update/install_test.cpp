// Installing a release into the per-user layout: the archive scripts/make-release
// makes, installed and started; archives that would write outside the program,
// refused with nothing changed; the engine and the exit, injected and counted.

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/update/install.h"
#include "app/src/update/updater.h"
#include "app/tests/update/fixtures.h"

namespace tova::app::update {
namespace {

using namespace test;

// Runs the updater against a fake per-user install in private folders. The fixture signs archives
// with its own key and puts manifests and archives in a map that the injected fetch reads, so
// these tests need no network. A download leaves its archive pending and an install uses it up;
// the flush and concurrency tests call install_release directly, with a callback that fails or
// waits at a chosen flush. Results are read from the target of `current` and the names left in the
// folders, while engine stops and exits are only recorded. The last test runs install-user and
// asks find_layout about the result.
constexpr std::string_view kEndpoint = "https://downloads.test/app/update/linux.json";
// The release script gets this base too. The archive URL it writes into the manifest has to equal
// this plus a slash and the archive's name, or the fake fetch answers 404.
constexpr std::string_view kBaseUrl = "https://downloads.test/releases";

// A set, because directory iteration has no fixed order. Dot names are included, so staging
// folders and temporary links left behind make an exact comparison fail. Subfolders are not
// entered.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Builds a one-archive manifest without the release script, so a test can pair any URL with any
// signature. The double braces around the architecture matter: a list holding one string-and-value
// pair becomes a JSON object, while single braces would give a two-element array.
std::string manifest_for(std::string_view version, std::string_view url, std::string_view minisig) {
  nlohmann::json archive{{"url", url}, {"minisig", minisig}};
  return nlohmann::json{{"version", version}, {"archives", {{std::string(build_architecture()), archive}}}}.dump();
}

// GoogleTest makes a new fixture object for each test, so the counters start at zero. Updaters
// made here hold `this` in their hooks and must not outlive the test body.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "no minisign (the verifier's tests report it)";
    key_ = SigningKey::make();
    running_ = make_prefix("3.16.0");
    // Four steps up from P/versions/3.16.0/bin/tovalune: bin, 3.16.0, versions, P.
    prefix_ = running_.parent_path().parent_path().parent_path().parent_path();
    work_ = private_folder("update-work");
    marker_ = work_ / "marker";
    ::setenv("TOVA_UPDATE_MARKER", marker_.c_str(), 1);
  }

  Updater make_updater(std::string endpoint = std::string(kEndpoint)) {
    UpdaterSettings settings{std::move(endpoint), key_.setting(), "3.16.0"};
    UpdaterHooks hooks;
    hooks.fetch = [this](const std::string& url, std::size_t max_bytes, const ProgressSink&) -> Result<std::string> {
      // Counted before the lookup, so a request answered 404 leaves a trace too and an empty
      // `fetches_` means nothing was asked for.
      ++fetches_[url];
      const auto body = served_.find(url);
      if (body == served_.end()) return fail("404");
      if (body->second.size() > max_bytes) return fail("too large");
      return body->second;
    };
    hooks.probe = {running_, geteuid()};
    hooks.stop_engine = [this] { ++engine_stops_; };
    // Returns instead of ending the process, so install() comes back to the test and the requested
    // status can be checked.
    hooks.request_exit = [this](int status) { exits_.push_back(status); };
    return Updater(std::move(settings), std::move(hooks));
  }

  // Hides the helper of the same name, hence the qualified call: unqualified, it would find this
  // one-argument member and not compile. A new call deletes the previous tree in `work_`.
  fs::path release_tree(std::string_view program) { return test::release_tree(work_, program); }

  // scripts/make-release over `tree`, its manifest and archive served.
  void publish(const fs::path& tree, std::string_view version) {
    const Release release = make_release(key_, tree, version, kBaseUrl, build_architecture());
    served_[std::string(kEndpoint)] = release.manifest;
    served_[std::string(kBaseUrl) + "/" + release.name] = release.archive;
  }

  // `archive` signed for `version` and offered by the manifest.
  void offer(const fs::path& archive, std::string_view version) {
    // The signed comment agrees with the manifest on version and platform, so a refusal of an
    // archive offered this way points to its contents. Signing also leaves a .minisig file beside
    // the archive.
    const std::string minisig =
        key_.sign(archive, "version:" + std::string(version) + " platform:" + build_platform());
    const std::string url = std::string(kBaseUrl) + "/" + archive.filename().string();
    served_[url] = read_file(archive);
    served_[std::string(kEndpoint)] = manifest_for(version, url, minisig);
  }

  // The target as stored in the link, not resolved, so tests compare the relative form. Throws
  // when `current` is not a symlink.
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

// The new program is a shell script that reports on itself. The sixth field of its /proc stat line
// is the session id, so a match with its own pid means it leads a session; the program name in the
// second field has no space that could shift the fields. The report is one line: path, session
// kind, target of descriptor 0.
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
  // release_tree gave the helper mode 06755. The 06000 part must be gone while owner execute
  // stays, so the installed helper can still be run, but only with its caller's rights.
  EXPECT_EQ(helper & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
  EXPECT_NE(helper & fs::perms::owner_exec, fs::perms::none);

  // The new program ran, from its own folder, with our environment (the
  // marker's name), in a session of its own, reading nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The started program runs in its own time, so the marker is polled. An empty read counts as not
  // written yet; after 30 seconds the comparison below fails instead of the test hanging.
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
  // Runs along with `engine_stops_`, which is not reset between archives. These refusals come
  // after the engine was stopped, so the third archive must bring both to 3.
  int stops = 0;
  for (const auto& entry : fs::directory_iterator(bad)) {
    // offer() writes files such as x.tar.gz.minisig into this folder while it is being walked.
    // Their extension is .minisig, so they are passed over.
    if (entry.path().extension() != ".gz") continue;
    SCOPED_TRACE(entry.path().filename().string());
    offer(entry.path(), "3.17.0");
    Updater updater = make_updater();
    auto downloaded = updater.download();
    ASSERT_TRUE(downloaded) << downloaded.error().full();
    auto installed = updater.install();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("新版裝不上:")) << installed.error().message;
    // `at` throws for a name missing from the table, so a new bad archive needs its entry there
    // first.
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
  // 13 expected. With the throwing lookup above, equal counts show that no table entry went
  // without its archive.
  EXPECT_EQ(stops, static_cast<int>(why.size()));
}

TEST_F(InstallTest, TheArchiveIsVerifiedAgainAtInstall) {
  publish(release_tree("#!/bin/sh\n"), "3.17.0");
  const std::string good = served_[std::string(kBaseUrl) + "/tovalune-3.17.0-linux-" +
                                   std::string(build_architecture()) + ".tar.gz"];
  Updater updater = make_updater();
  ASSERT_TRUE(updater.download());
  // Takes the verified download out of the updater, so that altered copies can be put back as if
  // changed between download and install.
  auto downloaded = updater.pending().take_downloaded();
  ASSERT_TRUE(downloaded);

  // Changed in memory after the download.
  Downloaded changed = *downloaded;
  // Flips one bit in the middle and keeps the size, so a check of length alone would not notice.
  changed.archive[changed.archive.size() / 2] ^= 0x20;
  // Signed and named as an older version than the running one.
  Downloaded older = *downloaded;
  // Version text, parsed version and signed comment all move to 3.15.0 together. The signature is
  // then valid and agrees with the offer, which leaves the comparison with the running 3.16.0 as
  // the ground for refusal.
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
  // A script whose interpreter does not exist looks like a normal executable file but fails at
  // exec, which places the failure after the unpacking and the switch.
  publish(release_tree("#!/nonexistent/interpreter\n"), "3.17.0");
  Updater updater = make_updater();
  ASSERT_TRUE(updater.download());
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().message.starts_with("新版裝不上:")) << installed.error().message;
  EXPECT_EQ(current(), fs::path("versions/3.17.0"));
  EXPECT_EQ(engine_stops_, 1);
  // With no new program started, the old one must not be asked to exit.
  EXPECT_TRUE(exits_.empty());
}

// A flush that fails: before `current` is switched, the new version goes and
// `current` stays; after it, nothing `current` names is touched and the old
// version stays too. Either way the member's program starts.
TEST_F(InstallTest, AFlushThatFailsLeavesAProgramThatStarts) {
  // make_prefix sets no execute bit, and two of the cases below end by running this old program
  // through `current`.
  fs::permissions(running_, fs::perms(0755));
  publish(release_tree("#!/bin/sh\nexit 0\n"), "3.17.0");
  const std::string archive =
      served_[std::string(kBaseUrl) + "/tovalune-3.17.0-linux-" + std::string(build_architecture()) + ".tar.gz"];
  const Layout layout{prefix_, "3.16.0"};
  struct Case {
    const char* what;
    std::function<bool(const fs::path&, FlushScope)> fails;
    fs::path current;  // what `current` names afterwards
    std::set<std::string> versions;
  };
  const Case cases[] = {
      {"the unpacked tree", [](const fs::path&, FlushScope scope) { return scope == FlushScope::file_system; },
       "versions/3.16.0", {"3.16.0"}},
      {"the versions folder, after the rename into it",
       [this](const fs::path& folder, FlushScope) { return folder == prefix_ / "versions"; }, "versions/3.16.0",
       {"3.16.0"}},
      {"the install folder, after `current` was switched",
       [this](const fs::path& folder, FlushScope) { return folder == prefix_; }, "versions/3.17.0",
       {"3.16.0", "3.17.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the prefix back to 3.16.0 alone. The last case leaves 3.17.0 installed and `current` on
    // it, so without this reset the cases would depend on their order.
    fs::remove_all(prefix_ / "versions" / "3.17.0");
    fs::remove(prefix_ / "current");
    fs::create_directory_symlink("versions/3.16.0", prefix_ / "current");
    int failed = 0;
    auto installed = install_release(layout, "3.17.0", archive, [&](const fs::path& folder, FlushScope scope) {
      if (!c.fails(folder, scope)) return flush_folder(folder, scope);
      ++failed;
      return EIO;
    });
    // With 0 the install would never have reached the flush under test; more than 1 would mean it
    // carried on after the failure.
    EXPECT_EQ(failed, 1);
    EXPECT_FALSE(installed);
    if (!installed) {
      EXPECT_NE(installed.error().message.find("Input/output error"), std::string::npos) << installed.error().message;
    }
    EXPECT_EQ(current(), c.current);
    EXPECT_EQ(names_in(prefix_ / "versions"), c.versions);
    EXPECT_EQ(names_in(prefix_), (std::set<std::string>{"current", "versions"}));
    EXPECT_EQ(run((prefix_ / "current" / "bin" / "tovalune").string()), 0);
  }
}

// An install killed while it unpacked left its staging folder, and one killed
// while it switched left its link: the next install removes both.
TEST_F(InstallTest, WhatAKilledInstallLeftIsRemovedByTheNext) {
  write_file(prefix_ / "versions" / ".staging-k1LLed" / "bin" / "tovalune", std::string(4096, 'x'));
  write_file(prefix_ / "versions" / ".staging-k1LLed" / "share" / "tovalune" / "part", "half");
  // Dangling at this point, as 3.17.0 is not installed yet: a cleanup that asked whether the
  // link's target exists would overlook it.
  fs::create_directory_symlink("versions/3.17.0", prefix_ / ".current-4194304-0");
  publish(release_tree("#!/bin/sh\n"), "3.17.0");
  Updater updater = make_updater();
  ASSERT_TRUE(updater.download());
  auto installed = updater.install();
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(current(), fs::path("versions/3.17.0"));
  EXPECT_EQ(names_in(prefix_ / "versions"), (std::set<std::string>{"3.16.0", "3.17.0"}));
  EXPECT_EQ(names_in(prefix_), (std::set<std::string>{"current", "versions"}));
}

// Two installs at once: the second, started while the first is flushing what
// it unpacked, is refused and takes nothing of the first, which then ends well.
TEST_F(InstallTest, ASecondInstallLeavesTheOneUnderWayAlone) {
  publish(release_tree("#!/bin/sh\nexit 0\n"), "3.17.0");
  const std::string archive =
      served_[std::string(kBaseUrl) + "/tovalune-3.17.0-linux-" + std::string(build_architecture()) + ".tar.gz"];
  const Layout layout{prefix_, "3.16.0"};
  std::promise<void> flushing;
  std::promise<void> resume;
  auto first = std::async(std::launch::async, [&] {
    // Lets the callback stop at the first file-system flush and no later one, because a second
    // set_value or get_future on the same promise throws. Being in the outer lambda, it outlasts
    // the install.
    bool held = false;
    return install_release(layout, "3.17.0", archive, [&](const fs::path& folder, FlushScope scope) {
      if (scope == FlushScope::file_system && !held) {
        held = true;
        flushing.set_value();
        resume.get_future().wait();
      }
      return flush_folder(folder, scope);
    });
  });
  flushing.get_future().wait();
  const auto staged = names_in(prefix_ / "versions");
  // Has to return while the first is still held: if it waited for the first to finish, `resume`
  // would never be set.
  auto second = install_release(layout, "3.17.0", archive);
  const auto after_second = names_in(prefix_ / "versions");
  const fs::path current_after_second = current();
  // Comes before the ASSERTs. A failed ASSERT returns from the test, and the destructor of a
  // std::async future waits for its task, which would then still be waiting for this signal.
  resume.set_value();
  auto first_installed = first.get();

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "另一個更新正在安裝");
  EXPECT_EQ(after_second, staged);
  EXPECT_EQ(current_after_second, fs::path("versions/3.16.0"));
  ASSERT_TRUE(first_installed) << first_installed.error().full();
  EXPECT_EQ(current(), fs::path("versions/3.17.0"));
  EXPECT_EQ(names_in(prefix_ / "versions"), (std::set<std::string>{"3.16.0", "3.17.0"}));
  EXPECT_EQ(run((prefix_ / "current" / "bin" / "tovalune").string()), 0);
}

// Whoever serves the downloads cannot pass off a signature over the archive's
// hash as one over the hash's bytes by marking it legacy: the download is
// refused for its signature, nothing is kept, the engine never stops.
TEST_F(InstallTest, ALegacyMarkedSignatureIsRefusedBeforeAnythingElse) {
  publish(release_tree("#!/bin/sh\n"), "3.17.0");
  const std::string archive =
      served_[std::string(kBaseUrl) + "/tovalune-3.17.0-linux-" + std::string(build_architecture()) + ".tar.gz"];
  const fs::path file = work_ / "real.tar.gz";
  write_file(file, archive);
  const std::string minisig = key_.sign(file, "version:3.17.0 platform:" + build_platform());

  // The same signature marked "Ed", over the BLAKE2b-512 of the archive served as the archive.
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), nullptr, 0);
  const std::size_t line = minisig.find('\n') + 1;
  const std::size_t line_end = minisig.find('\n', line);
  // A minisign signature line decodes to 2 bytes of algorithm, 8 of key id and 64 of Ed25519
  // signature.
  std::string raw(74, '\0');
  std::size_t raw_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), minisig.data() + line,
                              line_end - line, nullptr, &raw_size, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(raw.substr(0, 2), "ED");
  // Turns "ED" into "Ed" and leaves key id and signature as they were. The second signature, on
  // the last line, covers the 64 signature bytes and the trusted comment but not this mark, so it
  // still holds and the refusal has to come from the mark.
  raw[1] = 'd';
  const std::string forged = minisig.substr(0, line) + base64(raw) + minisig.substr(line_end);
  const std::string url = std::string(kBaseUrl) + "/hash.tar.gz";
  served_[url] = hash;
  served_[std::string(kEndpoint)] = manifest_for("3.17.0", url, forged);

  Updater updater = make_updater();
  auto downloaded = updater.download();
  ASSERT_FALSE(downloaded) << *downloaded;
  EXPECT_EQ(downloaded.error().message, "新版下載失敗:簽章是舊式的 Ed 格式,只收 ED");
  EXPECT_FALSE(updater.pending().take_downloaded());
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "還沒下載新版");
  EXPECT_EQ(engine_stops_, 0);
  EXPECT_EQ(current(), fs::path("versions/3.16.0"));
  EXPECT_EQ(names_in(prefix_ / "versions"), (std::set<std::string>{"3.16.0"}));
}

// Fixes the order inside install(): the pending download is looked for before the engine is
// stopped, and a missing one is not fetched on the spot.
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
    hooks.fetch = [this](const std::string& url, std::size_t, const ProgressSink&) -> Result<std::string> {
      ++fetches_[url];
      return fail("404");
    };
    hooks.probe = {exe, geteuid()};
    hooks.stop_engine = [this] { ++engine_stops_; };
    Updater updater({std::string(kEndpoint), key_.setting(), "3.16.0"}, std::move(hooks));
    EXPECT_FALSE(updater.available());
    // Both calls run while the list is being built, before the first assertion, so neither answer
    // depends on the other's check.
    for (auto answer : {updater.check(), updater.download()}) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, kNotUpdatable);
    }
  }
  EXPECT_TRUE(fetches_.empty());
  // Restored so that the updaters below have a valid layout and are unavailable because of their
  // key or endpoint alone.
  fs::create_directory_symlink("versions/3.16.0", prefix_ / "current");

  // No settings (development, CI); a key that does not read; an http endpoint.
  EXPECT_FALSE(Updater({}, {}).available());
  Updater bad_key({std::string(kEndpoint), "AAAA", "3.16.0"}, {nullptr, {running_, geteuid()}, {}, {}, {}});
  EXPECT_FALSE(bad_key.available());
  Updater http({"http://downloads.test/app/update/linux.json", key_.setting(), "3.16.0"},
               {nullptr, {running_, geteuid()}, {}, {}, {}});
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
  // HOME is a private folder, and XDG_DATA_HOME is removed because a value inherited from the
  // developer's session could send the desktop file to the real data folder.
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
