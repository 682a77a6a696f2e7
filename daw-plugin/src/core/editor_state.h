#pragma once

// What the plug-in object, its Ticker thread and the editor share about one
// instance: the latest block size, the host's rate and the link's status. Each
// field is an atomic of its own and no lock guards them; a reader may see one
// field newer than another, which the editor's once-a-frame drawing tolerates.

#include <atomic>
#include <cstdint>

namespace tova::plugin {

// The link as the editor shows it (stored as a u8 in EditorState::status).
enum class LinkStatus : std::uint8_t {
  // This instance owns the link but the app's heartbeat is absent or stale; also
  // the value before the first Ticker cycle and after deactivate.
  app_not_open = 0,
  // This instance owns the link and the app's heartbeat is fresh.
  connected = 1,
  // Another instance owns the link; this one passes its audio through.
  other_plugin_owns = 2,
  // Opening the link file failed at initialize.
  file_unavailable = 3,
};

struct EditorState {
  // Frames in the latest block the host passed to process; 0 until the first.
  // One writer: process (audio thread).
  std::atomic<std::uint32_t> block_frames{0};
  // The host's rate in whole hertz (see sample_rate_hz). One writer: initialize.
  std::atomic<std::uint32_t> sample_rate{0};
  // A LinkStatus. Three writers that never overlap in time: initialize on a
  // failed open, the Ticker while it runs, deactivate after joining it.
  std::atomic<std::uint8_t> status{static_cast<std::uint8_t>(LinkStatus::app_not_open)};

  // [any-thread]
  LinkStatus link_status() const noexcept { return static_cast<LinkStatus>(status.load(std::memory_order_acquire)); }
  void set_status(LinkStatus s) noexcept { status.store(static_cast<std::uint8_t>(s), std::memory_order_release); }
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint8_t>::is_always_lock_free);

// The host's rate (hosts give a double) in whole hertz: truncated toward zero,
// negative and not-a-number give 0, anything at or above 2^32 gives 4294967295.
constexpr std::uint32_t sample_rate_hz(double rate) noexcept {
  if (!(rate > 0.0)) return 0;  // NaN compares false
  if (rate >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rate);
}

}  // namespace tova::plugin
