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

}  // namespace tova::app::update::test
