#pragma once

// Installing a verified release archive into the per-user layout (layout.h),
// and starting the installed program.
//
// The archive is a gzip tar whose names are relative to the installed tree's
// root (bin/tovalune, share/tovalune/…). It is unpacked into a fresh private
// folder beside the versions, checked, flushed to disk and renamed into
// versions/<v>, flushed again; only then does a new `current` symlink replace
// the old one by a rename. That rename is the point of no return. A failure
// at any step before it leaves `current`, the running version and the versions
// folder as they were, and no staging folder behind; a failure after it (the
// install folder cannot be flushed) is reported, and both the new version that
// `current` names and the previous one stay.
//
// One install runs at a time per layout: each holds a lock on the versions
// folder, and a second one meanwhile is refused ("另一個更新正在安裝"). The
// holder removes what installs killed part-way left behind (staging folders,
// unrenamed links): with the lock free, none of them is in use.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/src/update/layout.h"
#include "core/src/error.h"

namespace tova::app::update {

// What a flush makes durable: one folder's entries (fsync(2)), or everything
// written to the file system the folder is on (syncfs(2): the unpacked tree's
// many files at once).
enum class FlushScope { folder, file_system };

// Flushes `folder` as `scope` says: 0, or the errno value of the failure. The
// install's one way to the disk's durability, so a test can make one step fail.
using FlushFolder = std::function<int(const std::filesystem::path& folder, FlushScope scope)>;

// [any-thread] The real flush: open(2) and fsync(2) or syncfs(2).
[[nodiscard]] int flush_folder(const std::filesystem::path& folder, FlushScope scope);

// [any-thread] Unpacks `archive` as version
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
                                                            std::string_view archive,
                                                            const FlushFolder& flush = flush_folder);

// [any-thread] Starts `program` with no arguments in a session of its own:
// standard input from /dev/null, standard output and error shared, every other
// descriptor closed, the same environment. It is not waited for.
[[nodiscard]] Result<void> spawn_detached(const std::filesystem::path& program);

}  // namespace tova::app::update
