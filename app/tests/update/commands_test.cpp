// The three update commands over the TLS double of the download host: the
// slots' rules as sequences (counting the manifest's requests), versions that
// are no update, and downloads that must be refused.

#include <unistd.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "app/src/update/updater.h"
#include "app/tests/update/fixtures.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova::app::update {
namespace {

using namespace test;
using tova::test::Hold;
using tova::test::ScriptedReply;
using tova::test::ServiceDouble;
using tova::test::TestCa;

constexpr const char* kManifestPath = "/app/update/linux.json";

ScriptedReply body_reply(std::string body, std::string type = "application/gzip") {
  ScriptedReply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(type);
  return reply;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "no minisign (the verifier's tests report it)";
    if (!ca_) {
      std::string why;
      auto ca = TestCa::make(&why);
      ASSERT_TRUE(ca) << why;
      ca_.emplace(std::move(*ca));
    }
    host_ = std::make_unique<ServiceDouble>(ServiceDouble::Options{.tls = ca_->localhost});
    base_ = "https://localhost:" + std::to_string(host_->port());
    key_ = SigningKey::make();
    running_ = make_prefix("3.16.0");
    work_ = private_folder("update-commands");
    release_ = make_release(key_, release_tree(work_, "#!/bin/sh\n"), "3.17.0", base_ + "/releases",
                            build_architecture());
    archive_path_ = "/releases/" + release_.name;
    host_->set_default("GET", kManifestPath, body_reply(release_.manifest, "application/json"));
    host_->set_default("GET", archive_path_, body_reply(release_.archive));
  }

  Updater make_updater(std::size_t max_archive_bytes = kMaxArchiveBytes, std::string endpoint = {}) {
    UpdaterSettings settings{endpoint.empty() ? base_ + kManifestPath : endpoint, key_.setting(), "3.16.0",
                             max_archive_bytes};
    UpdaterHooks hooks;
    FetchOptions fetch;
    fetch.ca_file = ca_->ca_file;
    fetch.stall_timeout = stall_timeout_;
    hooks.fetch = https_fetch(std::move(fetch));
    hooks.probe = {running_, geteuid()};
    hooks.stop_engine = [this] { ++engine_stops_; };
    hooks.request_exit = [this](int status) { exits_.push_back(status); };
    hooks.progress = progress_;
    if (now_) hooks.now = now_;
    return Updater(std::move(settings), std::move(hooks));
  }

  void offer_version(std::string_view version) {
    host_->set_default("GET", kManifestPath,
                       body_reply(R"({"version":")" + std::string(version) + R"(","archives":{")" +
                                      std::string(build_architecture()) + R"(":{"url":")" + base_ + archive_path_ +
                                      R"(","minisig":"x"}}})",
                                  "application/json"));
  }

  [[nodiscard]] std::size_t manifests() const { return host_->count("GET", kManifestPath); }
  [[nodiscard]] std::size_t archives() const { return host_->count("GET", archive_path_); }

  // One authority for the suite: making it is the slowest step here.
  static inline std::optional<TestCa> ca_;
  std::unique_ptr<ServiceDouble> host_;
  std::string base_;
  SigningKey key_;
  fs::path running_;
  fs::path work_;
  Release release_;
  std::string archive_path_;
  std::chrono::milliseconds stall_timeout_{30'000};
  int engine_stops_ = 0;
  std::vector<int> exits_;
  ProgressSink progress_;
  ProgressClock now_;
};

TEST_F(UpdateCommandsTest, ACheckFillsFoundAndADownloadConsumesIt) {
  Updater updater = make_updater();
  auto checked = updater.check();
  ASSERT_TRUE(checked) << checked.error().full();
  EXPECT_EQ(*checked, "\"3.17.0\"");
  EXPECT_EQ(manifests(), 1u);

  // A download after a successful check asks no manifest; a second one does.
  auto first = updater.download();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(*first, "\"3.17.0\"");
  EXPECT_EQ(manifests(), 1u);
  auto second = updater.download();
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(manifests(), 2u);
  EXPECT_EQ(archives(), 2u);
  auto downloaded = updater.pending().take_downloaded();
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->archive, release_.archive);
  EXPECT_EQ(downloaded->offer.version, "3.17.0");
  EXPECT_EQ(engine_stops_, 0);
}

// Every check runs a client of its own to the end: its connection and
// descriptors go with it, so a program left running for weeks keeps as many
// descriptors as it started with.
TEST_F(UpdateCommandsTest, ChecksLeaveNoDescriptorBehind) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  Updater updater = make_updater();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(updater.check());  // what the TLS library keeps open once
  const auto before = open_descriptors();
  for (int i = 0; i < 100; ++i) {
    auto checked = updater.check();
    ASSERT_TRUE(checked) << checked.error().full();
  }
  EXPECT_LE(open_descriptors(), before + 3);
  EXPECT_EQ(manifests(), 103u);
}

TEST_F(UpdateCommandsTest, ACheckThatFindsNothingEmptiesFound) {
  Updater updater = make_updater();
  ASSERT_TRUE(updater.check());
  offer_version("3.16.0");
  auto none = updater.check();
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_EQ(*none, "null");
  EXPECT_FALSE(updater.pending().take_found());

  ASSERT_TRUE(updater.check());
  offer_version("3.16.0");
  ASSERT_TRUE(updater.check());
  // The download then checks again and finds nothing either.
  auto download = updater.download();
  ASSERT_TRUE(download) << download.error().full();
  EXPECT_EQ(*download, "null");
  EXPECT_EQ(manifests(), 5u);
  EXPECT_EQ(archives(), 0u);

  // A failed check leaves `found` as it was.
  host_->set_default("GET", kManifestPath, body_reply(release_.manifest, "application/json"));
  ASSERT_TRUE(updater.check());
  host_->set_default("GET", kManifestPath, ScriptedReply::json(500, "{}"));
  auto failed = updater.check();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("查不到新版:")) << failed.error().message;
  EXPECT_TRUE(updater.pending().take_found());
}

TEST_F(UpdateCommandsTest, TheSameOrALowerVersionIsNoUpdate) {
  for (const char* version : {"3.16.0", "3.16.0+7", "3.16.0-rc.1", "3.15.9", "2.0.0"}) {
    SCOPED_TRACE(version);
    offer_version(version);
    Updater updater = make_updater();
    auto checked = updater.check();
    ASSERT_TRUE(checked) << checked.error().full();
    EXPECT_EQ(*checked, "null");
  }
  offer_version("3.17");
  auto malformed = make_updater().check();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().message.starts_with("查不到新版:")) << malformed.error().message;
}

TEST_F(UpdateCommandsTest, TwoConcurrentDownloadsEachTakeWhatTheyFind) {
  Updater updater = make_updater();
  ASSERT_TRUE(updater.check());
  auto hold = std::make_shared<Hold>();
  ScriptedReply held = body_reply(release_.archive);
  held.hold = hold;
  host_->script("GET", archive_path_, held);
  auto first = std::async(std::launch::async, [&] { return updater.download(); });
  ASSERT_TRUE(hold->wait_arrived(1, std::chrono::seconds(30)));
  // The first took the found update: the second checks again.
  auto second = updater.download();
  ASSERT_TRUE(second) << second.error().full();
  hold->release();
  auto first_answer = first.get();
  ASSERT_TRUE(first_answer) << first_answer.error().full();
  EXPECT_EQ(*first_answer, "\"3.17.0\"");
  EXPECT_EQ(*second, "\"3.17.0\"");
  EXPECT_EQ(manifests(), 2u);
  EXPECT_EQ(archives(), 2u);
  EXPECT_TRUE(updater.pending().take_downloaded());
}

TEST_F(UpdateCommandsTest, RedirectsToHttpsAreFollowed) {
  host_->script("GET", kManifestPath,
                ScriptedReply::json(301, "").with_header("Location", base_ + "/moved/linux.json"));
  host_->set_default("GET", "/moved/linux.json", body_reply(release_.manifest, "application/json"));
  host_->script("GET", archive_path_, ScriptedReply::json(302, "").with_header("Location", base_ + "/mirror/a.tar.gz"));
  host_->set_default("GET", "/mirror/a.tar.gz", body_reply(release_.archive));
  Updater updater = make_updater();
  auto download = updater.download();
  ASSERT_TRUE(download) << download.error().full();
  EXPECT_EQ(*download, "\"3.17.0\"");
  EXPECT_EQ(host_->count("GET", "/mirror/a.tar.gz"), 1u);
  auto downloaded = updater.pending().take_downloaded();
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->archive, release_.archive);
}

// What the page hears of the archive's download ("update-progress"): figures
// rising to the archive's size, with its length when the reply tells it and
// null when it does not, at most four a second by the updater's clock (one
// that moves 100 ms at each reading here) and the last one at the end.
TEST_F(UpdateCommandsTest, ADownloadTellsItsProgressPacedAndAtTheEnd) {
  EXPECT_EQ((FetchProgress{5, 9}.json()), R"({"done":5,"total":9})");
  EXPECT_EQ((FetchProgress{5, std::nullopt}.json()), R"({"done":5,"total":null})");

  const std::uint64_t size = release_.archive.size();
  struct Heard {
    FetchProgress progress;
    std::chrono::steady_clock::time_point at;
  };
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without a length" : "with its length");
    // A dozen pieces, each sent apart, so they arrive as pieces.
    ScriptedReply paced = body_reply(release_.archive);
    paced.piece = release_.archive.size() / 12 + 1;
    paced.piece_gap = std::chrono::milliseconds(20);
    paced.chunked = chunked;
    host_->script("GET", archive_path_, paced);
    std::chrono::steady_clock::time_point now{};
    std::vector<Heard> heard;
    now_ = [&now] { return now += std::chrono::milliseconds(100); };
    progress_ = [&](const FetchProgress& progress) { heard.push_back({progress, now}); };

    Updater updater = make_updater();
    auto download = updater.download();
    ASSERT_TRUE(download) << download.error().full();
    ASSERT_GE(heard.size(), 3u);
    const std::optional<std::uint64_t> total = chunked ? std::nullopt : std::optional(size);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(heard[i].progress.total, total);
      if (i == 0) continue;
      EXPECT_GT(heard[i].progress.done, heard[i - 1].progress.done);
      if (i + 1 < heard.size()) {
        EXPECT_GE(heard[i].at - heard[i - 1].at, ProgressPacer::kGap);
      }
    }
    EXPECT_EQ(heard.back().progress.done, size);
    auto downloaded = updater.pending().take_downloaded();
    ASSERT_TRUE(downloaded);
    EXPECT_EQ(downloaded->archive, release_.archive);
  }
}

TEST_F(UpdateCommandsTest, AnHttpEndpointIsRefusedBeforeAnyRequest) {
  const std::string http_base = "http://localhost:" + std::to_string(host_->port());
  Updater updater = make_updater(kMaxArchiveBytes, http_base + kManifestPath);
  EXPECT_FALSE(updater.available());
  for (auto answer : {updater.check(), updater.download()}) {
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message.starts_with("更新清單的位址不是 https")) << answer.error().message;
  }
  EXPECT_EQ(host_->count(), 0u);
}

TEST_F(UpdateCommandsTest, DownloadsThatMustBeRefused) {
  const std::string secure_url = base_ + archive_path_;
  const std::string plain_url = "http://localhost:" + std::to_string(host_->port()) + archive_path_;
  const auto manifest_with_url = [&](const std::string& url) {
    std::string manifest = release_.manifest;
    manifest.replace(manifest.find(secure_url), secure_url.size(), url);
    return body_reply(manifest, "application/json");
  };
  std::string tampered = release_.archive;
  tampered[tampered.size() / 2] ^= 0x01;
  ScriptedReply stalls = body_reply(release_.archive);
  stalls.stop_after = release_.archive.size() / 2;
  stalls.stop_silent = true;
  ScriptedReply breaks = body_reply(release_.archive);
  breaks.stop_after = release_.archive.size() / 2;
  // A silent peer is given up on after this long without a byte.
  stall_timeout_ = std::chrono::milliseconds(1000);

  struct Case {
    const char* what;
    ScriptedReply manifest;
    std::optional<ScriptedReply> archive;
    const char* why;  // in the refusal's text
    std::size_t cap = kMaxArchiveBytes;
  };
  const Case cases[] = {
      {"an http archive address", manifest_with_url(plain_url), std::nullopt, "位址不是 https"},
      {"a body over the cap", manifest_with_url(secure_url), std::nullopt, "回應超過", release_.archive.size() - 1},
      {"a missing archive", manifest_with_url(secure_url), ScriptedReply::json(404, "{}"), "伺服器回應 404"},
      {"a changed archive", manifest_with_url(secure_url), body_reply(tampered), "簽章不符"},
      {"a redirect to http", manifest_with_url(secure_url),
       ScriptedReply::json(302, "").with_header("Location", plain_url), "Protocol \"http\" not supported"},
      {"a body that stalls", manifest_with_url(secure_url), stalls, "沒有收到任何資料"},
      {"a body that breaks off", manifest_with_url(secure_url), breaks, "下載中斷"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host_->set_default("GET", kManifestPath, c.manifest);
    if (c.archive) host_->script("GET", archive_path_, *c.archive);
    Updater updater = make_updater(c.cap);
    const std::size_t manifests_before = manifests();
    auto download = updater.download();
    ASSERT_FALSE(download);
    EXPECT_TRUE(download.error().message.starts_with("新版下載失敗:")) << download.error().message;
    EXPECT_NE(download.error().message.find(c.why), std::string::npos) << download.error().message;
    EXPECT_EQ(manifests(), manifests_before + 1);
    EXPECT_FALSE(updater.pending().take_downloaded());
    // The taken offer is dropped: the next download checks again.
    EXPECT_FALSE(updater.pending().take_found());
  }
}

}  // namespace
}  // namespace tova::app::update
