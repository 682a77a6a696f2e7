/*
 * Works out room values from what the caller passes in and keeps nothing between calls. For link
 * quality, entry_for finds a stream's earlier totals, counts_since subtracts them from the newest,
 * and direction turns the difference into percentages and mean jitter. The members' round trips
 * need just the newest pong, and the mixer lists come from one mix word per member. The beat-one
 * time combines wrapping 32-bit clock differences with click positions counted in frames.
 */
#include "engine/src/ui/snapshot_room.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/room_records.h"
#include "core/src/rt/time_stamps.h"
#include "engine/src/context/engine_context.h"

namespace tova {
namespace {

// The sample rate the clicks are generated and counted at.
constexpr double CLICK_RATE = 48000.0;

// One counter that fell is enough to give up the baseline for the whole direction, so all figures
// shown together cover the same span.
bool any_went_down(const LinkTotals& newest, const LinkTotals& oldest) noexcept {
  return newest.pkts < oldest.pkts || newest.late < oldest.late || newest.lost < oldest.lost ||
         newest.jitter_sum_us < oldest.jitter_sum_us || newest.jitter_count < oldest.jitter_count;
}

// The counts of one direction since `oldest`, or the totals as they are.
LinkTotals counts_since(const LinkTotals& newest, const LinkTotals* oldest) noexcept {
  if (oldest == nullptr || any_went_down(newest, *oldest)) return newest;
  return LinkTotals{newest.pkts - oldest->pkts, newest.late - oldest->late, newest.lost - oldest->lost,
                    newest.jitter_sum_us - oldest->jitter_sum_us, newest.jitter_count - oldest->jitter_count};
}

std::optional<LinkStatsView> direction(const LinkTotals& c) {
  // Sums in 64 bits: two 32-bit counters may not fit 32 together.
  const std::uint64_t pkts = c.pkts;
  const std::uint64_t offered = pkts + c.lost;
  if (offered == 0) return std::nullopt;
  LinkStatsView v;
  if (c.jitter_count > 0) {
    v.jitter_ms = round2(static_cast<double>(c.jitter_sum_us) / static_cast<double>(c.jitter_count) / 1000.0);
  }
  // Lateness is measured against packets that arrived, loss against arrived plus lost: 90 arrived,
  // 9 of them late, and 10 lost give 10 % for both. With losses alone the check avoids dividing by
  // zero.
  v.late_pct = pkts > 0 ? round2(100.0 * static_cast<double>(c.late) / static_cast<double>(pkts)) : 0.0;
  v.lost_pct = round2(100.0 * static_cast<double>(c.lost) / static_cast<double>(offered));
  return v;
}

const MemberTotals* entry_for(const PongEntry& pong, std::uint16_t id) noexcept {
  for (const MemberTotals& t : pong.members) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// A double beyond what u64 holds (or not a number) is undefined to convert in
// C++: saturated here, NaN and negatives to 0.
std::uint64_t saturating_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;
  // 2^64 exactly; every double below it converts.
  constexpr double LIMIT = 18446744073709551616.0;
  if (x >= LIMIT) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

constexpr std::uint64_t SOUND_BITS = 0xFF'FFFF'FFFEull;  // bits 1..39: subdivision, beats, accents, tempo

}  // namespace

double round2(double x) noexcept { return std::round(100.0 * x) / 100.0; }

std::vector<LinkQuality> link_quality(const std::deque<PongEntry>& history) {
  std::vector<LinkQuality> out;
  if (history.empty()) return out;
  const PongEntry& newest = history.back();
  const PongEntry* oldest = history.size() > 1 ? &history.front() : nullptr;
  out.reserve(newest.members.size());
  for (const MemberTotals& e : newest.members) {
    const MemberTotals* base = oldest != nullptr ? entry_for(*oldest, e.id) : nullptr;
    LinkQuality q;
    q.id = e.id;
    q.up = direction(counts_since(e.first, base != nullptr ? &base->first : nullptr));
    q.down = direction(counts_since(e.second, base != nullptr ? &base->second : nullptr));
    out.push_back(q);
  }
  return out;
}

void fill_member_rtts(std::vector<RoomMember>& members, const std::deque<PongEntry>& history) {
  for (RoomMember& m : members) {
    if (m.account.has_value()) m.account = short_id_to_uuid(*m.account);
    m.rtt_ms.reset();
    if (history.empty()) continue;
    if (const MemberTotals* t = entry_for(history.back(), m.id)) m.rtt_ms = t->timing;
  }
}

MixerLists mixer_lists(const MemberMixes& mixes, const std::vector<RoomMember>& members) {
  MixerLists out;
  out.volumes.reserve(members.size());
  out.channels.reserve(members.size());
  for (const RoomMember& m : members) {
    const MixWord w = mixes.word(m.id);
    const auto db = static_cast<float>(w.gain_db());
    out.channels.emplace_back(m.id, ChannelState{db, w.mute(), w.solo(), w.pan(), w.tone()});
    // Only this list gives up the gain under a mute; the strip above keeps it beside its mute
    // flag.
    out.volumes.emplace_back(m.id, w.mute() ? -60.0f : db);
  }
  return out;
}

std::optional<ConnectionState> connection_state(const LinkSeen& link, Instant now) noexcept {
  if (!link.joined || link.ended || !link.keyed || !link.last_receive.has_value()) return std::nullopt;
  return older_than_9s(*link.last_receive, now) ? ConnectionState::offline : ConnectionState::online;
}

std::optional<double> beat_one_ago_ms(std::uint32_t now_us, std::uint64_t settings, std::uint64_t beat_one,
                                      const std::optional<Clicker::PhaseRecord>& phase) noexcept {
  if ((settings & 1u) == 0) return std::nullopt;
  // The anchor counts only if it belongs to the same generation as the beat-one word; a tempo of 0
  // would be a divisor below.
  const bool anchored = phase.has_value() && phase->stamp != 0 &&
                        anchor_generation(phase->stamp) == anchor_generation(beat_one) &&
                        MetronomeSettings::unpack(phase->settings).tempo != 0;
  if (!anchored) {
    // Subtracting first and reading the result as signed survives the clock's wrap: now 5 and an
    // anchor time of 4294967291 are 10 us apart, so 0.01 ms. A beat one still ahead comes out
    // negative and is cut to 0.
    const auto ago = static_cast<std::int32_t>(now_us - anchor_time(beat_one));
    return static_cast<double>(std::max<std::int32_t>(0, ago)) / 1000.0;
  }
  const MetronomeSettings played = MetronomeSettings::unpack(phase->settings);
  // Frames per beat, with the tempo in hundredths of a beat per minute: 12000 is 120 bpm, so
  // 2880000 / 120 = 24000 frames.
  const std::uint64_t beat = saturating_u64((60.0 * CLICK_RATE) / (static_cast<double>(played.tempo) / 100.0));
  const double since = static_cast<double>(static_cast<std::int32_t>(now_us - anchor_time(phase->stamp))) / 1000.0;
  // The on bit is masked out, so switching the clicks on or off does not count as changed
  // settings.
  if ((phase->settings & SOUND_BITS) == (settings & SOUND_BITS)) {
    const std::uint64_t m = played.beats >= 2 ? played.beats : 1;
    // An odd number of beats is counted over two bars: 3 beats of 24000 frames give 144000. A
    // phase of 150000 then leaves 6000 frames, which adds 125 ms to the anchor's age.
    const std::uint64_t bar = beat * m * (m % 2 == 1 ? 2 : 1);
    return since + static_cast<double>(phase->phase % bar) * 1000.0 / CLICK_RATE;
  }
  // Steps from the anchor to the next beat at the tempo that was playing: a phase of 30000 with
  // 24000-frame beats is 6000 into a beat, so beat one lies 18000 frames, 375 ms, after the
  // anchor. The outer remainder makes a phase exactly on a beat wait 0 frames, not a whole beat.
  // The result is negative until that beat is reached.
  return since - static_cast<double>((beat - phase->phase % beat) % beat) * 1000.0 / CLICK_RATE;
}

}  // namespace tova
