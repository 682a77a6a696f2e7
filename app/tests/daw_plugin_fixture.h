#pragma once

// What the plug-in installer's tests share: fixture bundles shaped like the
// real ones, a comparison of an installed bundle with its source that sees
// bytes, modes, times and links, and the child program that runs one
// installation (app_daw_plugin_install_child).

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "app/tests/test_files.h"

namespace tova::app::daw_plugin_fixture {

namespace fs = std::filesystem;

// The modification time the fixture gives every entry, well in the past: a
// copy that does not keep times shows the time of the copy.
inline constexpr time_t FIXTURE_MTIME = 1'500'000'000;

inline void write_bytes(const fs::path& path, std::size_t size, char seed) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(seed + static_cast<char>(i * 7)));
}

inline void set_old_time(const fs::path& path) {
  const timeval times[2] = {{FIXTURE_MTIME, 0}, {FIXTURE_MTIME, 0}};
  ::lutimes(path.c_str(), times);
}

// `dir`/Tova Lune.clap (a 0755 file, `clap_bytes` long) and `dir`/Tova
// Lune.vst3, a folder with the module (0755, `so_bytes` long) under
// Contents/x86_64-linux, a 0644 file and a relative link inside; every entry at
// FIXTURE_MTIME.
inline void make_bundles(const fs::path& dir, std::size_t so_bytes = 4096, std::size_t clap_bytes = 3000) {
  const fs::path vst3 = dir / "Tova Lune.vst3";
  const fs::path arch = vst3 / "Contents" / "x86_64-linux";
  fs::create_directories(arch);
  write_bytes(dir / "Tova Lune.clap", clap_bytes, 'c');
  ::chmod((dir / "Tova Lune.clap").c_str(), 0755);
  write_bytes(arch / "Tova Lune.so", so_bytes, 's');
  ::chmod((arch / "Tova Lune.so").c_str(), 0755);
  std::ofstream(vst3 / "Contents" / "moduleinfo.json") << "{\"Name\":\"Tova Lune\"}\n";
  ::chmod((vst3 / "Contents" / "moduleinfo.json").c_str(), 0644);
  fs::create_symlink("x86_64-linux/Tova Lune.so", vst3 / "Contents" / "current.so");
  for (const fs::path& p : {dir / "Tova Lune.clap", arch / "Tova Lune.so", vst3 / "Contents" / "moduleinfo.json",
                            vst3 / "Contents" / "current.so", arch, vst3 / "Contents", vst3}) {
    set_old_time(p);
  }
}

// One entry's type, mode, time and content (a link's target) as text.
inline std::string describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
  if (S_ISLNK(st.st_mode)) return out + " -> " + fs::read_symlink(path).string();
  if (S_ISREG(st.st_mode)) return out + " " + test_files::read_file(path);
  return out;
}

// "" when `copy` is the same tree as `source` (a file or a folder, not
// followed through links inside); else the first difference.
inline std::string tree_difference(const fs::path& source, const fs::path& copy) {
  if (describe(source) != describe(copy)) return "differs: " + copy.string();
  if (!fs::is_directory(fs::symlink_status(source))) return "";
  std::set<std::string> a, b;
  for (const auto& e : fs::recursive_directory_iterator(source)) a.insert(fs::relative(e.path(), source).string());
  for (const auto& e : fs::recursive_directory_iterator(copy)) b.insert(fs::relative(e.path(), copy).string());
  if (a != b) return "other entries in " + copy.string();
  for (const auto& entry : a) {
    if (describe(source / entry) != describe(copy / entry)) return "differs: " + (copy / entry).string();
  }
  return "";
}

}  // namespace tova::app::daw_plugin_fixture
