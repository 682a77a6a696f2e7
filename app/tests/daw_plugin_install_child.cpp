// One installation of the DAW plug-in, as the shell's worker runs it, in a
// process of its own, so a test sees its real standard error (the log line
// and the copy program's messages together) and can give it a mount namespace.
//
//   app_daw_plugin_install_child SOURCE [--home DIR] [--copy PROGRAM]
//                                [--tmpfs-vst3 SIZE [--old-read-only]]
//
// Without --home the home is the process's (HOME, else the user database).
// --tmpfs-vst3 mounts a tmpfs of SIZE over DIR/.vst3 first (run it under
// `unshare -rm`); --old-read-only puts an older bundle there and makes the
// tmpfs read-only. Prints "reply: null" or "reply: <error text>", then, with a
// tmpfs, "vst3: <entry>" for each entry left in it. Exit status 77: the mount
// was refused.

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "app/src/daw_plugin/installer.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOURCE [--home DIR] [--copy PROGRAM] [--tmpfs-vst3 SIZE [--old-read-only]]\n",
                 argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  tova::app::DawPluginPlaces places = tova::app::DawPluginPlaces::of_process();
  std::string tmpfs_size;
  bool old_read_only = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      places.home = argv[++i];
    } else if (arg == "--copy" && i + 1 < argc) {
      places.copy_program = argv[++i];
    } else if (arg == "--tmpfs-vst3" && i + 1 < argc) {
      tmpfs_size = argv[++i];
    } else if (arg == "--old-read-only") {
      old_read_only = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  const fs::path vst3 = places.home.value_or("/nonexistent") / ".vst3";
  if (!tmpfs_size.empty()) {
    fs::create_directories(vst3);
    const std::string options = "size=" + tmpfs_size;
    if (::mount("tmpfs", vst3.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      std::printf("mount refused: %s\n", std::strerror(errno));
      return 77;
    }
    if (old_read_only) {
      fs::create_directories(vst3 / "Tova Lune.vst3" / "Contents");
      std::ofstream(vst3 / "Tova Lune.vst3" / "Contents" / "old.txt") << "an older version\n";
      if (::mount(nullptr, vst3.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
        std::printf("mount refused: read-only: %s\n", std::strerror(errno));
        return 77;
      }
    }
  }

  const auto failed = tova::app::install_daw_plugin_blocking(source, places);
  std::printf("reply: %s\n", failed ? failed->c_str() : "null");
  if (!tmpfs_size.empty()) {
    for (const auto& e : fs::recursive_directory_iterator(vst3)) {
      std::printf("vst3: %s\n", fs::relative(e.path(), vst3).c_str());
    }
  }
  return 0;
}
