// The YouTube tools: the status over files on disk, and the install over the TLS
// service double (a test CA, fixture tools of a few KiB behind a redirect).

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/tests/youtube_support.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/service_double/test_ca.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using tova::test::ScriptedReply;
using tova::test::ServiceDouble;
using test::mode_of;
using test::read_file;
using test::row_for;
using test::write_file;

// Byte i is the low 8 bits of i * 31 + seed * 7 + i / 13, so the same arguments give the same
// bytes on each run; byte 0 is 7 for seed 1 and 14 for seed 2. The i / 13 term stretches the
// repeat from 256 bytes to 3328.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 13) & 0xFF);
  return s;
}

// The lengths matter below: 3000 is where the first tool ends in the progress count, and 3000 +
// 5000 = 8000 is its total.
const std::string kQjs = pattern(3000, 1);
const std::string kYtDlp = pattern(5000, 2);

// The expected megabytes are units of 1,048,576 bytes, rounded up after summing. Both tools
// missing is 38,407,720 bytes, or 36.6, so 37; yt-dlp alone is 35.5, so 36; qjs alone is 1.2, so
// 2.
TEST(YoutubeStatus, SumsTheTableSizesOfWhatIsNotCurrent) {
  test::TempFolder home;
  YoutubeContext context;
  context.tools_dir = home.path / "youtube";
  // The published sizes: the megabytes the member is told about are theirs,
  // whatever lies on disk.
  YoutubeTool qjs = row_for("qjs", "https://example.invalid/qjs", kQjs);
  YoutubeTool ytdlp = row_for("yt-dlp", "https://example.invalid/yt-dlp", kYtDlp);
  // Only the sizes change; the digests stay those of the short fixtures. The "both current" case
  // therefore holds only while a file's length is not compared with its row's size.
  qjs.size = 1'226'984;
  ytdlp.size = 37'180'736;
  context.tools = std::vector{qjs, ytdlp};

  struct Case {
    const char* name;
    // nullopt writes no file, while an empty string writes an empty one; the two are separate
    // cases.
    std::optional<std::string> qjs_file;
    std::optional<std::string> ytdlp_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing installed", std::nullopt, std::nullopt, R"({"ready":false,"mb":37})"},
      {"only qjs", kQjs, std::nullopt, R"({"ready":false,"mb":36})"},
      {"only yt-dlp", std::nullopt, kYtDlp, R"({"ready":false,"mb":2})"},
      {"yt-dlp with other content", kQjs, kYtDlp + "x", R"({"ready":false,"mb":36})"},
      {"an empty qjs", std::string(), kYtDlp, R"({"ready":false,"mb":2})"},
      {"both current", kQjs, kYtDlp, R"({"ready":true,"mb":0})"},
  };
  for (const auto& k : cases) {
    // Clears what the case before wrote. The first case thus also asks for a status with no tools
    // folder at all.
    std::filesystem::remove_all(context.tools_dir);
    if (k.qjs_file) write_file(context.tools_dir / "qjs", *k.qjs_file);
    if (k.ytdlp_file) write_file(context.tools_dir / "yt-dlp", *k.ytdlp_file);
    EXPECT_EQ(youtube_status(context).json(), k.want) << k.name;
  }
  // A tool that cannot be read is not current.
  write_file(context.tools_dir / "qjs", kQjs, 0);
  // Root reads a file whatever its mode bits say, so the check would fail there.
  if (::geteuid() != 0) {
    EXPECT_FALSE(tool_is_current(context.tools_dir, qjs));
  }
  // The file has to go first, since a folder cannot be created over a file of the same name.
  std::filesystem::remove(context.tools_dir / "qjs");
  std::filesystem::create_directories(context.tools_dir / "qjs");
  EXPECT_FALSE(tool_is_current(context.tools_dir, qjs)) << "a folder of the tool's name";
}

// Gives each test its own folder, CA, TLS service and two-row table. The row order is part of the
// tests: qjs comes first, so its failure must keep yt-dlp from being tried, and its size is where
// the second tool's count begins.
class YoutubeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto made = tova::test::TestCa::make(&why);
    ASSERT_TRUE(made) << why;
    ca.emplace(std::move(*made));
    // Needs the CA's localhost certificate, and must exist before the first url() call, which
    // reads the port from it.
    svc = std::make_unique<ServiceDouble>(ServiceDouble::Options{.tls = ca->localhost});
    serve("/dl/qjs", kQjs);
    serve("/dl/yt-dlp", kYtDlp);
    // The release host answers with a redirect to its storage, as real ones do.
    redirect("/rel/qjs", url("/dl/qjs"));
    redirect("/rel/yt-dlp", url("/dl/yt-dlp"));
    context.tools_dir = home.path / "youtube";
    // The rows name the redirecting paths, but their digests are those of the bodies served under
    // /dl.
    context.tools = std::vector{row_for("qjs", url("/rel/qjs"), kQjs), row_for("yt-dlp", url("/rel/yt-dlp"), kYtDlp)};
    context.client.ca_file = ca->ca_file;
    // The sink keeps a pointer to `progress`, so no install may run on after the fixture is gone.
    context.progress = progress.sink();
  }

  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(svc->port()) + path; }
  // A later call for the same path takes the place of the earlier answer; the failure cases use
  // this to turn /rel/qjs from a redirect into a body.
  void serve(const std::string& path, const std::string& body, std::size_t piece = 1000) {
    ScriptedReply r = ScriptedReply::json(200, body);
    r.content_type = "application/octet-stream";
    r.piece = piece;
    svc->set_default("GET", path, r);
  }
  void redirect(const std::string& path, const std::string& to) {
    svc->set_default("GET", path, ScriptedReply::json(302, "").with_header("Location", to));
  }
  bool part_files_left() const {
    // Iterating over a missing folder would throw; with no folder there is no part file either.
    if (!std::filesystem::exists(context.tools_dir)) return false;
    for (const auto& e : std::filesystem::directory_iterator(context.tools_dir)) {
      if (e.path().extension() == ".part") return true;
    }
    return false;
  }

  test::TempFolder home;
  std::optional<tova::test::TestCa> ca;
  std::unique_ptr<ServiceDouble> svc;
  YoutubeContext context;
  test::ProgressLog progress;
};

TEST_F(YoutubeInstallTest, DownloadsVerifiesAndReplacesThenHasNothingToDo) {
  // A qjs of other content (an older release, a damaged file) is replaced.
  write_file(context.tools_dir / "qjs", "old release");
  auto done = youtube_install(context);
  ASSERT_TRUE(done) << done.error().message;
  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of binary bytes.
  EXPECT_TRUE(read_file(context.tools_dir / "qjs") == kQjs);
  EXPECT_TRUE(read_file(context.tools_dir / "yt-dlp") == kYtDlp);
  EXPECT_EQ(mode_of(context.tools_dir / "qjs"), 0755u);
  EXPECT_EQ(mode_of(context.tools_dir / "yt-dlp"), 0755u);
  EXPECT_FALSE(part_files_left());
  EXPECT_FALSE(YoutubeBusy::held());
  EXPECT_EQ(youtube_status(context).json(), R"({"ready":true,"mb":0})");

  const auto seen = progress.all();
  ASSERT_GE(seen.size(), 2u);
  const std::uint64_t total = kQjs.size() + kYtDlp.size();
  std::uint64_t last = 0;
  bool second_started = false;
  // `done` runs over both tools together and must rise strictly from above 0 to 8000.
  // `second_started` turns true only when a report follows one of exactly 3000, so the first tool
  // must end on its full size before the second adds to it.
  for (const auto& p : seen) {
    EXPECT_EQ(p.stage, "tool");
    EXPECT_EQ(p.total, total);
    EXPECT_GT(p.done, last) << "every chunk moves on";
    // The second tool's count starts at the first row's size, not at 0.
    if (last == kQjs.size()) second_started = true;
    last = p.done;
  }
  EXPECT_TRUE(second_started) << "no report at exactly the first tool's end";
  EXPECT_EQ(last, total);

  // Both current: no request, no event.
  const auto requests = svc->count();
  const auto events = seen.size();
  ASSERT_TRUE(youtube_install(context));
  EXPECT_EQ(svc->count(), requests);
  EXPECT_EQ(progress.all().size(), events);
}

// Each way a download goes wrong: the message the page shows, no part file, the
// older tool left as it was, the busy flag free again.
TEST_F(YoutubeInstallTest, EveryFailureLeavesTheOldToolAndNoPartFile) {
  // Serves the right bytes without TLS, so only the http scheme can make that case fail. Its
  // request count must still be 0 at the end.
  ServiceDouble plain;
  plain.set_default("GET", "/dl/qjs", ScriptedReply::json(200, kQjs));
  auto held = std::make_shared<tova::test::Hold>();
  // A trailing "(" marks a wanted text as a beginning, because the detail after it varies. The 404
  // case ends in ")" and is compared whole.
  const std::string request_failed = "小工具下載失敗,檢查網路再試一次(";
  const std::string broken = "小工具下載到一半斷了,再試一次(";
  const std::string mismatch = "下載的小工具不對(SHA-256 不符),沒有執行";

  struct Case {
    const char* name;
    std::function<void()> arrange;  // changes what /rel/qjs answers
    std::string want;               // the message, or its beginning when it ends in "("
  };
  // "Other content" has the right length, 3000 bytes, so only the digest gives it away; the body
  // past its size is 7000 bytes long.
  const std::vector<Case> cases = {
      {"a redirect to http", [&] { redirect("/rel/qjs", plain.base_url() + "/dl/qjs"); }, request_failed},
      {"not found", [&] { svc->set_default("GET", "/rel/qjs", ScriptedReply::json(404, "gone")); },
       request_failed + "HTTP 404)"},
      {"other content", [&] { serve("/rel/qjs", pattern(kQjs.size(), 9)); }, mismatch},
      {"a body past its size", [&] { serve("/rel/qjs", kQjs + pattern(4000, 3)); }, mismatch},
      {"a held head",
       [&] {
         ScriptedReply r = ScriptedReply::json(200, kQjs);
         // Nothing of the answer arrives, so this counts as a failed request, not as a download
         // broken off midway.
         r.hold = held;
         svc->set_default("GET", "/rel/qjs", r);
       },
       request_failed},
      {"a body cut halfway",
       [&] {
         ScriptedReply r = ScriptedReply::json(200, kQjs);
         r.piece = 500;
         // Half of the 3000 bytes, after three pieces of 500.
         r.stop_after = 1500;
         svc->set_default("GET", "/rel/qjs", r);
       },
       broken},
      {"a body stalled halfway",
       [&] {
         ScriptedReply r = ScriptedReply::json(200, kQjs);
         r.piece = 500;
         r.stop_after = 1500;
         // The body stops without the connection ending, so only the stall timeout can finish this
         // case.
         r.stop_silent = true;
         svc->set_default("GET", "/rel/qjs", r);
       },
       broken},
  };
  context.download.stall_timeout = 400ms;  // the silent cases end on it
  for (const auto& k : cases) {
    std::filesystem::remove_all(context.tools_dir);
    write_file(context.tools_dir / "qjs", "old release", 0755);
    // Puts back a good answer, so each case differs from it only by its own `arrange`.
    serve("/rel/qjs", kQjs);
    k.arrange();
    // The log keeps growing over the cases; this marks where the current one's reports begin.
    const auto before = progress.all().size();
    auto done = youtube_install(context);
    ASSERT_FALSE(done) << k.name;
    if (k.want.ends_with("(")) {
      EXPECT_TRUE(done.error().message.starts_with(k.want)) << k.name << ": " << done.error().message;
    } else {
      EXPECT_EQ(done.error().message, k.want) << k.name;
    }
    EXPECT_EQ(read_file(context.tools_dir / "qjs"), "old release") << k.name;
    EXPECT_FALSE(std::filesystem::exists(context.tools_dir / "yt-dlp")) << k.name << ": later tools are not tried";
    EXPECT_FALSE(part_files_left()) << k.name;
    EXPECT_FALSE(YoutubeBusy::held()) << k.name;
    const auto seen = progress.all();
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_LE(seen[i].done, kQjs.size()) << k.name << ": nothing counted past the tool's size";
    }
  }
  EXPECT_EQ(plain.count(), 0u);
  // Let go only after the loop, so the held head cannot arrive during its own case.
  held->release();
}

TEST_F(YoutubeInstallTest, AnInstallRunningRefusesASecondOneAndAFetch) {
  auto held = std::make_shared<tova::test::Hold>();
  ScriptedReply r = ScriptedReply::json(200, kQjs);
  r.hold = held;
  svc->set_default("GET", "/rel/qjs", r);
  auto first = std::async(std::launch::async, [&] { return youtube_install(context); });
  // Once the request has arrived, the first install surely holds the busy flag. Without this wait
  // the second call could win the race and be the one that runs.
  ASSERT_TRUE(held->wait_arrived());
  auto second = youtube_install(context);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kYoutubeBusy);
  YoutubeTempDir temp(home.path);
  auto fetch = youtube_fetch(context, temp, "https://youtu.be/dQw4w9WgXcQ");
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().message, kYoutubeBusy);
  EXPECT_FALSE(temp.made()) << "the refused fetch touched nothing";
  // Must come before first.get(), which waits for the install that is itself waiting on this
  // reply.
  held->release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(read_file(context.tools_dir / "yt-dlp") == kYtDlp);
  EXPECT_FALSE(YoutubeBusy::held());
}

// A build without the maker's table has no YouTube: nothing is requested,
// hashed into a verdict or run.
TEST_F(YoutubeInstallTest, WithoutATableYoutubeIsOff) {
  // An absent table, not an empty one. With no rows there are no sizes to add, hence 0 megabytes
  // although not ready.
  context.tools.reset();
  EXPECT_EQ(youtube_status(context).json(), R"({"ready":false,"mb":0})");
  auto install = youtube_install(context);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message, kYoutubeOff);
  YoutubeTempDir temp(home.path);
  auto fetch = youtube_fetch(context, temp, "https://youtu.be/dQw4w9WgXcQ");
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().message, kYoutubeOff);
  EXPECT_EQ(svc->count(), 0u);
  EXPECT_FALSE(temp.made());
  // SetUp only names this path, so its absence shows that none of the calls created it.
  EXPECT_FALSE(std::filesystem::exists(context.tools_dir));
}

}  // namespace
}  // namespace tova::app
