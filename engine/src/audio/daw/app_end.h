#pragma once

// The app's end of the DAW link, and what the app keeps of the link per process:
// the read-only probe through which device listing and opening look at the file,
// and OWN_TOKENS, the tokens of this process's running DAW devices.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "daw-link/src/lib/header.h"
#include "daw-link/src/lib/link_file.h"
#include "engine/src/audio/backend.h"

namespace tova {

// The DAW device's name in every list, plan and request.
inline constexpr std::string_view DAW_DEVICE_NAME = "DAW(Tova Lune 外掛)";

// One opened app end: its own mapping of the link file and its own token.
// Released when destroyed: the app side goes back to free only if this end still
// owns it; then the file is unmapped.
class AppEnd {
 public:
  explicit AppEnd(daw::OpenedLink link) noexcept;
  AppEnd(const AppEnd&) = delete;
  AppEnd& operator=(const AppEnd&) = delete;
  ~AppEnd();

  // [any-thread] Claims or renews the app side (see daw::claim_app_side).
  daw::AppClaim claim(std::uint64_t now_ms) noexcept { return daw::claim_app_side(header(), token_, now_ms); }

  std::uint64_t token() const noexcept { return token_; }
  daw::DawLinkFile& file() const noexcept { return mapping_.file(); }
  daw::DawLinkHeader& header() const noexcept { return mapping_.header(); }

 private:
  daw::LinkMapping mapping_;
  std::uint64_t token_;
};

// OWN_TOKENS: the app tokens of this process's running DAW devices, so this
// process keeps offering the DAW device while one of its own devices holds the
// link. Guarded by its own mutex; no other lock is held while it is taken.
class OwnTokens {
 public:
  // [control-thread] Before a device claims the app side.
  void add(std::uint64_t token);
  // [any-thread] When the claim is refused or the device's thread ends.
  void remove(std::uint64_t token);
  // [any-thread]
  bool contains(std::uint64_t token) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> tokens_;
};

// [any-thread] The process's OWN_TOKENS.
OwnTokens& own_tokens() noexcept;

// [control-thread] Opens a probe: an app end that never claims and is only read.
// A failure writes "DAW 外掛的共享檔案打不開:{}" and gives none.
std::shared_ptr<const AppEnd> open_link_probe(const Result<std::filesystem::path>& path, AudioLog& log);

// [control-thread] The process's probe (`link_probe`), opened on the first call
// with that call's path and kept for the life of the process; once opening
// failed it stays absent (no second attempt).
std::shared_ptr<const AppEnd> link_probe(const Result<std::filesystem::path>& path, AudioLog& log = stderr_log());

// [any-thread] Whether the DAW device is offered: a live plug-in owns its side,
// and the app side is free, stale, or held by this very process.
bool daw_available(const AppEnd* probe, std::uint64_t now_ms, const OwnTokens& tokens = own_tokens());

}  // namespace tova
