/*
 * Runs the copy program as a child process, blocks until it ends, and turns a failed start, an
 * exit code or a fatal signal into a CopyRun with the text that explains it.
 */
#include "app/src/daw_plugin/copy_program.h"

#include <signal.h>
#include <string.h>  // sigabbrev_np
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/src/process/spawn.h"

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
  ChildSpec spec;
  spec.program = program;
  // The -- ends the options, so a path that begins with a dash is still read as a path.
  spec.args = {"-R", "-H", "--preserve=mode,timestamps", "--", source.string(), target.string()};
  const auto started = spawn_process(spec);
  if (!started) return {CopyRun::End::not_started, started.error()};
  const pid_t pid = *started;

  int status = 0;
  // EINTR means a signal handler interrupted the wait, not that the child ended, so the wait is
  // repeated. After another error the status is unknown and the copy cannot count as done.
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
