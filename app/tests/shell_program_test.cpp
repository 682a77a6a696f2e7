// The desktop program itself (app_shell_host: the shell with the tests' page and
// hooks), each case a process on a private X display with a window manager, the
// real engine on the service double with a development account and the null
// audio driver (the fixture is shell_program.h, which the page's scene tests
// share).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/shell/boot.h"
#include "app/tests/shell_program.h"
#include "app/tests/test_files.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/xvfb/xvfb.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using shell_test::have_tool;
using shell_test::ProgramRun;
using shell_test::run_tool;
using shell_test::ShellProgram;
using shell_test::wait_for;
using test_files::count_of;
using test_files::read_file;

enum class QuitBy { sigterm, sigint, sighup, close_window };

TEST_F(ShellProgram, EveryWayOutFreesTheEngineOnceAndExitsZero) {
  const struct {
    const char* name;
    QuitBy how;
  } cases[] = {{"SIGTERM", QuitBy::sigterm},
               {"SIGINT", QuitBy::sigint},
               {"SIGHUP", QuitBy::sighup},
               {"closing the window", QuitBy::close_window}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.how == QuitBy::close_window && (window_manager_ < 0 || !have_tool("wmctrl"))) {
      TOVA_PEER_MISSING() << "openbox and wmctrl are needed to close the window as a member does";
    }
    fs::remove_all(work_ / "state");
    fs::remove(work_ / "report");
    auto run = start();
    ASSERT_TRUE(run->wait_page_done()) << read_file(run->output_path());
    ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("系統:") != std::string::npos; }));
    switch (c.how) {
      case QuitBy::sigterm:
        ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
        break;
      case QuitBy::sigint:
        ASSERT_EQ(kill(run->program_pid(), SIGINT), 0);
        break;
      case QuitBy::sighup:
        ASSERT_EQ(kill(run->program_pid(), SIGHUP), 0);
        break;
      case QuitBy::close_window:
        ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-c", "Tova Lune"}));
        break;
    }
    const test::GuiRun end = run->wait_end();
    ASSERT_TRUE(end.finished) << end.output;
    EXPECT_EQ(end.exit_code, 0) << end.output;
    const std::string log = read_file(run->engine_log());
    EXPECT_EQ(count_of(log, "引擎結束"), 1u) << log;
    EXPECT_EQ(run->reported("final-exit").size(), 1u);
    // The system line comes after the engine's start lines: set-up writes it
    // once standard error is the engine's log.
    const auto started = log.find("Tova Lune 引擎(函式庫模式)");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_GT(log.find("系統:"), started) << log;
  }
}

TEST_F(ShellProgram, PageFindsTheBootObjectBeforeItsScripts) {
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* engine_logs;  // under the state folder
  } cases[] = {
      {"the program's own identifier", {}, "Tovalune"},
      // The boot object still names the own folder: it is made before set-up.
      {"another identifier", {"TOVA_SHELL_HOST_IDENTIFIER=org.example.other"}, "org.example.other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "report");
    auto run = start(c.extra);
    ASSERT_TRUE(run->wait_page_done()) << read_file(run->output_path());
    const auto titles = run->reported("title");
    ASSERT_FALSE(titles.empty());

    BootInfo expected;
    expected.log = work_ / "state" / "Tovalune" / "Tovalune.log";
    expected.macos = read_system_name();
    expected.safari = running_webkit_version();
    expected.safari_too_old = false;  // Debian 12's WebKitGTK is newer than 2.40
    EXPECT_EQ(nlohmann::json::parse(titles.front()), nlohmann::json::parse(expected.json()));

    const fs::path engine_log = work_ / "state" / c.engine_logs / "Tovalune.log";
    EXPECT_TRUE(wait_for([&] { return read_file(engine_log).find("系統:") != std::string::npos; }));
    ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
    EXPECT_EQ(run->wait_end().exit_code, 0);
  }
}

TEST_F(ShellProgram, EngineThatCannotStartLeavesTheWindowOpen) {
  auto run = start({"TOVALUNE_API_URL="});
  ASSERT_TRUE(run->wait_page_done()) << read_file(run->output_path());
  ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("系統:") != std::string::npos; }));
  const std::string log = read_file(run->engine_log());
  EXPECT_NE(log.find("引擎起不來:沒有設定 API Server"), std::string::npos) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  const test::GuiRun end = run->wait_end();
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_EQ(run->reported("final-exit").size(), 1u);
  EXPECT_EQ(count_of(read_file(run->engine_log()), "引擎結束"), 0u);
}

TEST_F(ShellProgram, WindowSizeMinimumAndColour) {
  if (window_manager_ < 0 || !have_tool("xdotool") || !have_tool("import")) {
    TOVA_PEER_MISSING() << "openbox, xdotool and ImageMagick are needed to measure the window";
  }
  auto run = start();
  ASSERT_TRUE(run->wait_page_done()) << read_file(run->output_path());
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(wait_for([&] { return window_size(id) == "1100x820"; }, 30s)) << window_size(id);

  // The page is transparent: what shows is the window's own colour. The
  // screenshot stays in the build folder.
  const std::string shot = std::string(APP_BUILD_DIR) + "/shell_window.png";
  ASSERT_TRUE(run_tool(display_->display(), {"import", "-window", id, shot}));
  const auto pixel = run_tool(display_->display(), {"convert", shot, "-format", "%[hex:p{550,410}]", "info:"});
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->substr(0, 6), "ECE6D6");

  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowsize", id, "500", "400"}));
  EXPECT_TRUE(wait_for([&] { return window_size(id) == "800x600"; }, 30s)) << window_size(id);

  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, LocalStorageSurvivesARestart) {
  for (const char* expected : {"storage:", "storage:1"}) {
    SCOPED_TRACE(expected);
    fs::remove(work_ / "report");
    auto run = start();
    ASSERT_TRUE(run->wait_page_done()) << read_file(run->output_path());
    const auto titles = run->reported("title");
    EXPECT_EQ(titles.back(), expected);
    // WebKit's data beside the engine's, its cache under the program's own
    // name (WebKit's default would be a second, lower-case folder).
    EXPECT_TRUE(fs::is_directory(work_ / "data" / "Tovalune" / "webkit"));
    EXPECT_TRUE(fs::is_directory(work_ / "cache" / "Tovalune"));
    EXPECT_FALSE(fs::exists(work_ / "cache" / "tovalune"));
    EXPECT_FALSE(fs::exists(work_ / "data" / "tovalune"));
    ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
    EXPECT_EQ(run->wait_end().exit_code, 0);
  }
}

// The page's host object driving the real engine.
TEST_F(ShellProgram, PageDrivesTheEngineThroughTheHostObject) {
  auto run = start({"TOVA_SHELL_HOST_CASE=engine"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("tv_command"), "null");
  EXPECT_EQ(run->page_value("result-id"), "7");
  EXPECT_EQ(run->page_value("snapshot-type"), "string");
  EXPECT_EQ(run->page_value("snapshot-mode"), "dev_account");
  EXPECT_EQ(run->page_value("app_info"),
            R"({"daw_plugin":true,"platform":"linux","updater":false,"version":"3.16.0","youtube":false})");
  EXPECT_EQ(run->page_value("start_error"), "null");
  EXPECT_EQ(run->page_value("airdrop"), "\"missing\"");
  // The build tree's bundles, found beside the program, into the run's HOME;
  // the log line in the engine log.
  EXPECT_EQ(run->page_value("daw_install"), "true:null");
  EXPECT_TRUE(fs::is_regular_file(work_ / "home/.clap/Tova Lune.clap"));
  EXPECT_TRUE(fs::is_regular_file(work_ / "home/.vst3/Tova Lune.vst3/Contents/x86_64-linux/Tova Lune.so"));
  EXPECT_EQ(count_of(read_file(run->engine_log()), "DAW 外掛裝好了:" + (work_ / "home/.clap").string() + "、" +
                                                     (work_ / "home/.vst3").string() + "\n"),
            1u);
  EXPECT_EQ(run->page_value("unknown"), "false:string:沒有這個外殼命令:no_such_command");
  const auto fraction = run->page_value("fraction");
  ASSERT_TRUE(fraction);
  EXPECT_TRUE(fraction->starts_with("false:外殼命令 tv_command 的參數 id 不對:")) << *fraction;
  EXPECT_EQ(run->page_value("lone-ok"), "true");
  EXPECT_EQ(run->page_value("lone"), "\xEF\xBF\xBD");
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, EngineThatCannotStartDropsCommands) {
  auto run = start({"TOVALUNE_API_URL=", "TOVA_SHELL_HOST_CASE=refused"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("tv_command"), "null");
  EXPECT_EQ(run->page_value("snapshot"), "null");
  EXPECT_EQ(run->page_value("results"), "0");
  const auto start_error = nlohmann::json::parse(run->page_value("start_error").value_or("null"));
  ASSERT_TRUE(start_error.is_object());
  EXPECT_TRUE(start_error["message"].get<std::string>().starts_with("引擎起不來:")) << start_error;
  EXPECT_EQ(start_error["log"], (work_ / "state" / "Tovalune" / "Tovalune.log").string());
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, EngineEventsReachThePageInOrder) {
  auto run = start({"TOVA_SHELL_HOST_CASE=order"});
  EXPECT_EQ(run->page_value("order"), "ok:10000") << read_file(run->output_path());
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, QuitRightAfterABurstOfCommands) {
  auto run = start({"TOVA_SHELL_HOST_CASE=burst"});
  const test::GuiRun end = run->wait_end();
  ASSERT_TRUE(end.finished) << end.output;
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_EQ(count_of(read_file(run->engine_log()), "引擎結束"), 1u);
}

// A page from elsewhere gets neither the boot object nor the host object, and
// the handler WebKit still offers it refuses to run anything.
TEST_F(ShellProgram, OtherOriginsDoNotReachTheShell) {
  auto run = start({"TOVA_SHELL_HOST_CASE=origin"});
  std::string title;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& t : run->reported("title")) {
      if (t.starts_with("data:")) title = t;
    }
    return !title.empty();
  })) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_TRUE(title.starts_with("data:undefined:undefined:refused:")) << title;
  EXPECT_TRUE(run->running());
  EXPECT_EQ(count_of(read_file(run->engine_log()), "引擎結束"), 0u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// Frames inside the app's own page: WebKit hands each one the message handler
// and the view's address is the app's, yet only the top frame's calls run. A
// data: frame and a sandboxed srcdoc frame get nothing; a srcdoc frame of the
// page's own origin reaches the top frame's object (as the page's own scripts
// do) but neither the handler nor the key behind it.
TEST_F(ShellProgram, FramesInsideThePageDoNotReachTheShell) {
  if (!have_tool("xclip")) TOVA_PEER_MISSING() << "xclip reads the clipboard back";
  auto run = start({"TOVA_SHELL_HOST_CASE=frames"});
  // A frame's quit that got through would end the run before "done": what
  // the frames saw is reported before they try it.
  const bool done = run->page_value("done").has_value();
  EXPECT_TRUE(done) << read_file(run->output_path()) << read_file(run->report_path());
  const std::string refused = "refused:只有 Tova Lune 自己的頁面能用外殼命令";
  const std::vector<std::string> calls = {
      "app_info", "tv_snapshot", "tv_start_error", "airdrop_mode", "tv_command", "tv_booted", "tv_boot_failed",
      "app_pick_folder", "app_pick_audio_file", "app_reveal_path", "app_install_daw_plugin", "app_update_check",
      "app_update_download", "app_update_install", "youtube_status", "youtube_install", "youtube_fetch",
      "clipboard"};
  for (const char* kind : {"data", "sandboxed", "same-origin"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(run->page_value(std::string("quit-") + kind, 0s), refused);
    const auto found = nlohmann::json::parse(run->page_value(std::string("frame-") + kind, 0s).value_or("{}"));
    ASSERT_TRUE(found.contains("results")) << found;
    EXPECT_EQ(found["handler"], "object") << "WebKit offers the handler to every frame";
    EXPECT_EQ(found["host"], "undefined") << "the shim is the top frame's alone";
    ASSERT_EQ(found["results"].size(), calls.size()) << found;
    for (const auto& call : calls) EXPECT_EQ(found["results"].value(call, ""), refused) << call;
  }
  const auto own = nlohmann::json::parse(run->page_value("frame-same-origin", 0s).value_or("{}"));
  EXPECT_EQ(own["parent"], "object");
  EXPECT_EQ(own["key_in_sources"], false);
  EXPECT_EQ(own["through_parent"], "answered:object");
  for (const char* kind : {"data", "sandboxed"}) {
    EXPECT_EQ(nlohmann::json::parse(run->page_value(std::string("frame-") + kind, 0s).value_or("{}"))["parent"],
              "blocked");
  }
  ASSERT_TRUE(done);

  // Nothing the frames asked for happened; the top frame's own calls did.
  EXPECT_EQ(run->page_value("top-clipboard"), "null");
  EXPECT_EQ(run_tool(display_->display(), {"xclip", "-o", "-selection", "clipboard"}), "top frame");
  EXPECT_EQ(run->page_value("top-app_info"), "string");
  EXPECT_EQ(run->page_value("top-snapshot"), "string");
  EXPECT_EQ(run->page_value("top-saved"), "{}");
  EXPECT_EQ(run->page_value("frame-results"), "0");
  const std::string settings = read_file(work_ / "data" / "Tovalune" / "settings.json");
  EXPECT_NE(settings.find("/top-folder"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("/frame-owned"), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(work_ / "home/.clap"));
  const std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "frame-step"), 0u) << log;
  EXPECT_TRUE(run->running());
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// Outside addresses go to the desktop's default handler, found by GIO's own
// rules: here a recorder named in the member's mimeapps.list.
class ShellOpener : public ShellProgram {
 protected:
  void SetUp() override {
    ShellProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const fs::path recorder = work_ / "recorder.sh";
    {
      std::ofstream script(recorder);
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << recorded_path().string() << "'\n";
    }
    fs::permissions(recorder, fs::perms::owner_all);
    fs::create_directories(work_ / "data" / "applications");
    std::ofstream(work_ / "data" / "applications" / "tova-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n"
        << "NoDisplay=true\n";
    fs::create_directories(work_ / "config");
    std::ofstream(work_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=tova-recorder.desktop\n"
        << "x-scheme-handler/https=tova-recorder.desktop\nx-scheme-handler/mailto=tova-recorder.desktop\n"
        << "inode/directory=tova-recorder.desktop\n";
  }
  std::unique_ptr<ProgramRun> start_case(const std::string& which) {
    return start({"TOVA_SHELL_HOST_CASE=" + which, "XDG_CONFIG_HOME=" + (work_ / "config").string()});
  }
  fs::path recorded_path() const { return work_ / "recorded"; }
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(recorded_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(ShellOpener, EngineOpenUrlOpensOnlyTheWeb) {
  auto run = start_case("opener");
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  // Every event went on to the page, the chat line that is only the word too.
  EXPECT_EQ(run->page_value("forwarded"), "open_url,open_url,open_url,chat");
  EXPECT_EQ(run->page_value("chat"), "open_url");
  ASSERT_TRUE(wait_for([&] { return !recorded().empty(); }));
  const std::string log = read_file(run->engine_log());
  EXPECT_NE(log.find("file:///etc/passwd 開不起來:只開 http、https 網址"), std::string::npos) << log;
  EXPECT_NE(log.find("javascript:alert(1) 開不起來:只開 http、https 網址"), std::string::npos) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
  EXPECT_EQ(recorded(), std::vector<std::string>{"https://example.org/sign-in?x=1"});
}

TEST_F(ShellOpener, GuardKeepsTheViewOnTheAppsPages) {
  if (!have_tool("xdotool")) TOVA_PEER_MISSING() << "xdotool clicks for the new windows";
  auto run = start_case("guard");
  ASSERT_TRUE(run->page_value("ready")) << read_file(run->output_path()) << read_file(run->report_path());
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  for (int click = 1; click <= 4; ++click) {
    ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "mousemove", "--window", id, "300", "300", "click", "1"}));
    ASSERT_TRUE(wait_for([&] { return run->page_values("clicked").size() >= static_cast<std::size_t>(click); }, 30s))
        << click;
  }
  ASSERT_TRUE(wait_for([&] { return recorded().size() >= 4; })) << read_file(recorded_path());
  auto seen = recorded();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"https://example.org/blank", "https://example.org/outside",
                                            "https://example.org/window-open", "mailto:band@example.org"}));
  // The view never left the app: the _blank link of our own made no view and
  // no navigation either.
  for (const auto& uri : run->reported("uri")) EXPECT_TRUE(uri.starts_with("tovalune://localhost/")) << uri;
  EXPECT_EQ(run->reported("uri").size(), 1u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// The file manager shows the item itself (links resolved, the URI escaped);
// without one, the folders' default application gets the parent, never the
// item.
TEST_F(ShellOpener, RevealShowsTheItemOrOpensItsFolder) {
  fs::create_directories(work_ / "songs dir");
  std::ofstream(work_ / "songs dir" / "take 1.wav") << "RIFF";
  fs::create_symlink(work_ / "songs dir" / "take 1.wav", work_ / "link.wav");
  const std::string which = "reveal?" + (work_ / "link.wav").string() + "|" + (work_ / "missing.wav").string();
  const std::string item_uri = "file://" + (work_ / "songs%20dir" / "take%201.wav").string();
  // GIO hands a local folder to the application as a path.
  const std::string folder = (work_ / "songs dir").string();
  const struct {
    const char* name;
    bool with_file_manager;
    const char* recorded_in;  // under the work folder
    std::string expected;
  } cases[] = {{"file manager", true, "shown", item_uri}, {"no file manager", false, "recorded", folder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(work_ / "report");
    std::vector<std::string> extra = {"TOVA_SHELL_HOST_CASE=" + which, "XDG_CONFIG_HOME=" + (work_ / "config").string()};
    if (c.with_file_manager) {
      extra.push_back(std::string("TOVA_SHELL_HOST_FILE_MANAGER=") + APP_FILE_MANAGER_DOUBLE + " " +
                      (work_ / "shown").string());
    }
    auto run = start(extra);
    ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
    EXPECT_EQ(run->page_value("reveal"), "true:null");
    EXPECT_EQ(run->page_value("gone"), "false:打不開資料夾:No such file or directory");
    EXPECT_TRUE(wait_for([&] { return !read_file(work_ / c.recorded_in).empty(); }));
    EXPECT_EQ(read_file(work_ / c.recorded_in), c.expected + "\n");
    ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
    EXPECT_EQ(run->wait_end().exit_code, 0);
  }
  EXPECT_EQ(read_file(work_ / "recorded"), folder + "\n");
}

// The dialog once it is the active window: neither the program's window nor
// one that was there before (a dialog just closed may still be named active
// for a moment); empty when none came.
std::string wait_dialog(const std::string& display, const std::vector<std::string>& not_these) {
  std::string dialog;
  const bool came = wait_for([&] {
    const auto active = run_tool(display, {"xdotool", "getactivewindow"});
    if (!active || active->empty()) return false;
    dialog = active->substr(0, active->find('\n'));
    return std::find(not_these.begin(), not_these.end(), dialog) == not_these.end();
  });
  return came ? dialog : std::string();
}

// The member types a path into the dialog; Escape cancels.
TEST_F(ShellProgram, PickersAnswerThePathOrNull) {
  if (window_manager_ < 0 || !have_tool("xdotool")) TOVA_PEER_MISSING() << "openbox and xdotool drive the dialog";
  // Typed from the home folder: the location entry loads and watches each
  // folder the typed path passes through, and a shared /tmp that builds keep
  // changing keeps the dialog's loop too busy to take keys.
  fs::create_directories(work_ / "home" / "music");
  const fs::path take = work_ / "home" / "music" / "Take 1.WAV";  // upper case: the filter is case-blind
  std::ofstream(take) << "RIFF";
  auto run = start({"TOVA_SHELL_HOST_CASE=pick"});
  const std::string main_window = window_id();
  ASSERT_FALSE(main_window.empty());

  const std::string first = wait_dialog(display_->display(), {main_window});
  ASSERT_FALSE(first.empty()) << read_file(run->output_path());
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "key", "--clearmodifiers", "ctrl+l"}));
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "type", "--delay", "20", "~/music/Take 1.WAV"}));
  // The dialog takes Return only once it has judged the typed name (its Open
  // button stays insensitive until a moment after the last key, longer under
  // load): pressed again while that dialog is still the active one.
  const auto press_until = [&](const std::string& dialog, const char* key, const std::string& answer) {
    std::optional<std::string> value;
    (void)wait_for([&] {
      const auto active = run_tool(display_->display(), {"xdotool", "getactivewindow"});
      if (active && active->substr(0, active->find('\n')) == dialog) {
        (void)run_tool(display_->display(), {"xdotool", "key", key});
      }
      value = run->page_value(answer, 1s);
      return value.has_value();
    });
    return value;
  };
  EXPECT_EQ(press_until(first, "Return", "picked"), nlohmann::json(take.string()).dump())
      << read_file(run->report_path());

  const std::string second = wait_dialog(display_->display(), {main_window, first});
  ASSERT_FALSE(second.empty()) << read_file(run->report_path());
  EXPECT_EQ(press_until(second, "Escape", "cancelled"), "null");

  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// Whether the process watches the folder through inotify (GIO's file
// monitors do).
bool watches(pid_t pid, const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  char inode[32];
  std::snprintf(inode, sizeof inode, " ino:%llx ", static_cast<unsigned long long>(info.st_ino));
  std::error_code failed;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", failed)) {
    if (read_file(fd.path()).find(inode) != std::string::npos) return true;
  }
  return false;
}

// A member's quit ends the program while a picker is open, even when the
// folder the dialog watches changes all the time (as a shared /tmp does during
// builds) and its loop never runs out of work.
TEST_F(ShellProgram, QuitEndsTheProgramWhileAPickerWatchesABusyFolder) {
  if (window_manager_ < 0 || !have_tool("xdotool")) TOVA_PEER_MISSING() << "openbox and xdotool drive the dialog";
  const fs::path busy = work_ / "home" / "busy";
  fs::create_directories(busy);
  for (int i = 0; i < 1000; ++i) std::ofstream(busy / ("kept " + std::to_string(i) + ".wav"));
  auto run = start({"TOVA_SHELL_HOST_CASE=pick"});
  const std::string main_window = window_id();
  ASSERT_FALSE(main_window.empty());
  ASSERT_FALSE(wait_dialog(display_->display(), {main_window}).empty()) << read_file(run->output_path());

  std::jthread churn([&](const std::stop_token& stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      const fs::path file = busy / ("passing " + std::to_string(i % 64) + ".wav");
      std::ofstream(file) << "RIFF";
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  });
  // The location entry loads and watches the folder as it is typed.
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "key", "--clearmodifiers", "ctrl+l"}));
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "type", "--delay", "20", "~/busy/kept"}));
  ASSERT_TRUE(wait_for([&] { return watches(run->program_pid(), busy); })) << read_file(run->output_path());
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  const test::GuiRun end = run->wait_end();
  EXPECT_TRUE(end.finished) << end.output;
  EXPECT_EQ(end.exit_code, 0) << end.output;
}

TEST_F(ShellProgram, ClipboardTakesChineseText) {
  if (!have_tool("xclip")) TOVA_PEER_MISSING() << "xclip reads the clipboard back";
  auto run = start({"TOVA_SHELL_HOST_CASE=clipboard"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("clipboard"), "null");
  EXPECT_EQ(run_tool(display_->display(), {"xclip", "-o", "-selection", "clipboard"}), "排練室 🎸 見");
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, FileDropReachesThePageAndTheViewStays) {
  auto run = start({"TOVA_SHELL_HOST_CASE=drop"});
  ASSERT_TRUE(wait_for([&] { return run->page_values("file-drop").size() >= 2; }))
      << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_values("file-drop"),
            (std::vector<std::string>{R"({"paths":["/tmp/a b.wav"]})", R"({"paths":["/tmp/c.mp3"]})"}));
  EXPECT_EQ(run->reported("uri").size(), 1u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// ---- The boot: the page's reports, the page's watchdog, the shell's ----

constexpr std::uint64_t kBootReportId = 9007199254740991;

// Whether the program still runs a thread of that name.
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code failed;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", failed)) {
    std::string comm = read_file(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  return false;
}

// The boot screen as the page last showed it (TOVA_SHELL_HOST_WATCH).
nlohmann::json last_screen(const ProgramRun& run) {
  const auto screens = run.reported("screen");
  return screens.empty() ? nlohmann::json() : nlohmann::json::parse(screens.back(), nullptr, false);
}

bool screen_title_is(const ProgramRun& run, const std::string& title) {
  const auto screen = last_screen(run);
  return screen.is_object() && screen["shown"] == true && !screen["lines"].empty() && screen["lines"][0] == title;
}

// A screenshot of the window, kept in the build folder.
void keep_screenshot(const std::string& display, const std::string& id, const std::string& name) {
  (void)run_tool(display, {"import", "-window", id, std::string(APP_BUILD_DIR) + "/" + name + ".png"});
}

TEST_F(ShellProgram, PageBootReportsReachTheEngineOnce) {
  auto run = start({"TOVA_SHELL_HOST_CASE=boot-report"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("boot-results"), "1");
  const std::string log = read_file(run->engine_log());
  // Cut to 500 characters, then the line feed escaped.
  EXPECT_NE(log.find("頁面開機失敗(page_error):first\\nline" + std::string(490, 'x') + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("頁面開機失敗(watchdog):second\n"), std::string::npos) << log;
  // The page's report ends the shell's watchdog, which never gave up.
  EXPECT_TRUE(wait_for([&] { return !has_thread(run->program_pid(), "boot-watchdog"); }));
  EXPECT_EQ(count_of(read_file(run->engine_log()), "頁面在視窗看得到的"), 0u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, BootReportsWithoutAnEngineAreOnlyLogged) {
  auto run = start({"TOVA_SHELL_HOST_CASE=boot-report", "TOVALUNE_API_URL="});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("boot-results"), "0");
  const std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "頁面開機失敗("), 2u) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// Set-up finds the web engine too old and reports first: the page's report
// later is only logged.
TEST_F(ShellProgram, TooOldWebKitIsReportedAtSetUp) {
  auto run = start({"TOVA_SHELL_HOST_CASE=boot-report", "TOVA_SHELL_HOST_WEBKIT=2.38.1"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("boot-results"), "0");
  const std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "WebKitGTK 2.38.1 比 2.40 舊:頁面會顯示更新說明\n"), 1u) << log;
  EXPECT_LT(log.find("系統:"), log.find("WebKitGTK 2.38.1 比 2.40 舊")) << log;
  EXPECT_EQ(count_of(log, "頁面開機失敗("), 2u) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, BootedTwiceLogsOnceAndEndsTheWatchdog) {
  auto run = start({"TOVA_SHELL_HOST_CASE=booted"});
  ASSERT_TRUE(run->page_value("done")) << read_file(run->output_path()) << read_file(run->report_path());
  EXPECT_EQ(run->page_value("booted"), "null");
  EXPECT_EQ(run->page_value("booted-again"), "null");
  EXPECT_TRUE(wait_for([&] { return !has_thread(run->program_pid(), "boot-watchdog"); }));
  const std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "頁面開好了("), 1u) << log;
  EXPECT_EQ(count_of(log, "頁面在視窗看得到的"), 0u) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// The page that never boots (the tests' plain page) and a shell watchdog of 3
// visible seconds. The program runs in the POSIX locale, as on a minimal
// machine: its Chinese title still names the dialog for the tools that read
// the window's name.
TEST_F(ShellProgram, ShellWatchdogDialogQuitsCleanly) {
  if (window_manager_ < 0 || !have_tool("xdotool")) TOVA_PEER_MISSING() << "openbox and xdotool answer the dialog";
  auto run = start({"TOVA_SHELL_HOST_WATCHDOG=3", "LANG=C", "LC_ALL=", "LC_CTYPE=", "LC_MESSAGES="});
  std::string dialog;
  ASSERT_TRUE(wait_for([&] {
    const auto found = run_tool(display_->display(), {"xdotool", "search", "--onlyvisible", "--name", "^Tova Lune 開不起來$"});
    if (!found || found->empty()) return false;
    dialog = found->substr(0, found->find('\n'));
    return true;
  })) << read_file(run->output_path()) << read_file(run->engine_log());
  keep_screenshot(display_->display(), dialog, "boot_watchdog_dialog");
  const std::string log = read_file(run->engine_log());
  EXPECT_NE(log.find("頁面在視窗看得到的 3 秒內沒開起來(系統:"), std::string::npos) << log;
  EXPECT_TRUE(wait_for([&] { return !has_thread(run->program_pid(), "boot-watchdog"); }));
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowactivate", "--sync", dialog, "key", "Return"}));
  const test::GuiRun end = run->wait_end();
  ASSERT_TRUE(end.finished) << end.output;
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_EQ(count_of(read_file(run->engine_log()), "引擎結束"), 1u);
}

// The probe on the real window, seen through the watchdog's pause and resume
// lines: shown → visible; minimised, covered by another window, or on another
// desktop → not. Then a watchdog that was paused longer than its time still
// waits for the visible seconds.
TEST_F(ShellProgram, ShellWatchdogCountsOnlyWhatTheMemberSees) {
  if (window_manager_ < 0 || !have_tool("xdotool") || !have_tool("wmctrl")) {
    TOVA_PEER_MISSING() << "openbox, xdotool and wmctrl move the window";
  }
  auto run = start({"TOVA_SHELL_HOST_WATCHDOG=600"});
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  const auto pauses = [&] { return count_of(read_file(run->engine_log()), "視窗看不到,開機看門狗暫停"); };
  const auto resumes = [&] { return count_of(read_file(run->engine_log()), "視窗看得到了,開機看門狗接著算"); };
  const auto show = [&] {
    ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-s", "0"}));
    ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowactivate", id}));
  };

  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowminimize", id}));
  ASSERT_TRUE(wait_for([&] { return pauses() == 1; })) << read_file(run->engine_log());
  show();
  ASSERT_TRUE(wait_for([&] { return resumes() == 1; })) << read_file(run->engine_log());

  // Covered: a window over the whole screen, kept above.
  const fs::path cover_script = work_ / "cover.py";
  std::ofstream(cover_script) << "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
                                 "w = Gtk.Window(title='cover')\nw.set_decorated(False)\nw.set_keep_above(True)\n"
                                 "w.move(0, 0)\nw.resize(1280, 1024)\nw.show_all()\nGtk.main()\n";
  std::string cover_why;
  const pid_t cover = test::start_gui_program(*display_, {"/usr/bin/python3", cover_script.string()}, {},
                                              (work_ / "cover.out").string(), cover_why);
  ASSERT_GT(cover, 0);
  EXPECT_TRUE(wait_for([&] { return pauses() == 2; })) << read_file(run->engine_log());
  (void)test::wait_gui_program(cover, (work_ / "cover.out").string(), 0s);
  ASSERT_TRUE(wait_for([&] { return resumes() == 2; })) << read_file(run->engine_log());

  // Another desktop.
  ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-n", "2"}));
  ASSERT_TRUE(run_tool(display_->display(), {"wmctrl", "-s", "1"}));
  EXPECT_TRUE(wait_for([&] { return pauses() == 3; })) << read_file(run->engine_log());
  show();
  EXPECT_TRUE(wait_for([&] { return resumes() == 3; })) << read_file(run->engine_log());
  EXPECT_EQ(count_of(read_file(run->engine_log()), "頁面在視窗看得到的"), 0u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, ShellWatchdogWaitsWhileMinimised) {
  if (window_manager_ < 0 || !have_tool("xdotool")) TOVA_PEER_MISSING() << "openbox and xdotool minimise the window";
  constexpr int kSeconds = 4;
  auto run = start({"TOVA_SHELL_HOST_WATCHDOG=" + std::to_string(kSeconds)});
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowminimize", id}));
  ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("視窗看不到") != std::string::npos; }));
  // Longer than the watchdog's whole time, minimised: it only waits.
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds + 2));
  std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "頁面在視窗看得到的"), 0u) << log;
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowactivate", id}));
  ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("頁面在視窗看得到的") != std::string::npos; }));
  log = read_file(run->engine_log());
  EXPECT_GT(log.find("頁面在視窗看得到的"), log.find("視窗看得到了,開機看門狗接著算")) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

// The boot page in real WebKitGTK, with its short times (3 visible seconds).
TEST_F(ShellProgram, BootPageShowsTheParserMessage) {
  auto run = start({"TOVA_SHELL_HOST_PAGES=boot-broken", "TOVA_SHELL_HOST_WATCH=1"});
  ASSERT_TRUE(wait_for([&] { return screen_title_is(*run, "Tova Lune 開不起來"); }))
      << read_file(run->output_path()) << read_file(run->report_path());
  const auto lines = last_screen(*run)["lines"];
  ASSERT_EQ(lines.size(), 5u) << lines;
  EXPECT_TRUE(lines[1].get<std::string>().ends_with("(app.min.js:3)")) << lines;
  EXPECT_TRUE(lines[2].get<std::string>().starts_with("WebKit 605.1.15(WebKitGTK " + running_webkit_version() + ") · "))
      << lines;
  EXPECT_EQ(lines[3], "紀錄檔:" + (work_ / "state" / "Tovalune" / "Tovalune.log").string() + "(出問題時請把這個檔傳給我們)");
  EXPECT_EQ(lines[4], "結束 Tova Lune");
  if (have_tool("import")) keep_screenshot(display_->display(), window_id(), "boot_page_error");
  ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("頁面開機失敗(") != std::string::npos; }));
  const std::string log = read_file(run->engine_log());
  EXPECT_EQ(count_of(log, "頁面開機失敗("), 1u) << log;
  EXPECT_NE(log.find("頁面開機失敗(page_error):" + lines[1].get<std::string>() + "\n"), std::string::npos) << log;
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, BootPageWithoutItsScriptQuitsByItsButton) {
  if (!have_tool("xdotool")) TOVA_PEER_MISSING() << "xdotool clicks the button";
  auto run = start({"TOVA_SHELL_HOST_PAGES=boot", "TOVA_SHELL_HOST_WATCH=1"});
  ASSERT_TRUE(wait_for([&] { return screen_title_is(*run, "Tova Lune 開不起來"); }))
      << read_file(run->output_path()) << read_file(run->report_path());
  const auto screen = last_screen(*run);
  EXPECT_EQ(screen["lines"][1], "載入失敗:tovalune://localhost/app/app.min.js");
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  if (have_tool("import")) keep_screenshot(display_->display(), id, "boot_page_load_failed");
  const auto& quit = screen["quit"];
  ASSERT_TRUE(quit.is_array()) << screen;
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "mousemove", "--window", id, std::to_string(quit[0].get<int>()),
                                             std::to_string(quit[1].get<int>()), "click", "1"}));
  const test::GuiRun end = run->wait_end();
  ASSERT_TRUE(end.finished) << end.output;
  EXPECT_EQ(end.exit_code, 0) << end.output;
  EXPECT_EQ(count_of(read_file(run->engine_log()), "引擎結束"), 1u);
}

TEST_F(ShellProgram, BootPageTooOldScreen) {
  auto run = start({"TOVA_SHELL_HOST_PAGES=product", "TOVA_SHELL_HOST_WATCH=1", "TOVA_SHELL_HOST_WEBKIT=2.38.1"});
  ASSERT_TRUE(wait_for([&] { return screen_title_is(*run, "這台電腦的 WebKitGTK 太舊，打不開 Tova Lune"); }))
      << read_file(run->output_path()) << read_file(run->report_path());
  const auto screen = last_screen(*run);
  EXPECT_EQ(screen["lines"],
            nlohmann::json::parse(R"json([
              "這台電腦的 WebKitGTK 太舊，打不開 Tova Lune",
              "目前的 WebKitGTK 是 2.38.1,Tova Lune 需要 WebKitGTK 2.40 以上。Tova Lune 的畫面是用系統內建的 WebKitGTK 核心畫的，換成 Chrome 等其他瀏覽器沒有用。",
              "1. 打開系統的軟體更新(或套件管理員)",
              "2. 更新 WebKitGTK(Debian 的套件是 libwebkit2gtk-4.1-0)",
              "3. 更新完再打開 Tova Lune",
              "結束 Tova Lune"])json"));
  EXPECT_EQ(screen["blocked"], true);
  if (have_tool("import")) keep_screenshot(display_->display(), window_id(), "boot_page_too_old");
  ASSERT_TRUE(wait_for([&] { return read_file(run->engine_log()).find("頁面開機失敗(") != std::string::npos; }));
  EXPECT_NE(read_file(run->engine_log()).find("頁面開機失敗(safari_old):WebKitGTK 2.38.1 比 2.40 舊\n"),
            std::string::npos);
  // No watch runs: nothing is ever counted.
  EXPECT_EQ(last_screen(*run)["visible_ms"], 0);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST_F(ShellProgram, BootPageCountsOnlyVisibleTime) {
  if (window_manager_ < 0 || !have_tool("xdotool")) TOVA_PEER_MISSING() << "openbox and xdotool minimise the window";
  auto run = start({"TOVA_SHELL_HOST_PAGES=boot", "TOVA_SHELL_HOST_WATCH=1"});
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_for([&] { return screen_title_is(*run, "Tova Lune"); })) << read_file(run->report_path());
  EXPECT_EQ(last_screen(*run)["lines"], nlohmann::json::parse(R"(["Tova Lune","正在開啟練團街…"])"));
  if (have_tool("import")) keep_screenshot(display_->display(), id, "boot_screen");
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowminimize", id}));
  ASSERT_TRUE(wait_for([&] {
    const auto screen = last_screen(*run);
    return screen.is_object() && screen["state"] == "hidden";
  })) << read_file(run->report_path());
  // Three of the page's 3-second periods, minimised.
  std::this_thread::sleep_for(10s);
  auto screen = last_screen(*run);
  const int counted = screen["visible_ms"].get<int>();
  EXPECT_EQ(screen["lines"][0], "Tova Lune") << screen;
  EXPECT_LT(counted, 3000) << screen;
  ASSERT_TRUE(run_tool(display_->display(), {"xdotool", "windowactivate", id}));
  ASSERT_TRUE(wait_for([&] { return screen_title_is(*run, "Tova Lune 開不起來"); })) << read_file(run->report_path());
  EXPECT_EQ(count_of(read_file(run->engine_log()), "頁面開機失敗("), 1u);
  ASSERT_EQ(kill(run->program_pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_end().exit_code, 0);
}

TEST(ShellProgramWithoutDisplay, SaysSoAndExits101) {
  const fs::path work = test_files::private_folder("shell-test");
  ASSERT_FALSE(HasFailure());
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + work.string() + "' XDG_STATE_HOME='" +
                              (work / "state").string() + "' '" + APP_SHELL_HOST + "' 2>'" +
                              (work / "stderr").string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  const std::string crash_log = read_file(work / "state" / "Tovalune" / "Tovalune-crash.log");
  EXPECT_NE(crash_log.find("Tova Lune 視窗開不起來:"), std::string::npos) << crash_log;
  EXPECT_NE(read_file(work / "stderr").find("Tova Lune 視窗開不起來:"), std::string::npos);
  fs::remove_all(work);
}

}  // namespace
}  // namespace tova::app
