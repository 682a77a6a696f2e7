#pragma once

// What the YouTube tests share: a private folder, the progress they saw, and a
// context over a fixture tool table.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/youtube/fetch.h"
#include "app/src/youtube/tools.h"

namespace tova::app::test {

// A folder of the test's own, removed with everything in it.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tova-yt-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// Every progress report, in order.
struct ProgressLog {
  std::mutex mutex;
  std::vector<YoutubeProgress> seen;
  ProgressSink sink() {
    return [this](const YoutubeProgress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
    };
  }
  std::vector<YoutubeProgress> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A row whose digest and size are those of `content`.
inline YoutubeTool row_for(std::string name, std::string url, std::string_view content) {
  return YoutubeTool{std::move(name), std::move(url), sha256_hex(content), content.size()};
}

}  // namespace tova::app::test
