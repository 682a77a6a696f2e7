#pragma once

// A helper program run as a child: no shell, its own process group (so a hung
// tool is killed together with whatever it started), the null device as its
// input, its output and error output on pipes, no descriptor of ours beyond
// those, the program's working folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace tova::app {

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // its standard output; ours to read and close
  int err_fd = -1;  // its standard error; ours to read and close
};

// [any-thread] Starts `program` with `args` (after argv[0], which is the
// program's path) and exactly `env` ("NAME=value" each). Fails with the
// system's error text.
[[nodiscard]] Result<Child> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env);

// [any-thread] Kills the child's whole process group.
void kill_child_group(pid_t pid);

// How a child ended.
struct ChildExit {
  bool exited = false;  // ended by itself; else killed by `signal`
  int code = 0;
  int signal = 0;
  [[nodiscard]] bool success() const { return exited && code == 0; }
  [[nodiscard]] std::string text() const;  // "exit status: 1", "signal: 9"
};

// [any-thread, blocking] Waits for the child, across signals; none after
// `limit` when it still runs (a negative limit waits without end).
[[nodiscard]] std::optional<ChildExit> wait_child(pid_t pid, std::chrono::milliseconds limit);

// [any-thread] This process's environment for a helper: without our own
// TOVALUNE_* settings (keys, secrets), with `extra` ("NAME=value") replacing
// entries of the same names.
[[nodiscard]] std::vector<std::string> helper_environment(const std::vector<std::string>& extra);

}  // namespace tova::app
