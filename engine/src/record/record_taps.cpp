/*
 * Carries one output callback's audio from the mixer to the recording's rings. open() takes the
 * taps lock and clears the scratch rows, the add calls sum into those rows, and finish() copies
 * them to the rings and lets go of the lock. The returned Block holds the lock guard, so the rows
 * belong to one callback until it finishes or is destroyed. Routing, claims and the closed flag
 * arrive from other threads through atomics.
 */
#include "engine/src/record/record_taps.h"

#include <algorithm>

namespace tova {

TrackRings::TrackRings(std::size_t capacity_samples) {
  for (auto& r : rings_) r = std::make_unique<rt::SpscRing<float>>(capacity_samples);
}

RecordTaps::RecordTaps(Takes takes, std::shared_ptr<RecordShared> shared, std::shared_ptr<TrackRings> rings,
                       std::size_t own_capacity_samples)
    : takes_(takes),
      shared_(std::move(shared)),
      rings_(std::move(rings)),
      member_table_(new std::atomic<std::uint8_t>[65536]),
      scratch_(kRecordSlots * kScratchSamples, 0.0f),
      own_input_(own_capacity_samples) {
  for (std::size_t i = 0; i < 65536; ++i) member_table_[i].store(0, std::memory_order_relaxed);
  // The own-input track files under its slot number; without one it is emptied on
  // every read and delivers nothing.
  if (takes_.own) own_input_.set_track_id(static_cast<std::uint16_t>(kRecordOwnSlot));
}

void RecordTaps::close() {
  // Waits for a block in progress to end, so its pushes are complete before the flag rises.
  auto guard = lock_.lock();
  closed_.store(true, std::memory_order_release);
}

std::optional<RecordTaps::Block> RecordTaps::open(std::size_t m) noexcept {
  if (closed() || shared_->failed.load(std::memory_order_acquire)) return std::nullopt;
  // The callback must not wait for the lock: if it is taken, this call's audio goes unrecorded.
  auto guard = lock_.try_lock();
  if (!guard) return std::nullopt;
  // Checked again under the lock: close() sets the flag while holding it.
  if (closed()) return std::nullopt;
  // A larger request is clipped to what a row can hold: 5000 frames become 4096, or 8192 samples.
  Block block(*this, std::move(*guard), std::min(m, kMaxFrames));
  const std::size_t n = 2 * block.frames_;
  for (std::size_t r = 0; r < kRecordSlots; ++r) std::fill_n(block.row(r), n, 0.0f);
  if (takes_.own) {
    (void)own_input_.read(block.frames_, std::span<float>(block.row(kRecordOwnSlot), n));
    if (takes_.mix_own) {
      const float* own = block.row(kRecordOwnSlot);
      float* mix = block.row(kRecordMixSlot);
      for (std::size_t i = 0; i < n; ++i) mix[i] += own[i];
    }
  }
  return block;
}

float* RecordTaps::Block::row(std::size_t r) const noexcept { return taps_->scratch_.data() + r * kScratchSamples; }

void RecordTaps::Block::add_to_row(std::size_t r, std::span<const float> left, std::span<const float> right,
                                   float gl, float gr) noexcept {
  if (r >= kRecordSlots) return;
  float* dst = row(r);
  // When a span is shorter than the block, the rest of the row keeps the silence from open().
  const std::size_t n = std::min({frames_, left.size(), right.size()});
  for (std::size_t i = 0; i < n; ++i) {
    dst[2 * i] += left[i] * gl;
    dst[2 * i + 1] += right[i] * gr;
  }
}

bool RecordTaps::Block::add_member(std::uint16_t source_id, std::uint32_t channels, std::span<const float> left,
                                   std::span<const float> right) noexcept {
  const std::uint8_t entry = taps_->route_of(source_id);
  // Entries are slot + 1, so that 0 can mean unrouted: entry 3 feeds row 2.
  if (entry == 0 || entry > kRecordSlots) return false;
  const std::size_t slot = entry - 1u;
  RecordShared& shared = *taps_->shared_;
  if (shared.claimed[slot].load(std::memory_order_acquire) == 0) return false;
  // The count is held to 1 or 2: 0 is stored as 1, and 6 as 2.
  const std::uint8_t ch = channels == 0 ? 1 : static_cast<std::uint8_t>(std::min<std::uint32_t>(channels, 2));
  shared.channels[slot].store(ch, std::memory_order_relaxed);
  add_to_row(slot, left, right, 1.0f, 1.0f);
  return true;
}

void RecordTaps::Block::add_metronome(std::span<const float> clicks, float gl, float gr) noexcept {
  if (!taps_->takes_.metronome) return;
  add_to_row(kRecordMetronomeSlot, clicks, clicks, 1.0f, 1.0f);
  add_to_row(kRecordMixSlot, clicks, clicks, gl, gr);
}

void RecordTaps::Block::add_pgm(std::span<const float> left, std::span<const float> right, float gl,
                                float gr) noexcept {
  if (!taps_->takes_.pgm) return;
  add_to_row(kRecordPgmSlot, left, right, 1.0f, 1.0f);
  add_to_row(kRecordMixSlot, left, right, gl, gr);
}

void RecordTaps::Block::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  const std::size_t n = 2 * frames_;
  TrackRings& rings = *taps_->rings_;
  bool room = true;
  // Every ring is checked before the first push, since a push cannot be undone. The lock keeps
  // other blocks out and the reader only frees space, so the room found here cannot shrink. A
  // 480-frame block needs 960 free samples in each ring.
  for (std::size_t r = 0; r < kRecordSlots; ++r) room = room && rings.ring(r).writable() >= n;
  if (room) {
    for (std::size_t r = 0; r < kRecordSlots; ++r) {
      (void)rings.ring(r).push_all(std::span<const float>(row(r), n));
    }
    // Only pushed frames count, so the recording's length leaves out dropped blocks.
    taps_->frames_.fetch_add(frames_, std::memory_order_relaxed);
  } else {
    taps_->dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  guard_.reset();
}

}  // namespace tova
