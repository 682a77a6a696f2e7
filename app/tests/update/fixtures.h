#pragma once

// What the updater's tests share: key pairs and signatures made by Debian's
// minisign, the per-user layout in a private folder, and commands run through
// the shell.

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/tests/test_files.h"

namespace tova::app::update::test {

namespace fs = std::filesystem;
using test_files::private_folder;
using test_files::read_file;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `command` through /bin/sh, its output into the test's log; the exit
// status (-1 when it did not end normally).
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_minisign() { return run("minisign -v >/dev/null 2>&1") == 0; }

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // its terminating zero
  return out;
}

inline constexpr std::string_view kComment = "version:3.17.0 platform:linux-x86_64";

// A key pair made by `minisign -G -W` (no password) in a private folder.
struct SigningKey {
  fs::path dir;
  fs::path pub;
  fs::path sec;

  static SigningKey make() {
    SigningKey key;
    key.dir = private_folder("update-key");
    key.pub = key.dir / "k.pub";
    key.sec = key.dir / "k.sec";
    EXPECT_EQ(run("minisign -G -W -p " + key.pub.string() + " -s " + key.sec.string() + " >/dev/null"), 0);
    return key;
  }

  // The build setting: the .pub file in base64.
  [[nodiscard]] std::string setting() const { return base64(read_file(pub)); }

  // The .minisig text of `file`: "ED" (prehashed), or "Ed" when `legacy`.
  [[nodiscard]] std::string sign(const fs::path& file, std::string_view comment = kComment,
                                 bool legacy = false) const {
    const fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -m " + file.string() +
                  " -x " + sig.string() + " -t '" + std::string(comment) + "' </dev/null >/dev/null"),
              0);
    return read_file(sig);
  }
};

// A per-user layout in a fresh private folder running `version`: the running
// program's path (P/versions/<version>/bin/tovalune, P/current -> versions/<version>).
inline fs::path make_prefix(std::string_view version) {
  const fs::path prefix = fs::canonical(private_folder("update-prefix"));
  const fs::path program = prefix / "versions" / version / "bin" / "tovalune";
  write_file(program, "#!/bin/sh\n");
  fs::create_directory_symlink(fs::path("versions") / version, prefix / "current");
  return program;
}

// A release tree in `dir` whose program is `program`, with a file and a setuid
// helper beside it.
inline fs::path release_tree(const fs::path& dir, std::string_view program) {
  const fs::path tree = dir / "tree";
  fs::remove_all(tree);
  write_file(tree / "bin" / "tovalune", program);
  fs::permissions(tree / "bin" / "tovalune", fs::perms(0755));
  write_file(tree / "share" / "tovalune" / "readme.txt", "notes");
  write_file(tree / "share" / "tovalune" / "helper", "#!/bin/sh\n");
  fs::permissions(tree / "share" / "tovalune" / "helper", fs::perms(06755));
  return tree;
}

struct Release {
  std::string name;      // the archive's file name
  std::string archive;   // its bytes
  std::string manifest;  // linux.json
};

// scripts/make-release over `tree`, offering the archive under `base_url`.
inline Release make_release(const SigningKey& key, const fs::path& tree, std::string_view version,
                            std::string_view base_url, std::string_view architecture) {
  const fs::path out = tree.parent_path() / "out";
  EXPECT_EQ(run(std::string(UPDATE_SCRIPTS_DIR) + "/make-release " + tree.string() + " " + std::string(version) + " " +
                key.sec.string() + " " + std::string(base_url) + " " + out.string() + " " +
                std::string(architecture) + " </dev/null >/dev/null"),
            0);
  Release release;
  release.name = "tovalune-" + std::string(version) + "-linux-" + std::string(architecture) + ".tar.gz";
  release.archive = read_file(out / release.name);
  release.manifest = read_file(out / "linux.json");
  return release;
}

}  // namespace tova::app::update::test
