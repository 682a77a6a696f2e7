/*
 * Applies the control messages a session receives from its room. handle_room_control picks the
 * handler by tag; the handlers store what arrived in the session, and the room view is joined from
 * the stored snapshot and the roster. State, roster and backing-track messages lead to
 * apply_room_view, which updates mixes, stream ids and recording before it publishes the view.
 * Moves and solo turns change a published view in place instead. Snapshot and roster may come in
 * either order: no view is built before the first snapshot, and a member the roster lacks is still
 * shown.
 */
#include "engine/src/session/room_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/look/look_string.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/member_mixes.h"

namespace tova {

namespace {

using namespace std::chrono_literals;

// A foreign backing-track stream this soon after the member's own change is the
// room catching up with it.
constexpr auto OWN_PGM_ACTION_GRACE = 2s;
// How far back the pong history reaches while pongs keep coming.
constexpr auto PONG_HISTORY_SPAN = 5s;

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A null `r` leaves the roster fields at their defaults. Presence is written last, so its id,
// place and lost flag stand over whatever the roster entry gave.
RoomMember member_of(const Presence& p, const RosterMember* r) {
  RoomMember m;
  if (r != nullptr) {
    m = room_member_from_roster(*r);
    m.metronome_of = r->metronome_of;
    m.pgm = r->pgm;
    m.metronome = r->metronome;
    m.echo_paused = r->echo_paused;
  }
  m.id = p.id;
  m.at = p.at;
  m.lost = p.lost;
  return m;
}

// The half round trip the metronome's beat one is moved by, milliseconds.
double half_round_trip_ms(EngineCounters& counters) {
  const std::lock_guard lock(counters.summary_mutex);
  // Without a measured round trip the beat is not moved at all; an average of 30 ms moves it by
  // 15.
  if (counters.summary.rtt_present == 0) return 0.0;
  return std::max(0.0, counters.summary.rtt_avg_ms / 2.0);
}

// A failed exchange loads the cell's current value into `seen`, so the loop ends once the value is
// stored or another thread has stored one at least as large.
void raise_max(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The mirror of raise_max. It only ever lowers, so the cell has to start above real measurements:
// from 0 it would never change.
void lower_min(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (seen > value && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// A higher chime replaces a lower one and never the reverse: 3 goes over 2, and both go over the 1
// of a chat line, which is itself stored only over 0.
void raise_chime(std::atomic<std::uint8_t>& chime, std::uint8_t value) {
  std::uint8_t seen = chime.load();
  while (seen < value && !chime.compare_exchange_weak(seen, value)) {
  }
}

RoomLooks looks_of(const std::vector<RosterMember>& roster) {
  RoomLooks looks;
  for (const RosterMember& m : roster) {
    if (!m.look.has_value()) continue;
    // A look that sanitize_id turns down is left out, the same as a member with none.
    if (std::optional<std::string> look = sanitize_id(*m.look)) looks[m.id] = std::move(*look);
  }
  return looks;
}

// Builds the view from the stored snapshot and the roster, then runs the room
// update; nothing before the first room state.
void rebuild_view(EngineContext& ctx, Session& s, Instant now) {
  const std::optional<RoomSnapshot> snapshot = s.room_snapshot.get();
  if (!snapshot.has_value()) return;
  // Cloned so that the roster lock is released before apply_room_view, which takes several other
  // session locks.
  const std::vector<RosterMember> roster =
      s.roster.with([](const RosterAssembly& r) { return clone_members(r.members); });
  apply_room_view(ctx, s, join_room_view(*snapshot, roster), now);
}

void on_state(EngineContext& ctx, Session& s, RoomSnapshot snapshot, std::uint32_t received, Instant now) {
  // The shared backing track comes only from pgm_sync.
  snapshot.pgm = s.shared_pgm.with([](const SharedPgmSync& p) { return p.pgm; });
  // Asked again on each state that still says hidden, so a request that had no effect is repeated
  // with the next state.
  if (snapshot.hidden && s.reveal_requested.load()) send_control(s, Control(msg::Reveal{}));
  RoomView view = s.roster.with([&](const RosterAssembly& r) { return join_room_view(snapshot, r.members); });
  const double half_rtt = half_round_trip_ms(*ctx.counters);
  ctx.clicker.apply_room(snapshot.metronome, snapshot.beat_one_ago_ms, snapshot.you, received, half_rtt);
  // The snapshot is moved away here, so the join and the clicker, which read it, must come first.
  s.room_snapshot.set(std::move(snapshot));
  apply_room_view(ctx, s, std::move(view), now);
}

void on_roster(EngineContext& ctx, Session& s, msg::Roster part, Instant now) {
  // Members are cloned only by the part that completes a roster; an earlier or outdated part ends
  // the work here and leaves the view as it was.
  std::optional<std::vector<RosterMember>> completed = s.roster.with(
      [&](RosterAssembly& r) -> std::optional<std::vector<RosterMember>> {
        if (!add_roster_part(r, std::move(part))) return std::nullopt;
        return clone_members(r.members);
      });
  if (!completed.has_value()) return;
  // Set before the rebuild, because apply_room_view places the members by these looks.
  s.looks.set(looks_of(*completed));
  rebuild_view(ctx, s, now);
}

void on_pgm_sync(EngineContext& ctx, Session& s, msg::PgmSync sync, Instant now) {
  const bool taken = s.shared_pgm.with([&](SharedPgmSync& p) {
    // The unsigned difference tells old from new: with version 10 held, an arriving 9 wraps to a
    // huge number and is dropped. An equal version gives 0 and is taken, so an ack or a seek sent
    // under an unchanged version still gets through.
    if (p.versioned && sync.v - p.version >= 0x7FFFFFFFu) return false;
    p.pgm = sync.pgm;
    p.version = sync.v;
    p.versioned = true;
    return true;
  });
  if (!taken) return;
  pgm_sync_ack(ctx.pgm, s.generation, sync.ack, sync.pgm);
  if (sync.seek.has_value()) {
    (void)apply_seek_request(ctx.pgm, s.generation, *sync.seek);
    // Told after every seek the room passes on, applied or not: the room then
    // sees where the track really stands.
    const std::optional<std::uint16_t> you = s.room_snapshot.with(
        [](const std::optional<RoomSnapshot>& snapshot) -> std::optional<std::uint16_t> {
          if (!snapshot.has_value()) return std::nullopt;
          return snapshot->you;
        });
    if (you.has_value()) send_control(s, pgm_state_message(ctx.pgm, *you, s.generation));
  }
  // The stored snapshot has to change too, since rebuild_view reads only that. Before the first
  // state there is nothing to change: on_state will copy the track from shared_pgm.
  const bool stored = s.room_snapshot.with([&](std::optional<RoomSnapshot>& snapshot) {
    if (!snapshot.has_value()) return false;
    snapshot->pgm = sync.pgm;
    return true;
  });
  if (stored) rebuild_view(ctx, s, now);
}

void on_pgm_taken(EngineContext& ctx, Session& s, std::uint16_t by) {
  std::optional<std::string> name = s.room_view.with([&](const std::optional<RoomView>& v) -> std::optional<std::string> {
    if (!v.has_value()) return std::nullopt;
    for (const RoomMember& m : v->members) {
      if (m.id == by) return m.name;
    }
    return std::nullopt;
  });
  // Only a track that is playing can be taken. The name stays empty when `by` is not in the view,
  // and note_pgm_taken then uses general words.
  if (ctx.pgm.active.load()) note_pgm_taken(ctx, s, std::move(name));
}

void on_pong(EngineContext& ctx, Session& s, msg::Pong pong, std::uint32_t received, Instant now) {
  // The sender clock wraps every 2^32 us (71 minutes): the difference is taken
  // in 32 bits and read as signed.
  const auto rtt = static_cast<std::int32_t>(received - (pong.t + pong.hold_us));
  // Received at 5,000 for a pong with t 1,000 and a hold of 500 gives 3,500 us. A negative result
  // is left out of the counters, but the pong's member totals are still recorded below.
  if (rtt >= 0) {
    EngineCounters& c = *ctx.counters;
    const auto us = static_cast<std::uint64_t>(rtt);
    lower_min(c.rtt_min_us, us);
    raise_max(c.rtt_max_us, us);
    c.rtt_sum_us.fetch_add(us, std::memory_order_relaxed);
    c.rtt_count.fetch_add(1, std::memory_order_relaxed);
    // Buckets are 100 us wide, so 3,500 us belongs in bucket 35; whatever lies past the end is
    // counted in the last bucket.
    c.rtt_histogram[std::min<std::uint64_t>(us / 100, c.rtt_histogram.size() - 1)].fetch_add(
        1, std::memory_order_relaxed);
    raise_max(c.rtt_peak_us, us);
  }
  s.pong_history.with([&](std::deque<PongEntry>& h) { record_pong(h, now, std::move(pong.members)); });
}

// A member of the snapshot is moved both there and in the view: the view shows it now, and the
// snapshot keeps a later rebuild from putting the member back. Any other id, or every id before
// the first snapshot, goes to the audience spots that collect_moves reads.
void on_moved(Session& s, const msg::Moved& moved) {
  const bool in_state = s.room_snapshot.with([&](std::optional<RoomSnapshot>& snapshot) {
    if (!snapshot.has_value()) return false;
    for (Presence& p : snapshot->members) {
      if (p.id == moved.id) {
        p.at = moved.at;
        return true;
      }
    }
    return false;
  });
  if (!in_state) {
    s.audience_spots.with([&](AudienceSpots& spots) { spots[moved.id] = moved.at; });
    return;
  }
  s.room_view.with([&](std::optional<RoomView>& v) {
    if (!v.has_value()) return;
    for (RoomMember& m : v->members) {
      if (m.id == moved.id) m.at = moved.at;
    }
  });
}

void on_solo_sync(EngineContext& ctx, Session& s, msg::SoloSync sync) {
  const std::optional<std::uint16_t> you = s.room_snapshot.with(
      [](const std::optional<RoomSnapshot>& snapshot) -> std::optional<std::uint16_t> {
        if (!snapshot.has_value()) return std::nullopt;
        return snapshot->you;
      });
  const std::optional<SoloState> stored = s.solo.with([&](SoloTurns& turns) -> std::optional<SoloState> {
    if (sync.ack.has_value() && turns.pending.has_value()) {
      const auto* pending = turns.pending->get_if<msg::Solo>();
      // The acknowledgement covers its own number and older ones: an ack of 7 clears request 7,
      // while an ack of 6 leaves it pending.
      if (pending == nullptr || !serial_newer(pending->request, *sync.ack)) turns.pending.reset();
    }
    // Checked after the ack, so a sync whose version is not newer still settles the pending
    // request, though it changes no turns and sounds no chime.
    if (turns.state.has_value() && !serial_newer(sync.solo.v, turns.state->v)) return std::nullopt;
    const std::optional<SoloState> before = turns.state;
    // A chime marks a change, so the first state received is silent, even if the member is already
    // queued or has the turn.
    if (before.has_value() && you.has_value()) {
      const auto queued = [&](const SoloState& st) {
        return std::find(st.queue.begin(), st.queue.end(), *you) != st.queue.end();
      };
      std::uint8_t chime = 0;
      // Getting the turn comes before joining the queue: a sync that shows both asks for 3, not 2.
      if (sync.solo.current == you && before->current != you) {
        chime = 3;
      } else if (queued(sync.solo) && !queued(*before)) {
        chime = 2;
      }
      if (chime != 0 && ctx.in_room.load()) raise_chime(s.chime, chime);
    }
    turns.state = sync.solo;
    return sync.solo;
  });
  if (!stored.has_value()) return;
  // Done after the solo lock is released. With no view yet nothing is lost, since apply_room_view
  // copies the turns from `s.solo`.
  s.room_view.with([&](std::optional<RoomView>& v) {
    if (v.has_value()) v->solo = stored;
  });
}

void on_emoted(EngineContext& ctx, const msg::Emoted& emoted) {
  // An emote is a passing event: one that comes while the page is outside the room is dropped, not
  // kept for later.
  if (emoted.kind == ClickSound::unknown || !ctx.in_room.load()) return;
  emit_ui_event(ctx, "emote", serialize_click_kind(emoted.id, emoted.kind));
}

}  // namespace

// Messages that come before `in_room` is set are stored but publish no view. Call this once the
// flag is set, and the kept snapshot becomes the view without waiting for the next state; with a
// view already in place it does nothing.
void show_kept_room_state(EngineContext& ctx, Session& s, Instant now) {
  if (!ctx.in_room.load()) return;
  if (s.room_view.with([](const std::optional<RoomView>& v) { return v.has_value(); })) return;
  rebuild_view(ctx, s, now);
}

// The snapshot decides who is in the view and in what order; the roster only adds details, so a
// roster member without presence does not appear. `solo` is not filled here: apply_room_view adds
// it.
RoomView join_room_view(const RoomSnapshot& snapshot, const std::vector<RosterMember>& roster) {
  RoomView view;
  view.members.reserve(snapshot.members.size());
  for (const Presence& p : snapshot.members) {
    const RosterMember* entry = nullptr;
    for (const RosterMember& r : roster) {
      if (r.id == p.id) {
        entry = &r;
        break;
      }
    }
    view.members.push_back(member_of(p, entry));
  }
  view.pgm = snapshot.pgm;
  view.live = snapshot.live;
  view.remaining_s = snapshot.remaining_s;
  view.metronome = snapshot.metronome;
  view.host = snapshot.host;
  view.mixer = snapshot.mixer;
  view.foh = snapshot.foh;
  view.you = snapshot.you;
  view.hidden = snapshot.hidden;
  view.capacity = snapshot.capacity;
  return view;
}

// Collects the numbered parts of one roster version, in whatever order they come, and returns true
// only for the part that completes it. Until then `members` keeps the previous complete roster.
bool add_roster_part(RosterAssembly& r, msg::Roster part) {
  // Also refuses a part count of 0, and keeps the slot index below in range.
  if (part.part >= part.of) return false;
  // Late or repeated parts of the roster already complete stop here; otherwise they would begin an
  // assembly that might never fill.
  if (r.complete && !serial_newer(part.v, r.complete_version)) return false;
  // While version 6 is being collected, a part of 5 is dropped, but a part of 7 passes and starts
  // a new assembly below.
  if (r.parts.has_value() && r.assembling_version != part.v && serial_newer(r.assembling_version, part.v)) {
    return false;
  }
  // A different part count under the same version also starts over, as the slots held would not
  // fit it.
  if (!r.parts.has_value() || r.assembling_version != part.v || r.parts->size() != part.of) {
    r.parts.emplace(part.of);
    r.assembling_version = part.v;
  }
  (*r.parts)[part.part] = std::move(part.members);
  // A slot counts as filled once its part has come, even with an empty member list. A repeated
  // part merely overwrites its slot.
  if (std::any_of(r.parts->begin(), r.parts->end(), [](const auto& slot) { return !slot.has_value(); })) {
    return false;
  }
  // Joined by part number, not arrival: if part 1 came before part 0, the members of part 0 still
  // go first.
  r.members.clear();
  for (auto& slot : *r.parts) {
    r.members.insert(r.members.end(), std::make_move_iterator(slot->begin()), std::make_move_iterator(slot->end()));
  }
  r.parts.reset();
  r.complete = true;
  r.complete_version = part.v;
  return true;
}

// Takes the message by value so that its larger payloads can be moved into the handlers. Tags
// without a case are ignored.
void handle_room_control(EngineContext& ctx, Session& s, Control control, std::uint32_t received, Instant now) {
  switch (control.tag()) {
    case ControlTag::state:
      on_state(ctx, s, std::move(std::get<RoomSnapshot>(control.message)), received, now);
      return;
    case ControlTag::roster:
      on_roster(ctx, s, std::move(std::get<msg::Roster>(control.message)), now);
      return;
    case ControlTag::pgm_sync:
      on_pgm_sync(ctx, s, std::move(std::get<msg::PgmSync>(control.message)), now);
      return;
    case ControlTag::pgm_taken:
      on_pgm_taken(ctx, s, control.get_if<msg::PgmTaken>()->by);
      return;
    case ControlTag::pong:
      on_pong(ctx, s, std::move(std::get<msg::Pong>(control.message)), received, now);
      return;
    case ControlTag::moved:
      on_moved(s, *control.get_if<msg::Moved>());
      return;
    case ControlTag::audience_spots:
      s.audience_spots.with([&](AudienceSpots& spots) {
        // Merged by id: a spot the message does not mention stays as it was.
        for (const AudienceSpot& a : control.get_if<msg::AudienceSpots>()->spots) spots[a.id] = Spot{a.x, a.y, a.d};
      });
      return;
    case ControlTag::live_mix: {
      const msg::LiveMix& mix = *control.get_if<msg::LiveMix>();
      std::optional<RoomLiveMix> applied =
          apply_room_live_mix(ctx.push_state, mix.v, mix.master_db, mix.reverb, mix.faders, now);
      // An empty answer means there is nothing to apply: the ear mix stays as it is and no message
      // is sent.
      if (!applied.has_value()) return;
      (void)ctx.ear.set_mix_state(applied->state.reverb, applied->state.faders, applied->state.master_db);
      if (applied->resend.has_value()) send_control(s, Control(std::move(*applied->resend)));
      return;
    }
    case ControlTag::solo_sync:
      on_solo_sync(ctx, s, std::move(std::get<msg::SoloSync>(control.message)));
      return;
    case ControlTag::emoted:
      on_emoted(ctx, *control.get_if<msg::Emoted>());
      return;
    default:
      return;
  }
}

// Works on its own copy of the view and publishes it at the end, so readers never see one half
// prepared. Mixes, stream ids and recording tracks are updated even while `in_room` is unset; only
// the publishing depends on the flag.
void apply_room_view(EngineContext& ctx, Session& s, RoomView view, Instant now) {
  apply_saved_mixes(ctx.member_mixes, view.members);
  s.looks.with([&](const RoomLooks& looks) {
    place_members(ctx.member_mixes, view.members, view.you, looks, (ctx.space.load() & SPACE_AUTO_PAN) != 0);
  });

  // Replaced whole: a stream that stopped being a sub-stream gets the reverb again.
  std::array<std::uint64_t, MemberMixes::IDS / 64> bits{};
  for (const RoomMember& m : view.members) {
    // Id 130 sets bit 2 of word 2, since 130 / 64 is 2 with 2 left over.
    if (m.metronome || m.pgm.has_value()) bits[m.id / 64] |= std::uint64_t{1} << (m.id % 64);
  }
  // Each word is stored separately, so a reader may for a moment see words from two different
  // views.
  for (std::size_t i = 0; i < bits.size(); ++i) ctx.sub_streams[i].store(bits[i], std::memory_order_relaxed);

  // A running recording routes the new members to their tracks.
  sync_record_tracks(ctx.recorder, view);

  // Both start as NO_STREAM and are stored in either case, so a stream that has gone does not
  // leave its old id behind.
  std::uint32_t metronome = NO_STREAM;
  std::uint32_t own_music = NO_STREAM;
  if (!view.members.empty()) {
    const std::optional<std::uint16_t> owner = view.metronome.of;
    // Several members can be metronome streams; the one wanted belongs to the owner the room
    // names, and it counts only while the metronome is on.
    const auto click = std::find_if(view.members.begin(), view.members.end(), [&](const RoomMember& m) {
      return m.metronome && m.metronome_of == owner;
    });
    if (view.metronome.on && click != view.members.end()) metronome = click->id;
    const auto music = std::find_if(view.members.begin(), view.members.end(), [&](const RoomMember& m) {
      return m.pgm.has_value() && m.pgm->track == PgmTrack::music && m.pgm->of == view.you;
    });
    if (music != view.members.end()) own_music = music->id;
  }
  ctx.metronome_stream.store(metronome);
  ctx.own_music_stream.store(own_music);

  const std::optional<Instant> last_action = ctx.last_pgm_action.get();
  // After an action at 10 s, a view at 12 s is still within the grace and one at 12.1 s is not.
  // Without any action there is nothing to wait for.
  const bool quiet = !last_action.has_value() || now - *last_action > OWN_PGM_ACTION_GRACE;
  const auto foreign = std::find_if(view.members.begin(), view.members.end(),
                                    [&](const RoomMember& m) { return m.pgm.has_value() && m.pgm->of != view.you; });
  const bool own = std::any_of(view.members.begin(), view.members.end(),
                               [&](const RoomMember& m) { return m.pgm.has_value() && m.pgm->of == view.you; });
  // The track counts as taken only when someone else's stream is present, none of the member's own
  // is, and the engine still thinks it is playing. note_pgm_taken clears `active`, so the next
  // view does not report it again.
  if (quiet && foreign != view.members.end() && !own && ctx.pgm.active.load()) {
    std::optional<std::string> name;
    for (const RoomMember& m : view.members) {
      // Looked up by the stream's owner: the stream is a member with an id of its own.
      if (m.id == foreign->pgm->of) name = m.name;
    }
    note_pgm_taken(ctx, s, std::move(name));
  }

  // Outside the room the view is discarded, but the stored snapshot remains for
  // show_kept_room_state.
  if (!ctx.in_room.load()) return;
  // The joined view has no turns, so without this copy each rebuild would wipe out what
  // on_solo_sync put there.
  view.solo = s.solo.with([](const SoloTurns& t) { return t.state; });
  s.room_view.set(std::move(view));
  s.refused.set(NOT_REFUSED);
}

void record_pong(std::deque<PongEntry>& history, Instant now, std::vector<MemberTotals> members) {
  // With pongs at 0, 1, 2 and so on, the one at 6 s drops the entry at 0, because the entry at 1 s
  // already reaches back 5 s. At least two entries stay after a long gap, so there is still a pair
  // to compare.
  history.push_back(PongEntry{now, std::move(members)});
  while (history.size() > 2 && now - history[1].received_at >= PONG_HISTORY_SPAN) history.pop_front();
}

void note_pgm_taken(EngineContext& ctx, Session& s, std::optional<std::string> name) {
  ctx.pgm.active.store(false);
  log_line(fmt::format("伴奏被{}換掉了,停下來", name.has_value() ? escape_for_log(*name) : std::string("別人")));
  // The page gets the name as it is; only the log line needs it escaped.
  s.pgm_taken_by.set(name.has_value() ? std::move(*name) : std::string("團員"));
}

// Averages the estimated delay of the other players' streams and gives it in samples. It returns
// nothing without a room view; with a view but no usable measurement it returns the result with
// `samples` left as it began.
std::optional<PeerDelay> peer_delay_estimate(Session& s, EngineCounters& counters) {
  struct Peers {
    PeerDelay out;
    std::vector<std::uint16_t> ids;
  };
  std::optional<Peers> peers = s.room_view.with([](const std::optional<RoomView>& v) -> std::optional<Peers> {
    if (!v.has_value()) return std::nullopt;
    Peers p;
    p.out.you = v->you;
    for (const RoomMember& m : v->members) {
      // Metronome and backing-track streams are not people playing, so they are kept out of the
      // average. The ids are copied so that the view lock is released before the summary lock is
      // taken.
      if (m.id == v->you) {
        p.out.own_is_player = m.seat == Seat::player;
      } else if (m.seat == Seat::player && !m.metronome && !m.pgm.has_value()) {
        p.ids.push_back(m.id);
      }
    }
    return p;
  });
  if (!peers.has_value()) return std::nullopt;

  double sum = 0.0;
  int known = 0;
  {
    const std::lock_guard lock(counters.summary_mutex);
    const AudioSummary& summary = counters.summary;
    if (summary.rtt_present != 0) {
      // The pong-history lock is taken inside the summary lock; code that needs both must keep
      // this order.
      s.pong_history.with([&](const std::deque<PongEntry>& history) {
        for (const std::uint16_t id : peers->ids) {
          const auto stream = std::find_if(summary.members.begin(), summary.members.end(), [&](const MemberSummary& m) {
            return static_cast<std::uint16_t>(m.source_id) == id && !m.own_stream;
          });
          // A player counts only with both a stream in the summary and a timing in the newest
          // pong; the others are skipped, not counted as zero.
          if (stream == summary.members.end() || history.empty()) continue;
          for (const MemberTotals& t : history.back().members) {
            if (t.id != id || !t.timing.has_value()) continue;
            // With a timing of 20 ms, an average round trip of 30, a target of 10 and a frame of
            // 5, this adds 25 + 15 = 40 ms.
            sum += (*t.timing + summary.rtt_avg_ms) * 0.5 + stream->target_ms + stream->opus_frame_ms;
            ++known;
            break;
          }
        }
      });
    }
  }
  if (known > 0) {
    // At 48 samples per millisecond, 40 ms becomes 1,920; a negative average becomes 0.
    const double samples = std::round(std::max(0.0, sum / known) * 48000.0 / 1000.0);
    // Converting a double beyond the integer's range is undefined, so huge values are capped
    // before the cast.
    peers->out.samples = samples >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(samples);
  }
  return peers->out;
}

}  // namespace tova
