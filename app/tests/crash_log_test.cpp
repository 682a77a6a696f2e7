// The crash log, written by real crashes in child processes: one entry with
// what happened and a backtrace, the handler installed before it still runs,
// and the child still ends by the crash's own signal.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/shell/crash_log.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;

fs::path private_folder() {
  std::string pattern = (fs::temp_directory_path() / "tovalune-crash-test-XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The earlier handlers the crash log must hand over to: each leaves a mark
// (with write: they run in a crashing process) and then lets the process die
// as it would have.
int g_mark_fd = -1;

void earlier_signal_handler(int signal) {
  (void)!::write(g_mark_fd, "signal\n", 7);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void earlier_terminate() {
  (void)!::write(g_mark_fd, "terminate\n", 10);
  std::abort();
}

enum class Crash { thread_exception, null_write, abort_call };

[[noreturn]] void crash(Crash how) {
  switch (how) {
    case Crash::thread_exception: {
      std::thread thread([] { throw std::runtime_error("ran out of tape"); });
      thread.join();
      break;
    }
    case Crash::null_write: {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
      break;
    }
    case Crash::abort_call:
      std::abort();
  }
  std::_Exit(0);
}

struct ChildEnd {
  int signal = 0;  // 0: it exited
  std::string marks;
};

ChildEnd run_child(const fs::path& work, const fs::path& logs, Crash how) {
  const fs::path marks = work / "marks";
  const pid_t pid = fork();
  if (pid == 0) {
    g_mark_fd = ::open(marks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(s, &earlier_signal_handler);
    std::set_terminate(&earlier_terminate);
    install_crash_log(logs);
    crash(how);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildEnd end;
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end.marks = read_file(marks);
  return end;
}

TEST(CrashLog, OneEntryPerCrashThenTheEarlierHandler) {
  const struct {
    const char* name;
    Crash how;
    int signal;
    const char* says;
    const char* earlier;
  } cases[] = {
      // The earlier terminate handler aborts, which reaches the earlier SIGABRT
      // handler too, without a second entry.
      {"an exception escaping a thread", Crash::thread_exception, SIGABRT, "沒接住的例外:ran out of tape",
       "terminate\nsignal\n"},
      {"a write through a null pointer", Crash::null_write, SIGSEGV, "SIGSEGV", "signal\n"},
      {"abort()", Crash::abort_call, SIGABRT, "SIGABRT", "signal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = private_folder();
    const fs::path logs = work / "state" / "Tovalune";
    const ChildEnd end = run_child(work, logs, c.how);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.marks, c.earlier);

    const std::string log = read_file(logs / kCrashLogName);
    EXPECT_EQ(count_of(log, "=== "), 1u) << log;
    EXPECT_NE(log.find(std::string("Tova Lune 當掉了:") + c.says), std::string::npos) << log;
    // backtrace_symbols_fd names the executable in each frame.
    EXPECT_GE(count_of(log, "app_tests"), 2u) << log;
    EXPECT_TRUE(log.ends_with("\n\n"));

    struct stat st {};
    ASSERT_EQ(::stat((logs / kCrashLogName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(work);
  }
}

TEST(CrashLog, UnwritableFolderStillRunsTheEarlierHandler) {
  // A regular file where a folder must be: no permission bits to bypass, so
  // this fails as root too.
  const fs::path work = private_folder();
  std::ofstream(work / "state") << "not a folder";
  const ChildEnd end = run_child(work, work / "state" / "Tovalune", Crash::abort_call);
  EXPECT_EQ(end.signal, SIGABRT);
  EXPECT_EQ(end.marks, "signal\n");
  EXPECT_FALSE(fs::exists(work / "state" / "Tovalune"));
  fs::remove_all(work);
}

TEST(CrashLog, EntriesAreAppended) {
  const fs::path work = private_folder();
  const fs::path logs = work / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / kCrashLogName) << "earlier run\n";
  (void)run_child(work, logs, Crash::null_write);
  const std::string log = read_file(logs / kCrashLogName);
  EXPECT_TRUE(log.starts_with("earlier run\n=== ")) << log;
  fs::remove_all(work);
}

}  // namespace
}  // namespace tova::app
