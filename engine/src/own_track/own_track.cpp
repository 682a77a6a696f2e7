/*
 * Moves stereo pairs between two callbacks through one ring of samples, with a try-lock for each
 * end. A Writer keeps its lock for its lifetime, and its destructor publishes the pair count from
 * which the next read sizes the backlog it tolerates. The ring counts samples while callers count
 * frames, hence the factors of two.
 */
#include "engine/src/own_track/own_track.h"

#include <algorithm>
#include <array>

namespace tova {

// Rounded down to whole stereo pairs, at least one: 7 becomes 6, and 1 becomes 2.
OwnTrack::OwnTrack(std::size_t capacity_samples) : ring_(std::max<std::size_t>(2, capacity_samples & ~std::size_t{1})) {}

OwnTrack::Writer::Writer(OwnTrack& track, rt::TryMutex<char>::Guard guard) noexcept
    : track_(&track), guard_(std::move(guard)) {}

OwnTrack::Writer::Writer(Writer&& other) noexcept
    : track_(std::exchange(other.track_, nullptr)),
      guard_(std::move(other.guard_)),
      pushed_(other.pushed_),
      overflow_(other.overflow_) {
  other.guard_.reset();
}

OwnTrack::Writer::~Writer() {
  // A moved-from Writer has no track and must not publish. Otherwise the stores run before guard_
  // is destroyed, so still under the lock.
  if (track_ == nullptr) return;
  track_->writer_block_.store(pushed_, std::memory_order_relaxed);
  if (overflow_) track_->glitches_.fetch_add(1, std::memory_order_relaxed);
}

void OwnTrack::Writer::push(float left, float right) noexcept {
  const std::array<float, 2> pair{left, right};
  if (track_->ring_.push_all(pair)) {
    ++pushed_;
  } else {
    overflow_ = true;
  }
}

std::optional<OwnTrack::Writer> OwnTrack::try_writer() noexcept {
  auto guard = writer_.try_lock();
  if (!guard) return std::nullopt;
  return Writer(*this, std::move(*guard));
}

std::uint32_t read_own_ring(rt::SpscRing<float>& ring, std::size_t n, std::uint64_t block,
                            std::span<float> dest) noexcept {
  std::uint32_t glitches = 0;
  n = std::min(n, dest.size() / 2);
  const std::size_t limit = n + 2 * std::max<std::uint64_t>(n, block);
  const std::size_t avail = ring.readable() / 2;
  // With n = 64 and block = 256 the limit is 576 frames; 600 waiting loses the oldest 24.
  if (avail > limit) {
    ring.discard(2 * (avail - limit));
    ++glitches;
  }
  const std::size_t w = std::min(n, ring.readable() / 2);
  const std::size_t got = ring.pop(dest.first(2 * w));
  std::fill(dest.begin() + static_cast<std::ptrdiff_t>(got), dest.begin() + static_cast<std::ptrdiff_t>(2 * n), 0.0f);
  if (w < n) ++glitches;
  return glitches;
}

std::optional<std::uint16_t> OwnTrack::read(std::size_t n, std::span<float> dest) noexcept {
  auto guard = reader_.try_lock();
  if (!guard) return std::nullopt;
  const std::optional<std::uint16_t> id = track_id();
  if (!id) {
    ring_.clear();
    return std::nullopt;
  }
  const std::uint32_t g = read_own_ring(ring_, n, writer_block(), dest);
  if (g != 0) glitches_.fetch_add(g, std::memory_order_relaxed);
  return id;
}

}  // namespace tova
