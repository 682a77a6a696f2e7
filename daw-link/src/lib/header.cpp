#include "daw-link/src/lib/header.h"

#include <algorithm>

namespace tova::daw {

// Orderings: a token swap is acq_rel, so a new owner sees everything the previous
// owner published and its own stores after the swap are ordered after it.
// Heartbeats and the sample rate are single aligned stores (release) and loads
// (acquire); they are advisory values, never guards of other memory.

PluginClaim claim_plugin_side(DawLinkHeader& h, std::uint64_t token, std::uint32_t sample_rate,
                              std::uint64_t now_ms) noexcept {
  std::uint64_t e = h.plugin_token.load(std::memory_order_acquire);
  if (e != token) {
    if (e != 0 && is_fresh(h.plugin_heartbeat_ms.load(std::memory_order_acquire), now_ms)) {
      return PluginClaim::not_owner;
    }
    if (!h.plugin_token.compare_exchange_strong(e, token, std::memory_order_acq_rel)) return PluginClaim::not_owner;
  }
  h.plugin_heartbeat_ms.store(now_ms, std::memory_order_release);
  h.sample_rate.store(sample_rate, std::memory_order_release);
  return PluginClaim::owner;
}

AppClaim claim_app_side(DawLinkHeader& h, std::uint64_t token, std::uint64_t now_ms) noexcept {
  std::uint64_t e = h.app_token.load(std::memory_order_acquire);
  if (e == token) {
    h.app_heartbeat_ms.store(now_ms, std::memory_order_release);
    return AppClaim::still_owner;
  }
  if (e != 0 && is_fresh(h.app_heartbeat_ms.load(std::memory_order_acquire), now_ms)) return AppClaim::refused;
  if (!h.app_token.compare_exchange_strong(e, token, std::memory_order_acq_rel)) return AppClaim::refused;
  h.app_heartbeat_ms.store(now_ms, std::memory_order_release);
  // Everything the plug-in queued before this claim belongs to nobody now.
  ring_jump_read(RingRef{h.send_write, h.send_read, nullptr}, h.send_write.load(std::memory_order_acquire));
  h.app_epoch.fetch_add(1, std::memory_order_acq_rel);
  return AppClaim::new_owner;
}

void release_plugin_side(DawLinkHeader& h, std::uint64_t token) noexcept {
  std::uint64_t e = token;
  if (h.plugin_token.compare_exchange_strong(e, 0, std::memory_order_acq_rel)) {
    h.plugin_heartbeat_ms.store(0, std::memory_order_release);
  }
}

void release_app_side(DawLinkHeader& h, std::uint64_t token) noexcept {
  std::uint64_t e = token;
  if (h.app_token.compare_exchange_strong(e, 0, std::memory_order_acq_rel)) {
    h.app_heartbeat_ms.store(0, std::memory_order_release);
  }
}

std::uint64_t ring_write(RingRef ring, std::span<const float> frames) noexcept {
  const std::uint64_t w = ring.write.load(std::memory_order_relaxed);  // ours
  // Acquire: the consumer finished reading the slots it freed before we reuse them.
  const std::uint64_t r = ring.read.load(std::memory_order_acquire);
  const std::uint64_t n = std::min<std::uint64_t>(ring_free(w, r), frames.size() / 2);
  for (std::uint64_t i = 0; i < n; ++i) {
    float* slot = ring.slots + 2 * ((w + i) & RING_MASK);
    slot[0] = frames[2 * i];
    slot[1] = frames[2 * i + 1];
  }
  ring.write.store(w + n, std::memory_order_release);
  return n;
}

std::uint64_t ring_read(RingRef ring, std::span<float> out) noexcept {
  std::uint64_t r = ring.read.load(std::memory_order_acquire);
  // Acquire: the samples below were written before this index was published.
  const std::uint64_t w = ring.write.load(std::memory_order_acquire);
  const std::uint64_t k = std::min<std::uint64_t>(ring_pending(w, r), out.size() / 2);
  for (std::uint64_t i = 0; i < k; ++i) {
    const float* slot = ring.slots + 2 * ((r + i) & RING_MASK);
    out[2 * i] = slot[0];
    out[2 * i + 1] = slot[1];
  }
  // Release: the producer may reuse the slots only after these copies.
  ring.read.compare_exchange_strong(r, r + k, std::memory_order_acq_rel, std::memory_order_relaxed);
  return k;
}

void ring_jump_read(RingRef ring, std::uint64_t target) noexcept {
  const std::uint64_t r = ring.read.load(std::memory_order_acquire);
  if (target > r) ring.read.store(target, std::memory_order_release);
}

bool ring_resync_read(RingRef ring) noexcept {
  std::uint64_t r = ring.read.load(std::memory_order_acquire);
  const std::uint64_t w = ring.write.load(std::memory_order_acquire);
  if (w >= r && w - r <= RING_FRAMES) return false;
  // A jump rule that moved the index meanwhile stands.
  ring.read.compare_exchange_strong(r, w, std::memory_order_acq_rel, std::memory_order_relaxed);
  return true;
}

}  // namespace tova::daw
