#pragma once

// A Python double of an outside peer run as a child process, driven from C++
// tests by one JSON line per request over its standard input and one JSON line
// per reply over its standard output (relay_double.py, http_peer.py).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tova::test {

class LineDouble {
 public:
  // Starts `python3 script`. `what` names the double in errors; `hint` is added
  // to the error of a double that gave no reply (a missing package, say).
  LineDouble(const std::string& script, std::string what, std::string hint = {})
      : what_(std::move(what)), hint_(std::move(hint)) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error(what_ + ": pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    char python[] = "python3";
    std::string script_arg = script;
    char* argv[] = {python, script_arg.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) throw std::runtime_error(what_ + ": cannot start python3");
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
  }

  ~LineDouble() {
    if (in_ != nullptr) {
      std::fputs("{\"cmd\":\"quit\"}\n", in_);
      std::fclose(in_);
    }
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  LineDouble(const LineDouble&) = delete;
  LineDouble& operator=(const LineDouble&) = delete;

  // Sends one request and returns the reply; throws when the double is gone.
  nlohmann::json call(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (std::fputs(line.c_str(), in_) < 0 || std::fflush(in_) != 0) throw std::runtime_error(what_ + ": write");
    std::string reply;
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') reply += static_cast<char>(c);
    if (reply.empty()) throw std::runtime_error(what_ + ": no reply" + (hint_.empty() ? "" : " " + hint_));
    return nlohmann::json::parse(reply);
  }

 private:
  std::string what_;
  std::string hint_;
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace tova::test
