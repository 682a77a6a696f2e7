// The relay's room messages applied to the session: roster assembly in serial
// order, the room view with its mix words, sub-streams and metronome stream, the
// shared backing track, solo chimes, round trips across the sender-clock wrap,
// places, a backing track taken over, the delay estimate and emotes reaching the
// page.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/rt/clock.h"
#include "engine/src/events/ui_events.h"
#include "engine/src/pgm/pgm_player.h"
#include "engine/src/session/control_drain.h"
#include "engine/src/session/room_state.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace room_state_tests {
namespace {

using namespace std::chrono_literals;

// Feeds relay messages through `handle_control` and checks what they leave in the session, the
// context's atomics and the member mixes. A snapshot brings the members and their places, a
// completed roster brings names, looks and sub-streams, and the room view needs both. The receive
// time is passed to `handle` apart from the manual clock, so round trips and timeouts are steered
// separately. Other tests call the helpers directly for roster parts, pong history, live mixes and
// seek requests.
RosterMember roster_member(std::uint16_t id, std::string name, std::optional<std::string> look = std::nullopt) {
  RosterMember m;
  m.id = id;
  m.name = std::move(name);
  m.look = std::move(look);
  return m;
}

msg::Roster roster_part(std::uint32_t v, std::uint8_t part, std::uint8_t of, std::vector<RosterMember> members = {}) {
  return msg::Roster{v, part, of, std::move(members)};
}

// Each member stands at x = its id, so member 2 is at {2, 1, down} and a place can be told apart
// in the checks. The cast to 8 bits keeps x equal to the id only up to 255.
RoomSnapshot snapshot_of(std::uint16_t you, std::vector<std::uint16_t> ids) {
  RoomSnapshot s;
  s.you = you;
  s.capacity = 5;
  for (std::uint16_t id : ids) s.members.push_back(Presence{id, Spot{static_cast<std::uint8_t>(id), 1, Facing::down}, false});
  return s;
}

// A context in the room, on a manual clock.
struct Room {
  // Starts in the room because views, chimes and emotes are dropped outside it; tests of that rule
  // clear the flag themselves.
  Room() { ctx->in_room.store(true); }
  Session& session() { return *ctx->session.load(); }
  // `received` is the receive time in microseconds on the wrapping 32-bit clock. Advancing `clock`
  // does not change it.
  void handle(Control c, std::uint32_t received = 1000) {
    handle_control(*ctx, session(), std::move(c), received, clock);
  }
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  ManualClock clock;
};

// `add_roster_part` returns true only for the part that completes a version. Each case starts with
// a fresh assembly, and a `complete_version` of 0 is also what remains when nothing was completed.
TEST(RosterAssembly, PartsAreFiledBySerialVersion) {
  struct Step {
    msg::Roster part;
    bool completes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t complete_version;
  };
  // In the second case, part 0 of version 6 discards the half-built 5, the late part 1 of 5 is
  // ignored, and part 1 of 6 completes. In the last case, a part saying 3 instead of 2 throws away
  // the part 0 already held, so part 0 has to come again before part 2 completes the set.
  const Case cases[] = {
      {"in order 2, 0, 1", {{roster_part(5, 2, 3), false}, {roster_part(5, 0, 3), false}, {roster_part(5, 1, 3), true}}, 5},
      {"a newer part 0 restarts",
       {{roster_part(5, 0, 2), false}, {roster_part(6, 0, 2), false}, {roster_part(5, 1, 2), false},
        {roster_part(6, 1, 2), true}},
       6},
      {"an equal version is ignored", {{roster_part(5, 0, 1), true}, {roster_part(5, 0, 1), false}}, 5},
      {"an older one is ignored", {{roster_part(5, 0, 1), true}, {roster_part(4, 0, 1), false}}, 5},
      {"2^32 - 1, then 0", {{roster_part(0xFFFFFFFFu, 0, 1), true}, {roster_part(0, 0, 1), true}}, 0},
      {"part >= of", {{roster_part(5, 3, 3), false}, {roster_part(5, 0, 0), false}}, 0},
      {"another count restarts", {{roster_part(5, 0, 2), false}, {roster_part(5, 1, 3), false}, {roster_part(5, 0, 3), false},
                                  {roster_part(5, 2, 3), true}}, 5},
  };
  for (const Case& c : cases) {
    RosterAssembly r;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(add_roster_part(r, c.steps[i].part), c.steps[i].completes) << c.name << " step " << i;
    }
    EXPECT_EQ(r.complete_version, c.complete_version) << c.name;
  }
  // The distance is taken modulo 2^32: 0 - 0xFFFFFFFF is 1, so 0 is one step ahead.
  EXPECT_TRUE(serial_newer(0, 0xFFFFFFFFu));
  EXPECT_FALSE(serial_newer(0x80000000u, 1));
}

TEST(RoomState, StateAndRosterInThreePartsBuildTheViewAndTheMixes) {
  Room room;
  // Member 3 has a mix before the first state arrives. The -4 dB check further down shows that
  // building the room's mixes leaves it in place, while member 2, who has none, gets a pan of
  // -0.6.
  room.ctx->member_mixes.set(3, MixWord::make(-4, false, false, 0, 0));
  RoomSnapshot state = snapshot_of(1, {1, 2, 3, 4, 5});
  state.metronome.on = true;
  state.metronome.of = 2;
  room.handle(Control(state));
  ASSERT_TRUE(room.session().room_view.get().has_value());
  EXPECT_EQ(room.session().room_view.get()->members[1].name, "");

  // Members 4 and 5 are streams rather than people: 4 is the click of member 2, whom the state's
  // metronome names, and 5 is the music of member 1, the receiver itself. That is why 5 ends up as
  // the own music stream.
  RosterMember click = roster_member(4, "click");
  click.metronome = true;
  click.metronome_of = 2;
  RosterMember song = roster_member(5, "song");
  song.pgm = Pgm{PgmTrack::music, 1};
  // The last part is sent first, so the roster completes on part 1 and the view must not change
  // before that.
  room.handle(Control(roster_part(7, 2, 3, {click, song})));
  room.handle(Control(roster_part(7, 0, 3, {roster_member(1, "me", "i=g"), roster_member(2, "Ann", "i=g,h=x")})));
  EXPECT_EQ(room.session().room_view.get()->members[1].name, "");  // not before the last part
  room.handle(Control(roster_part(7, 1, 3, {roster_member(3, "Bo", "i=k!")})));

  const std::optional<RoomView> view = room.session().room_view.get();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->members.size(), 5u);
  EXPECT_EQ(view->members[1].name, "Ann");
  // The place comes from the snapshot; the roster only added the name, so joining the two must not
  // reset it.
  EXPECT_EQ(view->members[1].at, (Spot{2, 1, Facing::down}));
  EXPECT_EQ(view->members[3].metronome_of, 2);
  EXPECT_EQ(room.session().looks.get(), (RoomLooks{{1, "i=g"}, {2, "i=g,h=x"}}));  // "i=k!" is not a look
  EXPECT_EQ(room.ctx->member_mixes.word(2).pan(), -0.6f);
  EXPECT_EQ(room.ctx->member_mixes.word(3).gain_db(), -4);
  EXPECT_TRUE(room.ctx->is_sub_stream(4));
  EXPECT_TRUE(room.ctx->is_sub_stream(5));
  EXPECT_FALSE(room.ctx->is_sub_stream(2));
  EXPECT_EQ(room.ctx->metronome_stream.load(), 4u);
  EXPECT_EQ(room.ctx->own_music_stream.load(), 5u);

  // The next state without sub-streams replaces the set whole.
  room.handle(Control(snapshot_of(1, {1, 2})));
  EXPECT_FALSE(room.ctx->is_sub_stream(4));
  EXPECT_EQ(room.ctx->metronome_stream.load(), NO_STREAM);
  EXPECT_EQ(room.ctx->own_music_stream.load(), NO_STREAM);
}

// The same snapshot is handled twice. Outside the room it neither stores a view nor clears the
// refusal; with `in_room` set it does both.
TEST(RoomState, ViewIsNotKeptOutsideTheRoomAndClearsTheRefusal) {
  Room room;
  room.ctx->in_room.store(false);
  room.handle(Control(msg::Refused{RefuseReason::full}));
  room.handle(Control(snapshot_of(1, {1})));
  EXPECT_FALSE(room.session().room_view.get().has_value());
  EXPECT_EQ(room.session().refused.get(), refuse_reason_byte(RefuseReason::full));
  room.ctx->in_room.store(true);
  room.handle(Control(snapshot_of(1, {1})));
  EXPECT_TRUE(room.session().room_view.get().has_value());
  EXPECT_EQ(room.session().refused.get(), NOT_REFUSED);
}

// The two tracks differ only in `music`, so comparing the view's track tells which message was
// applied. Unlike a roster version, an equal sync number is still applied, and a sync without a
// track removes the one shown.
TEST(RoomState, SharedBackingTrackComesOnlyFromNewerSyncs) {
  Room room;
  SharedPgm a;
  a.owner = 2;
  a.song_id = 1;
  a.music = "A";
  SharedPgm b = a;
  b.music = "B";
  room.handle(Control(snapshot_of(1, {1, 2})));
  room.handle(Control(msg::PgmSync{10, a, std::nullopt, std::nullopt}));
  EXPECT_EQ(room.session().room_view.get()->pgm, a);
  room.handle(Control(msg::PgmSync{9, b, std::nullopt, std::nullopt}));  // older: dropped
  EXPECT_EQ(room.session().room_view.get()->pgm, a);
  RoomSnapshot with_pgm = snapshot_of(1, {1, 2});
  with_pgm.pgm = b;  // a state's pgm is ignored
  room.handle(Control(with_pgm));
  EXPECT_EQ(room.session().room_view.get()->pgm, a);
  room.handle(Control(msg::PgmSync{10, std::nullopt, std::nullopt, std::nullopt}));  // equal: taken
  EXPECT_EQ(room.session().room_view.get()->pgm, std::nullopt);
}

TEST(RoomState, SoloTurnsChimeOnlyForChangesToTheMember) {
  // `chime` is the value expected after the step, not a change: it stays in the session until
  // something higher replaces it.
  struct Step {
    SoloState solo;
    std::optional<std::uint32_t> ack;
    std::uint8_t chime;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool in_room = true;
  };
  // The receiver is member 1. Entering the queue, as in {3, 1}, gives 2, and becoming the current
  // soloist gives 3. Going back into the queue afterwards would give 2, but the 3 already there is
  // kept. In the same-version case member 1 is named as current, yet version 1 was already held,
  // so nothing chimes.
  const Case cases[] = {
      {"the first never chimes", {{SoloState{1, 1, {}}, std::nullopt, 0}}},
      {"queued", {{SoloState{1, 2, {}}, std::nullopt, 0}, {SoloState{2, 2, {3, 1}}, std::nullopt, 2}}},
      {"current after queued", {{SoloState{1, 2, {1}}, std::nullopt, 0}, {SoloState{2, 1, {}}, std::nullopt, 3}}},
      {"a same version only acknowledges", {{SoloState{1, 2, {}}, std::nullopt, 0}, {SoloState{1, 1, {}}, 1, 0}}},
      {"a higher chime is kept",
       {{SoloState{1, 2, {}}, std::nullopt, 0}, {SoloState{2, 1, {}}, std::nullopt, 3},
        {SoloState{3, 2, {1}}, std::nullopt, 3}}},
      {"none outside the room", {{SoloState{1, 2, {}}, std::nullopt, 0}, {SoloState{2, 1, {}}, std::nullopt, 0}}, false},
  };
  for (const Case& c : cases) {
    Room room;
    room.handle(Control(snapshot_of(1, {1, 2, 3})));
    // The flag is set after the snapshot was handled, so every case has a view and only the flag
    // can silence the chime.
    room.ctx->in_room.store(c.in_room);
    for (const Step& step : c.steps) {
      room.handle(Control(msg::SoloSync{step.solo, step.ack}));
      EXPECT_EQ(room.session().chime.load(), step.chime) << c.name;
    }
    // Holds for the case outside the room too: the turns are stored there even though nothing
    // chimes.
    EXPECT_EQ(room.session().solo.get().state->v, c.steps.back().solo.v) << c.name;
  }
  // The acknowledgement drops the pending request only up to its number.
  Room room;
  // The pending request has number 3, so an acknowledgement of 2 leaves it and one of 3 drops it.
  // Both syncs carry version 1, which shows that the acknowledgement is read even when the state
  // is not newer.
  room.session().solo.with([](SoloTurns& t) { t.pending = Control(msg::Solo{SoloAction::join, 3, std::nullopt}); });
  room.handle(Control(msg::SoloSync{SoloState{1, std::nullopt, {}}, 2}));
  EXPECT_TRUE(room.session().solo.get().pending.has_value());
  room.handle(Control(msg::SoloSync{SoloState{1, std::nullopt, {}}, 3}));
  EXPECT_FALSE(room.session().solo.get().pending.has_value());
}

TEST(RoomState, PongsCountTheRoundTripAcrossTheWrapAndPruneTheHistory) {
  Room room;
  EngineCounters& c = *room.ctx->counters;
  // Sent 1000 us before the wrap, held 200 us, answered 3000 us after it.
  room.handle(Control(msg::Pong{0xFFFFFFFFu - 999, 200, {}}), 3000);
  EXPECT_EQ(c.rtt_count.load(), 1u);
  // The send time is 2^32 - 1000, so the unsigned difference to 3000 is 4000 us, and less the 200
  // us of hold it is 3800. Buckets are 100 us wide, which puts it in bucket 38.
  EXPECT_EQ(c.rtt_min_us.load(), 3800u);
  EXPECT_EQ(c.rtt_histogram[38].load(), 1u);
  // Its t + hold_us lies after the receive time: not counted, still kept.
  room.handle(Control(msg::Pong{5000, 0, {}}), 4000);
  EXPECT_EQ(c.rtt_count.load(), 1u);
  room.handle(Control(msg::Pong{0, 0, {}}), 70'000'000);  // 70 s: the last bucket
  EXPECT_EQ(c.rtt_histogram[499].load(), 1u);
  EXPECT_EQ(c.rtt_max_us.load(), 70'000'000u);
  // The uncounted pong is among the three. The manual clock has not moved, so none has aged out.
  EXPECT_EQ(room.session().pong_history.get().size(), 3u);

  std::deque<PongEntry> history;
  const Instant t0{};
  record_pong(history, t0, {});
  record_pong(history, t0 + 1s, {});
  record_pong(history, t0 + 2s, {});
  EXPECT_EQ(history.size(), 3u);
  // The oldest entry goes only when the one after it is at least 5 s old. At 6 s the entry of 1 s
  // is exactly 5 s old, so the entry of 0 s is dropped; the entry of 2 s is only 4 s old, so
  // pruning stops there.
  record_pong(history, t0 + 6s, {});  // the second-oldest is 5 s old
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history.front().received_at, t0 + 1s);
  record_pong(history, t0 + 60s, {});
  EXPECT_EQ(history.size(), 2u);  // never fewer than two
}

// Member 2 is in the snapshot, while 30 and 31 are not, and that alone decides where a place is
// filed. The batch holding only 31 adds to the audience spots: the earlier place of 30 must still
// be there.
TEST(RoomState, MovesLandInTheViewForPlayersAndInTheAudienceSpotsOtherwise) {
  Room room;
  room.handle(Control(snapshot_of(1, {1, 2})));
  room.handle(Control(msg::Moved{2, Spot{9, 8, Facing::left}}));
  room.handle(Control(msg::Moved{30, Spot{4, 4, Facing::up}}));
  room.handle(Control(msg::AudienceSpots{0, 1, {AudienceSpot{31, 5, 6, Facing::right}}}));
  EXPECT_EQ(room.session().room_view.get()->members[1].at, (Spot{9, 8, Facing::left}));
  // The stored snapshot has to move along with the view, or a view built from it again would put
  // the member back at the old place.
  EXPECT_EQ(room.session().room_snapshot.get()->members[1].at, (Spot{9, 8, Facing::left}));
  EXPECT_EQ(room.session().audience_spots.get(),
            (AudienceSpots{{30, Spot{4, 4, Facing::up}}, {31, Spot{5, 6, Facing::right}}}));
}

TEST(RoomState, BackingTrackTakenOverIsNamedOrCalledSomeoneElse) {
  struct Case {
    std::uint16_t by;
    bool playing;
    std::optional<std::string> shown;
  };
  // Id 77 is not in the room, so the fixed word stands in for its name. When nothing was playing
  // there is nothing to stop, and no notice is left.
  const Case cases[] = {{2, true, "Ann"}, {77, true, "團員"}, {2, false, std::nullopt}};
  for (const Case& c : cases) {
    Room room;
    room.handle(Control(snapshot_of(1, {1, 2})));
    room.handle(Control(roster_part(1, 0, 1, {roster_member(1, "me"), roster_member(2, "Ann")})));
    room.ctx->pgm.active.store(c.playing);
    room.handle(Control(msg::PgmTaken{c.by}));
    EXPECT_EQ(room.session().pgm_taken_by.get(), c.shown) << c.by;
    EXPECT_FALSE(room.ctx->pgm.active.load());
  }
  // A view with another member's backing track and none of the member's own,
  // long after the member's last change.
  Room room;
  room.ctx->last_pgm_action.set(room.clock.now());
  room.ctx->pgm.active.store(true);
  RosterMember song = roster_member(5, "song");
  // Stream 5 plays member 2's music. The notice below must therefore name the owner, Ann, and not
  // the stream's own name.
  song.pgm = Pgm{PgmTrack::music, 2};
  room.handle(Control(snapshot_of(1, {1, 2, 5})));
  room.handle(Control(roster_part(1, 0, 1, {roster_member(1, "me"), roster_member(2, "Ann"), song})));
  EXPECT_TRUE(room.ctx->pgm.active.load());  // within 2 s of the member's own change
  // Goes past the 2 s of grace. The check runs when a state is handled, so an identical snapshot
  // is enough to stop the own track.
  room.clock.advance(3s);
  room.handle(Control(snapshot_of(1, {1, 2, 5})));
  EXPECT_FALSE(room.ctx->pgm.active.load());
  EXPECT_EQ(room.session().pgm_taken_by.get(), "Ann");
}

TEST(RoomState, AHostileNameCannotForgeALogLine) {
  struct Case {
    std::string name;
    const char* logged;
  };
  // The expected text holds a backslash followed by a letter or code where the name had a control
  // character. Only the final \n is a real line break, so the whole notice stays on one line.
  const Case cases[] = {
      {"Eve\n[engine] 錄音結束(ok)", "伴奏被Eve\\n[engine] 錄音結束(ok)換掉了,停下來\n"},
      {"Eve\r\x1B[2J", "伴奏被Eve\\r\\u001b[2J換掉了,停下來\n"},
  };
  for (const Case& c : cases) {
    Room room;
    room.handle(Control(snapshot_of(1, {1, 2})));
    room.handle(Control(roster_part(1, 0, 1, {roster_member(1, "me"), roster_member(2, c.name)})));
    room.ctx->pgm.active.store(true);
    ::testing::internal::CaptureStderr();
    // Capturing starts only after the state and roster were handled, so the comparison covers just
    // what the takeover writes.
    room.handle(Control(msg::PgmTaken{2}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(room.session().pgm_taken_by.get(), c.name);  // the page shows the name as it is
  }
}

// Needs a room, the totals from a pong and the local summary. Before any state there is no
// estimate at all. Cy has the same totals as Ann but sits in the audience, so only Ann is taken
// into account.
TEST(RoomState, PeerDelayEstimateAveragesTheOtherPlayers) {
  Room room;
  EXPECT_EQ(peer_delay_estimate(room.session(), *room.ctx->counters), std::nullopt);
  RosterMember listener = roster_member(3, "Cy");
  listener.seat = Seat::audience;
  room.handle(Control(snapshot_of(1, {1, 2, 3})));
  room.handle(Control(roster_part(1, 0, 1, {roster_member(1, "me"), roster_member(2, "Ann"), listener})));
  MemberTotals ann;
  ann.id = 2;
  ann.timing = 20.0;
  MemberTotals cy = ann;
  cy.id = 3;
  room.handle(Control(msg::Pong{0, 0, {ann, cy}}), 1000);
  {
    // The lock ends with the block, before the estimate is asked for; the summary is only written
    // while it is held.
    const std::lock_guard lock(room.ctx->counters->summary_mutex);
    MemberSummary m;
    m.source_id = 2;
    m.target_ms = 10.0;
    m.opus_frame_ms = 1.3;
    room.ctx->counters->summary.members = {m};
  }
  EXPECT_EQ(peer_delay_estimate(room.session(), *room.ctx->counters), (PeerDelay{true, 1, 0}));  // no own estimate
  {
    const std::lock_guard lock(room.ctx->counters->summary_mutex);
    room.ctx->counters->summary.rtt_present = 1;
    room.ctx->counters->summary.rtt_avg_ms = 30.0;
  }
  EXPECT_EQ(peer_delay_estimate(room.session(), *room.ctx->counters), (PeerDelay{true, 1, 1742}));
}

TEST(RoomState, StateHandsTheClickerItsReceiveTimeAndHalfTheRoundTrip) {
  Room room;
  {
    // Must be set before the state is handled, because the round trip is read at that moment to
    // place beat one.
    const std::lock_guard lock(room.ctx->counters->summary_mutex);
    room.ctx->counters->summary.rtt_present = 1;
    room.ctx->counters->summary.rtt_avg_ms = 40.0;
  }
  RoomSnapshot state = snapshot_of(1, {1});
  state.metronome.on = true;
  state.metronome.of = 1;
  state.metronome.bpm = 100;
  state.metronome.beats = 4;
  state.metronome.subdivision = 1;
  state.beat_one_ago_ms = 500;
  room.handle(Control(state), 10'000'000);
  // Beat one lay 500 ms + half of 40 ms before the receive time.
  Clicker expected{system_clock(), process_clock_origin()};
  // A second clicker on the same clock and origin gets the expected inputs, so equal words and
  // anchors prove what was handed over. Beat one falls at 10,000,000 - 500,000 - 20,000 =
  // 9,480,000 us.
  expected.apply_room(state.metronome, 500, 1, 10'000'000, 20.0);
  EXPECT_EQ(room.ctx->clicker.word(), expected.word());
  EXPECT_EQ(room.ctx->clicker.anchor(), expected.anchor());
}

TEST(RoomLiveMix, OlderStatesWaitThreeSecondsAndPendingChangesAreResentFiveTimes) {
  LivePush push;
  ManualClock clock;
  const std::vector<Fader> at_minus_20{Fader{3, -20.0f, 0.0f, false}};
  ASSERT_TRUE(apply_room_live_mix(push, 9, 0.0f, 0, at_minus_20, clock.now()).has_value());
  // Time is only added to the argument here, so the 3 s still count from the accepted version 9.
  // One millisecond short of them, version 7 is refused.
  EXPECT_FALSE(apply_room_live_mix(push, 7, 0.0f, 0, at_minus_20, clock.now() + 2999ms).has_value());
  clock.advance(3s);
  ASSERT_TRUE(apply_room_live_mix(push, 7, 0.0f, 0, at_minus_20, clock.now()).has_value());
  EXPECT_EQ(push.room_mix.get()->version, 7u);
  // 2^32 - 1 lies 8 steps behind 7 in serial order, so it too is an older state and needs another
  // 3 s.
  clock.advance(3s);
  EXPECT_TRUE(apply_room_live_mix(push, 0xFFFFFFFFu, 0.0f, 0, at_minus_20, clock.now()).has_value());
  // 0 after 2^32 - 1 is newer: taken at once.
  EXPECT_TRUE(apply_room_live_mix(push, 0, 0.0f, 0, at_minus_20, clock.now()).has_value());
  EXPECT_EQ(push.room_mix.get()->version, 0u);

  LiveMixChange change;
  change.faders = {FaderChange{3, -10.0f, std::nullopt, std::nullopt}};
  apply_live_mix(push, change, clock.now());
  // States 1 to 6 are all newer than 0 and none shows the change. The first five return it for
  // resending and show -10 dB over the room's -20; the sixth gives up and shows what the room
  // says.
  for (int state = 1; state <= 6; ++state) {
    const std::optional<RoomLiveMix> r =
        apply_room_live_mix(push, static_cast<std::uint32_t>(state), 0.0f, 0, at_minus_20, clock.now());
    ASSERT_TRUE(r.has_value());
    if (state <= 5) {
      EXPECT_EQ(r->resend, change) << state;
      EXPECT_EQ(r->state.faders[0].db, -10.0f) << state;
    } else {
      EXPECT_EQ(r->resend, std::nullopt);
      EXPECT_EQ(r->state.faders[0].db, -20.0f);
    }
  }
  // Shown by the room within 0.01 dB: no longer pending.
  apply_live_mix(push, change, clock.now());
  // -10.005 is 0.005 dB away from the wanted -10, so the room counts as having taken the change.
  const std::optional<RoomLiveMix> shown =
      apply_room_live_mix(push, 10, 0.0f, 0, {Fader{3, -10.005f, 0.0f, false}}, clock.now());
  EXPECT_EQ(shown->resend, std::nullopt);
  EXPECT_FALSE(push.pending_mix.get().change.has_value());
  apply_live_mix(push, change, clock.now());
  clear_live_push(push);
  EXPECT_FALSE(push.room_mix.get().has_value());
  EXPECT_FALSE(push.pending_mix.get().change.has_value());
}

TEST(RoomState, LiveMixReachesTheMonitorMix) {
  Room room;
  // The 20, the faders and the -3 dB are passed to the monitor again at the end. The false
  // returned there shows that handling the message had already set them.
  room.handle(Control(msg::LiveMix{4, -3.0f, {Fader{3, -6.0f, 0.5f, true}}, 20}));
  ASSERT_TRUE(room.ctx->push_state.room_mix.get().has_value());
  EXPECT_EQ(room.ctx->push_state.room_mix.get()->faders, (std::vector<Fader>{Fader{3, -6.0f, 0.5f, true}}));
  // The same state again is not applied to the monitor a second time.
  EXPECT_FALSE(room.ctx->ear.set_mix_state(20, std::vector<Fader>{Fader{3, -6.0f, 0.5f, true}}, -3.0f));
}

TEST(PgmRequests, SyncAcknowledgesAndAppliesRequestsOnTheOwnSong) {
  PgmState pgm;
  // Ten seconds of mono silence at 48 kHz: 480,000 samples is the end that seeks are capped to.
  ASSERT_EQ(open_pgm_socket(pgm, PgmSong{std::vector<std::int16_t>(48000 * 10, 0), 1, 1.0f, "Song", PgmSource::file}),
            std::nullopt);
  pgm.song_id.store(4);
  // A pending request on connection 2 for owner 5's song 9.
  pgm.requests.connection = 2;
  pgm.requests.pending = PgmRequest{true, 3.0, 9, 1, 5, std::nullopt};
  SharedPgm shared;
  shared.owner = 5;
  shared.song_id = 9;
  // A sync without an acknowledgement keeps the request, so the same seek message can still be
  // produced for sending.
  pgm_sync_ack(pgm, 2, std::nullopt, shared);
  EXPECT_TRUE(pgm.requests.pending.has_value());
  EXPECT_EQ(pending_seek_message(pgm, 2), Control(msg::SeekPgm{5, 9, 1, 3.0, std::nullopt}));
  pgm_sync_ack(pgm, 2, 1, shared);
  EXPECT_FALSE(pgm.requests.pending.has_value());

  // The refused request does not use up its number: the next one also has number 1 and is
  // accepted, because it names song 4.
  EXPECT_FALSE(apply_seek_request(pgm, 2, PgmSeek{3, 1, 2.0, true}));  // another song
  EXPECT_TRUE(apply_seek_request(pgm, 2, PgmSeek{4, 1, 2.5, true}));
  // 2.5 s * 48,000 samples per second.
  EXPECT_EQ(pgm.position.load(), 120000u);
  EXPECT_TRUE(pgm.active.load());
  EXPECT_FALSE(apply_seek_request(pgm, 2, PgmSeek{4, 1, 9.0, false}));  // not newer
  EXPECT_TRUE(apply_seek_request(pgm, 2, PgmSeek{4, 2, 99.0, false}));
  EXPECT_EQ(pgm.position.load(), 480000u);  // capped at the end
  EXPECT_FALSE(pgm.active.load());

  const Control update = pgm_state_message(pgm, 1, 2);
  const auto* u = update.get_if<msg::PgmUpdate>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->seq, 1u);
  EXPECT_EQ(u->seek_ack, 2u);
  ASSERT_TRUE(u->pgm.has_value());
  EXPECT_EQ(u->pgm->owner, 1);
  EXPECT_EQ(u->pgm->music, "Song");
  EXPECT_EQ(u->pgm->length_s, 10.0);
  EXPECT_EQ(u->pgm->position_s, 10.0);
  // Another connection starts the slot afresh.
  EXPECT_EQ(pgm_state_message(pgm, 1, 3).get_if<msg::PgmUpdate>()->seek_ack, 0u);
}

TEST(RoomState, EmotesReachThePageOnlyInTheRoom) {
  Room room;
  std::mutex mutex;
  std::vector<std::string> texts;
  ASSERT_EQ(start_ui_events(room.ctx, [&](std::string text) {
              const std::lock_guard lock(mutex);
              texts.push_back(std::move(text));
            }),
            std::nullopt);
  // In the room but with an unknown sound, then a known sound outside it: both are dropped, and
  // only the clap meets both conditions.
  room.handle(Control(msg::Emoted{7, ClickSound::unknown}));
  room.ctx->in_room.store(false);
  room.handle(Control(msg::Emoted{8, ClickSound::stick}));
  room.ctx->in_room.store(true);
  room.handle(Control(msg::Emoted{7, ClickSound::clap}));
  // Events are stopped before `texts` is read, since the loop below reads it without the mutex
  // that the callback takes.
  stop_ui_events(*room.ctx);
  std::vector<std::string> emotes;
  for (const std::string& t : texts) {
    // The callback gets other kinds of event as well, so the texts are filtered by type before the
    // exact comparison.
    if (t.find("\"type\":\"emote\"") != std::string::npos) emotes.push_back(t);
  }
  EXPECT_EQ(emotes, std::vector<std::string>{R"({"data":{"id":7,"kind":"clap"},"type":"emote"})"});
}

}  // namespace
}  // namespace room_state_tests
}  // namespace tova
