#pragma once

// The plug-in's end of the DAW link: the file duties of one plug-in instance.
// The plug-in deliverable wraps it: its ticker thread calls heartbeat() every
// 100 ms, the DAW's audio thread calls process() for every block. Only one
// instance on the machine exchanges audio at a time: the one whose token is in
// plugin_token.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/src/error.h"
#include "daw-link/src/lib/header.h"
#include "daw-link/src/lib/link_file.h"

namespace tova::daw {

class PluginEnd {
 public:
  // [control-thread] Opens the link file at `path` (see daw_link_open).
  [[nodiscard]] static Result<std::unique_ptr<PluginEnd>> open(const std::filesystem::path& path);

  explicit PluginEnd(OpenedLink link) noexcept;
  PluginEnd(const PluginEnd&) = delete;
  PluginEnd& operator=(const PluginEnd&) = delete;
  // [control-thread] Gives the plug-in side back when it is still ours (token and
  // heartbeat cleared), then unmaps. No other thread may use the end meanwhile.
  ~PluginEnd();

  // [ticker-thread] One heartbeat: claims or renews the plug-in side and, as
  // owner, stamps the heartbeat and publishes the DAW's rate in Hz.
  PluginClaim heartbeat(std::uint32_t sample_rate, std::uint64_t now = now_ms()) noexcept;

  // [audio-thread] Exchanges one DAW block, `samples` being interleaved stereo
  // frames (an odd last sample takes part in nothing): sends the block to the app
  // and adds the app's return audio into `samples`. Returns false, touching
  // nothing, when this end does not own the plug-in side or the app's heartbeat
  // is not fresh. Allocates nothing, takes no lock; the only system call is the
  // optional wake.
  bool process(std::span<float> samples, std::uint64_t now = now_ms()) noexcept;

  std::uint64_t token() const noexcept { return token_; }
  DawLinkFile& file() const noexcept { return mapping_.file(); }
  DawLinkHeader& header() const noexcept { return mapping_.header(); }

  // Return audio is added through a scratch buffer of this many frames on the
  // stack (2 KiB), one compare-and-swap per portion.
  static constexpr std::uint64_t RETURN_PORTION_FRAMES = 256;

 private:
  LinkMapping mapping_;
  std::uint64_t token_;
  // The app_epoch of the last exchange; all ones so the first block after opening
  // counts as a new epoch and drops return audio left from before.
  std::atomic<std::uint64_t> last_epoch_{~std::uint64_t{0}};
};

}  // namespace tova::daw
