#pragma once

// A test's handle on a jack_ear process (jack_ear_main.cpp): a tone into an
// engine's inputs and a tap on its output on one JACK server, from a process
// of its own, since libjack serves one server per process. The newest reading
// is what the tap heard over the last 100 ms.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/jack_tone/jack_tone.h"

extern char** environ;

namespace tova::test {

class JackEar {
 public:
  struct Reading {
    Tone tone;
    int inputs = 0;       // the engine's input ports the tone reaches
    bool tapped = false;  // the tap hangs on the engine's output
  };

  // `program` is the jack_ear executable.
  JackEar(const std::string& program, const std::string& server, double hz, double db,
          const std::string& prefix = "tovalune") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {program, server, std::to_string(hz), std::to_string(db), prefix};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    (void)::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~JackEar() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  JackEar(const JackEar&) = delete;
  JackEar& operator=(const JackEar&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // What the process said that was not a reading, and whether it ended.
  std::string trouble() {
    (void)latest();
    std::string why = odd_;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      why += " (ended with status " + std::to_string(status) + ")";
      pid_ = -1;
    }
    return why;
  }

  // The newest whole reading so far, if any.
  std::optional<Reading> latest() {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::istringstream line(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      Reading r;
      int tapped = 0;
      if (line >> r.tone.hz >> r.tone.db >> r.inputs >> tapped) {
        r.tapped = tapped != 0;
        last_ = r;
      } else {
        odd_ = line.str();
      }
    }
    return last_;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::optional<Reading> last_;
  std::string odd_;
};

}  // namespace tova::test
