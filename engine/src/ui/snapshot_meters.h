#pragma once

// The snapshot's level meters: the peaks the audio callbacks raise are taken out
// by each snapshot (swapped with 0) and handed to every reader of the table, so
// each reader sees the highest peak since its own previous snapshot however the
// event pump, state.get and the shell interleave.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/state/hold_levels.h"

namespace tova {

struct EngineContext;

// A reader that has not read for this long loses its held peaks to the other
// readers' snapshots (never to its own): the pump reads ten times a second, a
// panel that polls state.get now and then starts afresh.
inline constexpr std::chrono::seconds SNAPSHOT_READER_EXPIRY{10};

// Which of the two stream meter banks a snapshot reads: the live broadcast's
// sources for a member in the audience (or following the room as audience), the
// room's streams otherwise.
enum class StreamBank : bool { room, live };

// [any-thread] The fresh peaks, each word swapped with 0: the first `inputs`
// (at most 32) input channels, the ten slots of `bank` (every peak word, used or
// not; a slot whose stream word is 0 gives no entry), then the monitor and live
// peak words.
[[nodiscard]] HeldLevels take_fresh_peaks(EngineContext& context, std::size_t inputs, StreamBank bank);

// [any-thread, the reader table's lock held] Files `fresh` for every reader and
// returns the peaks `reader` sees: entries of other readers unseen for
// SNAPSHOT_READER_EXPIRY or longer go (an entry seen after `now` stays); the
// caller's own entry is taken out, every other entry holds the fresh peaks; the
// oldest entries go while the table is full; the caller's entry goes back with
// `now` and nothing held; what it held merged with `fresh` is returned, its
// input list cut to `inputs` and its streams those of `fresh`, in their order.
[[nodiscard]] HeldLevels hold_for_reader(SnapshotReaders& table, std::string_view reader, const HeldLevels& fresh,
                                         Instant now, std::size_t inputs);

// [any-thread] A peak as a level in dB with two decimals: round(2000 x log10(p))
// / 100 in single precision, half away from zero; none for a peak that is not
// above 0 (silence is no level, not -inf).
[[nodiscard]] std::optional<float> level_db(float peak) noexcept;

}  // namespace tova
