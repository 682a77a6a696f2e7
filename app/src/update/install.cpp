#include "app/src/update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/src/update/semver.h"
#include "core/src/process/spawn.h"

namespace tova::app::update {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The entry's name relative to the tree's root, "" for the root itself.
Result<std::string> checked_name(const char* raw) {
  if (raw == nullptr) return fail("壓縮檔裡有沒有名字的項目");
  std::string_view name(raw);
  if (name.starts_with('/')) return fail("壓縮檔裡有絕對路徑「" + std::string(name) + "」");
  while (name.starts_with("./")) name.remove_prefix(2);
  std::string out;
  for (const auto part : components(name)) {
    if (part == "..") return fail("壓縮檔裡的「" + std::string(raw) + "」往上層走");
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// See install_release: leading ".." only, no more than the link's depth.
bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  const std::size_t depth = components(name).size() - 1;  // the link's folder below the root
  std::size_t ups = 0;
  bool descended = false;
  for (const auto part : components(target)) {
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else {
      descended = true;
    }
  }
  return ups <= depth;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("不明的錯誤");
}

Result<void> copy_data(archive* in, archive* out) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return fail("壓縮檔讀不下去:" + archive_text(in));
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return fail("寫不進新版的檔案:" + archive_text(out));
    }
  }
}

Result<void> extract(std::string_view bytes, const fs::path& root) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return fail("libarchive 起不來");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail("壓縮檔打不開:" + archive_text(in.get()));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("壓縮檔讀不下去:" + archive_text(in.get()));
    auto name = checked_name(archive_entry_pathname(entry));
    if (!name) return tl::unexpected(name.error());
    if (archive_entry_hardlink(entry) != nullptr) return fail("壓縮檔裡的「" + *name + "」是硬連結");
    const auto type = archive_entry_filetype(entry);
    if (name->empty()) {
      if (type != AE_IFDIR) return fail("壓縮檔的根不是資料夾");
      continue;  // the staging folder is the root
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*name, target)) {
        return fail("壓縮檔裡的連結「" + *name + "」指到新版以外的地方");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("壓縮檔裡的「" + *name + "」不是一般檔案、資料夾或連結");
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (root / *name).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return fail("寫不進新版的「" + *name + "」:" + archive_text(out.get()));
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get()); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return fail("寫不進新版的「" + *name + "」:" + archive_text(out.get()));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail("新版的檔案收不了尾:" + archive_text(out.get()));
  return {};
}

Result<void> sync_folder(const FlushFolder& flush, const fs::path& folder, FlushScope scope) {
  if (const int error = flush(folder, scope); error != 0) {
    return fail("寫不到磁碟上:" + std::string(std::strerror(error)));
  }
  return {};
}

// Removes a folder with what it holds unless released.
class RemovalGuard {
 public:
  explicit RemovalGuard(fs::path path) : path_(std::move(path)) {}
  ~RemovalGuard() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// The exclusive lock of one install on the versions folder, released when the
// install returns or its process dies (flock(2) on the folder itself, so the
// layout holds no file of its own for it). Whoever holds it knows that every
// staging folder is a leftover: an install that died before its end.
class InstallLock {
 public:
  static Result<InstallLock> take(const fs::path& versions) {
    InstallLock lock;
    lock.fd_ = ::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd_ < 0) return fail("打不開 " + versions.string() + ":" + std::strerror(errno));
    int r = 0;
    while ((r = ::flock(lock.fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      if (errno == EWOULDBLOCK) return fail("另一個更新正在安裝");
      // A file system without such locks: the install goes on, taking nothing
      // for a leftover.
      ::close(lock.fd_);
      lock.fd_ = -1;
    }
    return lock;
  }
  InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstallLock& operator=(InstallLock&&) = delete;
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  InstallLock() = default;
  int fd_ = -1;
};

constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkPrefix = ".current-";

// What installs killed part-way left: their staging folders (the whole
// program, unpacked or partly) and their new `current` links not yet renamed.
// Only with the install lock held.
void remove_leftovers(const fs::path& prefix, const fs::path& versions) {
  for (const auto& [folder, leftover] : {std::pair{versions, kStagingPrefix}, std::pair{prefix, kLinkPrefix}}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.path().filename().string().starts_with(leftover)) continue;
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// `current` names versions/<v>: <v>, or "" when it is something else.
std::string current_version(const fs::path& prefix) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(prefix / "current", ec);
  if (ec || target.parent_path() != "versions") return "";
  return target.filename().string();
}

// Points `current` at versions/<version> by renaming a new link over it. A
// failure leaves `current` as it was.
Result<void> switch_current(const fs::path& prefix, std::string_view version) {
  static std::atomic<unsigned> counter{0};
  const fs::path link =
      prefix / (std::string(kLinkPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  ::unlink(link.c_str());  // a leftover of an install that died here
  const std::string target = "versions/" + std::string(version);
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return fail("做不出新的 current 連結:" + std::string(std::strerror(errno)));
  }
  if (::rename(link.c_str(), (prefix / "current").c_str()) != 0) {
    const int saved = errno;
    ::unlink(link.c_str());
    return fail("換不了 current 連結:" + std::string(std::strerror(saved)));
  }
  return {};
}

// Keeps the previous version (a way back) and everything newer.
void prune_versions(const fs::path& versions, std::string_view previous) {
  const auto keep_from = parse_semver(previous);
  if (!keep_from) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const auto version = parse_semver(entry.path().filename().string());
    if (!version || !(*version < *keep_from)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

int flush_folder(const fs::path& folder, FlushScope scope) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = scope == FlushScope::file_system ? ::syncfs(fd) : ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  return r == 0 ? 0 : saved;
}

Result<fs::path> install_release(const Layout& layout, std::string_view version, std::string_view archive,
                                 const FlushFolder& flush) {
  // It names a folder: a semantic version has no "/" and is never "." or "..".
  if (!parse_semver(version)) return fail("版本號「" + std::string(version) + "」不能當資料夾名稱");
  const fs::path versions = layout.prefix / "versions";
  const fs::path installed = versions / std::string(version);
  auto lock = InstallLock::take(versions);
  if (!lock) return tl::unexpected(lock.error());
  std::error_code ec;
  // Whatever `current` names is never removed nor written to.
  if (fs::equivalent(layout.prefix / "current", installed, ec)) {
    return fail("current 已經指向 " + installed.string());
  }
  if (lock->held()) remove_leftovers(layout.prefix, versions);

  std::string pattern = (versions / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("在 " + versions.string() + " 開不了暫存資料夾:" + std::strerror(errno));
  }
  RemovalGuard staging_guard{fs::path(pattern)};
  const fs::path staging = fs::canonical(pattern, ec);
  if (ec) return fail("找不到暫存資料夾:" + ec.message());

  if (auto unpacked = extract(archive, staging); !unpacked) return tl::unexpected(unpacked.error());
  const auto program = staging / "bin" / kProgramName;
  const auto status = fs::symlink_status(program, ec);
  if (ec || !fs::is_regular_file(status) || (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return fail("新版裡沒有可以執行的 bin/" + std::string(kProgramName));
  }
  if (auto synced = sync_folder(flush, staging, FlushScope::file_system); !synced) {
    return tl::unexpected(synced.error());
  }

  if (fs::exists(fs::symlink_status(installed, ec))) {
    // A folder of that name is a stale one (an install that never switched):
    // `current` names another, checked above.
    fs::remove_all(installed, ec);
    if (ec) return fail("清不掉舊的 " + installed.string() + ":" + ec.message());
  }
  if (::rename(staging.c_str(), installed.c_str()) != 0) {
    return fail("新版放不進 " + installed.string() + ":" + std::strerror(errno));
  }
  staging_guard.release();
  // Until `current` is switched, a failure takes the new version away again.
  RemovalGuard installed_guard{installed};
  // The new folder's name on the disk before any link names it.
  if (auto synced = sync_folder(flush, versions, FlushScope::folder); !synced) return tl::unexpected(synced.error());

  const std::string previous = current_version(layout.prefix);
  if (auto switched = switch_current(layout.prefix, version); !switched) return tl::unexpected(switched.error());
  // The point of no return: `current` names the new version, which the next
  // start runs. Nothing it names is removed from here on, and the previous
  // version stays too.
  installed_guard.release();
  if (auto synced = sync_folder(flush, layout.prefix, FlushScope::folder); !synced) {
    // `current` may read either way after a crash: both versions are kept.
    return fail("current 已經指向新版 " + std::string(version) + ",可是" + synced.error().message + "(" +
                (previous.empty() ? layout.version : previous) + " 也還留著)");
  }
  prune_versions(versions, previous.empty() ? layout.version : previous);
  return installed / "bin" / kProgramName;
}

Result<void> spawn_detached(const fs::path& program) {
  // A session of its own, so it outlives this one; signals as this thread has
  // them.
  ChildSpec spec;
  spec.program = program;
  spec.input = ChildStream::null_device();
  spec.group = ChildGroup::new_session;
  spec.signals = ChildSignals::inherit;
  if (const auto started = spawn_process(spec); !started) return fail("新版起不來:" + started.error());
  return {};
}

}  // namespace tova::app::update
