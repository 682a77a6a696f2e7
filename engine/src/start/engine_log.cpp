#include "engine/src/start/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/src/state/log_path.h"

namespace tova {
namespace {

// Serialises the whole check-open-record sequence, so that two starts never
// both open the file (only one engine starts at a time, but this does not
// depend on it).
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}

// Makes `dir` and its missing parents with mode 0700 (under the umask, which
// can only narrow it). An existing folder is left as it is: it may be the
// member's own.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return tl::unexpected(Error(std::strerror(e == EEXIST ? ENOTDIR : e)));
  }
  return {};
}

// The descriptor of the log this process writes, -1 before one is opened;
// under open_mutex.
int g_log_fd = -1;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the header is a courtesy: a full disk does not stop the start
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Opens `path` write-only, created or truncated, close-on-exec and readable by
// the member alone; -1 with errno on failure.
int open_fresh(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // A file left by an older build may be readable by everyone.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// Points standard output and error at `fd` (they stay inherited by child
// programs; `fd` itself never is).
void redirect_to(int fd) {
  // Whatever stdio still buffers belongs to the old targets.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::dup2(fd, STDOUT_FILENO);
  (void)::dup2(fd, STDERR_FILENO);
}

}  // namespace

Result<void> open_engine_log(const std::filesystem::path& log_dir) {
  std::lock_guard lock(open_mutex());
  const std::filesystem::path path = log_dir / kEngineLogName;
  if (const auto recorded = log_file_path(); recorded && *recorded == path) return {};

  if (auto made = make_private_dirs(log_dir); !made) {
    return tl::unexpected(made.error().wrap("建不了紀錄檔資料夾 " + log_dir.string()));
  }
  const int fd = open_fresh(path);
  if (fd < 0) return tl::unexpected(Error(std::strerror(errno)).wrap("開不了紀錄檔 " + path.string()));
  write_all(fd, "Tova Lune 引擎紀錄檔 " + path.string() + "\n");
  redirect_to(fd);
  // `fd` stays open (close-on-exec) for the life of the process, like 1 and 2;
  // the log's size is watched through it.
  g_log_fd = fd;
  set_log_file_path(path);
  return {};
}

void tend_engine_log(std::uint64_t limit) {
  std::lock_guard lock(open_mutex());
  if (g_log_fd < 0) return;
  struct stat st {};
  if (::fstat(g_log_fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= limit) return;
  const std::optional<std::filesystem::path> path = log_file_path();
  if (!path) return;
  const std::string note = limit % (1u << 20) == 0 ? fmt::format("紀錄檔超過 {} MB,", limit >> 20)
                                                   : fmt::format("紀錄檔超過 {} 位元組,", limit);

  // The new file is made under a name of its own first, so that a failure at
  // any step leaves the log under its own name.
  std::filesystem::path fresh = *path;
  fresh += ".new";
  const std::filesystem::path previous = path->parent_path() / kPreviousEngineLogName;
  const int fd = open_fresh(fresh);
  if (fd >= 0 && ::rename(path->c_str(), previous.c_str()) == 0) {
    if (::rename(fresh.c_str(), path->c_str()) == 0) {
      write_all(fd, "Tova Lune 引擎紀錄檔 " + path->string() + "\n" + note + "前面的在 " + previous.string() + "\n");
      redirect_to(fd);
      ::close(g_log_fd);
      g_log_fd = fd;
      return;
    }
    (void)::rename(previous.c_str(), path->c_str());
  }
  if (fd >= 0) {
    ::close(fd);
    (void)::unlink(fresh.c_str());
  }
  // No second file: the log starts over in place. Standard output and error
  // share the file's offset with this descriptor, so they write from its start
  // (a line written between the two calls may be lost).
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::lseek(g_log_fd, 0, SEEK_SET);
  (void)::ftruncate(g_log_fd, 0);
  write_all(g_log_fd, "Tova Lune 引擎紀錄檔 " + path->string() + "\n" + note + "另存不了,前面的清掉了\n");
}

}  // namespace tova
