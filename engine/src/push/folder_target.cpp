#include "engine/src/push/folder_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/src/text/utf8.h"

namespace tova {

namespace {

// A path component that names exactly one entry inside its folder.
bool plain_name(std::string_view s) noexcept {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool plain_relative_path(std::string_view key) noexcept {
  if (key.empty()) return false;
  while (true) {
    const std::size_t slash = key.find('/');
    if (!plain_name(key.substr(0, slash))) return false;  // an absolute key starts with an empty component
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Paths in messages are text even when the room sent bytes that are not.
std::string shown(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Writes all of `bytes` to a new or truncated `path`; the errno of the failure.
int write_whole_file(const std::filesystem::path& path, Bytes bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A delayed write error (a full disk on some file systems) shows only here.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

}  // namespace

Result<void> FolderTarget::upload(std::string_view stream_id, std::string_view name, Bytes bytes,
                                  std::chrono::milliseconds) {
  return put(stream_id, name, bytes);
}

Result<void> FolderTarget::put(std::string_view stream_id, std::string_view key, Bytes bytes) const {
  if (!plain_name(stream_id)) return fail(fmt::format("檔名不對:{}", utf8_lossy(stream_id)));
  if (!plain_relative_path(key)) return fail(fmt::format("檔名不對:{}", utf8_lossy(key)));

  const std::filesystem::path path = live_folder_ / "live" / stream_id / key;
  const std::filesystem::path folder = path.parent_path();

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("建不了資料夾 {}:{}", shown(folder), ec.message()));

  // Built by formatting rather than `"." + name + ".tmp"`: GCC 12 at -O3 inlines
  // that concatenation into a copy it wrongly reports as overlapping (-Wrestrict).
  const std::filesystem::path temporary = folder / fmt::format(".{}.tmp", utf8_lossy(path.filename().native()));
  if (const int err = write_whole_file(temporary, bytes); err != 0) {
    return fail(fmt::format("寫不了 {}:{}", shown(temporary), system_text(err)));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(fmt::format("改不了名 {}:{}", utf8_lossy(key), system_text(errno)));
  }
  return {};
}

}  // namespace tova
