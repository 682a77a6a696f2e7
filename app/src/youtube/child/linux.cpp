/*
 * Starts a helper program with both output streams on pipes, waits for it under a time limit,
 * kills it with its group, and builds its environment. spawn_child hands the pid and the two read
 * ends to the caller, who closes the pipes and reaps the pid through wait_child. No state is kept
 * between calls, so a pid must not be used again once wait_child has returned an end for it.
 */
#include "app/src/youtube/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/src/process/spawn.h"

extern char** environ;

namespace tova::app {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

void close_pair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

std::optional<ChildExit> exit_of(int status) {
  ChildExit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else {
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return e;
}

}  // namespace

std::string ChildExit::text() const {
  return exited ? fmt::format("exit status: {}", code) : fmt::format("signal: {}", signal);
}

Result<Child> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes in close_pair may overwrite errno.
    const int e = errno;
    close_pair(out);
    return fail(errno_text(e));
  }

  // Its own process group, so a kill reaches what it started; signals as a
  // fresh program expects them, not as the window set them.
  ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = env;
  spec.input = ChildStream::null_device();
  spec.output = ChildStream::descriptor(out[1]);
  spec.errors = ChildStream::descriptor(err[1]);
  spec.group = ChildGroup::own_group;
  // Our copies of the write ends are closed right after this, started or not: while one stayed
  // open here, a reader would never see the end of the pipe.
  const auto started = spawn_process(spec);
  ::close(out[1]);
  ::close(err[1]);
  if (!started) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(started.error());
  }
  return Child{*started, out[0], err[0]};
}

void kill_child_group(pid_t pid) {
  // The guard matters because kill(0) would hit our own group, and the default pid of -1 would
  // turn into process 1.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

std::optional<ChildExit> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only a limited wait needs the pidfd, which becomes readable when the child ends; an unlimited
  // one blocks in waitpid itself.
  const int pidfd = limit.count() >= 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, limit.count() < 0 ? 0 : WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return exit_of(status);
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      // Reaped elsewhere or not ours: nothing more to wait for.
      return ChildExit{false, 0, 0};
    }
    if (r < 0) continue;
    // Checked after waitpid, so even a limit of 0 reaps a child that has already ended.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      // A kernel without pidfd: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

std::vector<std::string> helper_environment(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = name_of(entry);
    if (name.starts_with("TOVALUNE_")) continue;
    bool replaced = false;
    // Whole names are compared, so an extra "PATH=x" replaces "PATH=..." but leaves "PATHEXT=..."
    // alone.
    for (const auto& x : extra) replaced = replaced || name_of(x) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace tova::app
