/*
 * Turns the session's current state into what the listening, push and ear parts should be doing,
 * worked out afresh on each call instead of from change events. Listening and the upload are
 * handed their wanted state even when it is empty, so a lost condition reaches them on the next
 * pass. The cast list and the push's share of the delay report act only while a push is running,
 * so they follow from the target set by update_live_push. Delay reports are the exception to
 * starting afresh: the last one sent is remembered, separately for the push and the ear, and small
 * movements are held back.
 */
#include "engine/src/session/live_follow.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/src/listen/listen_control.h"
#include "engine/src/look/look_string.h"
#include "engine/src/session/room_state.h"
#include "engine/src/state/room_readers.h"

namespace tova {

namespace {

// A delay moving less than this is not reported: 241 frames is just over 5 ms at
// 48 kHz, the slack the monitor's delay line keeps before it is rebuilt.
constexpr std::uint64_t DELAY_REPORT_STEP = 241;

struct LiveSeen {
  std::optional<std::string> stream;
  bool paused = false;
};

// Copies the stream name out, so the view is not held while the caller works. An empty name counts
// as no stream, and `paused` then stays false.
LiveSeen live_of(Session& s) {
  return s.room_view.with([](const std::optional<RoomView>& v) {
    LiveSeen seen;
    if (v.has_value() && v->live.has_value() && !v->live->stream.empty()) {
      seen.stream = v->live->stream;
      seen.paused = v->live->paused;
    }
    return seen;
  });
}

// The id is present only for a player; its absence is how delay_report_due and the ear step tell
// that the member's own sound is not in the mix.
ExtraSource report_of(const PeerDelay& d) {
  return ExtraSource{d.own_is_player ? std::optional<std::uint16_t>(d.you) : std::nullopt, d.samples};
}

// The cast truncates, so 999 ms is not yet a second. A `now` before `then` gives false.
bool whole_second_passed(Instant then, Instant now) {
  return now >= then && std::chrono::duration_cast<std::chrono::seconds>(now - then).count() >= 1;
}

}  // namespace

bool delay_report_due(const std::optional<ExtraSource>& last, const ExtraSource& next) noexcept {
  if (!last.has_value()) return true;
  if (last->id.has_value() != next.id.has_value()) return true;
  if (next.id.has_value() && *last->id != *next.id) return true;
  // Larger minus smaller, because the unsigned counts would wrap below zero. Against a last report
  // of 1000, 1240 stays quiet and 1241 is due. Callers store only what they reported, so a slow
  // drift adds up until it crosses the step.
  const std::uint64_t moved =
      next.delay_frames > last->delay_frames ? next.delay_frames - last->delay_frames : last->delay_frames - next.delay_frames;
  return moved >= DELAY_REPORT_STEP;
}

void update_listening(EngineContext& ctx, const std::shared_ptr<Session>& session) {
  const OwnSeat seat = session->own_seat.load();
  const bool listener = seat == OwnSeat::audience || session->audience_view.load();
  const bool link_ready = ctx.room_present.load() && ctx.in_room.load() && session->link.has_key();
  const LiveSeen live = live_of(*session);
  // A pause also ends this, and the code below then clears the ear's listen server switch; nothing
  // in this function sets it again on resume.
  const bool cdn_ear = seat == OwnSeat::foh && ctx.ear.live() && ctx.ear.cdn() && link_ready &&
                       live.stream.has_value() && !live.paused;
  // The front of house's request to hear the listen server lapses when it cannot
  // be met now.
  if (!cdn_ear && ctx.ear.cdn()) ctx.ear.set_switches(ctx.ear.live(), ctx.ear.meter(), false);

  std::optional<ListenRequest> request;
  bool remember = false;
  if (live.stream.has_value() && (listener || cdn_ear) && !live.paused && link_ready) {
    request = ListenRequest{session->generation, *live.stream};
  } else if (live.stream.has_value() && listener && link_ready && live.paused) {
    remember = true;  // the same stream resumes where it stopped
  }
  listen_live(ctx.listen_state, ctx.listen_control, std::move(request), remember);
  ctx.ear.set_listen_server(request.has_value() && cdn_ear);
}

void update_live_push(EngineContext& ctx, const std::shared_ptr<Session>& session) {
  std::optional<PushTarget> target;
  if (ctx.room_present.load() && ctx.in_room.load()) {
    // A missing mixer never equals `you`, so a room without one gives no target.
    session->room_snapshot.with([&](const std::optional<RoomSnapshot>& snap) {
      if (!snap.has_value() || !snap->live.has_value() || snap->live->stream.empty() || !snap->mix.has_value() ||
          snap->mixer != std::optional<std::uint16_t>(snap->you)) {
        return;
      }
      target = PushTarget{std::nullopt, snap->live->stream, snap->mix->epoch, snap->mix->seq, ctx.api};
    });
    // The room id is filled in after the snapshot is released, so the two are not held together.
    if (target.has_value()) target->room_id = session->room_id.get();
  }
  set_live_push(ctx.push_state, std::move(target));
}

void update_cast_list(EngineContext& ctx, const std::shared_ptr<Session>& session) {
  if (!ctx.push_state.pushing()) return;
  std::vector<MetadataEntry> cast;
  session->room_view.with([&](const std::optional<RoomView>& view) {
    if (!view.has_value()) return;
    const std::optional<Spot> own = ctx.own_spot.get();
    const AudienceSpots spots = session->audience_spots.get();
    // The roster is opened while the room view is held; taking the two in the opposite order
    // elsewhere could deadlock.
    const std::vector<RosterMember> roster =
        session->roster.with([](const RosterAssembly& r) { return clone_members(r.members); });
    const std::vector<RoomMember> audience = roster_from_snapshot(*view, roster, spots, own);
    // Entries without a look are passed over, so a later entry with the same id can still supply
    // one.
    const auto look_of = [&](std::uint16_t id) -> std::optional<std::string> {
      for (const RosterMember& r : roster) {
        if (r.id == id && r.look.has_value()) return sanitize_id(*r.look);
      }
      return std::nullopt;
    };
    const auto take = [&](const RoomMember& m, bool in_audience) {
      if (m.id == view->you && view->hidden) return;
      std::optional<Spot> spot = m.at;
      // The member's own spot wins over the room's, which may lag behind it; an own x of 255
      // leaves the room's value in place.
      if (m.id == view->you && own.has_value() && own->x != 255) spot = own;
      // 255 is the room's "not placed".
      if (spot.has_value() && spot->x == 255) spot.reset();
      cast.push_back(MetadataEntry{m.name, look_of(m.id), m.id, in_audience, spot});
    };
    for (const RoomMember& m : view->members) {
      // Metronomes and backing-track streams are sound sources, not characters to show.
      if (m.seat == Seat::player && !m.metronome && !m.pgm.has_value()) take(m, false);
    }
    for (const RoomMember& m : audience) take(m, true);
  });
  // Ordered by id; being stable, it keeps a player ahead of an audience entry with the same id.
  std::stable_sort(cast.begin(), cast.end(),
                   [](const MetadataEntry& a, const MetadataEntry& b) { return a.id < b.id; });
  // Taken only for the handover, after the list is built, so the push is not held up by the room
  // lookups.
  const std::lock_guard lock(ctx.push_state.running_mutex);
  // A push that stopped meanwhile keeps no list.
  if (ctx.push_state.running.has_value()) ctx.push_state.running->metadata->set(std::move(cast));
}

void report_own_delay(EngineContext& ctx, const std::shared_ptr<Session>& session, EarReportState& ear,
                      Instant now) {
  LivePush& push = ctx.push_state;
  if (push.pushing()) {
    // Without an estimate, this pass sends neither the delay nor segment_done.
    if (const std::optional<PeerDelay> delay = peer_delay_estimate(*session, *ctx.counters)) {
      const ExtraSource report = report_of(*delay);
      push.set_own_stream(delay->own_is_player ? std::optional<std::uint16_t>(delay->you) : std::nullopt);
      std::optional<SegmentMark> done;
      {
        const std::lock_guard lock(push.running_mutex);
        if (push.running.has_value()) {
          if (delay_report_due(push.last_report, report)) {
            if (push.running->commands.has_value()) send_push_command(*push.running->commands, report);
            push.last_report = report;
          }
          const std::optional<SegmentMark> last = push.running->last_uploaded->get();
          // A new mark is announced at once and an unchanged one repeated after a second: sent at
          // 0 s, skipped at 0.9 s, sent again at 1.0 s.
          if (last.has_value() && (!push.last_segment_done.has_value() || push.last_segment_done->first != *last ||
                                   whole_second_passed(push.last_segment_done->second, now))) {
            done = last;
            push.last_segment_done = std::make_pair(*last, now);
          }
        }
      }
      // Sent outside the push's lock.
      if (done.has_value()) send_control(*session, Control{Segment{done->epoch, done->seq}});
    }
  }

  // The ear is served with or without a push, and compares against its own last report.
  if (!ctx.ear.live() && !ctx.ear.meter()) return;
  const std::optional<PeerDelay> delay = peer_delay_estimate(*session, *ctx.counters);
  if (!delay.has_value()) return;
  const ExtraSource report = report_of(*delay);
  if (!delay_report_due(ear.last, report)) return;
  if (report.id.has_value()) {
    (void)ctx.ear.update_own_entry(Ear::OwnEntry{Ear::OwnInMix::yes, *report.id, report.delay_frames});
  } else if (ear.last.has_value() && ear.last->id.has_value()) {
    // No longer a player: the line of the id that was the member's goes silent.
    (void)ctx.ear.update_own_entry(Ear::OwnEntry{Ear::OwnInMix::no, *ear.last->id, 0});
  }
  // Stored last, because the branch above needs the previous id to silence its line.
  ear.last = report;
}

}  // namespace tova
