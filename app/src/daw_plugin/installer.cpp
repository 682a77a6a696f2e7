#include "app/src/daw_plugin/installer.h"

#include <cstdio>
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

// Removes an older copy at `target`, whatever it is, looked at without
// following links: a dangling link there would look absent to a test that
// follows it, and cp then refuses to write through it. remove_all removes a
// link itself, never what it points to (a member's own build stays as it is).
std::optional<std::string> remove_old(const fs::path& target) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(target, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (!error) (void)fs::remove_all(target, error);
  if (!error) return std::nullopt;
  return fmt::format("舊的外掛刪不掉({}):{}", shown(target), shown(error));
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
    const fs::path target = destination / bundle.name;
    if (auto failed = remove_old(target)) return failed;
    const CopyRun copy = run_copy_program(places.copy_program, source / bundle.name, target);
    switch (copy.end) {
      case CopyRun::End::copied:
        break;
      case CopyRun::End::not_started:
        return fmt::format("複製外掛失敗:{}", utf8_lossy(copy.detail));
      case CopyRun::End::failed:
        return fmt::format("複製 {} 失敗({})", bundle.name, copy.detail);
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
