// Starting child programs: real children (/bin/sh scripts and small tools)
// report what they were given through a pipe: their arguments and streams,
// which of our descriptors they hold, their group and session, their signal
// mask and ignored signals, their environment.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/process/spawn.h"

namespace tova {
namespace {

// What a child printed and how it ended.
struct Ran {
  std::string out;
  int status = -1;
  pid_t pid = -1;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int reap(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs `spec` with its standard output into a pipe, reads it to the end and
// reaps the child.
Ran run_capturing(ChildSpec spec) {
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return {};
  }
  spec.output = ChildStream::descriptor(pipe_fds[1]);
  const auto started = spawn_process(spec);
  ::close(pipe_fds[1]);
  if (!started) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << spec.program << " did not start: " << started.error();
    return {};
  }
  Ran ran;
  ran.pid = *started;
  ran.out = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ran.status = reap(*started);
  return ran;
}

// /bin/sh running `script`, with `more` as its $1, $2, ...
ChildSpec shell(const std::string& script, const std::vector<std::string>& more = {}) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script, "sh"};
  spec.args.insert(spec.args.end(), more.begin(), more.end());
  return spec;
}

// A private folder of this test's own, removed with what it holds.
struct TestFolder {
  std::filesystem::path path;
  TestFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "tovalune-spawn-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~TestFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
};

std::string where_fd_points(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(SpawnProcess, HandsOverItsArgumentsWholeAndItsOutputThroughAPipe) {
  int errors[2] = {-1, -1};
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  ChildSpec spec = shell(R"(printf '[%s]' "$0" "$@"; echo "to errors" >&2; exit 3)", {"a b", "", "c*", "和弦 $HOME"});
  spec.errors = ChildStream::descriptor(errors[1]);
  const Ran ran = run_capturing(spec);
  ::close(errors[1]);
  const std::string error_text = read_all(errors[0]);
  ::close(errors[0]);
  EXPECT_EQ(ran.out, "[sh][a b][][c*][和弦 $HOME]");
  EXPECT_EQ(error_text, "to errors\n");
  ASSERT_TRUE(WIFEXITED(ran.status));
  EXPECT_EQ(WEXITSTATUS(ran.status), 3);
}

TEST(SpawnProcess, EachStandardStreamIsOursTheNullDeviceOrAGivenDescriptor) {
  const TestFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::filesystem::path file = folder.path / "input.txt";
  std::ofstream(file) << "from a file\n";
  const int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file_fd, 0);

  struct Case {
    const char* what;
    ChildStream input;
    ChildStream errors;
    std::string input_target;
    std::string errors_target;
    std::string read;  // what the child's standard input holds
  };
  const Case cases[] = {
      {"null input, our errors", ChildStream::null_device(), ChildStream::inherit(), "/dev/null", where_fd_points(2), ""},
      {"a file as input, null errors", ChildStream::descriptor(file_fd), ChildStream::null_device(), file.string(),
       "/dev/null", "from a file\n"},
  };
  for (const Case& c : cases) {
    ChildSpec spec = shell(R"(readlink /proc/$$/fd/0 /proc/$$/fd/2; echo ---; cat)");
    spec.input = c.input;
    spec.errors = c.errors;
    const Ran ran = run_capturing(spec);
    EXPECT_EQ(ran.out, c.input_target + "\n" + c.errors_target + "\n---\n" + c.read) << c.what;
    EXPECT_EQ(ran.status, 0) << c.what;
  }
  ::close(file_fd);
}

TEST(SpawnProcess, NoDescriptorOfOursBeyondTheStandardThreeReachesTheChild) {
  // Descriptors opened without close-on-exec: exec alone would hand them over.
  const int plain = ::open("/dev/null", O_RDONLY);
  int pipe_fds[2] = {-1, -1};
  ASSERT_GE(plain, 3);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::vector<int> ours = {plain, pipe_fds[0], pipe_fds[1]};
  std::string script;
  for (const int fd : ours) script += "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo " + std::to_string(fd) + " open;";
  script += "echo checked";
  // Our pipe's write end as its standard output (run_capturing's pipe is at a
  // number above 2 too): it is there as 1, not at its own number.
  for (const ChildStream& input : {ChildStream::inherit(), ChildStream::descriptor(plain)}) {
    ChildSpec spec = shell(script);
    spec.input = input;
    const Ran ran = run_capturing(spec);
    EXPECT_EQ(ran.out, "checked\n");
  }
  for (const int fd : ours) ::close(fd);
}

// Fields 5 and 6 of /proc/PID/stat: the process group and the session.
TEST(SpawnProcess, StaysInOurGroupOrTakesAGroupOrSessionOfItsOwn) {
  struct Case {
    ChildGroup group;
    bool own_group;
    bool own_session;
  };
  const Case cases[] = {
      {ChildGroup::ours, false, false},
      {ChildGroup::own_group, true, false},
      {ChildGroup::new_session, true, true},
  };
  for (const Case& c : cases) {
    ChildSpec spec;
    spec.program = "/usr/bin/cut";
    spec.args = {"-d", " ", "-f", "5,6", "/proc/self/stat"};
    spec.group = c.group;
    const Ran ran = run_capturing(spec);
    const pid_t group = c.own_group ? ran.pid : ::getpgrp();
    const pid_t session = c.own_session ? ran.pid : ::getsid(0);
    EXPECT_EQ(ran.out, std::to_string(group) + " " + std::to_string(session) + "\n") << static_cast<int>(c.group);
  }
}

// The calling thread blocks SIGUSR1 and the process ignores SIGINT and SIGPIPE,
// as a program's threads and libraries do; put back afterwards.
class SpawnSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &mask_before_), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGINT, &ignore, &int_before_), 0);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_before_), 0);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &pipe_before_, nullptr);
    ::sigaction(SIGINT, &int_before_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }

 private:
  sigset_t mask_before_{};
  struct sigaction int_before_ {};
  struct sigaction pipe_before_ {};
};

// The value of the "SigBlk" or "SigIgn" line of a /proc status file, or
// nothing.
std::optional<std::uint64_t> signal_line(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SpawnSignals, StartFreshOrAsThisThreadHasThem) {
  const std::string ours = read_file("/proc/thread-self/status");
  const auto our_blocked = signal_line(ours, "SigBlk");
  const auto our_ignored = signal_line(ours, "SigIgn");
  ASSERT_TRUE(our_blocked && our_ignored) << ours;
  const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
  // glibc leaves its own signals (those between 31 and SIGRTMIN) ignored in
  // every child posix_spawn starts; the program's C library takes them over.
  std::uint64_t libc_own = 0;
  for (int signal = 32; signal < SIGRTMIN; ++signal) libc_own |= bit(signal);
  ASSERT_EQ(*our_blocked & bit(SIGUSR1), bit(SIGUSR1));
  ASSERT_EQ(*our_ignored & (bit(SIGINT) | bit(SIGPIPE)), bit(SIGINT) | bit(SIGPIPE));
  struct Case {
    ChildSignals signals;
    std::uint64_t blocked;
    std::uint64_t ignored;
  };
  const Case cases[] = {
      {ChildSignals::fresh, 0, 0},
      {ChildSignals::inherit, *our_blocked, *our_ignored},
  };
  for (const Case& c : cases) {
    ChildSpec spec;
    spec.program = "/bin/cat";
    spec.args = {"/proc/self/status"};
    spec.signals = c.signals;
    const Ran ran = run_capturing(spec);
    EXPECT_EQ(signal_line(ran.out, "SigBlk"), c.blocked) << static_cast<int>(c.signals);
    EXPECT_EQ(signal_line(ran.out, "SigIgn").value_or(~0ULL) & ~libc_own, c.ignored & ~libc_own)
        << static_cast<int>(c.signals);
  }
}

TEST(SpawnProcess, TheEnvironmentIsOursAtTheCallUnlessOneIsGiven) {
  ASSERT_EQ(::setenv("TOVA_SPAWN_PROBE", "ours", 1), 0);
  const std::string script = R"(printf '%s|%s' "${TOVA_SPAWN_PROBE-unset}" "${HOME-unset}")";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "unset";
  EXPECT_EQ(run_capturing(shell(script)).out, "ours|" + home);
  ChildSpec given = shell(script);
  given.env = std::vector<std::string>{"TOVA_SPAWN_PROBE=given 值"};
  EXPECT_EQ(run_capturing(given).out, "given 值|unset");
  given.env = std::vector<std::string>{};
  EXPECT_EQ(run_capturing(given).out, "unset|unset");
  ::unsetenv("TOVA_SPAWN_PROBE");
}

TEST(SpawnProcess, AChildThatCannotStartIsTheSystemsReasonAndNoChild) {
  const TestFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::filesystem::path not_executable = folder.path / "script.sh";
  std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
  ::chmod(not_executable.c_str(), 0644);
  const std::string no_entry = std::generic_category().message(ENOENT);
  struct Case {
    std::filesystem::path program;
    ChildStream output;
    std::string expected;
  };
  const Case cases[] = {
      {folder.path / "missing", ChildStream::inherit(), no_entry},
      // Never looked up on PATH: a bare name is a file here.
      {"sh", ChildStream::inherit(), no_entry},
      {not_executable, ChildStream::inherit(), std::generic_category().message(EACCES)},
      // A given descriptor that is not open.
      {"/bin/true", ChildStream::descriptor(1000), std::generic_category().message(EBADF)},
  };
  ASSERT_FALSE(std::filesystem::exists("sh"));
  for (const Case& c : cases) {
    ChildSpec spec;
    spec.program = c.program;
    spec.output = c.output;
    const auto started = spawn_process(spec);
    ASSERT_FALSE(started) << c.program << " started as " << *started;
    EXPECT_EQ(started.error(), c.expected) << c.program;
  }
}

}  // namespace
}  // namespace tova
