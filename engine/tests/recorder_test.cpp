// The recorder: track names safe on every file system, member slots that follow
// the roster by member key, and the stop that closes the taps, joins the writer
// and reports the summary (also for a writer that failed or crashed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/src/analytics/track_event.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/control_drain.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// The page's view of a summary, for comparing two.
std::string shown(const std::optional<RecordingSummary>& s) {
  if (!s.has_value()) return "none";
  return fmt::format("{} {} {} {} {} {} {} {}", static_cast<int>(s->phase), s->folder, s->error.value_or("-"), s->seconds,
                     s->bytes, s->dropped, s->own_glitches, s->tracks);
}

TEST(TrackNames, SanitizedForEveryFileSystem) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" con.txt ", "_con.txt"},
      {"LPT1", "_LPT1"},
      {"LPT10", "LPT10"},
      {"com\u00B9", "_com\u00B9"},
      {"COM\u00B3.wav", "_COM\u00B3.wav"},
      {"COM\u00B9\u00B9", "COM\u00B9\u00B9"},
      {"aux .mp3", "_aux .mp3"},
      {"console", "console"},
      {"....", "成員"},
      {" . . ", "."},
      {"", "成員"},
      {"\u3000\u00A0", "成員"},  // ideographic and no-break spaces only
      {"\u2003Anna\u2029", "Anna"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"x\"*<>?\\|y", "x_______y"},
      {"line\nfeed\x7F\xC2\x85", "line_feed__"},  // U+0085 is a control here, not space
      {"伴奏", "伴奏"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_track_name(c.in), c.out) << c.in;

  // Cut after 80 characters, not bytes.
  EXPECT_EQ(sanitize_track_name(std::string(100, 'a')), std::string(80, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "音";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "音";
  EXPECT_EQ(sanitize_track_name(wide), eighty);
}

TEST(TrackNames, UniqueByFullLowerCase) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"anna", "Anna", "ANNA"}, {"anna", "Anna-2", "ANNA-3"}},
      {{"伴奏", "伴奏"}, {"伴奏", "伴奏-2"}},
      {{"a_b", "a_b"}, {"a_b", "a_b-2"}},
      {{"x", "x-2", "X"}, {"x", "x-2", "X-3"}},
      {{"änna", "ÄNNA"}, {"änna", "ÄNNA-2"}},
      // Full lower-casing: U+0130 becomes "i" with a combining dot above.
      {{"i\u0307", "\u0130"}, {"i\u0307", "\u0130-2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> used;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(unique_track_name(used, c.names[i]), c.expected[i]) << c.names[i];
    }
    EXPECT_EQ(used.size(), c.names.size());
  }
}

RoomMember member(std::uint16_t id, std::string name, std::optional<std::string> account = std::nullopt) {
  RoomMember m;
  m.id = id;
  m.name = std::move(name);
  m.account = std::move(account);
  return m;
}

RoomView view_of(std::uint16_t you, std::vector<RoomMember> members) {
  RoomView v;
  v.you = you;
  v.members = std::move(members);
  return v;
}

// A recording as a start leaves it, with the fixed tracks' names in use and, when
// given, a writer thread.
struct Recording {
  explicit Recording(RecordTaps::Takes takes, std::vector<std::string> skipped = {},
                     std::function<void(RecordShared&)> writer = {}) {
    shared = std::make_shared<RecordShared>();
    auto rings = std::make_shared<TrackRings>();
    taps = std::make_shared<RecordTaps>(takes, shared, rings);
    ActiveRecording rec;
    rec.folder = "/music/2026-12-15 08.46.22";
    rec.skipped_keys = std::move(skipped);
    if (takes.pgm) (void)unique_track_name(rec.used_names, "伴奏");
    rec.taps = taps;
    if (writer) {
      EXPECT_EQ(rec.writer.start([w = std::move(writer), s = shared] { w(*s); }), std::nullopt);
    }
    install_recording_for_tests(*ctx, std::move(rec));
  }
  std::uint8_t route(std::uint16_t id) const { return taps->route_of(id); }

  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  std::shared_ptr<RecordShared> shared;
  std::shared_ptr<RecordTaps> taps;
};

RecordTaps::Takes all_takes() {
  RecordTaps::Takes t;
  t.own = t.pgm = t.metronome = t.mix_own = t.members = true;
  return t;
}

TEST(RecordMemberSlots, RoutesMembersStreamsAndSubStreamsOnce) {
  Recording r(all_takes(), {"skipped-account"});
  RoomMember click = member(4, "click");
  click.metronome = true;
  RoomMember theirs = member(5, "song");
  theirs.pgm = Pgm{PgmTrack::music, 2};
  RoomMember mine = member(6, "my song");
  mine.pgm = Pgm{PgmTrack::music, 1};
  sync_record_tracks(r.ctx->recorder,
                     view_of(1, {member(1, "me"), member(2, "anna", "acc-a"), member(3, "Anna"), click, theirs, mine,
                                 member(7, ""), member(8, "Skip", "skipped-account"), member(9, "伴奏")}));
  EXPECT_EQ(r.route(1), 0);  // the own signal has its own slot, fed by the input
  EXPECT_EQ(r.route(2), 1);
  EXPECT_EQ(r.route(3), 2);
  EXPECT_EQ(r.route(4), kRecordMetronomeSlot + 1);
  EXPECT_EQ(r.route(5), kRecordPgmSlot + 1);
  EXPECT_EQ(r.route(6), 0);  // the own backing track reaches its slot in the audio path
  EXPECT_EQ(r.route(7), 0);
  EXPECT_EQ(r.route(8), 0);
  EXPECT_EQ(r.route(9), 3);
  EXPECT_EQ(r.shared->take_requests(), (std::vector<TrackRequest>{{"anna", 0, std::nullopt},
                                                                  {"Anna-2", 1, std::nullopt},
                                                                  {"伴奏-2", 2, std::nullopt}}));

  // Anna reconnects under id 12 and the skipped member under id 13; member 3 left.
  sync_record_tracks(r.ctx->recorder, view_of(1, {member(1, "me"), member(12, "anna", "acc-a"),
                                                  member(13, "Skip", "skipped-account"), member(9, "伴奏")}));
  EXPECT_EQ(r.route(12), 1);
  EXPECT_EQ(r.route(13), 0);
  EXPECT_EQ(r.route(2), 0);
  EXPECT_EQ(r.route(3), 0);
  EXPECT_EQ(r.route(4), 0);
  EXPECT_EQ(r.route(9), 3);
  EXPECT_TRUE(r.shared->take_requests().empty());  // the files go on; nothing new

  // Member 3 comes back as the same name: the slot it had.
  sync_record_tracks(r.ctx->recorder, view_of(1, {member(30, "Anna")}));
  EXPECT_EQ(r.route(30), 2);
  EXPECT_EQ(r.route(12), 0);
}

TEST(RecordMemberSlots, TenMembersAtMostAndOnlyTheTracksThePlanTakes) {
  Recording r(all_takes());
  std::vector<RoomMember> eleven;
  for (std::uint16_t id = 100; id < 111; ++id) eleven.push_back(member(id, "m" + std::to_string(id)));
  sync_record_tracks(r.ctx->recorder, view_of(1, eleven));
  for (std::uint16_t id = 100; id < 110; ++id) EXPECT_EQ(r.route(id), id - 100 + 1) << id;
  EXPECT_EQ(r.route(110), 0);
  EXPECT_EQ(r.shared->take_requests().size(), 10u);

  RecordTaps::Takes only_mix;
  only_mix.mix_own = true;
  Recording mix(only_mix);
  RoomMember click = member(4, "click");
  click.metronome = true;
  RoomMember song = member(5, "song");
  song.pgm = Pgm{PgmTrack::music, 2};
  sync_record_tracks(mix.ctx->recorder, view_of(1, {member(2, "anna"), click, song}));
  for (std::uint16_t id : {2, 4, 5}) EXPECT_EQ(mix.route(id), 0) << id;
  EXPECT_TRUE(mix.shared->take_requests().empty());

  // Nothing records: nothing happens.
  auto idle = test::lobby_context();
  sync_record_tracks(idle->recorder, view_of(1, {member(2, "anna")}));
  EXPECT_FALSE(idle->recorder.active.has_value());
}

TEST(RecordMemberSlots, EveryRoomViewRoutesTheMembers) {
  Recording r(all_takes());
  Session& s = *r.ctx->session.load();
  r.ctx->in_room.store(true);
  RoomSnapshot state;
  state.you = 1;
  state.members = {Presence{1, std::nullopt, false}, Presence{2, std::nullopt, false}};
  RosterMember ann;
  ann.id = 2;
  ann.name = "Ann";
  ManualClock now;
  handle_control(*r.ctx, s, Control(state), 0, now);
  EXPECT_EQ(r.route(2), 0);  // no name before the roster
  handle_control(*r.ctx, s, Control(msg::Roster{1, 0, 1, {ann}}), 0, now);
  EXPECT_EQ(r.route(2), 1);
  EXPECT_EQ(r.shared->take_requests(), (std::vector<TrackRequest>{{"Ann", 0, std::nullopt}}));
}

// Captures the usage events sent while it lives.
struct SentEvents {
  SentEvents() {
    AnalyticsConfig config;
    config.url = "https://collect.invalid/mp/collect";
    config.app_id = std::string(32, 'a');
    config.session_id = "1";
    config.post = [this](AnalyticsPost post) {
      const std::lock_guard lock(mutex);
      bodies.push_back(std::move(post.body));
    };
    replace_analytics_config_for_tests(std::move(config));
  }
  ~SentEvents() { replace_analytics_config_for_tests(std::nullopt); }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    return bodies;
  }
  std::mutex mutex;
  std::vector<std::string> bodies;
};

TEST(RecordStop, ClosesTheTapsJoinsTheWriterAndKeepsTheSummary) {
  SentEvents events;
  // A writer that opens two files and runs until stop asks it to end.
  Recording r(all_takes(), {}, [](RecordShared& shared) {
    shared.files.store(2);
    shared.bytes.store(4096);
    while (!shared.stop_requested.load()) (void)shared.wait_for_wake(20ms);
  });
  // 52,000 frames; the own input never delivers, so each block counts one own glitch.
  for (int i = 0; i < 13; ++i) {
    auto block = r.taps->open(4000);
    ASSERT_TRUE(block.has_value());
    block->finish();
  }
  EXPECT_TRUE(r.ctx->recorder_taps.load() != nullptr);
  std::optional<RecordingSummary> running = recording_status(r.ctx->recorder);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->phase, RecordPhase::recording);
  EXPECT_EQ(running->seconds, 1u);

  testing::internal::CaptureStderr();
  const std::optional<RecordingSummary> summary = stop_recording(*r.ctx);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::saved);
  EXPECT_EQ(summary->error, std::nullopt);
  EXPECT_EQ(summary->seconds, 1u);
  EXPECT_EQ(summary->tracks, 2u);
  EXPECT_EQ(summary->bytes, 4096u);
  EXPECT_EQ(summary->folder, "/music/2026-12-15 08.46.22");
  EXPECT_EQ(log, "錄音結束(ok):1 秒、2 個檔、掉了 0 段、自己那軌補靜音或丟掉 13 次,/music/2026-12-15 08.46.22\n");
  const std::vector<std::string> sent = events.taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"name\":\"record_stop\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"ok\":\"ok\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"tracks\":\"2\""), std::string::npos) << sent[0];

  EXPECT_TRUE(r.ctx->recorder_taps.load() == nullptr);
  EXPECT_TRUE(r.taps->closed());
  EXPECT_FALSE(r.taps->open(64).has_value());  // no block reaches the rings after stop
  EXPECT_EQ(r.ctx->recorder.previous_taps.get(), r.taps);
  EXPECT_EQ(shown(recording_status(r.ctx->recorder)), shown(summary));
  EXPECT_FALSE(recording_failed(r.ctx->recorder));
  // A second stop finds nothing.
  EXPECT_FALSE(stop_recording(*r.ctx).has_value());
  EXPECT_EQ(events.taken().size(), 1u);
}

TEST(RecordStop, AWriterFailureOrCrashEndsInError) {
  const RecordFailure disk_full{RecordFailureKind::disk_full, "硬碟滿了"};
  struct Case {
    const char* name;
    std::function<void(RecordShared&)> writer;
    RecordFailure expected;
    const char* reason;
  };
  const Case cases[] = {
      {"failed", [&](RecordShared& s) {
         s.failed.store(true);
         (void)s.record_failure(disk_full);
       },
       disk_full, "disk_full"},
      {"crashed", [](RecordShared&) { throw std::runtime_error("boom"); },
       RecordFailure{RecordFailureKind::write_error, "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著"}, "write_error"},
      {"failed, then crashed", [&](RecordShared& s) {
         (void)s.record_failure(disk_full);
         throw std::runtime_error("boom");
       },
       disk_full, "disk_full"},
  };
  for (const Case& c : cases) {
    Recording r(all_takes(), {}, c.writer);
    if (c.expected.kind == RecordFailureKind::disk_full) {
      // The session thread sees the failure while the recording still runs.
      while (!recording_failed(r.ctx->recorder)) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(recording_status(r.ctx->recorder)->phase, RecordPhase::error) << c.name;
      EXPECT_EQ(recording_status(r.ctx->recorder)->error, c.expected.message) << c.name;
    }
    testing::internal::CaptureStderr();
    const std::optional<RecordingSummary> summary = stop_recording(*r.ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->phase, RecordPhase::error) << c.name;
    EXPECT_EQ(summary->error, c.expected.message) << c.name;
    EXPECT_EQ(r.shared->failure.get(), c.expected) << c.name;
    EXPECT_EQ(log.rfind(std::string("錄音結束(") + c.reason + ")", 0), 0u) << log;
    EXPECT_EQ(shown(recording_status(r.ctx->recorder)), shown(summary)) << c.name;
  }
}

TEST(RecordStop, EngineShutdownStopsTheRecording) {
  auto shared = std::make_shared<RecordShared>();
  {
    Recording r(all_takes(), {}, [](RecordShared& s) {
      while (!s.stop_requested.load()) (void)s.wait_for_wake(20ms);
    });
    shared = r.shared;
    testing::internal::CaptureStderr();
    r.ctx.reset();  // the writer would be left running were it not stopped
    EXPECT_NE(testing::internal::GetCapturedStderr().find("錄音結束(ok)"), std::string::npos);
  }
  EXPECT_TRUE(shared->stop_requested.load());
}

}  // namespace
}  // namespace tova
