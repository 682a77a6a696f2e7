/*
 * Starts an X server as a child process, learns its display number through a pipe, and runs
 * programs against that display with their output going to a log file. The display object has to
 * outlive those programs, since its destructor ends the server. A started program is known by its
 * pid, which is also its process group id; wait_gui_program relies on that to kill the group, and
 * it reaps the child.
 */
#include "tests/support/xvfb/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/real_peers/real_peers.h"

extern char** environ;

namespace tova::test {
namespace {

// The result borrows the strings' buffers and ends with the null pointer that argv and envp need:
// two strings give three entries. `strings` must stay alive and unchanged while the pointers are
// in use.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` until `deadline`; true with its status when it ended.
bool wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  // The process is checked before the clock, so one that has already ended counts as ended even
  // when the deadline has passed. Otherwise it polls every 20 ms.
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return true;  // already reaped or not ours: nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why_ = std::string("no pipe for Xvfb: ") + std::strerror(errno);
    return;
  }
  // One try at starting the server. Each return other than `ready` leaves pid_ at -1, so the
  // destructor has nothing to stop.
  const auto attempt = [&](std::chrono::seconds wait) -> PeerStart {
    // Xvfb writes the display number it chose, and a line break, to fd 3.
    std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3",
                                     "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    auto argv = c_strings(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the copy made here as descriptor 3 is the one that
    // survives into Xvfb.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      why_ = std::string("Xvfb could not be run: ") + std::strerror(rc);
      return PeerStart::failed;
    }
    std::string number;
    const auto give_up = std::chrono::steady_clock::now() + wait;
    // Reads a byte at a time up to the line break, as the number may arrive in pieces: "9", "9",
    // "\n" end the loop with "99\n", which becomes display ":99".
    while (number.empty() || number.back() != '\n') {
      // The time left is worked out anew for each byte, so `wait` bounds the whole number. The
      // check for zero or less also matters because poll takes a negative timeout as no limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        // The child is killed and reaped before returning, so no server from this try is left
        // running.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        why_ = "Xvfb gave no display number within " + std::to_string(wait.count()) + " s";
        return PeerStart::slow;
      }
      char c = 0;
      if (read(fds[0], &c, 1) != 1) {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        why_ = "Xvfb exited at start (is it installed?)";
        return PeerStart::failed;
      }
      number += c;
    }
    number.pop_back();
    display_ = ":" + number;
    // Drops the reason that an earlier slow try may have left, so a started display reports none.
    why_.clear();
    return PeerStart::ready;
  };
  start_peer(attempt);
  close(fds[0]);
  close(fds[1]);
}

XvfbDisplay::~XvfbDisplay() {
  // Besides skipping a server that never started, this keeps -1 away from kill, which would take
  // it as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!wait_until(pid_, std::chrono::steady_clock::now() + std::chrono::seconds(10), status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

pid_t start_gui_program(const XvfbDisplay& display, const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment, const std::string& log_path, std::string& why) {
  // setpriv replaces itself with the next program, so the pid stays the same. The last "--" ends
  // dbus-run-session's options, and what follows is the caller's command.
  std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", "--", "dbus-run-session", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  auto c_args = c_strings(args);

  // This process's environment, with the display and the caller's entries in
  // place of any of the same name; a Wayland session of the developer's own is
  // kept out of it.
  std::vector<std::string> env = environment;
  env.push_back("DISPLAY=" + display.display());
  env.push_back("GDK_BACKEND=x11");
  // The compared name includes its '=', so "PATH=" does not match "PATH_X=1". For an entry without
  // '=', npos + 1 wraps to 0 and the empty name matches the first string in `env`, so that entry
  // is dropped.
  const auto overridden = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (name == "WAYLAND_DISPLAY=") return true;
    for (const auto& e : env) {
      if (std::string_view(e).starts_with(name)) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  // Taken once `env` is complete, since adding entries could move the strings and leave the
  // pointers dangling.
  auto c_env = c_strings(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the opening of descriptor 1. Sharing one open file gives both streams one
  // offset, so neither overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, c_args[0], &actions, &attributes, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    why = std::string("setpriv could not be run: ") + std::strerror(rc);
    return -1;
  }
  return pid;
}

GuiRun wait_gui_program(pid_t pid, const std::string& log_path, std::chrono::seconds deadline) {
  GuiRun run;
  int status = 0;
  run.finished = wait_until(pid, std::chrono::steady_clock::now() + deadline, status);
  if (!run.finished) {
    // The negative pid addresses the whole group, helpers included; the wait below reaps just its
    // leader.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else {
    // A program that returns 3 gives 3; one ended by a signal has no exit status and gives -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream log(log_path);
  // Read after the leader has ended. A log that cannot be opened gives empty output.
  run.output.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  return run;
}

GuiRun run_gui_program(const XvfbDisplay& display, const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment, const std::string& log_path,
                       std::chrono::seconds deadline) {
  std::string why;
  const pid_t pid = start_gui_program(display, argv, environment, log_path, why);
  if (pid < 0) {
    // A failed start is reported as a finished run with 127, the shell's code for a command not
    // found, so callers handle one kind of result.
    GuiRun run;
    run.finished = true;
    run.exit_code = 127;
    run.output = why;
    return run;
  }
  return wait_gui_program(pid, log_path, deadline);
}

}  // namespace tova::test
