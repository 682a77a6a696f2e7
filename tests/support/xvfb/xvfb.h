#pragma once

// A private X display for tests that open real windows (WebKitGTK views, the
// shell's window): Xvfb picks a free display number itself (-displayfd), so tests
// running side by side never race for one, and it dies with the test process
// (setpriv's parent-death signal) or when the display object goes. A display that
// cannot start says why in why_not(); the test then reports a missing peer
// (tests/support/real_peers).
//
// run_gui_program runs a program on such a display inside its own D-Bus session
// (dbus-run-session), in its own process group, and kills the whole group when
// it outlives its deadline: WebKit's helper processes go with it.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tova::test {

class XvfbDisplay {
 public:
  // A 1280 x 1024 screen, 24-bit colour.
  XvfbDisplay();
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& why_not() const { return why_; }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

struct GuiRun {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // when finished: the program's exit status (-1: killed by a signal)
  std::string output;     // its standard output and error, for failure messages
};

// Runs `argv` under dbus-run-session on `display` with `environment` added to
// this process's (NAME=value entries), writing its output to `log_path`; waits
// for it up to `deadline`. Tools missing (dbus-run-session, setpriv) show as a
// finished run with exit code 127 and the reason in `output`.
// The same in two steps, for tests that act on the program while it runs:
// starts it (its process group's leader is the returned process; -1 with the
// reason in `why` when it could not be started) ...
pid_t start_gui_program(const XvfbDisplay& display, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const std::string& log_path, std::string& why);
// ... and waits for it up to `deadline`, killing its group after that.
GuiRun wait_gui_program(pid_t pid, const std::string& log_path, std::chrono::seconds deadline);

GuiRun run_gui_program(const XvfbDisplay& display, const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& log_path,
                       std::chrono::seconds deadline);

}  // namespace tova::test
