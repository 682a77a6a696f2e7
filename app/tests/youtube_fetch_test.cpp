// The YouTube fetch: the address check, then yt-dlp runs against a fake tool
// (a Python stand-in that records how it was started) and against the real
// yt-dlp behind a fixture wrapper that points it at a loopback link.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/youtube_support.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/pgm/pgm_load.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"

namespace tova::app {
namespace {

using namespace std::chrono_literals;
using test::mode_of;
using test::read_file;
using test::write_file;

// Each accepted spelling comes back as one canonical https watch address holding only the video
// id, so the short link with "?si=abc&t=4" gives the same text as the plain one. Refused input
// gives nullopt. The pairs mark the edges: a host in capitals passes but a scheme in capitals does
// not, and an id must have exactly 11 characters, so 10, 12, or 11 with a dot among them are
// refused.
TEST(NormaliseYoutubeUrl, AcceptsTheVideoAddressesOfEveryHost) {
  const std::string w = "https://www.youtube.com/watch?v=";
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The third row has an ideographic space in front and a newline behind, as pasted text may, so
  // trimming has to cover more than ASCII blanks. The seventh has no scheme at all and is still
  // accepted.
  const std::vector<Case> cases = {
      {"https://youtu.be/dQw4w9WgXcQ", w + "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=abc&t=4", w + "dQw4w9WgXcQ"},
      {"  \u3000http://youtube.com/watch?v=dQw4w9WgXcQ\n", w + "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?feature=share&v=dQw4w9WgXcQ", w + "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ#t=30", w + "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ&list=RD", w + "dQw4w9WgXcQ"},
      {"WWW.YouTube.COM/watch?v=a-b_c-d_e-f", w + "a-b_c-d_e-f"},
      {"https://www.youtube.com/shorts/dQw4w9WgXcQ?feature=share", w + "dQw4w9WgXcQ"},
      {"https://youtube.com/live/dQw4w9WgXcQ?si=x", w + "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ", std::nullopt},
      {"HTTPS://www.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXc", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9.gXcQ", std::nullopt},
      {"https://www.youtube.com/watch?list=RD", std::nullopt},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ", std::nullopt},
      {"https://youtube.com.evil.example/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://gaming.youtube.com/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://youtube.com:443/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"ftp://youtu.be/dQw4w9WgXcQ", std::nullopt},
      {"", std::nullopt},
      {"/watch?v=dQw4w9WgXcQ", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(normalise_youtube_url(k.text), k.want) << k.text;
}

// A short link on purpose: the argument check below expects the long watch address, which shows
// that the tool is handed the normalised form and not the caller's text.
const char* const kVideo = "https://youtu.be/dQw4w9WgXcQ";

// The fake tool in a tools folder, with a fixture table of its digest.
class YoutubeFetchTest : public ::testing::Test {
 protected:
  // Also called by hand from a test that spoils the tools several times, so it has to restore
  // everything it sets: both tool files, their table and the mode.
  void SetUp() override {
    context.tools_dir = home.path / "youtube";
    install_tool(read_file(APP_TEST_DATA_DIR "/youtube/fake_yt_dlp.py"));
    context.progress = progress.sink();
    ::setenv("YTFAKE_RECORD", record_path().c_str(), 1);
    ::setenv("YTFAKE_MODE", "ok", 1);
  }
  // These variables belong to the whole process and the tool inherits them, so one left set would
  // leak into the next test. YTFAKE_PIDS is cleared here although just one test sets it.
  void TearDown() override {
    ::unsetenv("YTFAKE_RECORD");
    ::unsetenv("YTFAKE_MODE");
    ::unsetenv("YTFAKE_PIDS");
  }

  // Files and table rows are made from the same strings, so they agree when this returns. A test
  // that wants a mismatch writes to the file afterwards and leaves the table alone; one that wants
  // a different but accepted tool calls this again.
  void install_tool(const std::string& ytdlp) {
    write_file(context.tools_dir / "qjs", qjs, 0755);
    write_file(context.tools_dir / "yt-dlp", ytdlp, 0755);
    context.tools = std::vector{test::row_for("qjs", "https://example.invalid/qjs", qjs),
                                test::row_for("yt-dlp", "https://example.invalid/yt-dlp", ytdlp)};
  }
  std::filesystem::path record_path() const { return home.path / "record.json"; }
  nlohmann::json record() const { return nlohmann::json::parse(read_file(record_path())); }
  // The mode reaches the tool through the inherited environment. The old record is deleted first,
  // so a record found after the call was written by this run, and a missing one shows that the
  // tool did not get to run.
  Result<YoutubeFetchResult> fetch(const std::string& mode, std::string_view url = kVideo) {
    ::setenv("YTFAKE_MODE", mode.c_str(), 1);
    std::filesystem::remove(record_path());
    return youtube_fetch(context, temp, url);
  }
  // Before a fetch has made the temporary folder there is no path to build on; the fallback then
  // names a place that does not exist, so existence checks answer false.
  std::filesystem::path work() const { return temp.made().value_or("/nonexistent") / "video"; }

  // Has to stay above temp: members are initialised in declaration order and temp is built from
  // home.path. Destruction runs the other way, so temp goes while its parent folder still stands.
  test::TempFolder home;
  const std::string qjs = "qjs stand-in";
  YoutubeContext context;
  YoutubeTempDir temp{home.path};
  test::ProgressLog progress;
};

TEST_F(YoutubeFetchTest, StartsTheToolWithItsArgumentsEnvironmentAndNothingElse) {
  ::setenv("TOVALUNE_API_KEY", "secret", 1);
  ::setenv("PYTHONIOENCODING", "latin-1", 1);
  // Left open without close-on-exec, as a careless library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the standard streams, which a child may rightly have. Only a number
  // from 3 up can show that other descriptors are closed for the tool; a failed open, -1, stops
  // here too.
  ASSERT_GE(leaked, 3);
  auto got = fetch("ok");
  ::close(leaked);
  ::unsetenv("TOVALUNE_API_KEY");
  ::unsetenv("PYTHONIOENCODING");
  // Checked only after the descriptor and the two variables are put back, because a failed ASSERT
  // leaves the test at once and would skip that.
  ASSERT_TRUE(got) << got.error().message;

  const auto r = record();
  const std::string qjs_path = (context.tools_dir / "qjs").string();
  // The comparison is exact, order included, so a change to the command line has to be made here
  // as well. The filter's 900 seconds are the 15 minutes named in the refusal message, and work()
  // can be used because the fetch has made the folder by now.
  const std::vector<std::string> want = {
      "--ignore-config", "--no-playlist", "--encoding", "utf-8", "--js-runtimes", "quickjs:" + qjs_path,
      "-f", "bestaudio[ext=m4a]", "--match-filter", "duration<=900", "-o", (work() / "%(id)s.%(ext)s").string(),
      "--no-simulate", "--print", "video:TVINFO\t%(duration)s\t%(title)s", "--print",
      "after_move:TVFILE\t%(filepath)s", "--progress", "--newline", "--progress-template",
      "download:TVPROG\t%(progress.downloaded_bytes)s\t%(progress.total_bytes)s",
      "https://www.youtube.com/watch?v=dQw4w9WgXcQ"};
  EXPECT_EQ(r["args"].get<std::vector<std::string>>(), want);
  // The test set latin-1 before the fetch, so utf-8 here means the value is replaced and not
  // merely filled in when absent. The output is read as UTF-8, and an inherited encoding would
  // garble titles.
  EXPECT_EQ(r["env"]["PYTHONIOENCODING"], "utf-8");
  // TOVALUNE_API_KEY was set in this process just before the fetch, so the loop has something to
  // catch. It tests the prefix, which covers other variables of that family too.
  for (const auto& [name, value] : r["env"].items()) EXPECT_FALSE(name.starts_with("TOVALUNE_")) << name;
  EXPECT_EQ(r["env"]["YTFAKE_MODE"], "ok") << "the rest of the environment is passed on";
  EXPECT_TRUE(r["fds"].empty()) << r["fds"].dump();
  // A process that leads its own group can be signalled together with the children it starts,
  // without touching the test's own group.
  EXPECT_EQ(r["pgid"], r["pid"]) << "a process group of its own";
  EXPECT_EQ(r["cwd"].get<std::string>(), std::filesystem::current_path().string());

  // Compared as text. nlohmann::json sorts object keys, so path comes before title however the
  // initialiser is written.
  EXPECT_EQ(got->json(), nlohmann::json({{"path", (work() / "dQw4w9WgXcQ.m4a").string()}, {"title", "A Song"}}).dump());
  EXPECT_EQ(read_file(got->path), "not really audio");
  const auto seen = progress.all();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json(), R"({"stage":"video","done":100,"total":400})");
  EXPECT_EQ(seen[1].json(), R"({"stage":"video","done":400,"total":400})");
  EXPECT_EQ(mode_of(*temp.made()), 0700u);
  EXPECT_TRUE(temp.made()->filename().string().starts_with("tovalune-youtube-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(YoutubeBusy::held());
}

// The tool's exit status and error text are mapped to the message a user sees. Order matters where
// texts overlap: the first row holds both "Video unavailable" and "Read timed out" and must count
// as unavailable, not as a network failure. "Requested format is not available" must likewise not
// be taken for an unavailable video.
TEST_F(YoutubeFetchTest, TheOutcomeOfEachRun) {
  const std::string unavailable = "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)";
  const std::string network = std::string(kNetworkFailed);
  const std::string too_long = "這支影片超過 15 分鐘(或是直播),不能當伴奏";
  struct Case {
    std::string mode;
    std::optional<std::string> error;
    std::string title{};  // on success
    std::vector<std::string> progress{};
  };
  // Status 0 without a file is not a success: yt-dlp ends normally when the match filter rejects a
  // video, so "exit:0:" and "nofile" both expect the too-long message. In "oddlines" the tabs
  // inside the title must survive, although tabs also separate the fields of the line.
  const std::vector<Case> cases = {
      {"exit:1:ERROR: [youtube] x: Video unavailable. This video has been removed. Read timed out.", unavailable},
      {"exit:1:ERROR: Private video. Sign in if you've been granted access", unavailable},
      {"exit:1:ERROR: Sign in to confirm your age", unavailable},
      {"exit:1:ERROR: This video is not available in your country", unavailable},
      {"exit:1:ERROR: <urlopen error [Errno -3] Temporary failure in name resolution> getaddrinfo failed", network},
      {"exit:1:ERROR: Unable to download webpage: Connection refused", network},
      {"exit:1:ERROR: Failed to resolve www.youtube.com", network},
      {"exit:1:ERROR: [Errno 101] Network is unreachable", network},
      {"exit:1:ERROR: Requested format is not available. Use --list-formats", "這支影片沒有可以用的聲音"},
      {"exit:2:yt-dlp: error: no such option: --js-runtimes", "抓不到這支影片,可能要更新 Tova Lune"},
      {"exit:1:\xff\xfe timed out", "抓不到這支影片,可能要更新 Tova Lune"},  // not UTF-8: no text to search
      {"exit:0:", too_long},
      {"nofile", too_long},
      {"oddlines", std::nullopt, "A\tTabbed\tTitle",
       {R"({"stage":"video","done":10,"total":0})", R"({"stage":"video","done":20,"total":0})"}},
      {"twofields", std::nullopt, "dQw4w9WgXcQ"},
  };
  for (const auto& k : cases) {
    // The progress log keeps growing over all rows. Remembering its length lets the check below
    // look only at what this row added.
    const auto before = progress.all().size();
    auto got = fetch(k.mode);
    if (k.error) {
      ASSERT_FALSE(got) << k.mode;
      EXPECT_EQ(got.error().message, *k.error) << k.mode;
      EXPECT_FALSE(std::filesystem::exists(work())) << k.mode << ": the work folder is emptied";
    } else {
      ASSERT_TRUE(got) << k.mode << ": " << got.error().message;
      EXPECT_EQ(got->title, k.title) << k.mode;
      EXPECT_EQ(got->path, (work() / "dQw4w9WgXcQ.m4a").string()) << k.mode;
      const auto seen = progress.all();
      std::vector<std::string> texts;
      for (std::size_t i = before; i < seen.size(); ++i) texts.push_back(seen[i].json());
      EXPECT_EQ(texts, k.progress) << k.mode;
    }
    EXPECT_FALSE(YoutubeBusy::held()) << k.mode;
  }
}

// A line that is not UTF-8 is skipped, and the reading goes on: more output than
// a pipe holds, then the file line, never a tool blocked on a full pipe.
TEST_F(YoutubeFetchTest, OutputPastABadLineIsStillRead) {
  context.silence_limit = 20s;  // a guard: the answer must come long before
  auto got = fetch("flood");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->title, "After The Flood");
  EXPECT_EQ(got->path, (work() / "dQw4w9WgXcQ.m4a").string());
}

// The previous fetch's file is gone when the next one starts; a refused address
// touches nothing; the folder goes with remove().
TEST_F(YoutubeFetchTest, EachFetchStartsInAnEmptyWorkFolder) {
  ASSERT_TRUE(fetch("ok"));
  const auto folder = *temp.made();
  write_file(work() / "left-over.m4a", "old");
  // The address is checked before anything else happens, so this call must neither start the tool
  // nor clear the work folder. The left-over file planted above is the witness for the second
  // part.
  auto refused = fetch("ok", "https://example.com/watch?v=dQw4w9WgXcQ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kNotYoutube);
  EXPECT_FALSE(std::filesystem::exists(record_path())) << "nothing spawned";
  EXPECT_TRUE(std::filesystem::exists(work() / "left-over.m4a"));
  // This run is accepted and then fails, and the left-over is gone all the same: a failed fetch
  // clears old files just as a successful one does.
  ASSERT_FALSE(fetch("nofile"));
  EXPECT_FALSE(std::filesystem::exists(work() / "left-over.m4a"));
  EXPECT_EQ(*temp.made(), folder) << "one folder for the process";
  ASSERT_TRUE(fetch("ok"));
  temp.remove();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The temporary folder after a fetch is taken from under it: the next fetch
// runs in a new private folder of ours, and what stands at the old name is
// left alone.
class YoutubeTempFolderTaken : public YoutubeFetchTest {
 protected:
  // Runs one fetch, lets `take` do its work on the folder, runs another.
  void check(const char* name, const std::function<void(const std::filesystem::path&)>& take) {
    SCOPED_TRACE(name);
    auto first = fetch("ok");
    ASSERT_TRUE(first) << first.error().message;
    const std::filesystem::path old = *temp.made();
    take(old);
    struct stat before {};
    // lstat looks at the name itself. With stat, the link case would report the folder it points
    // to, and a replaced link could go unnoticed. The result is false only when the old name is
    // gone, as after the cleaner case.
    const bool stands = ::lstat(old.c_str(), &before) == 0;

    auto second = fetch("ok");
    ASSERT_TRUE(second) << second.error().message;
    const std::filesystem::path now = *temp.made();
    EXPECT_NE(now, old);
    // The file lies at folder/video/id.m4a, so two steps up from it is the temporary folder.
    EXPECT_TRUE(std::filesystem::path(second->path).parent_path().parent_path() == now) << second->path;
    struct stat st {};
    ASSERT_EQ(::lstat(now.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask 07777 keeps the set-id and sticky bits as well, so the folder must be exactly 0700
    // and not merely have the right rwx bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(now.filename().string().starts_with("tovalune-youtube-" + std::to_string(::getpid()) + "-"));
    if (stands) {
      struct stat after {};
      ASSERT_EQ(::lstat(old.c_str(), &after), 0);
      // The same inode, mode and owner show that the old entry was neither deleted and made again
      // nor repaired in place.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    // The exit's removal takes only our folder.
    temp.remove();
    EXPECT_FALSE(std::filesystem::exists(now));
    // Whatever take() left at the old name must still be there after the removal, and a name that
    // was gone must not have come back. The removal also gives the next check() call a fresh
    // start.
    EXPECT_EQ(::lstat(old.c_str(), &st) == 0, stands);
  }
  void remove_and_make(const std::filesystem::path& folder, mode_t mode) {
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), mode), 0);
    // mkdir's mode is cut down by the umask, so the bits are set again with chmod to get exactly
    // those asked for.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  }
};

TEST_F(YoutubeTempFolderTaken, ANewPrivateFolderEachTime) {
  check("removed by a cleaner", [](const std::filesystem::path& folder) { std::filesystem::remove_all(folder); });
  // The target is our own folder with mode 0700, so nothing but the link itself can give it away.
  // A check that followed links would accept it.
  check("a link to a folder", [&](const std::filesystem::path& folder) {
    const auto elsewhere = home.path / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory_symlink(elsewhere, folder);
  });
  // Here and in the next case the folder is still a real one and still ours; only the mode bits
  // tell that others could write in it.
  check("group-writable", [](const std::filesystem::path& folder) { ::chmod(folder.c_str(), 0770); });
  check("world-writable", [](const std::filesystem::path& folder) { ::chmod(folder.c_str(), 01777); });
}

// Another account's folder of the same name, with a file planted where the
// tool would write: made as root and given to "nobody".
TEST_F(YoutubeTempFolderTaken, AnotherAccountsFolderIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  std::filesystem::path planted;
  check("another account's", [&](const std::filesystem::path& folder) {
    remove_and_make(folder, 0755);
    planted = folder / "video" / "dQw4w9WgXcQ.m4a";
    write_file(planted, "not yours");
    // The file, its parent and the folder all change hands, so the whole tree is foreign and not
    // just its top.
    for (const auto& p : {planted, planted.parent_path(), folder}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  });
  // check() compares only the top folder's metadata. This reads the planted file after both the
  // second fetch and the final removal, so it would show an overwrite or a deletion further down.
  EXPECT_EQ(read_file(planted), "not yours");
}

TEST_F(YoutubeFetchTest, AMissingOrAlteredToolIsNeverStarted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The first three rows change the disk but not the table, so the tool check refuses them. The
  // last goes through install_tool, which makes the table agree; the check passes and the failure
  // comes from starting a script whose interpreter does not exist. That message goes on with a
  // reason, hence the prefix comparison.
  const std::vector<Case> cases = {
      {"no yt-dlp", [&] { std::filesystem::remove(context.tools_dir / "yt-dlp"); }, std::string(kToolsMissing)},
      {"an altered yt-dlp",
       [&] { write_file(context.tools_dir / "yt-dlp", read_file(context.tools_dir / "yt-dlp") + "\n#", 0755); },
       std::string(kToolsMissing)},
      {"an altered qjs", [&] { write_file(context.tools_dir / "qjs", "other", 0755); }, std::string(kToolsMissing)},
      {"a missing interpreter", [&] { install_tool("#!/nonexistent/python3\nprint('x')\n"); },
       "YouTube 小工具開不起來:"},
  };
  for (const auto& k : cases) {
    // Puts back good tools and a matching table, so each row fails for its own fault and not for
    // one left by the row before.
    SetUp();
    k.arrange();
    auto got = fetch("ok");
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(got.error().message.starts_with(k.want)) << k.name << ": " << got.error().message;
    EXPECT_FALSE(std::filesystem::exists(record_path())) << k.name;
    EXPECT_FALSE(YoutubeBusy::held()) << k.name;
  }
}

bool running(pid_t pid) {
  // A zombie has no state line "R/S/D": it is gone for our purpose.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the
  // search is for the last one. In "123 (yt dlp) S 1" it is at index 11 and the state letter at
  // index 13.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A tool that falls silent is killed with what it started, and the busy flag is
// free for the next fetch.
TEST_F(YoutubeFetchTest, ASilentToolIsKilledWithItsChildren) {
  const auto pids_file = home.path / "pids.json";
  ::setenv("YTFAKE_PIDS", pids_file.c_str(), 1);
  // Short, since the test has to sit through the whole silence before the kill.
  context.silence_limit = 2s;
  auto got = fetch("silent");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNetworkFailed);
  const auto pids = nlohmann::json::parse(read_file(pids_file)).get<std::vector<pid_t>>();
  ASSERT_EQ(pids.size(), 2u);
  // The tool was reaped; its child, re-parented, is reaped by whoever adopted it.
  for (int i = 0; i < 200 && running(pids[1]); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(pids[0]));
  EXPECT_FALSE(running(pids[1]));
  EXPECT_FALSE(YoutubeBusy::held());
  EXPECT_FALSE(std::filesystem::exists(work()));
  auto next = fetch("ok");
  EXPECT_TRUE(next) << next.error().message;
}

// The real yt-dlp (Debian's) behind a fixture wrapper: it drops the runtime
// option that release does not know and points the run at an m4a on a loopback
// server, which yt-dlp's generic extractor takes as a direct link.
class RealYtDlpTest : public YoutubeFetchTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it installs the fake tool and its table, which
    // install_tool below then replaces with the wrapper.
    YoutubeFetchTest::SetUp();
    if (::access("/usr/bin/yt-dlp", X_OK) != 0) TOVA_PEER_MISSING() << "yt-dlp is not installed (scripts/setup)";
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) TOVA_PEER_MISSING() << "ffmpeg is not installed (scripts/setup)";
    const auto m4a = home.path / "tone.m4a";
    const std::string make = "/usr/bin/ffmpeg -v error -f lavfi -i sine=frequency=440:duration=2 -c:a aac -y '" +
                             m4a.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    tone = read_file(m4a);
    // The json helper serves only to build a 200 reply around the raw bytes; its content type is
    // replaced on the next line so that the link is seen as audio.
    tova::test::ScriptedReply r = tova::test::ScriptedReply::json(200, tone);
    r.content_type = "audio/mp4";
    svc.set_default("GET", "/media/tone.m4a", r);
    // HEAD is answered as well as GET, so the link works whether it is probed first or simply
    // downloaded.
    svc.set_default("HEAD", "/media/tone.m4a", r);
    install_tool(read_file(APP_TEST_DATA_DIR "/youtube/real_yt_dlp_wrapper.py"));
    ::setenv("YTFAKE_LINK", (svc.base_url() + "/media/tone.m4a").c_str(), 1);
    context.silence_limit = 30s;
  }
  void TearDown() override {
    ::unsetenv("YTFAKE_LINK");
    ::unsetenv("YTFAKE_NO_FILTER");
    YoutubeFetchTest::TearDown();
  }

  tova::test::ServiceDouble svc;
  std::string tone;
};

// A bare media link carries no duration, and yt-dlp's "duration<=900" rejects a video whose
// duration is unknown. The run therefore ends without a file and gets the same message as a video
// that is too long.
TEST_F(RealYtDlpTest, ADirectLinkWithoutADurationFailsTheFilter) {
  auto got = fetch("real");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "這支影片超過 15 分鐘(或是直播),不能當伴奏");
}

TEST_F(RealYtDlpTest, WithoutTheFilterItDownloadsTheFile) {
  ::setenv("YTFAKE_NO_FILTER", "1", 1);
  auto got = fetch("real");
  ASSERT_TRUE(got) << got.error().message;
  // The link has no title of its own, so the name comes from tone.m4a in its path.
  EXPECT_EQ(got->title, "tone");
  EXPECT_EQ(std::filesystem::path(got->path).parent_path(), work());
  EXPECT_TRUE(read_file(got->path) == tone);
  const auto seen = progress.all();
  ASSERT_FALSE(seen.empty());
  // The last progress report must have reached the full size of the served file.
  EXPECT_EQ(seen.back().done, tone.size());
}

// Where the page takes a fetched file: the engine's backing-track loader, with
// the title and the source "youtube", queues it as the member's next song.
TEST_F(RealYtDlpTest, TheFetchedFileLoadsAsABackingTrack) {
  ::setenv("YTFAKE_NO_FILTER", "1", 1);
  auto got = fetch("real");
  ASSERT_TRUE(got) << got.error().message;
  auto ctx = tova::test::lobby_context("YTUB22");
  const std::string args = nlohmann::json({{"path", got->path}, {"name", got->title}, {"source", "youtube"}}).dump();
  const tova::CommandResult started =
      tova::dispatch_command(*ctx, tova::engine_command_table(), "pgm.load_file", tova::CommandArgs::from_text(args));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  std::optional<tova::PgmSong> queued;
  std::optional<std::string> error;
  const auto until = std::chrono::steady_clock::now() + 60s;  // a loaded machine converts slowly
  while (!queued && !error && std::chrono::steady_clock::now() < until) {
    {
      // The lock covers only the look at the state and is released before the sleep, so the loader
      // can take it to store its result.
      const std::lock_guard lock(ctx->pgm.load_mutex);
      if (!ctx->pgm.load.loading.has_value()) {
        queued = ctx->pgm.load.queued;
        error = ctx->pgm.load.error;
        // A load that has ended with neither a song nor an error would otherwise keep the loop
        // going for the full 60 seconds; this turns it into a failure with its own text.
        if (!queued && !error) error = "nothing queued";
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(queued) << "the load never ended";
  EXPECT_EQ(queued->title, "tone");
  EXPECT_EQ(queued->source, tova::PgmSource::youtube);
  // Two seconds at 48000 frames each make 96000. The margin of 3000 frames, about 62 ms, leaves
  // room for the padding that AAC coding adds at the ends.
  EXPECT_NEAR(static_cast<double>(queued->frames()), 96000.0, 3000.0) << "two seconds at 48 kHz";
}

TEST_F(RealYtDlpTest, AClosedPortIsTheNetworkMessage) {
  ::setenv("YTFAKE_NO_FILTER", "1", 1);
  ::setenv("YTFAKE_LINK", "http://127.0.0.1:1/media/tone.m4a", 1);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection is refused
  // at once. This checks with the real tool's wording what the table of outcomes checks with
  // made-up lines.
  auto got = fetch("real");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kNetworkFailed);
}

}  // namespace
}  // namespace tova::app
