#include "app/src/daw_plugin/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/daw_plugin/copy_program.h"
#include "app/src/shell/folders.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;

// A path inside a reply: the page shows text, and a path from the user
// database need not be UTF-8.
std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

// The system's error texts are the C locale's, ASCII.
std::string shown(const std::error_code& error) { return utf8_lossy(error.message()); }

std::string errno_text(int error) { return shown(std::error_code(error, std::generic_category())); }

// Where a bundle is copied before it takes the target's place: a folder of its
// own beside the target (the same file system, so a rename moves it), the copy
// in it named STAGED_NAME. Neither name ends in ".clap" or ".vst3", so a
// host's scan of the plug-in folder never takes a copy under way for a
// plug-in.
constexpr std::string_view STAGING_PREFIX = ".tova-lune-install-";
constexpr std::string_view STAGED_NAME = "bundle";

// The staging folder, removed with what it holds unless the swap emptied it of
// everything but the older copy, which goes with it too.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  ~Staging() {
    std::error_code ignored;
    (void)fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  [[nodiscard]] fs::path staged() const { return path_ / STAGED_NAME; }

 private:
  fs::path path_;
};

// Holds an exclusive lock on the destination folder while one bundle is
// replaced in it: two installations at once take turns, and the holder knows
// that every staging folder there is a leftover. Where the file system has no
// such locks (some network homes) nothing is held and nothing is taken for a
// leftover.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int r = -1;
    while (fd_ >= 0 && (r = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (fd_ >= 0 && r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The staging folders an installation killed part-way left in `destination`.
// Called with the folder's lock held: every installation holds it while its
// staging folder exists, so none of them is in use.
void remove_leftovers(const fs::path& destination) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(destination, error)) {
    if (!entry.path().filename().string().starts_with(STAGING_PREFIX)) continue;
    std::error_code ignored;
    (void)fs::remove_all(entry.path(), ignored);
  }
}

// fsync(2) of `path` without following a link; 0 or the errno value.
int flush_entry(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  const int r = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  return r == 0 ? 0 : saved;
}

// Every file and folder of the copy at `root` (a file or a folder) on the disk
// before it is renamed into place: after a crash the name holds the older
// bundle or the whole newer one, never a file of zeros. 0 or the errno value.
int flush_tree(const fs::path& root) {
  std::error_code error;
  const bool folder = fs::is_directory(fs::symlink_status(root, error));
  if (folder) {
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const fs::file_type type = it->symlink_status(error).type();
      if (error) break;
      if (type != fs::file_type::regular && type != fs::file_type::directory) continue;
      if (const int failed = flush_entry(it->path(), type == fs::file_type::directory); failed != 0) return failed;
    }
    if (error) return error.value();
  }
  return flush_entry(root, folder);
}

// Puts `staged` at `target` by renames, so that at every moment the name holds
// the older bundle (a file, a folder or a link) or the whole newer one. A
// folder cannot be renamed over a folder that holds anything: the two are
// exchanged, and the older one, now at `staged`, goes with the staging folder.
// 0 or the errno value.
int swap_in(const fs::path& staged, const fs::path& target) {
  std::error_code error;
  if (fs::symlink_status(target, error).type() == fs::file_type::not_found) {
    return ::rename(staged.c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the exchange: a file or a link is replaced by one
  // rename; a folder needs two, the name empty between them.
  const int replaced = ::rename(staged.c_str(), target.c_str());
  if (replaced == 0) return 0;
  if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
  const fs::path older = staged.parent_path() / "older";
  if (::rename(target.c_str(), older.c_str()) != 0) return errno;
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    (void)::rename(older.c_str(), target.c_str());
    return saved;
  }
  return 0;
}

// Copies the bundle at `source` to `target` through a staging folder beside
// it; the older copy, a link included (never what it points to), is replaced
// only by the whole newer one. On failure the target is as it was and the
// staging folder gone. The reply's error text, or none.
std::optional<std::string> replace_bundle(const fs::path& copy_program, const DawPluginBundle& bundle,
                                          const fs::path& source, const fs::path& target) {
  const fs::path destination = target.parent_path();
  const FolderLock lock(destination);
  if (lock.held()) remove_leftovers(destination);

  std::string pattern = (destination / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fmt::format("複製外掛失敗:{}", errno_text(errno));
  const Staging staging{fs::path(pattern)};

  const CopyRun copy = run_copy_program(copy_program, source, staging.staged());
  switch (copy.end) {
    case CopyRun::End::copied:
      break;
    case CopyRun::End::not_started:
      return fmt::format("複製外掛失敗:{}", utf8_lossy(copy.detail));
    case CopyRun::End::failed:
      return fmt::format("複製 {} 失敗({})", bundle.name, copy.detail);
  }
  if (const int failed = flush_tree(staging.staged()); failed != 0) {
    return fmt::format("複製 {} 失敗(寫不到磁碟上:{})", bundle.name, errno_text(failed));
  }
  if (const int failed = swap_in(staging.staged(), target); failed != 0) {
    return fmt::format("舊的外掛刪不掉({}):{}", shown(target), errno_text(failed));
  }
  // The renames themselves on the disk.
  if (const int failed = flush_entry(destination, true); failed != 0) {
    return fmt::format("複製 {} 失敗(寫不到磁碟上:{})", bundle.name, errno_text(failed));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resource_dir_of(const fs::path& executable) {
  if (!executable.is_absolute() || !executable.has_relative_path()) return std::nullopt;
  return executable.parent_path().parent_path() / "share" / "tovalune";
}

std::optional<fs::path> resource_dir() {
  // The kernel's path of the file that runs, links already resolved (with
  // " (deleted)" after the name once an update replaced it, which leaves the
  // folders as they are).
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return resource_dir_of(executable);
}

DawPluginPlaces DawPluginPlaces::of_process() {
  DawPluginPlaces places;
  places.resources = resource_dir();
  places.home = home_from(FolderSource::from_process());
  return places;
}

std::optional<fs::path> daw_plugin_source_dir(const std::optional<fs::path>& resources) {
  if (!resources) return std::nullopt;
  fs::path folder = *resources / DAW_PLUGIN_FOLDER;
  for (const DawPluginBundle& bundle : DAW_PLUGIN_BUNDLES) {
    std::error_code error;
    if (!fs::exists(folder / bundle.name, error)) return std::nullopt;
  }
  return folder;
}

bool daw_plugin_available() { return daw_plugin_source_dir(resource_dir()).has_value(); }

std::optional<std::string> install_daw_plugin_blocking(const fs::path& source, const DawPluginPlaces& places) {
  if (!places.home) return std::string(NO_HOME_FOLDER);
  std::vector<std::string> destinations;
  for (const DawPluginBundle& bundle : DAW_PLUGIN_BUNDLES) {
    const fs::path destination = *places.home / bundle.destination;
    std::error_code error;
    (void)fs::create_directories(destination, error);
    if (error) return fmt::format("建不了 {}:{}", shown(destination), shown(error));
    if (auto failed = replace_bundle(places.copy_program, bundle, source / bundle.name, destination / bundle.name)) {
      return failed;
    }
    destinations.push_back(escape_for_log(destination.string()));
  }
  // Standard error is the engine log once the engine started.
  const std::string line = fmt::format("DAW 外掛裝好了:{}\n", fmt::join(destinations, "、"));
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return std::nullopt;
}

Answer app_install_daw_plugin(const std::function<DawPluginPlaces()>& places) {
  try {
    const DawPluginPlaces where = places();
    const auto source = daw_plugin_source_dir(where.resources);
    if (!source) return Answer::error(std::string(DAW_PLUGIN_ABSENT));
    if (auto failed = install_daw_plugin_blocking(*source, where)) return Answer::error(std::move(*failed));
    return Answer::null();
  } catch (const std::exception& e) {
    return Answer::error(fmt::format("安裝外掛的執行緒出錯:{}", utf8_lossy(e.what())));
  } catch (...) {
    return Answer::error("安裝外掛的執行緒出錯:不明的例外");
  }
}

void add_daw_plugin_commands(CommandTable& table, std::function<DawPluginPlaces()> places) {
  table.add("app_install_daw_plugin",
            {CommandKind::async, [places = std::move(places)](const CommandArgs&, Respond respond) {
               respond(app_install_daw_plugin(places));
             }});
}

}  // namespace tova::app
