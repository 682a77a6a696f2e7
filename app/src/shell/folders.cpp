/*
 * Works out the data, logs and cache folders from environment variables and the user database, and
 * keeps the process-wide choice of logs folder. The `_in` functions depend only on their
 * arguments, while the process versions read a fresh FolderSource on each call and join it with
 * the one home that home_dir() settled. The chosen logs folder sits behind a mutex, and
 * shell_log_path() falls back on it while the engine has no log path to give.
 */
#include "app/src/shell/folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/src/context/context.h"
#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/state/log_path.h"

namespace tova::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnFolderName = "Tovalune";

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A folder a variable names, when it is usable: text, not empty, absolute.
std::optional<fs::path> usable_folder(const std::optional<std::string>& value) {
  // The empty test has to come before the look at the first character. "/srv/x" passes; "srv/x"
  // and "~/x" do not, since nothing here expands a tilde.
  if (!value || value->empty() || !valid_utf8(*value) || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<std::string> user_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, and cast to size_t that would ask for an
  // enormous buffer.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user simply has no entry, so the return
  // value alone is not enough.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied out before the buffer goes.
  return std::string(found->pw_dir);
}

std::string_view folder_name(std::string_view identifier) {
  return identifier == generate_context().identifier ? kOwnFolderName : identifier;
}

// With home "/home/u" and fallback ".local/state", an unset or relative `xdg` gives
// "/home/u/.local/state"; "/srv/state" is taken as it is and the home plays no part.
fs::path base_or(const std::optional<std::string>& xdg, const fs::path& home, const char* fallback) {
  if (auto folder = usable_folder(xdg)) return *folder;
  return home / fallback;
}

// The run's private home, made once when neither HOME nor the user database
// gives one; it is left behind on purpose (it holds the run's settings and log).
fs::path private_run_home() {
  // mkdtemp replaces the X's in place, so this must be a writable string, and afterwards it holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / "tovalune-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "沒有家目錄,臨時資料夾也建不了\n");
    return fs::path("/nonexistent");
  }
  std::fprintf(stderr, "沒有家目錄(HOME、使用者資料庫都沒有),這次用 %s\n", escape_for_log(pattern).c_str());
  return fs::path(pattern);
}

std::mutex g_logs_mutex;
// Empty until set_logs_dir_once succeeds, then never changed; guarded by g_logs_mutex.
std::optional<fs::path> g_logs_dir;

}  // namespace

FolderSource FolderSource::from_process() {
  FolderSource source;
  source.home = env_bytes("HOME");
  source.user_home = user_database_home();
  source.xdg_data_home = env_bytes("XDG_DATA_HOME");
  source.xdg_state_home = env_bytes("XDG_STATE_HOME");
  source.xdg_cache_home = env_bytes("XDG_CACHE_HOME");
  return source;
}

std::optional<fs::path> home_from(const FolderSource& source) {
  if (auto home = usable_folder(source.home)) return home;
  return usable_folder(source.user_home);
}

fs::path data_dir_in(const FolderSource& source, const fs::path& home, std::string_view identifier) {
  return base_or(source.xdg_data_home, home, ".local/share") / folder_name(identifier);
}

fs::path logs_dir_in(const FolderSource& source, const fs::path& home, std::string_view identifier) {
  return base_or(source.xdg_state_home, home, ".local/state") / folder_name(identifier);
}

fs::path cache_dir_in(const FolderSource& source, const fs::path& home, std::string_view identifier) {
  return base_or(source.xdg_cache_home, home, ".cache") / folder_name(identifier);
}

fs::path home_dir() {
  // The static's initialiser runs once even when threads race here, so at most one private folder
  // is made, and a later change of HOME moves nothing.
  static const fs::path home = [] {
    if (auto found = home_from(FolderSource::from_process())) return *found;
    return private_run_home();
  }();
  return home;
}

fs::path data_dir(std::string_view identifier) {
  return data_dir_in(FolderSource::from_process(), home_dir(), identifier);
}

fs::path logs_dir(std::string_view identifier) {
  return logs_dir_in(FolderSource::from_process(), home_dir(), identifier);
}

fs::path cache_dir(std::string_view identifier) {
  return cache_dir_in(FolderSource::from_process(), home_dir(), identifier);
}

bool set_logs_dir_once(const fs::path& folder) {
  std::lock_guard lock(g_logs_mutex);
  // Test and store share one lock, so of two racing callers exactly one gets true.
  if (g_logs_dir) return false;
  g_logs_dir = folder;
  return true;
}

fs::path current_logs_dir() {
  {
    std::lock_guard lock(g_logs_mutex);
    if (g_logs_dir) return *g_logs_dir;
  }
  // Worked out afresh and not stored, so asking early does not use up the single choice.
  return logs_dir(generate_context().identifier);
}

fs::path shell_log_path() {
  if (auto engine_log = log_file_path()) return *engine_log;
  return current_logs_dir() / "Tovalune.log";
}

}  // namespace tova::app
