#pragma once

// Installing the DAW plug-in: the program's two bundles copied from its own
// resources into the member's plug-in folders, where a DAW's scan finds them.
//
// The layout the program runs from (the build tree, an install prefix, the
// self-update's tree):
//
//   <root>/bin/tovalune
//   <root>/share/tovalune/DAW Plugin/Tova Lune.clap         the CLAP plug-in (one file)
//   <root>/share/tovalune/DAW Plugin/Tova Lune.vst3/...     the VST3 bundle (a folder)
//
// and where they go, the Linux user folders of both formats:
//
//   ~/.clap/Tova Lune.clap
//   ~/.vst3/Tova Lune.vst3
//
// Each installation replaces an older copy as a whole, and only with a whole
// newer one: the bundle is copied beside the target, flushed, then renamed
// into its place, so no file of an older version survives beside the new one,
// and a copy that fails (a full disk) leaves the older bundle where a DAW
// loads it rather than a module cut short.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/bridge/dispatch.h"

namespace tova::app {

// One bundle of the plug-in: its name in the source folder and at the target,
// and the folder it goes into, relative to the home folder.
struct DawPluginBundle {
  std::string_view name;
  std::string_view destination;
};

// In installation order: the first failure ends a run, and what was copied
// before it stays installed.
inline constexpr std::array<DawPluginBundle, 2> DAW_PLUGIN_BUNDLES{{
    {"Tova Lune.clap", ".clap"},
    {"Tova Lune.vst3", ".vst3"},
}};

// The plug-in's folder inside the resource folder.
inline constexpr std::string_view DAW_PLUGIN_FOLDER = "DAW Plugin";

// coreutils' cp; run without a shell.
inline constexpr std::string_view COPY_PROGRAM = "/bin/cp";

// The reply texts of the failures that carry no detail.
inline constexpr std::string_view DAW_PLUGIN_ABSENT = "這個版本沒有附 DAW 外掛";
inline constexpr std::string_view NO_HOME_FOLDER = "找不到家目錄";

// [any-thread] <root>/share/tovalune, <root> being two levels above the
// running executable's real path (/proc/self/exe), so a link to the program
// (~/.local/bin/tovalune) resolves to the tree of the version that runs. None
// when the executable's path cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> resource_dir();

// [any-thread] The same for an executable at `executable` (a real path).
[[nodiscard]] std::optional<std::filesystem::path> resource_dir_of(const std::filesystem::path& executable);

// Where an installation reads from and writes to: the running program's own,
// or a test's.
struct DawPluginPlaces {
  std::optional<std::filesystem::path> resources;  // none: the resource folder was not resolved
  std::optional<std::filesystem::path> home;       // none: no home folder
  std::filesystem::path copy_program{COPY_PROGRAM};

  // [any-thread] This process's: resource_dir(); HOME when it is set, valid
  // UTF-8 and absolute, else the user database's home (never the shell's
  // temporary fall-back folder: a plug-in installed there would never be
  // found); /bin/cp.
  [[nodiscard]] static DawPluginPlaces of_process();
};

// [any-thread] The plug-in folder in `resources` when both bundles of the
// table exist in it (after following links; files or folders alike), else
// none.
[[nodiscard]] std::optional<std::filesystem::path> daw_plugin_source_dir(
    const std::optional<std::filesystem::path>& resources);

// [any-thread] For app_info: whether this process's resources hold both
// bundles, so the page offers only an installation that can succeed.
[[nodiscard]] bool daw_plugin_available();

// [blocking: a "shell-async" worker] Installs both bundles from `source` into
// `places`' home, in table order: the destination folder made with its parents
// (0777 before the umask); the copy program run as
//   cp -R -H --preserve=mode,timestamps -- <source>/<bundle> <staged>
// with the program's own standard streams, so its messages land in the engine
// log, <staged> being a new name in a private folder beside the target; the
// copy flushed and renamed over the target (an older bundle, a link as a link,
// never what it points to). A failure removes the staged copy and leaves the
// target as it was; the staging folders of installations killed part-way go
// at the next. On success writes "DAW 外掛裝好了:<both folders>" to standard
// error. Returns the reply's error text on the first failure, none on success.
[[nodiscard]] std::optional<std::string> install_daw_plugin_blocking(const std::filesystem::path& source,
                                                                     const DawPluginPlaces& places);

// [blocking: a "shell-async" worker] The command's whole run: the source
// folder, then the installation. An exception escaping the work becomes the
// reply "安裝外掛的執行緒出錯:{what}".
[[nodiscard]] Answer app_install_daw_plugin(const std::function<DawPluginPlaces()>& places);

// [main-thread, start-up] Registers app_install_daw_plugin (async, no
// arguments). `places` is asked on each run, so HOME is read when the member
// installs.
void add_daw_plugin_commands(CommandTable& table,
                             std::function<DawPluginPlaces()> places = &DawPluginPlaces::of_process);

}  // namespace tova::app
