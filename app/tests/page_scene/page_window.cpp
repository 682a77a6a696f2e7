/*
 * Starts the real program under an X display and drives its page from a test. Construction
 * prepares a folder, a FIFO and the environment, launches the program and opens the FIFO for
 * writing. Questions go down that FIFO as lines, and answers come back through the run's reports,
 * paired by a running number. Clicks, keys and pictures go through X tools aimed at the window
 * found by process id and title. A failed start leaves its reason in why_, and the end of the run
 * is taken once, which decides whether the folder is deleted.
 */
#include "app/tests/page_scene/page_window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

#include "app/tests/test_files.h"

namespace tova::app::page_scene {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::run_tool;
using shell_test::wait_for;
using test_files::read_file;

PageWindow::PageWindow(const test::XvfbDisplay& display, PageWindowOptions options) : display_(display) {
  const std::string member = "member" + std::to_string(options.member);
  own_folder_ = !options.folder.has_value();
  folder_ = options.folder ? *options.folder : test_files::private_folder("page-scene-" + member);
  const fs::path fifo = folder_ / "probe";
  // An earlier run's probe and reports are not this run's.
  std::error_code ignored;
  // mkfifo fails on a path that exists, and an old report numbered 1 would pass for the answer to
  // this run's first question.
  fs::remove(fifo, ignored);
  fs::remove(folder_ / "report", ignored);
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    why_ = "no probe FIFO: " + std::error_code(errno, std::system_category()).message();
    return;
  }
  if (!options.settings_json.empty()) {
    const fs::path data = folder_ / "data" / "Tovalune";
    fs::create_directories(data, ignored);
    std::ofstream(data / "settings.json") << options.settings_json;
  }
  // A program gone before it read the last question must fail the ask, not
  // end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> env = std::move(options.environment);
  const std::vector<std::string> defaults = {
      "HOME=" + (folder_ / "home").string(),
      "XDG_DATA_HOME=" + (folder_ / "data").string(),
      "XDG_STATE_HOME=" + (folder_ / "state").string(),
      "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
      "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
      "TOVALUNE_API_URL=" + options.api,
      "TOVALUNE_DEV_ACCOUNT=" + member,
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "TOVA_SHELL_HOST_PAGES=scene",
      "TOVA_SHELL_HOST_PROBE=" + fifo.string(),
      // Until start-up lands the page never says it booted.
      "TOVA_SHELL_HOST_WATCHDOG=3600",
  };
  // The compared name keeps its "=", so "HOME=" cannot match a longer name that begins with HOME.
  // An entry given as "TOVALUNE_DEV_ACCOUNT=" therefore counts as given and keeps the default
  // "member1" out.
  for (const auto& entry : defaults) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || given.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  run_ = std::make_unique<shell_test::ProgramRun>(display, folder_, env, options.args, options.launcher);
  if (!run_->why_not().empty()) {
    why_ = run_->why_not();
    return;
  }
  // The host opens the FIFO before it reports its pid.
  // A launcher that gave up ends the run before the program starts.
  if (!wait_for([&] { return run_->program_pid() > 0 || !run_->reported("probe").empty() || run_->ended(); }) ||
      (run_->program_pid() <= 0 && run_->ended())) {
    why_ = "the program did not start: " + diagnostics();
    return;
  }
  // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, where a plain
  // open would hang the test. It has to come after the wait above, once the host has its reading
  // end open.
  probe_fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe_fd_ < 0) why_ = "the program does not read its probe FIFO: " + diagnostics();
}

PageWindow::~PageWindow() {
  // Comes first because quit() sets ended_well_, which the folder's removal below depends on. A
  // start that failed before the run existed leaves it false, so that folder stays.
  if (run_ && !ended_) (void)quit();
  if (probe_fd_ >= 0) ::close(probe_fd_);
  // Kept for a look when the program or any test failed.
  if (own_folder_ && ended_well_ && !::testing::UnitTest::GetInstance()->Failed()) {
    // WebKit's network process may still be tidying its storage for a moment.
    (void)wait_for([&] {
      std::error_code failed;
      fs::remove_all(folder_, failed);
      return !failed;
    }, 10s);
  }
}

ProbeAnswer PageWindow::ask(const std::string& expression, std::chrono::seconds limit) {
  ProbeAnswer answer;
  // A newline ends a question, so one inside the expression would reach the host as two and put
  // the numbering out of step.
  if (probe_fd_ < 0 || expression.find('\n') != std::string::npos) return answer;
  const std::string line = expression + "\n";
  // One write: the host never sees half a question.
  if (::write(probe_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return answer;
  // Counted only after a complete write. If question 3 times out and its answer comes late,
  // question 4 passes over it because the numbers differ.
  const std::uint64_t n = ++asked_;
  (void)wait_for([&] {
    for (const auto& text : run_->reported("probe")) {
      // Parsing without exceptions turns malformed text into a discarded value, which is not an
      // object and is skipped.
      const json reply = json::parse(text, nullptr, false);
      if (!reply.is_object() || reply.value("n", std::uint64_t{0}) != n) continue;
      if (reply.contains("value")) answer.value = reply["value"];
      if (reply.contains("error")) answer.error = reply["error"].get<std::string>();
      return true;
    }
    // Checked after the reports, so an answer written just before the program ended is still
    // found; with none, the wait stops early.
    return !run_->running();
  }, limit);
  return answer;
}

bool PageWindow::wait_ready(std::chrono::seconds limit) {
  return wait_until("typeof window.__tvInspect === \"function\"", limit);
}

json PageWindow::inspect() {
  const ProbeAnswer answer = ask("window.__tvInspect()");
  if (!answer || !answer.value->is_string()) return nullptr;
  return json::parse(answer.value->get<std::string>(), nullptr, false);
}

bool PageWindow::wait_until(const std::string& expression, std::chrono::seconds limit) {
  if (!run_) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    // The cast drops fractions: 0.4 s left becomes 0 and is raised to 1 s, so the last question
    // may run slightly past the limit.
    const ProbeAnswer answer = ask(expression, std::max(left, 1s));
    // Only the JSON value true counts; 1 or a non-empty string does not. An expression that throws
    // has no value and is asked again, so it may name elements that do not exist yet.
    if (answer && *answer.value == true) return true;
    if (!run_->running()) return false;
  }
  return false;
}

std::string PageWindow::window_id() const {
  std::string id;
  if (!run_) return id;
  const std::string pid = std::to_string(run_->program_pid());
  (void)wait_for([&] {
    // --all demands that process id and title both match; by default xdotool accepts either one.
    const auto found = run_tool(display_.display(),
                                {"xdotool", "search", "--all", "--onlyvisible", "--pid", pid, "--name", "^Tova Lune$"});
    if (!found || found->empty()) return false;
    id = found->substr(0, found->find('\n'));
    return true;
  });
  return id;
}

bool PageWindow::press(const std::string& keys) const {
  const std::string id = window_id();
  if (id.empty()) return false;
  // The key command names no window and goes to whichever has the focus, hence the synchronous
  // activation first.
  return run_tool(display_.display(), {"xdotool", "windowactivate", "--sync", id}).has_value() &&
         run_tool(display_.display(), {"xdotool", "key", "--clearmodifiers", keys}).has_value();
}

std::string text_of(const std::string& selector) {
  return "(document.querySelector(" + nlohmann::json(selector).dump() + ")?.textContent ?? null)";
}

std::optional<std::pair<int, int>> PageWindow::point_of(const std::string& selector, const std::string& x,
                                                        const std::string& y) {
  // x and y are pasted in as code that can use r. A missing element makes the expression throw,
  // which ends as nullopt. Rounding gives xdotool whole pixels: left 100 and width 51 put the
  // centre at 125.5, sent as 126.
  const auto answer = ask("(() => { const r = document.querySelector(" + nlohmann::json(selector).dump() +
                          ").getBoundingClientRect(); return [Math.round(" + x + "), Math.round(" + y + ")]; })()");
  if (!answer || !answer.value->is_array() || answer.value->size() != 2) return std::nullopt;
  return std::make_pair((*answer.value)[0].get<int>(), (*answer.value)[1].get<int>());
}

bool PageWindow::click(const std::string& selector) {
  const auto at = point_of(selector, "r.left + r.width / 2", "r.top + r.height / 2");
  const std::string id = window_id();
  if (!at || id.empty()) return false;
  return run_tool(display_.display(), {"xdotool", "windowactivate", "--sync", id}).has_value() &&
         run_tool(display_.display(), {"xdotool", "mousemove", "--window", id, "--sync", std::to_string(at->first),
                                       std::to_string(at->second), "click", "1"})
             .has_value();
}

std::optional<fs::path> PageWindow::keep_painted_screenshot(const std::string& name) {
  const std::string id = window_id();
  if (id.empty() || !run_tool(display_.display(), {"xdotool", "windowactivate", "--sync", id})) return std::nullopt;
  (void)ask("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
  return keep_screenshot(name);
}

std::optional<fs::path> PageWindow::keep_screenshot(const std::string& name) const {
  const std::string id = window_id();
  if (id.empty()) return std::nullopt;
  const fs::path folder = fs::path(APP_BUILD_DIR) / "page-artifacts";
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  // Written beside and renamed into place: a look at the folder (or another
  // build's run) never sees half a picture.
  const fs::path shot = folder / (name + ".png");
  const fs::path part = folder / (name + ".png." + std::to_string(::getpid()));
  // The "png:" prefix sets the format, since the temporary name ends in a process id instead of an
  // image extension.
  if (!run_tool(display_.display(), {"import", "-window", id, "png:" + part.string()})) return std::nullopt;
  std::error_code failed;
  fs::rename(part, shot, failed);
  if (failed) return std::nullopt;
  return shot;
}

std::string PageWindow::diagnostics() const {
  if (!run_) return why_;
  return "output:\n" + read_file(run_->output_path()) + "reports:\n" + read_file(run_->report_path());
}

test::GuiRun PageWindow::quit() {
  test::GuiRun end;
  if (!run_ || ended_) return end;
  // The guard matters: kill() with pid 0 would signal the test's own process group.
  if (run_->program_pid() > 0) ::kill(run_->program_pid(), SIGTERM);
  return wait_end();
}

test::GuiRun PageWindow::wait_end() {
  test::GuiRun end;
  if (!run_ || ended_) return end;
  end = run_->wait_end();
  // From here quit(), wait_end() and the destructor leave the run alone; a second call returns a
  // default GuiRun, not the first result.
  ended_ = true;
  ended_well_ = end.finished && end.exit_code == 0;
  return end;
}

}  // namespace tova::app::page_scene
