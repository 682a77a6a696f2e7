#pragma once

// One run of the copy program over one bundle.

#include <filesystem>
#include <string>

namespace tova::app {

struct CopyRun {
  enum class End {
    copied,       // it exited with status 0
    not_started,  // it could not be started; `detail` is the system's error text
    failed,       // any other end; `detail` says how ("結束碼 1", "訊號 SIGKILL")
  };
  End end = End::not_started;
  std::string detail;
};

// [blocking] Runs `program` with exactly
//   -R -H --preserve=mode,timestamps -- <source> <target>
// and waits for it: no shell, the program's own standard streams and
// environment, every descriptor from 3 up closed, default signal dispositions
// and an empty signal mask (whatever the calling thread blocks).
//
// -R copies a folder with what it holds; -H follows `source` when it is a link
// (as the bundles' existence test does) and keeps the links inside a bundle as
// links, as a bundle-preserving copy must; the modes keep the module
// executable.
[[nodiscard]] CopyRun run_copy_program(const std::filesystem::path& program, const std::filesystem::path& source,
                                       const std::filesystem::path& target);

}  // namespace tova::app
