#pragma once

// Test support: a fresh home folder under the system's temporary folder, removed
// with everything in it when the object goes. Tests find the link file in it with
// link_path_in(), never in the real home.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "daw-link/src/lib/link_file.h"

namespace tova::daw::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tova-daw-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) home_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path link() const { return link_path_in(home_); }

 private:
  std::filesystem::path home_;
};

}  // namespace tova::daw::testing
