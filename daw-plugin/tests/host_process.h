#pragma once
// Test support for running real plug-in hosts: a child process with extra
// environment, its output captured and a deadline after which it is killed, and
// a private home that every process loading the built module gets (HOME, and the
// user database's answer through the fake_home preload library), so nothing a
// test does reaches the real user's DAW link.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tova::plugin::testing {

struct ChildResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
  bool timed_out = false;
  std::string output;  // standard output and standard error, interleaved
};

// Runs `argv` (argv[0] found on PATH or given as a path) with the current
// environment plus `env` (an empty value removes the variable), in `cwd` when
// given. Killed at `deadline`; also killed should this process die first.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::seconds deadline, const std::optional<std::filesystem::path>& cwd = {});

// A private home folder (mkdtemp), removed with everything in it.
class PluginHome {
 public:
  PluginHome();
  ~PluginHome();
  PluginHome(const PluginHome&) = delete;
  PluginHome& operator=(const PluginHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The link file the plug-in opens in this home.
  std::filesystem::path link() const;
  // The environment of a process that loads the built module here: HOME, the
  // preload library and the home it answers, the XDG folders inside the home.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path path_;
};

// Where the build put the module and the test-only tools.
std::filesystem::path clap_module();
std::filesystem::path vst3_bundle();
std::filesystem::path plugin_dir();

// The unpacked plug-in hosts (scripts/setup): TOVALUNE_PLUGIN_HOSTS, else
// $XDG_CACHE_HOME/tovalune/plugin-hosts, else ~/.cache/tovalune/plugin-hosts.
std::filesystem::path plugin_hosts_dir();

// Why an executable cannot run here ("" when it can): missing, or libraries that
// ldd cannot find (named) with `env`'s LD_LIBRARY_PATH.
std::string why_cannot_run(const std::filesystem::path& executable, const std::map<std::string, std::string>& env);

}  // namespace tova::plugin::testing
