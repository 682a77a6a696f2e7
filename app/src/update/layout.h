#pragma once

// Where a self-updatable program lives. The per-user install (scripts/install-user)
// keeps every version in its own folder under one prefix P and points at the
// one that starts with a symlink:
//
//   P/versions/3.16.0/bin/tovalune        the running program
//   P/versions/3.16.0/share/tovalune/…
//   P/current -> versions/3.16.0          what ~/.local/bin/tovalune starts
//
// An update unpacks beside the others and swaps `current` by a rename, so the
// running version is never written to. A program anywhere else (a Debian
// package under /usr, a build tree) is never rewritten: it has no layout.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace tova::app::update {

// The program's file name under bin/.
inline constexpr std::string_view kProgramName = "tovalune";

struct Layout {
  std::filesystem::path prefix;  // P, canonical
  std::string version;           // the folder the running program is in
};

struct LayoutProbe {
  std::filesystem::path exe;  // the running program; empty: /proc/self/exe
  uid_t uid = 0;              // who must own P: the running user
  [[nodiscard]] static LayoutProbe running();
};

// [any-thread] The layout of `probe.exe` (its real path): it must be
// P/versions/<v>/bin/tovalune with P/current a symlink to versions/<v>, and P
// owned by `probe.uid` and writable. Otherwise an error saying which is not so.
[[nodiscard]] Result<Layout> find_layout(const LayoutProbe& probe);

}  // namespace tova::app::update
