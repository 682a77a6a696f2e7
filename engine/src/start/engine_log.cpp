#include "engine/src/start/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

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

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the header is a courtesy: a full disk does not stop the start
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<void> open_engine_log(const std::filesystem::path& log_dir) {
  std::lock_guard lock(open_mutex());
  const std::filesystem::path path = log_dir / kEngineLogName;
  if (const auto recorded = log_file_path(); recorded && *recorded == path) return {};

  if (auto made = make_private_dirs(log_dir); !made) {
    return tl::unexpected(made.error().wrap("建不了紀錄檔資料夾 " + log_dir.string()));
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(Error(std::strerror(errno)).wrap("開不了紀錄檔 " + path.string()));
  // A file left by an older build may be readable by everyone.
  (void)::fchmod(fd, 0600);

  write_all(fd, "Tova Lune 引擎紀錄檔 " + path.string() + "\n");
  // Whatever stdio still buffers belongs to the old targets.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)::dup2(fd, STDOUT_FILENO);
  (void)::dup2(fd, STDERR_FILENO);
  // `fd` stays open (close-on-exec) for the life of the process, like 1 and 2.
  set_log_file_path(path);
  return {};
}

}  // namespace tova
