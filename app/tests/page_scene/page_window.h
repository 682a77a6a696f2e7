#pragma once

// The page's scene tests drive the real program: app_shell_host serving the
// product's files with the scene script (TOVA_SHELL_HOST_PAGES=scene: the
// product's start plus the read-only window.__tvInspect and __tvAppInfo), in
// WebKitGTK, on the shell tests' display and window manager (shell_program.h).
//
// A PageWindow is one member's program, in private folders of its own: signed
// in as the development account memberN on the local stack
// (tests/support/local_stack, as scripts/run plays on it), or on whatever
// service and environment a scene brings. The test asks the page questions
// through the program's probe FIFO: each is one JavaScript expression, awaited
// when it is a promise, answered as JSON. Keys go in with xdotool; screenshots
// are kept in <build>/app/page-artifacts/.
//
// Start-up is still a placeholder, so the page never says it booted: the
// shell's boot watchdog is pushed out of the way.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/shell_program.h"
#include "tests/support/local_stack/stack_child.h"
#include "tests/support/xvfb/xvfb.h"

namespace tova::app::page_scene {

// The local stack program (service and relay doubles on 127.0.0.1) in a
// private state folder, for the test process's life at most; no member
// registers with it, so it stays until the test ends it.
class LocalStack : public local_stack::StackChild {
 public:
  LocalStack() : StackChild(TOVA_LOCAL_STACK, {"--idle", "3600"}) {}
};

struct PageWindowOptions {
  // The development account memberN signs in.
  int member = 1;
  // The service's base address (the local stack's, or a scene's own double).
  std::string api;
  // NAME=value entries over the defaults, e.g. a production sign-in's
  // environment (TOVALUNE_DEV_ACCOUNT= drops the development account).
  std::vector<std::string> environment;
  // The program's options: no audio device unless a scene brings one.
  std::vector<std::string> args = {"--null-audio"};
  // settings.json in the data folder before the start (the member's device
  // and input, as an earlier run left them); none when empty.
  std::string settings_json;
  // Run first on the program's session bus, the program after it (a peer such
  // as a keyring); none by default.
  std::vector<std::string> launcher;
  // The folders of an earlier run to start in again (its keyring, settings
  // and logs); the caller keeps and removes them. None: new private ones.
  std::optional<std::filesystem::path> folder;
};

// One probe's answer: `value` when the page answered, `error` when the
// expression threw or its promise rejected; neither when no answer came.
struct ProbeAnswer {
  std::optional<nlohmann::json> value;
  std::optional<std::string> error;
  explicit operator bool() const { return value.has_value(); }
};

// An expression for the text of `selector`'s element, or null.
std::string text_of(const std::string& selector);

class PageWindow {
 public:
  PageWindow(const test::XvfbDisplay& display, PageWindowOptions options);
  // Ends the program (SIGTERM) if it still runs; its own folders go when it
  // ended cleanly and no test failed, and stay for a look otherwise.
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // Empty once the program runs; else why it could not start.
  const std::string& why_not() const { return why_; }

  // The page's script ran (its read-only look is there).
  bool wait_ready(std::chrono::seconds limit = shell_test::kDeadline);

  // Evaluates one line of JavaScript in the page.
  ProbeAnswer ask(const std::string& expression, std::chrono::seconds limit = shell_test::kDeadline);
  // window.__tvInspect(), parsed; null without an answer.
  nlohmann::json inspect();
  // Asks `expression` until it answers true, up to `limit`.
  bool wait_until(const std::string& expression, std::chrono::seconds limit = shell_test::kDeadline);

  // The window's X id (the program's own visible top-level window).
  std::string window_id() const;
  // Keys as xdotool names them ("Escape", "ctrl+a"), into the focused window.
  bool press(const std::string& keys) const;
  // The point of `selector`'s element at `x`, `y` (expressions of its
  // rectangle `r`, e.g. "r.left + 8"), as the page lays it out.
  std::optional<std::pair<int, int>> point_of(const std::string& selector, const std::string& x, const std::string& y);
  // A real pointer click at the element's centre: moved there, pressed and
  // released by the X server, as the member's mouse does.
  bool click(const std::string& selector);
  // A screenshot of the window, <build>/app/page-artifacts/<name>.png; its path
  // or nothing.
  std::optional<std::filesystem::path> keep_screenshot(const std::string& name) const;
  // The same, of the window raised (another may stand over it) and two frames
  // on, so the picture holds what the last answer read.
  std::optional<std::filesystem::path> keep_painted_screenshot(const std::string& name);

  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path engine_log() const { return run_->engine_log(); }
  // The program's output, its reports and the page's probe answers.
  std::string diagnostics() const;

  // Ends the program as the member's desktop would (SIGTERM) and waits.
  test::GuiRun quit();
  // Waits for a program that is ending by itself (its window closed).
  test::GuiRun wait_end();

 private:
  const test::XvfbDisplay& display_;
  std::filesystem::path folder_;
  std::unique_ptr<shell_test::ProgramRun> run_;
  int probe_fd_ = -1;
  std::uint64_t asked_ = 0;
  bool ended_ = false;
  bool ended_well_ = false;
  bool own_folder_ = true;
  std::string why_;
};

}  // namespace tova::app::page_scene
