#pragma once

// Drives the relay double (relay_double.py beside this file) from C++ tests: starts
// it as a child process and exchanges one JSON line per request over its standard
// input and output. See the Python file for the commands.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tova::test {

class RelayDouble {
 public:
  // With `log_path`, the double's log and its standard error (a failed start's
  // traceback, say) go to that file. `script` is relay_double.py, found beside
  // this header when not given (a path relative to the build folder, where the
  // tests run).
  explicit RelayDouble(const std::string& log_path = {}, std::string script = {}) {
    if (script.empty()) script = (std::filesystem::path(__FILE__).parent_path() / "relay_double.py").string();
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("relay double: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    if (!log_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    char python[] = "python3";
    std::string script_arg = script;
    char log_flag[] = "--log";
    std::string log_arg = log_path;
    char* argv[] = {python, script_arg.data(), log_path.empty() ? nullptr : log_flag, log_arg.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) throw std::runtime_error("relay double: cannot start python3");
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }

  ~RelayDouble() {
    if (in_ != nullptr) {
      std::fputs("{\"cmd\":\"quit\"}\n", in_);
      std::fclose(in_);
    }
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  // Sends one request and returns the reply; throws when the double is gone.
  // Any thread (one request at a time).
  nlohmann::json call(const nlohmann::json& request) {
    const std::lock_guard lock(mutex_);
    const std::string line = request.dump() + "\n";
    if (std::fputs(line.c_str(), in_) < 0 || std::fflush(in_) != 0) throw std::runtime_error("relay double: write");
    std::string reply;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') reply += static_cast<char>(c);
    if (reply.empty()) throw std::runtime_error("relay double: no reply (is python3-cryptography installed?)");
    return nlohmann::json::parse(reply);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::mutex mutex_;
};

}  // namespace tova::test
