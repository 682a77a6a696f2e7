// The recorder: track names safe on every file system, member slots that follow
// the roster by member key, and the stop that closes the taps, joins the writer
// and reports the summary (also for a writer that failed or crashed).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ctime>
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
#include "engine/src/record/recording_readers.h"
#include "engine/src/session/control_drain.h"
#include "engine/tests/record_test_support.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace recorder_tests {
namespace {

using namespace std::chrono_literals;
using test::member;
using test::view_of;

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

// A recording started for real in a private folder.
struct Recording {
  explicit Recording(const RecordPlan& plan, const std::optional<RoomView>& view = std::nullopt) {
    test::start_test_recording(*ctx, dir.path(), plan, view);
    const std::lock_guard lock(ctx->recorder.state_mutex);
    if (!ctx->recorder.active.has_value()) return;
    taps = ctx->recorder.active->taps;
    shared = taps->shared_state();
    folder = ctx->recorder.active->folder;
  }
  std::uint8_t route(std::uint16_t id) const { return taps->route_of(id); }
  // Stops the recording and names the files it left, sorted.
  std::vector<std::string> files_after_stop() {
    ::testing::internal::CaptureStderr();
    (void)stop_recording(*ctx);
    (void)::testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::RecordDir dir;
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
  std::shared_ptr<RecordShared> shared;
  std::shared_ptr<RecordTaps> taps;
  std::filesystem::path folder;
};

RecordPlan all_tracks() {
  RecordPlan p;
  p.metronome = true;
  return p;
}

TEST(RecordMemberSlots, RoutesMembersStreamsAndSubStreamsOnce) {
  // Member 8 is left out at start; its account keeps it out after reconnecting.
  RecordPlan plan = all_tracks();
  plan.skip = {8};
  Recording r(plan, view_of(1, {member(8, "Skip", "skipped-account")}));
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

  // Anna reconnects under id 12 and the skipped member under id 13; member 3 left.
  sync_record_tracks(r.ctx->recorder, view_of(1, {member(1, "me"), member(12, "anna", "acc-a"),
                                                  member(13, "Skip", "skipped-account"), member(9, "伴奏")}));
  EXPECT_EQ(r.route(12), 1);
  EXPECT_EQ(r.route(13), 0);
  EXPECT_EQ(r.route(2), 0);
  EXPECT_EQ(r.route(3), 0);
  EXPECT_EQ(r.route(4), 0);
  EXPECT_EQ(r.route(9), 3);

  // Member 3 comes back as the same name: the slot it had.
  sync_record_tracks(r.ctx->recorder, view_of(1, {member(30, "Anna")}));
  EXPECT_EQ(r.route(30), 2);
  EXPECT_EQ(r.route(12), 0);

  // One file per key, whoever came back; the members never heard are mono
  // silence opened in the stop pass.
  EXPECT_EQ(r.files_after_stop(), (std::vector<std::string>{"Anna-2.wav", "anna.wav", "伴奏-2.wav", "伴奏.wav",
                                                           "我-Me.wav", "混音.wav", "節拍器.wav"}));
}

TEST(RecordMemberSlots, TenMembersAtMostAndOnlyTheTracksThePlanTakes) {
  Recording r(all_tracks());
  std::vector<RoomMember> eleven;
  for (std::uint16_t id = 100; id < 111; ++id) eleven.push_back(member(id, "m" + std::to_string(id)));
  sync_record_tracks(r.ctx->recorder, view_of(1, eleven));
  for (std::uint16_t id = 100; id < 110; ++id) EXPECT_EQ(r.route(id), id - 100 + 1) << id;
  EXPECT_EQ(r.route(110), 0);
  EXPECT_EQ(r.files_after_stop().size(), 10u + 4u);

  RecordPlan only_mix;
  only_mix.me = only_mix.members = only_mix.pgm = false;
  Recording mix(only_mix);
  RoomMember click = member(4, "click");
  click.metronome = true;
  RoomMember song = member(5, "song");
  song.pgm = Pgm{PgmTrack::music, 2};
  sync_record_tracks(mix.ctx->recorder, view_of(1, {member(2, "anna"), click, song}));
  for (std::uint16_t id : {2, 4, 5}) EXPECT_EQ(mix.route(id), 0) << id;
  EXPECT_EQ(mix.files_after_stop(), std::vector<std::string>{"混音.wav"});

  // Nothing records: nothing happens.
  auto idle = test::lobby_context();
  sync_record_tracks(idle->recorder, view_of(1, {member(2, "anna")}));
  EXPECT_FALSE(idle->recorder.active.has_value());
}

TEST(RecordMemberSlots, EveryRoomViewRoutesTheMembers) {
  Recording r(all_tracks());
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
  EXPECT_EQ(r.files_after_stop(), (std::vector<std::string>{"Ann.wav", "伴奏.wav", "我-Me.wav", "混音.wav", "節拍器.wav"}));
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
  Recording r(all_tracks());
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

  ::testing::internal::CaptureStderr();
  const std::optional<RecordingSummary> summary = stop_recording(*r.ctx);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::saved);
  EXPECT_EQ(summary->error, std::nullopt);
  EXPECT_EQ(summary->seconds, 1u);
  EXPECT_EQ(summary->tracks, 4u);
  // Four headers, and 52,000 frames of mono own, stereo backing track, mono
  // metronome and stereo mix at 3 bytes a sample.
  EXPECT_EQ(summary->bytes, 4u * 44u + 52000u * 3u * (1u + 2u + 1u + 2u));
  EXPECT_EQ(summary->folder, r.folder.string());
  EXPECT_EQ(log, fmt::format("錄音結束(ok):1 秒、4 個檔、掉了 0 段、自己那軌補靜音或丟掉 13 次,{}\n", r.folder.string()));
  const std::vector<std::string> sent = events.taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"name\":\"record_stop\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"ok\":\"ok\""), std::string::npos) << sent[0];
  // Numbers, not texts: the collection sums and compares them.
  EXPECT_NE(sent[0].find("\"tracks\":4"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"seconds\":1"), std::string::npos) << sent[0];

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
  using Call = test::FaultyFiles::Call;
  struct Case {
    const char* name;
    test::FaultyFiles::Fault fault;
    RecordFailure expected;
    const char* reason;
  };
  const Case cases[] = {
      {"disk full", [](Call c, const auto&) { return c == Call::write ? ENOSPC : 0; },
       RecordFailure{RecordFailureKind::disk_full, "硬碟滿了,錄音停止;已經錄好的檔案留著"}, "disk_full"},
      {"crashed", [](Call c, const auto&) -> int {
         if (c == Call::write) throw std::runtime_error("boom");
         return 0;
       },
       RecordFailure{RecordFailureKind::write_error, "寫檔執行緒當掉了,錄音停止;已經錄好的檔案留著"}, "write_error"},
  };
  for (const Case& c : cases) {
    test::RecordDir dir;
    auto ctx = test::lobby_context();
    ctx->recorder.files = std::make_shared<test::FaultyFiles>(c.fault);
    test::start_test_recording(*ctx, dir.path(), all_tracks());
    std::shared_ptr<RecordTaps> taps = ctx->recorder_taps.load();
    ASSERT_NE(taps, nullptr);
    // Enough for the write buffers to go out: 1 s.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i) {
      auto block = taps->open(4000);
      if (block) block->finish();
    }
    // The session thread sees the failure while the recording still runs.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recording_failed(ctx->recorder) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(recording_failed(ctx->recorder)) << c.name;
    EXPECT_TRUE(taps->shared().failed.load()) << c.name;
    EXPECT_FALSE(taps->open(64).has_value()) << c.name;  // the audio path stopped feeding
    EXPECT_EQ(recording_status(ctx->recorder)->phase, RecordPhase::error) << c.name;
    EXPECT_EQ(recording_status(ctx->recorder)->error, c.expected.message) << c.name;
    EXPECT_EQ(recording_writer_error(ctx->recorder), c.expected.message) << c.name;
    const std::optional<RecordingSummary> summary = stop_recording(*ctx);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary.has_value()) << c.name;
    EXPECT_EQ(summary->phase, RecordPhase::error) << c.name;
    EXPECT_EQ(summary->error, c.expected.message) << c.name;
    EXPECT_EQ(taps->shared().failure.get(), c.expected) << c.name;
    EXPECT_NE(log.find(fmt::format("錄音寫檔出錯:{}\n", c.expected.message)), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("錄音結束(") + c.reason + ")"), std::string::npos) << log;
    EXPECT_EQ(shown(recording_status(ctx->recorder)), shown(summary)) << c.name;
    EXPECT_EQ(shown(last_recording_summary(ctx->recorder)), shown(summary)) << c.name;
    EXPECT_EQ(recording_writer_error(ctx->recorder), std::nullopt) << c.name;
  }
}

TEST(RecordStop, EngineShutdownStopsTheRecording) {
  test::RecordDir dir;
  std::shared_ptr<RecordShared> shared;
  {
    auto ctx = test::lobby_context();
    test::start_test_recording(*ctx, dir.path(), all_tracks());
    shared = ctx->recorder_taps.load()->shared_state();
    ::testing::internal::CaptureStderr();
    ctx.reset();  // the writer would be left running were it not stopped
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("錄音結束(ok)"), std::string::npos);
  }
  EXPECT_TRUE(shared->stop_requested.load());
}

// The recording folder's name for Unix time `t`, in local time.
std::string local_folder_name(std::time_t t) {
  std::tm local{};
  (void)localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

TEST(RecordStart, RefusalsLeaveNoRecording) {
  test::RecordDir dir;
  const std::filesystem::path file = dir.path() / "a file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string folder;
    std::uint64_t min_free;
    std::string expected;
  };
  const Case cases[] = {
      {"empty folder", "", 0, "還沒選錄音要存在哪個資料夾"},
      {"low free space", dir.path().string(), UINT64_MAX, "硬碟剩不到 1 GB,騰出空間再錄"},
      // Checked where the folder would be: the nearest path that exists.
      {"low free space, folder not there yet", (dir.path() / "new" / "deeper").string(), UINT64_MAX,
       "硬碟剩不到 1 GB,騰出空間再錄"},
      // Refused by the file system whoever runs the test (root included).
      {"under a regular file", (file / "rec").string(), 0,
       fmt::format("建不了錄音資料夾 {}:Not a directory", (file / "rec" / local_folder_name(1800000000)).string())},
  };
  for (const Case& c : cases) {
    auto ctx = test::lobby_context();
    ManualClock clock(Instant{}, std::chrono::system_clock::from_time_t(1800000000));
    ctx->recorder.clock = &clock;
    ctx->recorder.limits.with([&](RecordLimits& l) { l.min_free_bytes = c.min_free; });
    EXPECT_EQ(start_recording(*ctx, c.folder, RecordPlan{}, "Me", false, std::nullopt), c.expected) << c.name;
    EXPECT_FALSE(ctx->recorder.active.has_value()) << c.name;
    EXPECT_TRUE(ctx->recorder_taps.load() == nullptr) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));
}

TEST(RecordStart, FoldersByLocalTimeAndEveryTrackOff) {
  test::RecordDir dir;
  auto ctx = test::lobby_context();
  ManualClock clock(Instant{}, std::chrono::system_clock::from_time_t(1800000000));
  ctx->recorder.clock = &clock;
  ctx->recorder.limits.with([](RecordLimits& l) { l.min_free_bytes = 0; });
  RecordPlan nothing;
  nothing.me = nothing.members = nothing.pgm = nothing.metronome = nothing.mix = false;
  std::vector<std::string> folders;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // The folder goes into the log line as it is, escaped.
    const std::string user = (dir.path() / "錄音\n夾").string();
    ASSERT_EQ(start_recording(*ctx, user, nothing, "Me", false, std::nullopt), std::nullopt);
    // A second start while recording is refused and leaves the first alone.
    EXPECT_EQ(start_recording(*ctx, user, nothing, "Me", false, std::nullopt), "已經在錄音了");
    const std::optional<RecordingSummary> summary = stop_recording(*ctx);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->phase, RecordPhase::saved);
    EXPECT_EQ(summary->tracks, 0u);
    EXPECT_EQ(summary->bytes, 0u);
    folders.push_back(std::filesystem::path(summary->folder).filename().string());
    EXPECT_TRUE(std::filesystem::is_empty(summary->folder));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Three starts in the same second: the name, then "-2", "-3".
  EXPECT_EQ(folders[1], folders[0] + "-2");
  EXPECT_EQ(folders[2], folders[0] + "-3");
  EXPECT_EQ(folders[0], local_folder_name(1800000000));
  EXPECT_NE(log.find("開始錄音:"), std::string::npos);
  EXPECT_EQ(log.find("錄音\n夾"), std::string::npos) << log;  // no raw line break in the log
}

TEST(RecordStart, StopRightAfterStartLeavesHeadersOnly) {
  Recording r(all_tracks());
  const std::vector<std::string> files = r.files_after_stop();
  EXPECT_EQ(files.size(), 4u);
  for (const std::string& f : files) EXPECT_EQ(std::filesystem::file_size(r.folder / f), 44u) << f;
  const std::optional<RecordingSummary> summary = r.ctx->recorder.last_summary.get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::saved);
  EXPECT_EQ(summary->bytes, 4u * 44u);
}

TEST(TrackNames, LongNamesStillMakeFiles) {
  // Eighty 4-byte characters (320 bytes) are cut to whole characters within
  // 240 bytes, so "-NN", "-100" and ".wav" still fit a 255-byte file name.
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += "\U0001F3B8";
  const std::string cut = sanitize_track_name(emoji);
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_EQ(cut, emoji.substr(0, 240));
  std::string cjk;
  for (int i = 0; i < 80; ++i) cjk += "音";  // 3 bytes each: 240 exactly
  EXPECT_EQ(sanitize_track_name(cjk), cjk);

  RoomView view;
  view.you = 1;
  RoomMember m;
  m.id = 2;
  m.name = emoji;
  m.account = "acc-1";
  view.members.push_back(m);
  m.id = 3;
  m.account = "acc-2";  // the same name, so "-2" on top of the cut
  view.members.push_back(m);
  RecordPlan plan;
  plan.pgm = plan.mix = false;
  Recording r(plan, view);
  std::vector<std::string> files = r.files_after_stop();
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(r.ctx->recorder.last_summary.get()->error, std::nullopt);
}

}  // namespace
}  // namespace recorder_tests
}  // namespace tova
