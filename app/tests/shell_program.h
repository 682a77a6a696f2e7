#pragma once

// The desktop program as the shell tests and the page's scene tests run it:
// app_shell_host (the shell with the tests' pages and hooks) on a private X
// display with a window manager, each run in a private folder. Waits are on
// outcomes (a report line, a log line, an exit) with generous deadlines: CI may
// be a loaded 2-core machine. Needs APP_SHELL_HOST defined.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/test_files.h"
#include "tests/support/real_peers/real_peers.h"
#include "tests/support/service_double/service_double.h"
#include "tests/support/xvfb/xvfb.h"

extern char** environ;

namespace tova::app::shell_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_files::read_file;

constexpr auto kDeadline = 90s;

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs a tool with DISPLAY set and returns its standard output; nullopt when
// it failed.
inline std::optional<std::string> run_tool(const std::string& display, std::vector<std::string> args) {
  std::string command = "DISPLAY=" + display;
  for (const auto& a : args) {
    command += " '";
    for (const char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

inline bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// One run of the program in a private folder of its own, with the program's
// options `args` (no audio device unless a test brings one). A `launcher`
// runs first on the program's session bus, with the program and its options
// as its own arguments (a peer the program needs on that bus).
class ProgramRun {
 public:
  ProgramRun(const test::XvfbDisplay& display, fs::path work, std::vector<std::string> environment,
             const std::vector<std::string>& args = {"--null-audio"}, const std::vector<std::string>& launcher = {})
      : work_(std::move(work)) {
    std::vector<std::string> argv = launcher;
    argv.push_back(APP_SHELL_HOST);
    argv.insert(argv.end(), args.begin(), args.end());
    environment.push_back("TOVA_SHELL_HOST_REPORT=" + report_path().string());
    pid_ = test::start_gui_program(display, argv, environment, output_path().string(), why_);
  }
  ~ProgramRun() {
    if (pid_ > 0 && !ended_) (void)test::wait_gui_program(pid_, output_path().string(), 0s);
  }

  const std::string& why_not() const { return why_; }
  fs::path report_path() const { return work_ / "report"; }
  fs::path output_path() const { return work_ / "output"; }
  fs::path engine_log() const { return work_ / "state" / "Tovalune" / "Tovalune.log"; }

  // Every value the host reported under `key`, in order.
  std::vector<std::string> reported(const std::string& key) const {
    std::vector<std::string> values;
    std::istringstream lines(read_file(report_path()));
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(0, tab) == key) values.push_back(line.substr(tab + 1));
    }
    return values;
  }
  // The program's own process (under dbus-run-session).
  pid_t program_pid() const {
    const auto pids = reported("pid");
    return pids.empty() ? -1 : static_cast<pid_t>(std::stol(pids.front()));
  }
  // The page ran to its end (its last title).
  bool wait_page_done() const {
    return wait_for([&] {
      for (const auto& t : reported("title")) {
        if (t.starts_with("storage:")) return true;
      }
      return false;
    });
  }
  // The value of the page's first "key=value" report, once it came.
  std::optional<std::string> page_value(const std::string& key, std::chrono::seconds limit = kDeadline) const {
    std::optional<std::string> value;
    (void)wait_for([&] {
      for (const auto& line : reported("page")) {
        if (line.starts_with(key + "=")) {
          value = line.substr(key.size() + 1);
          return true;
        }
      }
      return false;
    }, limit);
    return value;
  }
  std::vector<std::string> page_values(const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& line : reported("page")) {
      if (line.starts_with(key + "=")) values.push_back(line.substr(key.size() + 1));
    }
    return values;
  }
  bool running() const { return kill(program_pid(), 0) == 0; }
  // The run ended (it waits, unreaped, for wait_end): the program, or a
  // launcher that gave up before starting it.
  bool ended() const {
    const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
  }
  test::GuiRun wait_end() {
    ended_ = true;
    return test::wait_gui_program(pid_, output_path().string(), std::chrono::duration_cast<std::chrono::seconds>(kDeadline));
  }

 private:
  fs::path work_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::string why_;
};

class ShellProgram : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = new test::XvfbDisplay();
    if (!display_->why_not().empty() || !have_tool("openbox")) return;
    // A window manager, as the member has: it honours the size hints. One
    // that ends before it answers is started again, twice at most: the scenes
    // need it, and one start that failed on a busy machine is no reason to
    // go without.
    for (int attempt = 0; attempt < 3 && window_manager_ < 0; ++attempt) {
      window_manager_ = spawn_window_manager();
      if (window_manager_ <= 0 || !have_tool("wmctrl")) break;
      bool ended = false;
      const bool answered = wait_for(
          [&] {
            int status = 0;
            if (waitpid(window_manager_, &status, WNOHANG) == window_manager_) ended = true;
            return ended || run_tool(display_->display(), {"wmctrl", "-m"}).has_value();
          },
          30s);
      if (answered && !ended) break;
      if (!ended) {
        kill(window_manager_, SIGKILL);
        int status = 0;
        waitpid(window_manager_, &status, 0);
        window_manager_ = -1;
        break;
      }
      window_manager_ = -1;
    }
  }
  static pid_t spawn_window_manager() {
    std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", "openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"DISPLAY=" + display_->display()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static void TearDownTestSuite() {
    if (window_manager_ > 0) {
      kill(window_manager_, SIGTERM);
      int status = 0;
      waitpid(window_manager_, &status, 0);
      window_manager_ = -1;
    }
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_->why_not().empty()) TOVA_PEER_MISSING() << display_->why_not();
    work_ = test_files::private_folder("shell-test");
    ASSERT_FALSE(HasFailure());
  }
  void TearDown() override {
    // WebKit's network process may still be tidying its storage for a moment
    // after the program has exited, so a file can vanish under remove_all.
    if (!work_.empty() && !HasFailure()) {
      EXPECT_TRUE(wait_for([&] {
        std::error_code failed;
        fs::remove_all(work_, failed);
        return !failed;
      }, 10s)) << work_;
    }
  }

  // The program's environment: every folder in the work folder, the service
  // double as API server with a development account.
  std::vector<std::string> environment() const {
    return {"HOME=" + (work_ / "home").string(),
            "XDG_DATA_HOME=" + (work_ / "data").string(),
            "XDG_STATE_HOME=" + (work_ / "state").string(),
            "XDG_CACHE_HOME=" + (work_ / "cache").string(),
            "TOVALUNE_API_URL=" + service_.base_url(),
            "TOVALUNE_DEV_ACCOUNT=member1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            // The tests' pages never say they booted: the shell's watchdog
            // dialog only where a test asks for it.
            "TOVA_SHELL_HOST_WATCHDOG=600"};
  }

  std::unique_ptr<ProgramRun> start(std::vector<std::string> extra = {}) {
    // The extra entries replace those of the same name.
    std::vector<std::string> env = std::move(extra);
    for (auto& e : environment()) {
      const std::string name = e.substr(0, e.find('=') + 1);
      bool replaced = false;
      for (const auto& x : env) replaced = replaced || x.starts_with(name);
      if (!replaced) env.push_back(std::move(e));
    }
    auto run = std::make_unique<ProgramRun>(*display_, work_, env);
    EXPECT_EQ(run->why_not(), "");
    return run;
  }

  static std::string window_id() {
    std::string id;
    (void)wait_for([&] {
      const auto found = run_tool(display_->display(), {"xdotool", "search", "--onlyvisible", "--name", "^Tova Lune$"});
      if (!found || found->empty()) return false;
      id = found->substr(0, found->find('\n'));
      return true;
    });
    return id;
  }

  static std::string window_size(const std::string& id) {
    const auto out = run_tool(display_->display(), {"xdotool", "getwindowgeometry", id});
    if (!out) return "";
    const auto at = out->find("Geometry: ");
    if (at == std::string::npos) return "";
    return out->substr(at + 10, out->find('\n', at) - at - 10);
  }

  static inline test::XvfbDisplay* display_ = nullptr;
  static inline pid_t window_manager_ = -1;
  test::ServiceDouble service_;
  fs::path work_;
};

}  // namespace tova::app::shell_test
