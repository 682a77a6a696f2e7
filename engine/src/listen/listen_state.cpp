/*
 * Mixes the buffered broadcast into the output and turns its timed level spans into the atomic
 * meter slots that the snapshot reads. The control thread swaps the tap in or out under the tap
 * lock, and the audio callback takes the same lock only when it is free. A mix advances the tap's
 * frame position, which decides which spans are shown, kept or freed.
 */
#include "engine/src/listen/listen_state.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tova {

namespace {

void raise_bits(std::atomic<std::uint32_t>& cell, float level) noexcept {
  // The bit patterns of non-negative floats order like the floats.
  if (!(level > 0.0f)) level = 0.0f;  // NaN and negatives would break that order
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
  std::uint32_t cur = cell.load(std::memory_order_relaxed);
  while (cur < bits && !cell.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

}  // namespace

void ListenState::install_tap(ListenTap tap) {
  std::optional<ListenTap> old;
  {
    // The old tap is moved out of the guarded block before it is destroyed, so freeing its rings
    // does not extend the time the audio callback finds the lock busy.
    auto guard = tap_.lock();
    old = std::exchange(*guard, std::move(tap));
  }
}

void ListenState::drop_tap() {
  std::optional<ListenTap> old;
  {
    auto guard = tap_.lock();
    old = std::exchange(*guard, std::nullopt);
  }
  // Once the slot is empty, mix_into returns before it touches the meters, so a mix cannot write
  // the dropped tap's levels back after this.
  for (std::size_t k = 0; k < kListenMeters; ++k) {
    meter_ids[k].store(0, std::memory_order_relaxed);
    meter_levels[k].store(0, std::memory_order_relaxed);
  }
}

void ListenState::mix_into(std::span<float> left, std::span<float> right, std::size_t m) noexcept {
  auto guard = tap_.try_lock();
  if (!guard) return;
  std::optional<ListenTap>& slot = **guard;
  if (!slot || !slot->audio || !slot->meters) return;
  ListenTap& tap = *slot;

  m = std::min({m, left.size(), right.size()});
  rt::SpscRing<float>& audio = *tap.audio;
  // Rounded down to an even count so that left and right stay paired: with m = 256 and 301 samples
  // readable, 300 are taken, which is 150 frames.
  const std::size_t e = std::min(2 * m, audio.readable()) & ~std::size_t{1};
  const auto pieces = audio.peek(e);
  for (std::size_t i = 0; i < e / 2; ++i) {
    left[i] += pieces[2 * i];
    right[i] += pieces[2 * i + 1];
  }
  audio.discard(e);
  const std::uint64_t before = tap.position;
  tap.position += e / 2;

  rt::SpscRing<MeterSpan>& meters = *tap.meters;
  const auto spans = meters.peek(meters.readable());
  std::size_t consumed_prefix = 0;
  bool prefix = true;
  std::uint64_t largest = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const MeterSpan& s = spans[k];
    if (s.start >= tap.position) break;
    if (s.end > before) {
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(s.count, kListenMeters));
      for (std::size_t j = 0; j < count; ++j) {
        const std::uint32_t id = static_cast<std::uint32_t>(s.ids[j]) + 1;
        // A slot that changes source must lose the old source's peak, because raise_bits can only
        // raise it.
        if (meter_ids[j].exchange(id, std::memory_order_relaxed) != id) {
          meter_levels[j].store(0, std::memory_order_relaxed);
        }
        raise_bits(meter_levels[j], s.levels[j]);
      }
      largest = std::max<std::uint64_t>(largest, count);
    }
    // Spans are freed from the front only: one still running keeps those after it.
    if (prefix && s.end <= tap.position) {
      ++consumed_prefix;
    } else {
      prefix = false;
    }
  }
  meters.discard(consumed_prefix);
  for (std::size_t j = static_cast<std::size_t>(largest); j < kListenMeters; ++j) {
    meter_ids[j].store(0, std::memory_order_relaxed);
    meter_levels[j].store(0, std::memory_order_relaxed);
  }
}

}  // namespace tova
