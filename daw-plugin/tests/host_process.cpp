/*
 * Starts a program as a child process, gathers what it prints until the pipe closes or time runs
 * out, and turns its end into one exit code. The same routine runs ldd for the check that an
 * executable's libraries can be found. A temporary home folder supplies an environment map that
 * callers pass to the runner, so a hosted module resolves its paths inside that folder. The
 * remaining functions work out where the built modules and the unpacked hosts lie.
 */
#include "daw-plugin/tests/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "daw-link/src/lib/link_file.h"

extern char** environ;

namespace tova::plugin::testing {

// When the pipe or the spawn fails, exit_code stays -1 and output holds the reason.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::seconds deadline, const std::optional<std::filesystem::path>& cwd) {
  ChildResult result;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete: a later push_back could reallocate it
  // and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // setpriv kills the child with this process; a stuck host never outlives the test.
  std::vector<std::string> args{"setpriv", "--pdeathsig", "KILL", "--"};
  // setpriv replaces itself with the program, so pid below is the program's own. A program that
  // cannot be found therefore shows up as setpriv's exit code, not as a spawn error.
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies that dup2 makes as descriptors
  // 1 and 2 lack the flag and survive.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.output = "pipe: " + std::string(std::strerror(errno));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argp.data(), envp.data());
  // The parent must also drop its write end, or the read loop would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    result.output = "posix_spawn: " + std::string(std::strerror(rc));
    return result;
  }

  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Waits a second at most, then checks the deadline again: 5000 ms left polls for 1000, 250
    // left polls for 250.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means every holder of the write end has closed it, descendants of the child included.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the child after a timeout too; SIGKILL is 9, so that run reports 137.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

PluginHome::PluginHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tova-plugin-home-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the destructor checks
  // before removing anything.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

PluginHome::~PluginHome() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path PluginHome::link() const { return daw::link_path_in(path_); }

std::map<std::string, std::string> PluginHome::env() const {
  return {
      {"HOME", path_.string()},
      {"TOVALUNE_TEST_HOME", path_.string()},
      {"LD_PRELOAD", TOVALUNE_FAKE_HOME_LIBRARY},
      {"XDG_CACHE_HOME", (path_ / ".cache").string()},
      {"XDG_CONFIG_HOME", (path_ / ".config").string()},
      {"XDG_DATA_HOME", (path_ / ".local/share").string()},
      {"XDG_STATE_HOME", (path_ / ".local/state").string()},
  };
}

std::filesystem::path plugin_dir() { return TOVALUNE_DAW_PLUGIN_DIR; }
std::filesystem::path clap_module() { return plugin_dir() / "Tova Lune.clap"; }
std::filesystem::path vst3_bundle() { return plugin_dir() / "Tova Lune.vst3"; }

std::filesystem::path plugin_hosts_dir() {
  // A variable set to an empty string counts as unset and falls through to the next choice.
  if (const char* dir = std::getenv("TOVALUNE_PLUGIN_HOSTS"); dir != nullptr && *dir != '\0') return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return std::filesystem::path(cache) / "tovalune/plugin-hosts";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".cache/tovalune/plugin-hosts";
}

std::string why_cannot_run(const std::filesystem::path& executable, const std::map<std::string, std::string>& env) {
  if (::access(executable.c_str(), X_OK) != 0) return executable.string() + " is missing (scripts/setup unpacks it)";
  std::map<std::string, std::string> ldd_env;
  // Only the library path is handed on, so an LD_PRELOAD in env does not reach ldd.
  if (const auto it = env.find("LD_LIBRARY_PATH"); it != env.end()) ldd_env.insert(*it);
  const auto ldd = run_child({"ldd", executable.string()}, ldd_env, std::chrono::seconds(30));
  std::istringstream lines(ldd.output);
  std::string line, missing;
  while (std::getline(lines, line)) {
    if (line.find("not found") == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t");
    // From "\tlibfoo.so.1 => not found", start is 1 and the next space is at 12, which leaves
    // "libfoo.so.1".
    missing += (missing.empty() ? "" : ", ") + line.substr(start, line.find(' ', start) - start);
  }
  if (!missing.empty()) return executable.filename().string() + " lacks " + missing + " (scripts/setup installs them)";
  return "";
}

}  // namespace tova::plugin::testing
