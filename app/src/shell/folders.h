#pragma once

// Where the program keeps its data, its logs and WebKit's cache.
//
//   data   $XDG_DATA_HOME/Tovalune   (default ~/.local/share/Tovalune)
//   logs   $XDG_STATE_HOME/Tovalune  (default ~/.local/state/Tovalune)
//   cache  $XDG_CACHE_HOME/Tovalune  (default ~/.cache/Tovalune)
//
// Under an identifier other than the program's own, the identifier replaces
// "Tovalune". The logs get a folder of their own because the state folder is
// shared by every program of the member. An XDG value that is empty or relative
// is ignored, as the XDG base-directory rules ask.
//
// The home folder is HOME (when it is valid UTF-8 and absolute), else the user
// database's entry, else one private folder made for the run: never a shared,
// world-writable place such as /tmp, since the home holds settings and tools the
// program runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tova::app {

// What the folders are worked out from: the process's environment and user
// database, or a test's table.
struct FolderSource {
  std::optional<std::string> home;       // HOME, any bytes
  std::optional<std::string> user_home;  // the user database's home of the real user
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> xdg_cache_home;

  // [any-thread] This process's. Not safe against a concurrent setenv.
  static FolderSource from_process();
};

// [any-thread] The home folder `source` gives; none when neither HOME nor the
// user database gives a usable one.
[[nodiscard]] std::optional<std::filesystem::path> home_from(const FolderSource& source);

// [any-thread] The folders under `home` for `identifier`.
[[nodiscard]] std::filesystem::path data_dir_in(const FolderSource& source, const std::filesystem::path& home,
                                                std::string_view identifier);
[[nodiscard]] std::filesystem::path logs_dir_in(const FolderSource& source, const std::filesystem::path& home,
                                                std::string_view identifier);
[[nodiscard]] std::filesystem::path cache_dir_in(const FolderSource& source, const std::filesystem::path& home,
                                                 std::string_view identifier);

// The same for this process. The first call settles the home folder for the
// run: when it has to make the private folder it says so once on standard
// error. [any-thread]
[[nodiscard]] std::filesystem::path home_dir();
[[nodiscard]] std::filesystem::path data_dir(std::string_view identifier);
[[nodiscard]] std::filesystem::path logs_dir(std::string_view identifier);
[[nodiscard]] std::filesystem::path cache_dir(std::string_view identifier);

// The process's logs folder as set-up chose it: the first call of
// set_logs_dir_once wins, later ones change nothing (false). Until then
// current_logs_dir() is the logs folder of the program's own identifier.
// [any-thread]
bool set_logs_dir_once(const std::filesystem::path& folder);
[[nodiscard]] std::filesystem::path current_logs_dir();

// [any-thread] The log the member is told about: the engine's log once the
// engine opened it, else Tovalune.log in current_logs_dir().
[[nodiscard]] std::filesystem::path shell_log_path();

}  // namespace tova::app
