#pragma once

// Small helpers the app's tests share for the files a run leaves behind: a
// private folder, a file's whole content, how often a text appears in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tova::app::test_files {

// A new folder only this process uses (mkdtemp), named after `what`.
inline std::filesystem::path private_folder(std::string_view what) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tovalune-" + std::string(what) + "-XXXXXX")).string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  return pattern;
}

// The whole file; empty when it cannot be read (not yet written, say).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace tova::app::test_files
