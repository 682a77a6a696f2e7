#include "app/src/daw_plugin/copy_program.h"

#include <signal.h>
#include <spawn.h>
#include <string.h>  // sigabbrev_np
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tova::app {
namespace {

// "訊號 SIGKILL", or the number for a signal without a name.
std::string signal_text(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal); abbrev != nullptr) return fmt::format("訊號 SIG{}", abbrev);
  return fmt::format("訊號 {}", signal);
}

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace

CopyRun run_copy_program(const std::filesystem::path& program, const std::filesystem::path& source,
                         const std::filesystem::path& target) {
  std::vector<std::string> args = {program.string(), "-R", "-H", "--preserve=mode,timestamps", "--",
                                   source.string(), target.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) return {CopyRun::End::not_started, error_text(rc)};
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (started != 0) return {CopyRun::End::not_started, error_text(started)};

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {CopyRun::End::failed, fmt::format("等不到它結束:{}", error_text(errno))};
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {CopyRun::End::copied, ""};
    return {CopyRun::End::failed, fmt::format("結束碼 {}", WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return {CopyRun::End::failed, signal_text(WTERMSIG(status))};
  return {CopyRun::End::failed, fmt::format("狀態 {}", status)};
}

}  // namespace tova::app
