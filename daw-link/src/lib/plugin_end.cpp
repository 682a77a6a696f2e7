#include "daw-link/src/lib/plugin_end.h"

#include <algorithm>
#include <array>

#include "daw-link/src/sys/unix/os_sync.h"

namespace tova::daw {

Result<std::unique_ptr<PluginEnd>> PluginEnd::open(const std::filesystem::path& path) {
  auto link = daw_link_open(path);
  if (!link) return tl::unexpected(link.error());
  return std::make_unique<PluginEnd>(std::move(*link));
}

PluginEnd::PluginEnd(OpenedLink link) noexcept : mapping_(std::move(link.mapping)), token_(link.token) {}

PluginEnd::~PluginEnd() {
  if (mapping_) release_plugin_side(mapping_.header(), token_);
}

PluginClaim PluginEnd::heartbeat(std::uint32_t sample_rate, std::uint64_t now) noexcept {
  return claim_plugin_side(header(), token_, sample_rate, now);
}

bool PluginEnd::process(std::span<float> samples, std::uint64_t now) noexcept {
  DawLinkHeader& h = header();
  if (h.plugin_token.load(std::memory_order_acquire) != token_) return false;
  if (!is_fresh(h.app_heartbeat_ms.load(std::memory_order_acquire), now)) return false;

  const std::uint64_t frames = samples.size() / 2;
  h.block_frames.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX)),
                       std::memory_order_release);

  const RingRef back = return_ring(file());
  // A new app owner (or our first block): its return audio starts now.
  const std::uint64_t epoch = h.app_epoch.load(std::memory_order_acquire);
  if (last_epoch_.exchange(epoch, std::memory_order_acq_rel) != epoch) {
    ring_jump_read(back, back.write.load(std::memory_order_acquire));
  }

  const std::uint64_t sent = ring_write(send_ring(file()), samples.first(frames * 2));
  if (sent < frames) h.overflow_frames.fetch_add(frames - sent, std::memory_order_acq_rel);
  wake_app(h);

  // More than two blocks of return audio waiting: keep only the newest block, so
  // the return path never adds more than a block or two of delay.
  const std::uint64_t w = back.write.load(std::memory_order_acquire);
  if (ring_pending(w, back.read.load(std::memory_order_acquire)) > 2 * frames) {
    ring_jump_read(back, w >= frames ? w - frames : 0);
  }

  std::array<float, RETURN_PORTION_FRAMES * 2> scratch{};
  const std::size_t len = samples.size();
  for (std::size_t o = 0; o < len;) {
    const std::size_t chunk = std::min(len - o, scratch.size());
    const std::uint64_t got = ring_read(back, std::span<float>(scratch.data(), chunk));
    for (std::size_t i = 0; i < 2 * got; ++i) samples[o + i] += scratch[i];
    if (2 * got < chunk) break;  // the ring ran dry (or an odd last sample)
    o += chunk;
  }
  return true;
}

}  // namespace tova::daw
