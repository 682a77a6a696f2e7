#pragma once

// The snapshot's room values worked out from copies: the link quality and the
// members' round trips from the session's pong history, the mixer's lists from
// the mix table, the link's connection state and where the metronome's beat one
// lies. Each takes what its caller copied under the owner's lock (or read with
// atomic loads) and takes no lock itself.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/metronome/clicker.h"
#include "engine/src/session/room_view.h"
#include "engine/src/ui/snapshot_records.h"

namespace tova {

struct MemberMixes;

// [any-thread] round(100 x) / 100 in double precision, half away from zero.
[[nodiscard]] double round2(double x) noexcept;

// [any-thread, the pong history's lock held] Per stream of the newest pong, its
// link quality since the oldest pong kept (about the last 5 s): counts are the
// newest totals minus the oldest pong's for the same stream, or the newest
// totals as they are with a single pong, a stream the oldest lacks, or a counter
// that went down (a reset). A direction without packets and without losses is
// none.
[[nodiscard]] std::vector<LinkQuality> link_quality(const std::deque<PongEntry>& history);

// [any-thread, the pong history's lock held] Every member's round trip from the
// newest pong (none without a pong, an entry or a time), and every account in
// its dashed UUID form; the round trips the relay sent are not kept.
void fill_member_rtts(std::vector<RoomMember>& members, const std::deque<PongEntry>& history);

// The mixer's two lists, one entry per member of the room view, in its order.
struct MixerLists {
  std::vector<std::pair<std::uint16_t, float>> volumes;  // dB; -60 while muted
  std::vector<std::pair<std::uint16_t, ChannelState>> channels;
};

// [any-thread] The members' strips from their mix words (atomic loads).
[[nodiscard]] MixerLists mixer_lists(const MemberMixes& mixes, const std::vector<RoomMember>& members);

// What the connection's state is worked out from.
struct LinkSeen {
  bool joined = false;
  bool ended = false;  // one of the session's six end flags
  bool keyed = false;
  std::optional<Instant> last_receive;
};

// [any-thread] Online or offline while joined, not ended, keyed and heard from
// at least once: offline once nothing arrived for ten seconds. Else none.
[[nodiscard]] std::optional<ConnectionState> connection_state(const LinkSeen& link, Instant now) noexcept;

// [any-thread] How many milliseconds ago the metronome's beat one sounded, by
// the sender clock `now_us` (wrapping 32-bit microseconds): none while
// `settings` (the current settings word) has its on bit clear. With a valid
// click anchor `phase` (written at the same epoch as `beat_one`, the beat-one
// word) it counts from where the clicks are in the bar; when the settings
// changed since, beat one falls on the beat after the anchor. Without one it is
// the beat-one word's age, never negative. An anchor whose tempo is 0 (a room
// bpm of 0, which plays as silence) has no beat length and counts as none.
[[nodiscard]] std::optional<double> beat_one_ago_ms(std::uint32_t now_us, std::uint64_t settings,
                                                    std::uint64_t beat_one,
                                                    const std::optional<Clicker::PhaseRecord>& phase) noexcept;

}  // namespace tova
