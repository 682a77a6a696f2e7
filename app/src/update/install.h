#pragma once

// Installing a verified release archive into the per-user layout (layout.h),
// and starting the installed program.
//
// The archive is a gzip tar whose names are relative to the installed tree's
// root (bin/tovalune, share/tovalune/…). It is unpacked into a fresh private
// folder beside the versions, checked, flushed to disk and renamed into
// versions/<v>; only then does a new `current` symlink replace the old one by a
// rename. A failure at any step before that leaves `current`, the running
// version and the versions folder as they were, and no staging folder behind.

#include <filesystem>
#include <string_view>

#include "app/src/update/layout.h"
#include "core/src/error.h"

namespace tova::app::update {

// [any-thread; one install at a time per layout] Unpacks `archive` as version
// `version` (already checked to be a semantic version: it names a folder) and
// switches `current` to it. Version folders older than the one `current`
// pointed to before are removed. The installed program's path, or an error
// saying what failed.
//
// Every entry's name is checked before anything is written: relative (a leading
// "./" is dropped), no ".." component. Files, folders and symlinks are taken;
// a symlink's target must be relative, with its ".." components only at its
// start and no more of them than the link's own depth, so it resolves inside
// the tree whatever the links it passes through (each checked the same way).
// Hard links, devices and FIFOs are refused; setuid, setgid and sticky bits
// are dropped. libarchive then refuses ".." and any write through a symlink,
// which is why entries are written under the staging folder's canonical path
// (a symlink anywhere above it would make it refuse every entry).
[[nodiscard]] Result<std::filesystem::path> install_release(const Layout& layout, std::string_view version,
                                                            std::string_view archive);

// [any-thread] Starts `program` with no arguments in a session of its own:
// standard input from /dev/null, standard output and error shared, every other
// descriptor closed, the same environment. It is not waited for.
[[nodiscard]] Result<void> spawn_detached(const std::filesystem::path& program);

}  // namespace tova::app::update
