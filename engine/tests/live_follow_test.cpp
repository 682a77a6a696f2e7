// The broadcast decisions of the session thread: set_live_push through its start
// seam, listen_live with its resume point, the delay report's rule, and who
// listens, monitors and uploads as the room's state and the seat say.

#include "engine/src/session/live_follow.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/listen/listen_control.h"
#include "engine/src/push/live_push.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace live_follow_tests {
namespace {

using namespace std::chrono_literals;

// Runs the session's push and listen decisions without network or audio: the functions that would
// start a push or a listener are replaced by lambdas that record their arguments and hand back a
// handle. A test sets the room view, snapshot, roster or seat, calls the matching update function,
// and then reads the recorded starts, the shared stop flags and the text on stderr. The running
// push or listen, the resume point and the last failure persist between calls, so what a call does
// depends on those before it. Repeating a call with nothing changed is expected to start nothing
// new.
PushTarget target(std::string stream, std::uint32_t epoch, std::uint32_t first) {
  return PushTarget{42, std::move(stream), epoch, first, nullptr};
}

// A push state whose starts are counted and whose running pushes reached `next`.
struct Pushes {
  Pushes() {
    // The lambda holds this object's address, so a Pushes must stay where it was built.
    push.start_push_session = [this](LivePush&, const PushTarget& t) -> tl::expected<RunningPush, std::string> {
      // Counted before the failure check, so refused starts count too.
      ++starts;
      if (fail.has_value()) return tl::unexpected(*fail);
      RunningPush r;
      r.stream_id = t.stream_id;
      r.epoch = t.epoch;
      r.first_segment = t.first_segment;
      // Pretends that three segments went out, which makes the position left behind by a stopped
      // push differ from its first segment.
      r.next_index->store(t.first_segment + 3);
      // Shares the flag with the running push, so the test can still read it after that push has
      // been replaced.
      stops.push_back(r.stop);
      return r;
    };
  }
  LivePush push;
  int starts = 0;
  std::optional<std::string> fail;
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
};

TEST(SetLivePush, SameTargetOnceNewFirstSegmentRestartsBadIdsIgnoredFailuresLoggedOnce) {
  Pushes p;
  ::testing::internal::CaptureStderr();
  set_live_push(p.push, target("stream-1", 3, 10));
  set_live_push(p.push, target("stream-1", 3, 10));
  EXPECT_EQ(p.starts, 1);
  // The stream and epoch are the same, but first segment 12 instead of 10 makes it another target:
  // the old push is told to stop and a second one starts.
  set_live_push(p.push, target("stream-1", 3, 12));
  EXPECT_EQ(p.starts, 2);
  ASSERT_EQ(p.stops.size(), 2u);
  EXPECT_TRUE(p.stops[0]->load());
  // The stopped push leaves its stream, epoch and next index: 10 + 3 = 13.
  EXPECT_EQ(p.push.stopped.get(), (StoppedPush{"stream-1", 3, 13}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "開始推流 stream-1(紀元 3、從第 10 段)\n停止推流 stream-1(紀元 3)\n開始推流 stream-1(紀元 3、從第 12 段)\n");

  // Ids that cannot name a stream: the running push stops, nothing starts.
  for (const std::string& bad : {std::string(33, 'a'), std::string(), std::string("a.b")}) {
    // An id of 33 characters, an empty one and one with a dot are refused. The first of them also
    // stops the running push; the start count stays at 2 throughout.
    set_live_push(p.push, target(bad, 3, 12));
    EXPECT_FALSE(p.push.pushing()) << bad;
  }
  EXPECT_EQ(p.starts, 2);
  // 32 characters is the longest id accepted here, one less than the refused one above.
  set_live_push(p.push, target(std::string(32, 'a'), 3, 12));
  EXPECT_EQ(p.starts, 3);
  set_live_push(p.push, std::nullopt);
  EXPECT_FALSE(p.push.pushing());

  // The same failure is logged once, again after a stop request.
  p.fail = "沒有上傳位置";
  ::testing::internal::CaptureStderr();
  // A failed start leaves nothing running, so the same target is tried again on the next call, but
  // the same message is not logged twice. The stop request in between forgets the message, so the
  // last call logs it again: three attempts (3 to 6 starts) and two lines.
  set_live_push(p.push, target("s", 1, 0));
  set_live_push(p.push, target("s", 1, 0));
  set_live_push(p.push, std::nullopt);
  set_live_push(p.push, target("s", 1, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "推不了直播:沒有上傳位置\n推不了直播:沒有上傳位置\n");
  EXPECT_EQ(p.starts, 6);

  // The real start without a live folder or an API has nowhere to put segments.
  LivePush plain;
  ::testing::internal::CaptureStderr();
  // This push state keeps its built-in start function, so the message comes from the real code and
  // not from the recording lambda.
  set_live_push(plain, target("s", 1, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "推不了直播:沒有 API Server 也沒有設開發用的資料夾\n");
}

// A listen control whose listener threads are counted and stop when told.
struct Listens {
  Listens() {
    control.spawn_api = [] { return spawn_api_thread(); };
    control.start_listener = [this](ListenerArgs args) -> Result<std::thread> {
      // The copy shares the stop flag and the played counter with the control, which lets a test
      // play the listener's part.
      started.push_back(args);
      // An empty thread has nothing to join, so stopping such a listen returns at once.
      return std::thread();
    };
  }
  ListenState state;
  ListenControl control;
  std::vector<ListenerArgs> started;
};

TEST(ListenLive, SameTargetUntouchedNewKeyRestartsWithoutResumeAndAPauseKeepsThePosition) {
  Listens l;
  l.state.api_base.set("https://api.example");
  l.state.listen_base.set("https://listen.example");
  ::testing::internal::CaptureStderr();
  // The request is the connection's key number and the stream id; the last argument tells whether
  // an absent request is a pause.
  listen_live(l.state, l.control, ListenRequest{1, "s1"}, false);
  listen_live(l.state, l.control, ListenRequest{1, "s1"}, false);
  ASSERT_EQ(l.started.size(), 1u);
  // The playlist comes from the API's address and the segments from the listen server's, so both
  // bases must be set beforehand.
  EXPECT_EQ(l.started[0].playlist_url, "https://api.example/v1/live/s1/index.m3u8");
  EXPECT_EQ(l.started[0].segment_base, "https://listen.example/live/s1");
  EXPECT_FALSE(l.started[0].position.has_value());

  // A pause remembers where the listen got to; the same stream resumes there.
  l.started[0].played->store(17);
  // With no request but the pause flag set, the listener is stopped and its played position is
  // kept with the stream id. Here that is 17, which the next start for s1 receives.
  listen_live(l.state, l.control, std::nullopt, true);
  EXPECT_TRUE(l.started[0].stop->load());
  EXPECT_EQ(l.control.resume, (ResumePoint{"s1", 17}));
  listen_live(l.state, l.control, ListenRequest{1, "s1"}, false);
  ASSERT_EQ(l.started.size(), 2u);
  EXPECT_EQ(l.started[1].position, std::optional<std::uint64_t>(17));

  // A new connection's key restarts without a resume point.
  l.started[1].played->store(20);
  // The stream is the same and had reached 20, but key 2 replaces key 1, so the listener restarts
  // and gets no position.
  listen_live(l.state, l.control, ListenRequest{2, "s1"}, false);
  ASSERT_EQ(l.started.size(), 3u);
  EXPECT_FALSE(l.started[2].position.has_value());
  // An ordinary stop, without the pause flag, leaves no resume point. The log holds three start
  // and stop pairs; the repeated first call added nothing.
  listen_live(l.state, l.control, std::nullopt, false);
  EXPECT_FALSE(l.control.resume.has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "開始收聽直播 s1\n停止收聽直播 s1\n開始收聽直播 s1\n停止收聽直播 s1\n開始收聽直播 s1\n停止收聽直播 s1\n");
}

// A report is due when none was made yet, when the id appears, vanishes or changes, or when the
// delay moved by more than 240 frames in either direction: 1000 to 1240 is not due, 1000 to 1241
// is, and likewise 760 against 759 downwards.
TEST(DelayReport, DueOnRoleOrIdChangesAndMovesOf241Frames) {
  struct Case {
    std::optional<ExtraSource> last;
    ExtraSource next;
    bool due;
  };
  const Case cases[] = {
      {std::nullopt, {std::nullopt, 0}, true},
      {ExtraSource{7, 1000}, {7, 1240}, false},
      {ExtraSource{7, 1000}, {7, 1241}, true},
      {ExtraSource{7, 1241}, {7, 1000}, true},
      {ExtraSource{7, 1000}, {8, 1000}, true},
      {ExtraSource{7, 1000}, {std::nullopt, 1000}, true},
      {ExtraSource{std::nullopt, 1000}, {7, 1000}, true},
      {ExtraSource{std::nullopt, 1000}, {std::nullopt, 760}, false},
      {ExtraSource{std::nullopt, 1000}, {std::nullopt, 759}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(delay_report_due(c.last, c.next), c.due);
}

// A room session with a keyed link, as the page reports it in the room.
struct Room {
  Room() {
    ctx->room_present.store(true);
    ctx->in_room.store(true);
    s = ctx->session.load();
    // The session gets a keyed link and a room id; the push test below expects that id, 77, in its
    // target.
    s->link.install_key(test::KEY_ID, test::session_key());
    s->room_id.set(77);
    ctx->listen_state.listen_base.set("https://listen.example");
    ctx->listen_control.start_listener = [this](ListenerArgs args) -> Result<std::thread> {
      started.push_back(args);
      return std::thread();
    };
    ctx->push_state.start_push_session = [this](LivePush&, const PushTarget& t) -> tl::expected<RunningPush, std::string> {
      pushed.push_back(t);
      RunningPush r;
      r.stream_id = t.stream_id;
      r.epoch = t.epoch;
      r.first_segment = t.first_segment;
      return r;
    };
  }
  void live(std::optional<Live> l) {
    // Replaces the whole view, so a call leaves just the own id 5 and the stream, without members.
    RoomView v;
    v.you = 5;
    v.live = l;
    s->room_view.set(v);
  }
  // Created by its initialiser, before the constructor body runs and stores into it.
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  std::shared_ptr<Session> s;
  std::vector<ListenerArgs> started;
  std::vector<PushTarget> pushed;
};

TEST(UpdateListening, AudienceListensPausesAndResumesAndTheFohListenServerRequestLapses) {
  Room r;
  r.s->own_seat.store(OwnSeat::audience);
  r.live(Live{"s1", false, 0});
  update_listening(*r.ctx, r.s);
  ASSERT_EQ(r.started.size(), 1u);
  // Stands in for the listener's progress: the pause that follows must save 4, and resuming must
  // pass it on.
  r.started[0].played->store(4);
  r.live(Live{"s1", true, 0});
  update_listening(*r.ctx, r.s);
  EXPECT_TRUE(r.started[0].stop->load());
  EXPECT_EQ(r.ctx->listen_control.resume, (ResumePoint{"s1", 4}));
  r.live(Live{"s1", false, 0});
  update_listening(*r.ctx, r.s);
  ASSERT_EQ(r.started.size(), 2u);
  EXPECT_EQ(r.started[1].position, std::optional<std::uint64_t>(4));

  // Front of house with live and cdn: the listen server while the stream runs.
  r.s->own_seat.store(OwnSeat::foh);
  // The first and last switches are on. The seat change and the switches do not restart the
  // listener, because stream and key are unchanged.
  r.ctx->ear.set_switches(true, false, true);
  update_listening(*r.ctx, r.s);
  EXPECT_TRUE(r.ctx->ear.listen_server());
  EXPECT_EQ(r.started.size(), 2u);  // the same stream on the same connection goes on
  r.live(Live{"s1", true, 0});
  update_listening(*r.ctx, r.s);
  // Pausing the stream turns the cdn switch itself off, not just the request for the listen
  // server, so the choice does not come back by itself when the stream resumes.
  EXPECT_FALSE(r.ctx->ear.cdn());
  EXPECT_FALSE(r.ctx->ear.listen_server());
  EXPECT_TRUE(r.started[1].stop->load());
  listen_live(r.ctx->listen_state, r.ctx->listen_control, std::nullopt, false);
}

TEST(UpdateLivePush, ATargetOnlyForTheMixerWithAStreamAndAMixKeptWhilePaused) {
  Room r;
  RoomSnapshot snap;
  snap.you = 5;
  snap.live = Live{"s9", false, 0};
  // The mixer equals the own id, which makes this member the one to upload.
  snap.mixer = 5;
  // The mix gives the push its epoch, 4, and its first segment, 120.
  snap.mix = Segment{4, 120};
  r.s->room_snapshot.set(snap);
  update_live_push(*r.ctx, r.s);
  ASSERT_EQ(r.pushed.size(), 1u);
  EXPECT_EQ(r.pushed[0].stream_id, "s9");
  EXPECT_EQ(r.pushed[0].epoch, 4u);
  EXPECT_EQ(r.pushed[0].first_segment, 120u);
  EXPECT_EQ(r.pushed[0].room_id, std::optional<std::int64_t>(77));
  snap.live->paused = true;  // pausing stops listening, not the upload
  r.s->room_snapshot.set(snap);
  update_live_push(*r.ctx, r.s);
  EXPECT_TRUE(r.ctx->push_state.pushing());
  // Still one start: the paused flag is not part of the target, so the running push is left alone.
  EXPECT_EQ(r.pushed.size(), 1u);

  // Applies one change to a copy of the snapshot and notes whether the push stopped. It then
  // restores the snapshot and updates again, so the next check begins with a running push; without
  // that, later checks would pass on an already stopped one.
  const auto stops_with = [&](auto change) {
    RoomSnapshot other = snap;
    change(other);
    r.s->room_snapshot.set(other);
    update_live_push(*r.ctx, r.s);
    const bool stopped = !r.ctx->push_state.pushing();
    r.s->room_snapshot.set(snap);
    update_live_push(*r.ctx, r.s);
    return stopped;
  };
  EXPECT_TRUE(stops_with([](RoomSnapshot& x) { x.mixer = 6; }));
  EXPECT_TRUE(stops_with([](RoomSnapshot& x) { x.mixer.reset(); }));
  EXPECT_TRUE(stops_with([](RoomSnapshot& x) { x.mix.reset(); }));
  EXPECT_TRUE(stops_with([](RoomSnapshot& x) { x.live.reset(); }));
  // The snapshot still names this member as mixer, so leaving the room is enough by itself to end
  // the push.
  r.ctx->in_room.store(false);
  update_live_push(*r.ctx, r.s);
  EXPECT_FALSE(r.ctx->push_state.pushing());
  set_live_push(r.ctx->push_state, std::nullopt);
}

TEST(UpdateCastList, PlayersThenTheAudienceByIdWithCheckedLooksTheOwnSpotAndNoHiddenMember) {
  Room r;
  const auto member = [](std::uint16_t id, std::string name, std::optional<Spot> at) {
    RoomMember m;
    m.id = id;
    m.name = std::move(name);
    m.at = at;
    return m;
  };
  const auto roster_entry = [](std::uint16_t id, std::string name, Seat seat, std::optional<std::string> look) {
    RosterMember m;
    m.id = id;
    m.name = std::move(name);
    m.seat = seat;
    m.look = std::move(look);
    return m;
  };
  RoomView view;
  view.you = 5;
  view.members.push_back(member(5, "Ann", Spot{10, 11, Facing::down}));
  view.members.push_back(member(3, "Cy", std::nullopt));
  // The click, the track and the desk have places in the room view, yet none of them may appear in
  // the list below.
  RoomMember click = member(9, "click", Spot{1, 1, Facing::up});
  click.metronome = true;
  view.members.push_back(click);
  RoomMember track = member(4, "track", Spot{2, 2, Facing::up});
  track.pgm = Pgm{PgmTrack::music, 5};
  view.members.push_back(track);
  RoomMember desk = member(6, "Desk", Spot{3, 3, Facing::up});
  desk.seat = Seat::foh;
  view.members.push_back(desk);
  r.s->room_view.set(view);
  r.s->roster.with([&](RosterAssembly& roster) {
    roster.members.clear();
    roster.members.push_back(roster_entry(5, "Ann", Seat::player, "hair=1,eyes=2"));
    // A look that does not parse is dropped, and the member stays in the list without one.
    roster.members.push_back(roster_entry(3, "Cy", Seat::player, "not a look!"));
    roster.members.push_back(roster_entry(20, "Aud", Seat::audience, "hat=3"));
    roster.members.push_back(roster_entry(2, "Early", Seat::audience, std::nullopt));
    roster.members.push_back(roster_entry(21, "Unplaced", Seat::audience, std::nullopt));
  });
  r.s->audience_spots.with([](AudienceSpots& spots) {
    spots[20] = Spot{30, 31, Facing::left};
    spots[21] = Spot{255, 0, Facing::up};  // the room's "not placed"
  });
  r.ctx->own_spot.set(Spot{40, 41, Facing::right});
  // Takes the mutex that guards the running push. It gives nothing both when no push runs and when
  // a push has not been handed a list yet.
  const auto cast = [&]() -> std::optional<std::vector<MetadataEntry>> {
    const std::lock_guard lock(r.ctx->push_state.running_mutex);
    return r.ctx->push_state.running.has_value() ? r.ctx->push_state.running->metadata->get() : std::nullopt;
  };

  // Not pushing: there is no list to fill.
  update_cast_list(*r.ctx, r.s);
  set_live_push(r.ctx->push_state, PushTarget{77, "s1", 1, 0, nullptr});
  ASSERT_TRUE(r.ctx->push_state.pushing());
  EXPECT_FALSE(cast().has_value());

  update_cast_list(*r.ctx, r.s);
  // The entries come in order of id across both groups, so audience member 2 precedes player 3.
  // Ann's place is the engine's own spot (40, 41) and not the room's (10, 11), and the 255 of
  // member 21 becomes no place at all.
  const std::vector<MetadataEntry> expected = {
      {"Early", std::nullopt, 2, true, std::nullopt},
      {"Cy", std::nullopt, 3, false, std::nullopt},
      {"Ann", "hair=1,eyes=2", 5, false, Spot{40, 41, Facing::right}},
      {"Aud", "hat=3", 20, true, Spot{30, 31, Facing::left}},
      {"Unplaced", std::nullopt, 21, true, std::nullopt},
  };
  EXPECT_EQ(cast(), expected);

  // An own spot not placed yet: the room's place for the member.
  r.ctx->own_spot.set(Spot{255, 0, Facing::up});
  update_cast_list(*r.ctx, r.s);
  const std::optional<std::vector<MetadataEntry>> unplaced = cast();
  ASSERT_TRUE(unplaced.has_value());
  EXPECT_EQ((*unplaced)[2].spot, (Spot{10, 11, Facing::down}));

  // Hidden: the member is left out.
  r.s->room_view.with([](std::optional<RoomView>& v) { v->hidden = true; });
  update_cast_list(*r.ctx, r.s);
  const std::optional<std::vector<MetadataEntry>> hidden = cast();
  ASSERT_TRUE(hidden.has_value());
  std::vector<std::uint16_t> ids;
  for (const MetadataEntry& e : *hidden) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{2, 3, 20, 21}));
  set_live_push(r.ctx->push_state, std::nullopt);
}

}  // namespace
}  // namespace live_follow_tests
}  // namespace tova
