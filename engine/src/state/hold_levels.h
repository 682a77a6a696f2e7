#pragma once

// The peaks one snapshot reader holds between its snapshots: the audio callbacks
// only raise their peak words and a snapshot swaps them with 0, so a peak taken
// by one reader is held for every other reader until its own next snapshot.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/src/rt/clock.h"

namespace tova {

// Linear peaks (1.0 = full scale) of one reader; empty lists and zero peaks
// when nothing is held.
struct HeldLevels {
  std::vector<float> inputs;                             // by input channel from 0
  std::vector<std::pair<std::uint16_t, float>> streams;  // (stream id, peak), first seen first
  float monitor = 0.0f;
  float live = 0.0f;
  bool operator==(const HeldLevels&) const = default;
};

// [any-thread] Merges `fresh` into `held`, keeping the larger of each pair. The
// held input list grows to the fresh one's length and never shrinks (a channel
// count that went down keeps the channels beyond it); a stream not held yet is
// appended. A fresh value that is not a number never replaces a held one, and a
// new stream's NaN is held as 0, so nothing held is ever NaN. Takes no lock: the
// caller holds the reader table's.
void hold_levels(HeldLevels& held, const HeldLevels& fresh);

// One reader of the snapshot: when it last read, and the peaks taken by the
// other readers since.
struct SnapshotReader {
  Instant last_seen{};
  HeldLevels held;
};

// The reader table, by reader name; at most SNAPSHOT_READERS entries.
using SnapshotReaders = std::map<std::string, SnapshotReader, std::less<>>;

// The event pump, state.get, the shell and a few page panels at most; a table
// that could grow with every name state.get is given would be memory the page
// can make the engine keep.
inline constexpr std::size_t SNAPSHOT_READERS = 8;

}  // namespace tova
