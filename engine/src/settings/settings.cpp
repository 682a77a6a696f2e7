#include "engine/src/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/env.h"

namespace tova {
namespace {

std::mutex& data_folder_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::filesystem::path>& data_folder() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// Serialises every save and every read-modify-write of the process, whatever
// the path: saves are rare and small, one lock keeps the rule simple.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the error of close counts for a written file.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

struct FileBytes {
  // loaded: `bytes` holds the whole file (whether they parse is not asked here).
  SettingsReadStatus status = SettingsReadStatus::missing;
  std::string bytes;
  // The system error that stopped the reading (unreadable only; 0 when the path
  // is simply not a regular file): the file's bytes are then unknown.
  int error = 0;
};

FileBytes read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {SettingsReadStatus::missing, {}, 0};
    return {SettingsReadStatus::unreadable, {}, errno};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {SettingsReadStatus::unreadable, {}, errno};
  if (!S_ISREG(st.st_mode)) return {SettingsReadStatus::unreadable, {}, 0};
  FileBytes out{SettingsReadStatus::loaded, {}, 0};
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {SettingsReadStatus::unreadable, {}, errno};
    }
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Moves a non-empty file whose bytes were read whole and do not parse as
// settings out of the way of a save: "<name>.broken-<n>" beside it, the first n
// free. A file that could not be read (no descriptor left, no permission, a
// failing disk) may hold good settings: it is left where it is and the save
// fails with the reading's error, since writing over it would destroy it.
std::optional<Error> move_unreadable_aside(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  const FileBytes file = read_file(path);
  if (file.error != 0) return Error(fmt::format("寫不了 {}", path.string()), {system_error_text(file.error)});
  if (file.status != SettingsReadStatus::loaded || json::parse<Settings>(file.bytes)) return std::nullopt;
  for (int n = 1; n < 1000; ++n) {
    std::filesystem::path aside = path;
    aside += fmt::format(".broken-{}", n);
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Error(fmt::format("寫不了 {}", path.string()), {system_error_text(errno)});
    }
    fmt::print(stderr, "設定檔讀不了,原檔改名留在 {}\n", aside.string());
    return std::nullopt;
  }
  return Error(fmt::format("寫不了 {}", path.string()), {"too many kept settings files"});
}

std::optional<Error> write_replacing(const std::filesystem::path& path, std::string_view text) {
  const auto write_error = [&](int err) {
    return Error(fmt::format("寫不了 {}", path.string()), {system_error_text(err)});
  };
  std::filesystem::path temp = path;
  temp += fmt::format(".tmp-{}", ::getpid());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return write_error(errno);
  const auto fail_and_remove = [&](int err) {
    ::unlink(temp.c_str());
    return write_error(err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename, so that a crash leaves the old file or the new
  // one, never an empty one.
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (fd.close() != 0) return fail_and_remove(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_and_remove(errno);
  // The rename itself on disk; a folder that cannot be synced costs nothing worse
  // than losing the newest save in a crash.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return std::nullopt;
}

std::optional<Error> save_locked(const Settings& settings, const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
  }
  if (auto e = move_unreadable_aside(path)) return e;
  return write_replacing(path, settings_text(settings));
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  if (auto user = env_text("USER")) {
    s.name = std::move(*user);
  } else if (auto username = env_text("USERNAME")) {
    s.name = std::move(*username);
  }
  return s;
}

void set_data_folder(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(data_folder_mutex());
  data_folder() = std::move(folder);
}

bool library_mode() {
  std::lock_guard lock(data_folder_mutex());
  return data_folder().has_value();
}

std::optional<std::filesystem::path> settings_path() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(data_folder_mutex());
    folder = data_folder();
  }
  if (!folder) return std::nullopt;
  return *folder / "settings.json";
}

SettingsRead read_settings(const std::filesystem::path& path) {
  FileBytes file = read_file(path);
  if (file.status != SettingsReadStatus::loaded) return {file.status, std::nullopt};
  auto parsed = json::parse<Settings>(file.bytes);
  if (!parsed) return {SettingsReadStatus::unreadable, std::nullopt};
  return {SettingsReadStatus::loaded, std::move(*parsed)};
}

std::optional<Settings> load_settings(const std::filesystem::path& path) { return read_settings(path).settings; }

std::string settings_text(const Settings& settings) { return json::to_text(settings, json::pretty_form); }

std::optional<Error> save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::lock_guard lock(settings_mutex());
  return save_locked(settings, path);
}

std::optional<Error> update_settings(const std::filesystem::path& path, const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  SettingsRead read = read_settings(path);
  if (!read.settings) return std::nullopt;
  Settings changed = *read.settings;
  change(changed);
  if (changed == *read.settings) return std::nullopt;
  return save_locked(changed, path);
}

std::optional<Error> update_settings_or_defaults(const std::filesystem::path& path,
                                                 const std::function<void(Settings&)>& change) {
  std::lock_guard lock(settings_mutex());
  SettingsRead read = read_settings(path);
  Settings changed = read.settings ? std::move(*read.settings) : Settings::defaults();
  change(changed);
  return save_locked(changed, path);
}

Result<bool> create_settings(const std::filesystem::path& path, const Settings& settings) {
  std::lock_guard lock(settings_mutex());
  if (read_settings(path).status != SettingsReadStatus::missing) return false;
  if (auto e = save_locked(settings, path)) return tl::unexpected(std::move(*e));
  return true;
}

}  // namespace tova
