#include "tests/support/audio_servers/audio_servers.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/real_peers/real_peers.h"

extern char** environ;

namespace tova::test {
namespace {

// Servers take a moment to accept clients; bounded (start_peer gives a slow one
// a second, longer wait), not a timeout under test.
constexpr std::chrono::seconds START_LIMIT = FIRST_START_WAIT;

constexpr int NAME_POOL = 6;

// Runs `args` with stdout and stderr to /dev/null. The child is killed when the
// test process dies (through setpriv's parent-death signal, which survives its
// exec): a server outliving a killed test run would keep its name and answer the
// next run's clients.
pid_t spawn(const std::vector<std::string>& args, char** envp, std::string& why) {
  static const std::string SETPRIV[] = {"setpriv", "--pdeathsig", "KILL", "--"};
  std::vector<char*> argv;
  for (const auto& a : SETPRIV) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    why = args[0] + " could not be run: " + std::strerror(rc);
    return -1;
  }
  return pid;
}

bool exited(pid_t pid, std::string& why, const char* what) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  why = std::string(what) + " exited at start (status " + std::to_string(status) + ")";
  return true;
}

void quiet(const char*) {}

bool jack_accepts(const std::string& name) {
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  jack_status_t status{};
  jack_client_t* c =
      jack_client_open("tovalune-fixture", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                       name.c_str());
  if (c == nullptr) return false;
  // Ready once the dummy driver's ports are there: a server accepts clients a
  // moment before its driver registered them.
  const bool ready =
      jack_port_by_name(c, "system:capture_2") != nullptr && jack_port_by_name(c, "system:playback_2") != nullptr;
  jack_client_close(c);
  return ready;
}

bool unix_socket_accepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

enum class Came { ready, exited, slow };

// Waits up to `wait` for the server `what` just spawned as `pid` until
// `accepts()`; one that exited is reaped (pid then -1, why_ says so).
template <class Accepts>
Came wait_until_accepting(pid_t& pid, std::chrono::seconds wait, const char* what, std::string& why, Accepts accepts) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < give_up) {
    if (exited(pid, why, what)) {
      pid = -1;
      return Came::exited;
    }
    if (accepts()) return Came::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Came::slow;
}

void stop(pid_t& pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

JackDummyServer::JackDummyServer(std::uint32_t rate, std::uint32_t period, JackScheduling scheduling)
    : rate_(rate), period_(period), scheduling_(scheduling) {
  // JACK keeps a registry of at most eight servers, and frees the entry of a
  // killed server only when a server of the same name starts: the fixture reuses
  // a few names, taking the next when one is in use (another test run).
  for (int k = 0; k < NAME_POOL; ++k) {
    name_ = "tovalune-test-" + std::to_string(k);
    why_.clear();
    // The name's lock file, held while the server runs: a second test run takes
    // the next name instead of finding this run's server and taking it for its own.
    const std::string lock_path = "/tmp/" + name_ + ".lock";
    lock_fd_ = open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (lock_fd_ >= 0) close(lock_fd_);
      lock_fd_ = -1;
      why_ = "every JACK test server name is in use";
      continue;
    }
    switch (launch_with_second_chance()) {
      case Launch::ready:
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        return;
      case Launch::exited:  // try the next name
        close(lock_fd_);
        lock_fd_ = -1;
        break;
      case Launch::failed:
      case Launch::slow: return;
    }
  }
}

JackDummyServer::Launch JackDummyServer::launch_with_second_chance() {
  Launch outcome = Launch::failed;
  start_peer([&](std::chrono::seconds wait) {
    outcome = launch(wait);
    return outcome == Launch::ready ? PeerStart::ready : outcome == Launch::slow ? PeerStart::slow : PeerStart::failed;
  });
  return outcome;
}

JackDummyServer::Launch JackDummyServer::launch(std::chrono::seconds wait) {
  // A generous client timeout (5 s): on a busy test machine a late client would
  // otherwise be thrown out, which the tests would take for a lost server.
  pid_ = spawn({"jackd", scheduling_ == JackScheduling::realtime ? "--realtime" : "--no-realtime", "-t", "5000", "-n",
                name_, "-d", "dummy", "-r", std::to_string(rate_), "-p", std::to_string(period_)},
               environ, why_);
  if (pid_ < 0) return Launch::failed;
  switch (wait_until_accepting(pid_, wait, "jackd", why_, [&] { return jack_accepts(name_); })) {
    case Came::ready: return Launch::ready;
    case Came::exited: return Launch::exited;
    case Came::slow: break;
  }
  stop(pid_, SIGKILL);
  remove_leftovers();
  why_ = "jackd did not accept clients within " + std::to_string(wait.count()) + " s";
  return Launch::slow;
}

void JackDummyServer::start_again() {
  if (lock_fd_ < 0 || pid_ > 0) {
    why_ = pid_ > 0 ? "the JACK server still runs" : "the JACK server never ran";
    return;
  }
  why_.clear();
  // The new server frees the killed one's registry entry and shared memory.
  if (launch_with_second_chance() == Launch::ready) killed_ = false;
}

JackDummyServer::~JackDummyServer() {
  unsetenv("JACK_DEFAULT_SERVER");
  stop(pid_, SIGTERM);
  if (killed_) {
    // A server of the same name, started and stopped cleanly, frees what the
    // killed one held in JACK's registry and shared memory.
    std::string why;
    pid_ = spawn({"jackd", "--no-realtime", "-n", name_, "-d", "dummy"}, environ, why);
    const auto give_up = std::chrono::steady_clock::now() + START_LIMIT;
    while (pid_ > 0 && std::chrono::steady_clock::now() < give_up && !jack_accepts(name_)) {
      if (exited(pid_, why, "jackd")) pid_ = -1;  // reaped: not to be signalled
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop(pid_, SIGTERM);
  }
  remove_leftovers();
  if (lock_fd_ >= 0) close(lock_fd_);
}

void JackDummyServer::kill_now() {
  stop(pid_, SIGKILL);
  killed_ = true;
  remove_leftovers();
}

void JackDummyServer::remove_leftovers() {
  // A killed server leaves its sockets and semaphores behind ("jack_NAME_0_0",
  // "jack_sem.UID_NAME_system", ...); its shared memory is reclaimed by the next
  // server.
  const std::string tag = "_" + name_ + "_";
  std::error_code ec;
  for (const char* dir : {"/tmp", "/dev/shm"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string file = e.path().filename().string();
      if (file.rfind("jack", 0) == 0 && file.find(tag) != std::string::npos) std::filesystem::remove(e.path(), ec);
    }
  }
}

int JackDummyServer::run_tool(const std::vector<std::string>& argv) const {
  std::string why;
  pid_t pid = spawn(argv, environ, why);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PulseNullServer::PulseNullServer(std::uint32_t rate) {
  char tmpl[] = "/tmp/tova-pulse-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    why_ = std::string("no temporary folder: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  // The server keeps everything in the private folder: runtime socket, home,
  // configuration. Its native socket accepts this process without a cookie.
  const std::string r = std::to_string(rate);
  std::vector<std::string> env_strings = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                          "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string socket = dir_ + "/native";
  const PeerStart started = start_peer([&](std::chrono::seconds wait) {
    why_.clear();
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--use-pid-file=no", "--disable-shm=yes", "-L", "module-null-sink sink_name=tova_null rate=" + r,
                  "-L", "module-null-source source_name=tova_source rate=" + r, "-L",
                  "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                 envp.data(), why_);
    if (pid_ < 0) return PeerStart::failed;
    switch (wait_until_accepting(pid_, wait, "pulseaudio", why_, [&] { return unix_socket_accepts(socket); })) {
      case Came::ready: return PeerStart::ready;
      case Came::exited: return PeerStart::failed;
      case Came::slow: break;
    }
    stop(pid_, SIGKILL);
    std::error_code ec;
    std::filesystem::remove(socket, ec);
    why_ = "pulseaudio did not accept clients within " + std::to_string(wait.count()) + " s";
    return PeerStart::slow;
  });
  if (started == PeerStart::ready) setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
}

PulseNullServer::~PulseNullServer() {
  unsetenv("PULSE_SERVER");
  stop(pid_, SIGTERM);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void PulseNullServer::kill_now() { stop(pid_, SIGKILL); }

}  // namespace tova::test

// RtAudio 5.2 leaks a PulseAudio reply (about 90 bytes) on every device count it
// takes, and the PulseAudio client library some timing records of a stream whose
// server was killed. The sanitizer builds would otherwise fail these tests for
// faults of the libraries; nothing of ours allocates through libpulse. (The
// allocations are matched by module: the default fast unwinder sees no further
// than libpulse's own allocator.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

// The audio client libraries are not built for the thread sanitizer, which
// therefore cannot see their own ordering (libpulse reuses its packet memory
// through lock-free lists, and its mainloop and libjack's threads work through
// locks the sanitizer sees only from outside). Ignoring only the calls they make
// (called_from_lib) would also hide their locks, and with them the ordering of
// our own code around pa_threaded_mainloop_lock. So races with their frames on
// the stack are suppressed, which covers our callbacks on their threads too: the
// engine's callbacks are raced on threads of ours by the null-driver and DAW
// tests, and RtAudio's PulseAudio capture thread carries no libpulse frame.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "race:libjack.so.0\n"
         "thread:librtaudio.so\n";
}
