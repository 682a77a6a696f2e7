/*
 * Turns the peak words of the audio callbacks into levels per reader. take_fresh_peaks empties the
 * words it reads, so its result is the only copy of those peaks and has to go on to
 * hold_for_reader, which merges it into the other readers' entries and gives the caller its own
 * held levels. level_db then turns a single peak into decibels. The words are reached by relaxed
 * atomics, while the reader table depends on a lock its caller holds.
 */
#include "engine/src/ui/snapshot_meters.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/src/context/engine_context.h"

namespace tova {
namespace {

// Reading and clearing are one exchange: with a separate load and store, a peak raised in between
// would be lost.
float take_peak(std::atomic<std::uint32_t>& word) noexcept {
  return peak_value(word.exchange(0, std::memory_order_relaxed));
}

}  // namespace

HeldLevels take_fresh_peaks(EngineContext& context, std::size_t inputs, StreamBank bank) {
  HeldLevels fresh;
  const std::size_t n = std::min(inputs, context.input_peaks.size());
  // Sized once, up front: at most 32 inputs and 10 streams.
  fresh.inputs.reserve(n);
  fresh.streams.reserve(kListenMeters);
  for (std::size_t c = 0; c < n; ++c) fresh.inputs.push_back(take_peak(context.input_peaks[c]));
  // Every slot's peak word is swapped, used or not: a slot given to another
  // stream meanwhile starts from silence.
  const auto take_slot = [&](std::atomic<std::uint32_t>& stream_word, std::atomic<std::uint32_t>& peak_word) {
    const std::uint32_t stream = stream_word.load(std::memory_order_relaxed);
    const float peak = take_peak(peak_word);
    // The word holds the stream id plus one, which leaves 0 free to mark an unused slot: a word of
    // 8 is stream 7.
    if (stream != 0) fresh.streams.emplace_back(static_cast<std::uint16_t>(stream - 1), peak);
  };
  if (bank == StreamBank::live) {
    ListenState& live = context.listen_state;
    for (std::size_t slot = 0; slot < kListenMeters; ++slot) take_slot(live.meter_ids[slot], live.meter_levels[slot]);
  } else {
    for (StreamLevel& level : context.stream_levels) take_slot(level.stream, level.peak_bits);
  }
  fresh.monitor = take_peak(context.peak_levels[0]);
  fresh.live = take_peak(context.peak_levels[1]);
  return fresh;
}

HeldLevels hold_for_reader(SnapshotReaders& table, std::string_view reader, const HeldLevels& fresh, Instant now,
                           std::size_t inputs) {
  std::erase_if(table, [&](const auto& entry) {
    return entry.first != reader && entry.second.last_seen <= now && now - entry.second.last_seen >= SNAPSHOT_READER_EXPIRY;
  });
  // The caller's entry leaves the table before the eviction below, so its held peaks cannot be
  // dropped as the oldest.
  HeldLevels own;
  if (const auto it = table.find(reader); it != table.end()) {
    own = std::move(it->second.held);
    table.erase(it);
  }
  for (auto& [name, entry] : table) hold_levels(entry.held, fresh);
  // Stops one below the limit, because the caller's entry is added next.
  while (table.size() >= SNAPSHOT_READERS) {
    const auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    table.erase(oldest);
  }
  table.emplace(std::string(reader), SnapshotReader{now, HeldLevels{}});

  hold_levels(own, fresh);
  HeldLevels seen;
  seen.inputs.assign(own.inputs.begin(), own.inputs.begin() + static_cast<std::ptrdiff_t>(std::min(inputs, own.inputs.size())));
  seen.streams.reserve(fresh.streams.size());
  // A stream held earlier but absent from the fresh peaks is not returned, and its held peak is
  // gone, since the entry was put back empty.
  for (const auto& [id, peak] : fresh.streams) {
    const auto held = std::find_if(own.streams.begin(), own.streams.end(), [id = id](const auto& s) { return s.first == id; });
    seen.streams.emplace_back(id, held != own.streams.end() ? held->second : peak);
  }
  seen.monitor = own.monitor;
  seen.live = own.live;
  return seen;
}

std::optional<float> level_db(float peak) noexcept {
  // The negated comparison also turns away NaN.
  if (!(peak > 0.0f)) return std::nullopt;
  // Scaled by 100 before rounding to keep two decimals: a peak of 0.5 gives -602.06, rounded to
  // -602, so -6.02 dB.
  return std::round(2000.0f * std::log10(peak)) / 100.0f;
}

}  // namespace tova
