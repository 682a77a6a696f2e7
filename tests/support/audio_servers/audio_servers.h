#pragma once

// Real audio servers for the integration tests, each started by the test that
// needs it and stopped (or killed on purpose) by it: a uniquely named JACK server
// on the dummy driver, and a private PulseAudio server with a null sink (whose
// monitor captures what is played) and a null source. While one runs, this
// process's clients find it through JACK_DEFAULT_SERVER or PULSE_SERVER.
//
// A server that cannot start says why in why_not(); the tests then skip, or fail
// where peers are required (tests/support/real_peers). One slow to start is given
// a second, longer wait first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tova::test {

// How the JACK server schedules itself and its clients' process threads:
// plainly (the tests: no privilege needed, works anywhere) or with real-time
// priority where the system allows it, as a musician's JACK runs (benchmarks).
enum class JackScheduling { plain, realtime };

class JackDummyServer {
 public:
  // `rate` in Hz, `period` in frames.
  JackDummyServer(std::uint32_t rate, std::uint32_t period, JackScheduling scheduling = JackScheduling::plain);
  ~JackDummyServer();
  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  // Empty when the server runs; else why it does not.
  const std::string& why_not() const { return why_; }
  const std::string& name() const { return name_; }
  // Kills the server at once (SIGKILL), as a crash would.
  void kill_now();
  // After kill_now: starts a server of the same name, rate and period, as a
  // member restarting it would; returns once its driver's ports are there. A
  // server that does not come up says why in why_not().
  void start_again();
  // Runs a JACK tool (jack_connect, jack_lsp, ...) against this server; its exit status.
  int run_tool(const std::vector<std::string>& argv) const;

 private:
  enum class Launch {
    ready,   // the driver's ports are there
    exited,  // jackd ended at start
    failed,  // jackd could not be run
    slow,    // jackd did not come up within the wait (then killed)
  };
  // Runs jackd under name_ and waits for it up to `wait`, with why_ set unless it
  // is ready.
  Launch launch(std::chrono::seconds wait);
  // launch(), and once more with a longer wait after a slow start.
  Launch launch_with_second_chance();
  void remove_leftovers();
  std::uint32_t rate_;
  std::uint32_t period_;
  JackScheduling scheduling_;
  std::string name_;
  pid_t pid_ = -1;
  bool killed_ = false;
  int lock_fd_ = -1;  // flock of the name's lock file
  std::string why_;
};

class PulseNullServer {
 public:
  // The null sink "Null Output" and the null source "Null Input" run at `rate` Hz.
  explicit PulseNullServer(std::uint32_t rate = 48000);
  ~PulseNullServer();
  PulseNullServer(const PulseNullServer&) = delete;
  PulseNullServer& operator=(const PulseNullServer&) = delete;

  const std::string& why_not() const { return why_; }
  // Kills the server at once (SIGKILL), as a crash would.
  void kill_now();

 private:
  std::string dir_;  // the server's private runtime and home folder
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace tova::test
