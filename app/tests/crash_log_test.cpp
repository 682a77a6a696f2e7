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
#include "app/tests/test_files.h"
#include "engine/src/profile/profile_hooks.h"
#include "engine/src/threads/engine_thread.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;

using test_files::count_of;
using test_files::read_file;

fs::path private_folder() { return test_files::private_folder("crash-test"); }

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

enum class Crash { thread_exception, null_write, abort_call, engine_thread_overflow, detached_thread_overflow };

// Deeper and deeper until the thread's stack ends: each frame keeps a page the
// compiler cannot drop, and the sum after the call keeps it from becoming a
// loop.
[[gnu::noinline]] int descend(unsigned depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  page[sizeof page - 1] = page[0];
  if (depth == ~0u) return page[0];
  return descend(depth + 1) + page[sizeof page - 1];
}

[[noreturn]] void crash(Crash how) {
  switch (how) {
    case Crash::engine_thread_overflow: {
      auto thread = start_engine_thread("deep-engine", [] { (void)descend(0); });
      if (thread) (void)thread->join();
      break;
    }
    case Crash::detached_thread_overflow: {
      (void)ProfileHooks{}.start_thread("deep-detached", [] { (void)descend(0); });
      for (int i = 0; i < 600; ++i) ::usleep(100'000);
      break;
    }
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

// A stack overflow on a thread the program started: the handler runs on that
// thread's own alternate stack and writes the entry. (The earlier handler,
// installed without one, cannot run there; the child still ends by SIGSEGV.)
TEST(CrashLog, StackOverflowOnAStartedThreadIsRecorded) {
  const struct {
    const char* name;
    Crash how;
    const char* thread;
  } cases[] = {
      {"an engine thread", Crash::engine_thread_overflow, "deep-engine"},
      {"a detached std::thread of the engine", Crash::detached_thread_overflow, "deep-detached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = private_folder();
    const fs::path logs = work / "logs";
    const ChildEnd end = run_child(work, logs, c.how);
    EXPECT_EQ(end.signal, SIGSEGV);
    const std::string log = read_file(logs / kCrashLogName);
    EXPECT_EQ(count_of(log, "=== "), 1u) << log;
    EXPECT_NE(log.find(std::string(",執行緒 ") + c.thread + " ===\nTova Lune 當掉了:SIGSEGV"), std::string::npos) << log;
    EXPECT_GE(count_of(log, "app_tests"), 2u) << log;
    EXPECT_TRUE(log.ends_with("\n\n"));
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
