// One installation of the DAW plug-in, as the shell's worker runs it, in a
// process of its own, so a test sees its real standard error (the log line
// and the copy program's messages together) and can give it a mount namespace.
//
//   app_daw_plugin_install_child SOURCE [--home DIR] [--copy PROGRAM]
//                                [--tmpfs-vst3 SIZE [--old-read-only]] [--tmpfs-clap SIZE]
//                                [--old FOLDER] [--load PATH]...
//
// Without --home the home is the process's (HOME, else the user database).
// --tmpfs-vst3 (--tmpfs-clap) mounts a tmpfs of SIZE over DIR/.vst3 (DIR/.clap)
// first (run it under `unshare -rm`); --old-read-only puts an older bundle
// there and makes the tmpfs read-only. --old installs FOLDER's bundles first,
// as an older version (copied with cp). Prints "reply: null" or "reply: <error
// text>"; then with --old "same: <bundle>" or "changed: <bundle>: <why>" for
// each bundle compared with FOLDER's; with a tmpfs "vst3: <entry>" ("clap:
// <entry>") for each entry left in it; and for each --load, a path below the
// home that a host would load, "loaded: <path>" when dlopen takes it, else
// "not loaded: <path>: <why>". Exit status 77: the mount was refused.

#include <dlfcn.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <vector>

#include "app/src/daw_plugin/installer.h"
#include "app/tests/daw_plugin_fixture.h"

namespace fs = std::filesystem;

namespace {

bool mount_tmpfs(const fs::path& folder, const std::string& size) {
  fs::create_directories(folder);
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::printf("mount refused: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE [--home DIR] [--copy PROGRAM] [--tmpfs-vst3 SIZE [--old-read-only]] "
                 "[--tmpfs-clap SIZE] [--old FOLDER] [--load PATH]...\n",
                 argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  tova::app::DawPluginPlaces places = tova::app::DawPluginPlaces::of_process();
  std::string tmpfs_size;
  std::string tmpfs_clap_size;
  bool old_read_only = false;
  std::optional<fs::path> old;
  std::vector<std::string> loads;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      places.home = argv[++i];
    } else if (arg == "--copy" && i + 1 < argc) {
      places.copy_program = argv[++i];
    } else if (arg == "--tmpfs-vst3" && i + 1 < argc) {
      tmpfs_size = argv[++i];
    } else if (arg == "--tmpfs-clap" && i + 1 < argc) {
      tmpfs_clap_size = argv[++i];
    } else if (arg == "--old" && i + 1 < argc) {
      old = argv[++i];
    } else if (arg == "--load" && i + 1 < argc) {
      loads.emplace_back(argv[++i]);
    } else if (arg == "--old-read-only") {
      old_read_only = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  const fs::path home = places.home.value_or("/nonexistent");
  const fs::path vst3 = home / ".vst3";
  const fs::path clap = home / ".clap";
  if (!tmpfs_clap_size.empty() && !mount_tmpfs(clap, tmpfs_clap_size)) return 77;
  if (!tmpfs_size.empty()) {
    if (!mount_tmpfs(vst3, tmpfs_size)) return 77;
    if (old_read_only) {
      fs::create_directories(vst3 / "Tova Lune.vst3" / "Contents");
      std::ofstream(vst3 / "Tova Lune.vst3" / "Contents" / "old.txt") << "an older version\n";
      if (::mount(nullptr, vst3.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        std::printf("mount refused: read-only: %s\n", std::strerror(errno));
        return 77;
      }
    }
  }

  if (old) {
    for (const auto& bundle : tova::app::DAW_PLUGIN_BUNDLES) {
      const fs::path target = home / bundle.destination / bundle.name;
      fs::create_directories(target.parent_path());
      const std::string copy = "/bin/cp -R -H --preserve=mode,timestamps -- '" + (*old / bundle.name).string() +
                               "' '" + target.string() + "'";
      if (std::system(copy.c_str()) != 0) {
        std::printf("the older bundle could not be put in place: %s\n", copy.c_str());
        return 2;
      }
    }
  }

  const auto failed = tova::app::install_daw_plugin_blocking(source, places);
  std::printf("reply: %s\n", failed ? failed->c_str() : "null");
  if (old) {
    for (const auto& bundle : tova::app::DAW_PLUGIN_BUNDLES) {
      const std::string why = tova::app::daw_plugin_fixture::tree_difference(
          *old / bundle.name, home / bundle.destination / bundle.name);
      if (why.empty()) {
        std::printf("same: %s\n", std::string(bundle.name).c_str());
      } else {
        std::printf("changed: %s: %s\n", std::string(bundle.name).c_str(), why.c_str());
      }
    }
  }
  for (const auto& [folder, size, label] : {std::tuple{vst3, tmpfs_size, "vst3"}, {clap, tmpfs_clap_size, "clap"}}) {
    if (size.empty()) continue;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      std::printf("%s: %s\n", label, fs::relative(e.path(), folder).c_str());
    }
  }
  std::fflush(stdout);
  for (const auto& path : loads) {
    // What a host's scan does first; a module cut short fails here, or kills
    // the process with SIGBUS where its pages are missing.
    void* module = ::dlopen((home / path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) {
      std::printf("loaded: %s\n", path.c_str());
      ::dlclose(module);
    } else {
      std::printf("not loaded: %s: %s\n", path.c_str(), ::dlerror());
    }
    std::fflush(stdout);
  }
  return 0;
}
