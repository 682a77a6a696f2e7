#include "engine/src/push/live_push.h"

#include <algorithm>

namespace tova {

PushTap::PushTap(std::shared_ptr<rt::SpscRing<float>> ring, std::size_t own_capacity_samples)
    : packet_(kMaxPacket, 0.0f), ring_(std::move(ring)), own_track_(own_capacity_samples) {}

std::optional<PushTap::Packet> PushTap::open(std::size_t m) noexcept {
  auto guard = lock_.try_lock();
  if (!guard) return std::nullopt;
  Packet packet(*this, std::move(*guard), std::min(m, kMaxFrames));
  float* p = packet_.data();
  p[0] = static_cast<float>(packet.frames_);
  p[1] = 0.0f;
  // The own track's block goes first; it is cut away again when nothing came.
  const std::span<float> samples(p + 4, 2 * packet.frames_);
  if (const std::optional<std::uint16_t> id = own_track_.read(packet.frames_, samples)) {
    p[2] = static_cast<float>(*id);
    p[3] = static_cast<float>(kFlagOwn);
    packet.length_ = 4 + 2 * packet.frames_;
    packet.blocks_ = 1;
  }
  return packet;
}

bool PushTap::Packet::add(std::uint16_t id, std::uint8_t flags, std::span<const float> left,
                          std::span<const float> right) noexcept {
  if (blocks_ >= kMaxBlocks) return false;
  float* p = tap_->packet_.data() + length_;
  p[0] = static_cast<float>(id);
  p[1] = static_cast<float>(flags);
  float* s = p + 2;
  const std::size_t n = std::min({frames_, left.size(), right.size()});
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = left[i];
    s[2 * i + 1] = right[i];
  }
  std::fill(s + 2 * n, s + 2 * frames_, 0.0f);
  length_ += 2 + 2 * frames_;
  ++blocks_;
  return true;
}

std::span<const float> PushTap::Packet::contents() const noexcept {
  return std::span<const float>(tap_->packet_.data(), length_);
}

void PushTap::Packet::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  tap_->packet_[1] = static_cast<float>(blocks_);
  if (!tap_->ring_->push_all(contents())) tap_->dropped_.fetch_add(1, std::memory_order_relaxed);
  guard_.reset();
}

void LivePush::publish_tap(std::shared_ptr<PushTap> tap) {
  std::shared_ptr<PushTap> old;
  {
    std::lock_guard lock(parked_mutex_);
    old = std::move(parked_);
  }
  tap_.store(std::move(tap));
}

void LivePush::park_tap() {
  std::shared_ptr<PushTap> taken = tap_.load();
  tap_.store(nullptr);
  std::shared_ptr<PushTap> old;
  std::lock_guard lock(parked_mutex_);
  old = std::exchange(parked_, std::move(taken));
}

void clear_live_push(LivePush& push) { (void)push; }

}  // namespace tova
