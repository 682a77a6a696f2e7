#pragma once

// Finding, opening and mapping the DAW link file, and the tokens that name each
// opened end. Both deliverables call exactly this code, so they agree on the path,
// the size and the header repair.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "daw-link/src/lib/header.h"

namespace tova::daw {

// ---- Location -----------------------------------------------------------------

// The link file below a home folder: <home>/.local/share/Tova Lune/daw-link.
std::filesystem::path link_path_in(const std::filesystem::path& home);

// The home folder from its two sources, in order: the user database's entry, then
// HOME. An empty value counts as absent. None when both are absent: the link is
// then refused rather than put in a folder other users share.
std::optional<std::string> choose_home(std::optional<std::string_view> user_database,
                                       std::optional<std::string_view> home_variable);

// [any-thread] The current user's home folder (getpwuid_r of getuid, else HOME).
std::optional<std::string> home_folder();

// [any-thread] The link file's path for this user, or an error when there is no
// home folder.
[[nodiscard]] Result<std::filesystem::path> link_path();

// ---- Time and tokens ----------------------------------------------------------

// Whole milliseconds since the Unix epoch of a wall-clock reading; 0 before it.
std::uint64_t wall_ms(std::chrono::system_clock::time_point t) noexcept;
// [any-thread] The heartbeat clock: wall_ms of the real-time clock now.
std::uint64_t now_ms() noexcept;

// [any-thread] A new nonzero token naming one opened end. SplitMix64 over a
// per-process seed (process id and start time), so tokens never repeat within a
// process and differ between processes. Lock-free.
std::uint64_t new_token() noexcept;

// ---- Mapping ------------------------------------------------------------------

// Owns one shared read-write mapping of the link file; unmaps it when destroyed.
// The file itself stays on disk.
class LinkMapping {
 public:
  LinkMapping() = default;
  LinkMapping(DawLinkFile* file, std::size_t length) noexcept : file_(file), length_(length) {}
  LinkMapping(LinkMapping&& other) noexcept;
  LinkMapping& operator=(LinkMapping&& other) noexcept;
  LinkMapping(const LinkMapping&) = delete;
  LinkMapping& operator=(const LinkMapping&) = delete;
  ~LinkMapping();

  DawLinkFile& file() const noexcept { return *file_; }
  DawLinkHeader& header() const noexcept { return file_->header; }
  std::size_t length() const noexcept { return length_; }
  explicit operator bool() const noexcept { return file_ != nullptr; }

 private:
  DawLinkFile* file_ = nullptr;
  std::size_t length_ = 0;
};

struct OpenedLink {
  LinkMapping mapping;
  std::uint64_t token = 0;
};

// [any-thread, not real-time] Opens or creates the link file at `path` and maps
// it, claiming nothing:
//   - missing folders are created 0700; the file is created 0600, never truncated;
//   - the file is opened without following a symbolic link, and refused unless it
//     is a regular file owned by this user with no permission bit for the group or
//     the others (another local user must not read the room mix or inject audio);
//     the mode is never changed, only reported;
//   - a file shorter than 0x21000 bytes grows to 0x21000; a longer one keeps its
//     length and only its first 0x21000 bytes are mapped; the disk blocks of those
//     bytes are allocated now (posix_fallocate), so a full disk fails the open
//     instead of a later write into the mapping (SIGBUS);
//   - a header whose magic or version is wrong is repaired: both tokens and both
//     heartbeats are cleared, then version and magic written (magic last); rings,
//     indices, app_epoch and the counters keep what the file holds.
// Returns the mapping with a new token, or the error of the step that failed (the
// descriptor is closed and nothing stays mapped).
[[nodiscard]] Result<OpenedLink> daw_link_open(const std::filesystem::path& path);

}  // namespace tova::daw
