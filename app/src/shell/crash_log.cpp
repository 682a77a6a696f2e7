#include "app/src/shell/crash_log.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

namespace tova::app {
namespace {

// The crash log's folder and file, as NUL-terminated bytes ready for the
// signal path. Two copies: a new folder is written into the one not in use and
// then published, so a handler never reads half a path.
struct CrashPaths {
  char folder[PATH_MAX] = {};
  char file[PATH_MAX] = {};
};
std::array<CrashPaths, 2> g_paths;
std::atomic<int> g_current{-1};
std::mutex g_paths_mutex;  // orders the setters among themselves, never the handlers

// One entry per crash: a terminate that ends in abort() must not add a second
// one for SIGABRT, nor may a second crashing thread.
std::atomic<bool> g_entry_written{false};

struct Watched {
  int signal;
  const char* text;  // what the entry says
  struct sigaction previous;
};
std::array<Watched, 5> g_watched = {{
    {SIGSEGV, "SIGSEGV(記憶體存取錯誤)", {}},
    {SIGBUS, "SIGBUS(匯流排錯誤)", {}},
    {SIGFPE, "SIGFPE(算術錯誤)", {}},
    {SIGILL, "SIGILL(不合法的指令)", {}},
    {SIGABRT, "SIGABRT(程式中止)", {}},
}};

std::terminate_handler g_previous_terminate = nullptr;

// Room for a stack overflow's handler.
alignas(16) char g_alternate_stack[64 * 1024];

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal path may only touch lock-free atomics");

// ---------------------------------------------------------------------------
// The signal-safe part: no allocation, no locks, no stdio.

void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, text, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing to do about a full disk here
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// `value` in decimal, at least `width` digits.
void write_number(int fd, std::uint64_t value, int width = 1) {
  char digits[24];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < width);
  write_all(fd, digits + sizeof digits - n, static_cast<std::size_t>(n));
}

void write_hex(int fd, std::uintptr_t value) {
  char digits[2 + 2 * sizeof value];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[sizeof digits - 1 - n++] = 'x';
  digits[sizeof digits - 1 - n++] = '0';
  write_all(fd, digits + sizeof digits - n, static_cast<std::size_t>(n));
}

// "YYYY-MM-DD hh:mm:ss UTC" of the crash (civil date from days since the epoch,
// Howard Hinnant's algorithm: gmtime may lock).
void write_time(int fd) {
  const std::int64_t now = ::time(nullptr);
  const std::int64_t days = now / 86400;
  const std::int64_t secs = now % 86400;
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  write_number(fd, static_cast<std::uint64_t>(year), 4);
  write_text(fd, "-");
  write_number(fd, static_cast<std::uint64_t>(month), 2);
  write_text(fd, "-");
  write_number(fd, static_cast<std::uint64_t>(day), 2);
  write_text(fd, " ");
  write_number(fd, static_cast<std::uint64_t>(secs / 3600), 2);
  write_text(fd, ":");
  write_number(fd, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  write_text(fd, ":");
  write_number(fd, static_cast<std::uint64_t>(secs % 60), 2);
  write_text(fd, " UTC");
}

// Makes `folder` and its missing parents (0700), ignoring failures: the open
// that follows says whether it worked.
void make_folders(const char* folder) {
  char path[PATH_MAX];
  const std::size_t size = std::strlen(folder);
  if (size == 0 || size >= sizeof path) return;
  std::memcpy(path, folder, size + 1);
  for (std::size_t i = 1; i < size; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    (void)::mkdir(path, 0700);
    path[i] = '/';
  }
  (void)::mkdir(path, 0700);
}

// Opens the log for one entry and writes its heading: the time and the thread.
int begin_entry() {
  const int current = g_current.load(std::memory_order_acquire);
  if (current < 0) return -1;
  const CrashPaths& paths = g_paths[static_cast<std::size_t>(current)];
  make_folders(paths.folder);
  const int fd = ::open(paths.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  char thread[17] = {};
  (void)::prctl(PR_GET_NAME, thread, 0, 0, 0);
  write_text(fd, "=== ");
  write_time(fd);
  write_text(fd, ",執行緒 ");
  write_text(fd, thread);
  write_text(fd, " ===\n");
  return fd;
}

// The backtrace and the entry's end: two line breaks after the last frame.
void end_entry(int fd) {
  write_text(fd, "\n");
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  write_text(fd, "\n");
  ::close(fd);
}

void on_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  Watched* watched = nullptr;
  for (Watched& w : g_watched) {
    if (w.signal == signal) watched = &w;
  }
  if (!g_entry_written.exchange(true)) {
    const int fd = begin_entry();
    if (fd >= 0) {
      write_text(fd, "Tova Lune 當掉了:");
      write_text(fd, watched != nullptr ? watched->text : "?");
      if ((signal == SIGSEGV || signal == SIGBUS) && info != nullptr) {
        write_text(fd, ",位址 ");
        write_hex(fd, reinterpret_cast<std::uintptr_t>(info->si_addr));
      }
      end_entry(fd);
    }
  }
  // The signal stays blocked until this handler returns; then the previous
  // disposition gets it (a fault would also come back by itself).
  if (watched != nullptr) (void)::sigaction(signal, &watched->previous, nullptr);
  (void)::raise(signal);
  errno = saved_errno;
}

// ---------------------------------------------------------------------------

void chained_panic_hook() {
  if (!g_entry_written.exchange(true)) {
    std::string what = "std::terminate,沒有例外";
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = std::string("沒接住的例外:") + e.what();
      } catch (...) {
        what = "沒接住的例外(不是 std::exception)";
      }
    }
    const int fd = begin_entry();
    if (fd >= 0) {
      write_text(fd, "Tova Lune 當掉了:");
      write_text(fd, what.c_str());
      end_entry(fd);
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void set_crash_log_folder(const std::filesystem::path& logs_folder) {
  const std::string folder = logs_folder.string();
  const std::string file = (logs_folder / kCrashLogName).string();
  if (file.size() >= PATH_MAX) return;  // an entry could not be opened there anyway
  std::lock_guard lock(g_paths_mutex);
  const int next = g_current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  CrashPaths& paths = g_paths[static_cast<std::size_t>(next)];
  std::memcpy(paths.folder, folder.c_str(), folder.size() + 1);
  std::memcpy(paths.file, file.c_str(), file.size() + 1);
  g_current.store(next, std::memory_order_release);
}

void install_crash_log(const std::filesystem::path& logs_folder) {
  set_crash_log_folder(logs_folder);
  // The first backtrace() loads the unwinder, which allocates: done here, not
  // in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);

  stack_t stack{};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof g_alternate_stack;
  (void)::sigaltstack(&stack, nullptr);
  for (Watched& w : g_watched) {
    struct sigaction action {};
    action.sa_sigaction = &on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(w.signal, &action, &w.previous);
  }
  g_previous_terminate = std::set_terminate(&chained_panic_hook);
}

bool write_crash_log(std::string_view description) {
  const int fd = begin_entry();
  if (fd < 0) return false;
  write_all(fd, description.data(), description.size());
  end_entry(fd);
  return true;
}

}  // namespace tova::app
