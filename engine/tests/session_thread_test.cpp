// The session thread: its room check at the service on a manual clock, the seat
// and sending step (a recording stopped once, the shared metronome switched off),
// the recording stopped after its writer failed, failed passes told without
// flooding the log, a real "control" thread that sees `closing` in its wait and
// goes on past passes that throw, and, against the relay double answering by
// itself, the broadcast upload the room's state assigns with its segment reports, the
// two sub-links that the pass keeps registered, and a backing track loaded from a
// real file, taken, moved and stopped as the room sees it.

#include "engine/src/session/session_thread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/rt/time_stamps.h"
#include "engine/src/audio/member_slot.h"
#include "engine/src/audio/receive.h"
#include "engine/src/analytics/track_event.h"
#include "engine/src/commands/member_commands.h"
#include "engine/src/commands/pgm_commands.h"
#include "engine/src/listen/listen_control.h"
#include "engine/src/pgm/pgm_player.h"
#include "engine/src/pgm/pgm_sender.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/control_drain.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/switch_connection.h"
#include "engine/src/threads/engine_thread.h"
#include "engine/tests/command_test_support.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/record_test_support.h"
#include "engine/tests/session_test_support.h"
#include "tests/support/real_peers/real_peers.h"

namespace tova {
namespace session_thread_tests {
namespace {

// The lines a room lookup's answer may write, out of whatever else was written.
std::string lookup_lines(const std::string& written) {
  std::string kept;
  std::size_t at = 0;
  while (at < written.size()) {
    const std::size_t end = std::min(written.find('\n', at), written.size());
    const std::string_view line(written.data() + at, end - at);
    if (line == ROOM_ENDED_LINE || line.starts_with("查房失敗")) kept.append(line).append("\n");
    at = end + 1;
  }
  return kept;
}

using namespace std::chrono_literals;

using test::count_prefixed;
using test::lines_of;

constexpr std::uint16_t YOU = 7;
constexpr std::int64_t ROOM_ID = 4242;

RoomSummary room_in(std::string state, std::optional<std::uint64_t> closes_at_ms = std::nullopt) {
  RoomSummary r;
  r.id = ROOM_ID;
  r.code = "RMCK24";
  r.state = std::move(state);
  r.closes_at_ms = closes_at_ms;
  return r;
}

// A context whose current session talks to the shared relay double under the test
// key, stepped on a manual clock; lookups run in place and answer `answer`.
class SessionLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lookup_times_.clear();
    relay_ = &test::shared_family_relay("127.0.0.1");
    SessionInit init;
    init.name = "Ann";
    init.relay = relay_->address;
    init.room_code = test::code_of("RMCK24");
    init.room_id = ROOM_ID;
    init.clock = &clock_;
    ctx_ = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
    ctx_->api = test::offline_api();
    session_ = ctx_->session.load();
    session_->link.install_key(test::KEY_ID, test::session_key());
    // The double remembers every sequence it opened under the test key: each
    // session seals from a range of its own.
    static std::uint64_t next_seq = 90'000'000;
    session_->link.force_send_seq(next_seq += 100'000);
    env_.clock = &clock_;
    env_.checkin.start_thread = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
    env_.lookup_room = [this](Api, std::int64_t id) -> ApiResult<RoomSummary> {
      EXPECT_EQ(id, ROOM_ID);
      lookup_times_.push_back(seconds());
      return answer_;
    };
    env_.start_lookup_thread = [](std::function<void()> body) -> Result<std::thread> {
      body();
      return std::thread();
    };
    loop_ = std::make_unique<SessionLoop>(ctx_, env_);
    start_ = clock_.now();
  }

  std::int64_t seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - start_).count();
  }

  // The page reports the room and the relay has sent its first state.
  void enter_room(Seat seat = Seat::player) {
    ctx_->room_present.store(true);
    ctx_->in_room.store(true);
    RoomView view;
    view.you = YOU;
    RoomMember me;
    me.id = YOU;
    me.name = "Ann";
    me.seat = seat;
    view.members.push_back(me);
    session_->room_view.set(view);
    set_seat(seat);
    start_ = clock_.now();
    loop_->pass();  // the first lookup is due 10 s after this
  }
  void set_seat(Seat seat) {
    session_->roster.with([&](RosterAssembly& roster) {
      RosterMember me;
      me.id = YOU;
      me.name = "Ann";
      me.seat = seat;
      roster.members = {me};
    });
  }
  // A datagram from the relay reaching the link, as the output callback opens it.
  void traffic() {
    auto r = relay_->relay.call({{"cmd", "seal"},
                                 {"key", test::key_hex()},
                                 {"key_id", test::KEY_ID},
                                 {"seq", relay_seq_++},
                                 {"kind", 1},
                                 {"body", test::to_hex(std::vector<std::uint8_t>{'{', '}'})}});
    std::vector<std::uint8_t> d = test::from_hex(r["datagram"]);
    // Opened while the link holds its key; an ended stay dropped it.
    (void)session_->link.open(d, d.size());
  }
  // Passes once a second until `until` seconds, with relay traffic in the seconds
  // `talking` says.
  template <class Talking>
  void run_until(std::int64_t until, Talking&& talking) {
    while (seconds() < until) {
      clock_.advance(1s);
      if (talking(seconds())) traffic();
      loop_->pass();
    }
  }
  // The relay's control messages that reached the double, as JSON.
  std::vector<nlohmann::json> controls_received() {
    std::vector<nlohmann::json> out;
    while (auto d = relay_->receive(200)) {
      const std::string text = relay_->open_control(*d);
      if (text.rfind("refused", 0) != 0) out.push_back(nlohmann::json::parse(text));
    }
    return out;
  }

  ManualClock clock_;
  Instant start_{};
  test::FamilyRelay* relay_ = nullptr;
  std::shared_ptr<EngineContext> ctx_;
  std::shared_ptr<Session> session_;
  SessionLoopEnv env_;
  std::unique_ptr<SessionLoop> loop_;
  ApiResult<RoomSummary> answer_ = room_in("open");
  std::vector<std::int64_t> lookup_times_;
  std::uint32_t relay_seq_ = 1;
};

TEST_F(SessionLoopTest, NoLookupBeforeTheFirstStateThenOneEveryTenSecondsAndAtOnceWhenTheRelayGoesQuiet) {
  ctx_->room_present.store(true);
  run_until(30, [](std::int64_t) { return true; });
  EXPECT_TRUE(lookup_times_.empty());  // no room view yet: no lookup at all

  enter_room();
  // Traffic until 13 s; quiet until 35 s; one more datagram at 36 s, then quiet.
  run_until(60, [](std::int64_t s) { return s <= 13 || s == 36; });
  // 10, 20: regular; 23: quiet for ten seconds, at once; 33: regular while still
  // quiet; 43: regular; 46: quiet again after the traffic at 36, at once.
  EXPECT_EQ(lookup_times_, (std::vector<std::int64_t>{10, 20, 23, 33, 43, 46, 56}));
}

// The relay's first room state may come between the join and the page saying
// it is in the room; the relay need not send another, so the kept state is
// shown on the pass after the page says so.
TEST_F(SessionLoopTest, ARoomStateThatCameBeforeThePageWasInTheRoomShowsOnceItIs) {
  ctx_->room_present.store(true);
  RoomSnapshot state;
  state.you = YOU;
  state.capacity = 4;
  state.members.push_back(Presence{YOU, Spot{3, 2, Facing::down}, false});
  handle_control(*ctx_, *session_, Control(state), 1000, clock_);
  loop_->pass();
  EXPECT_FALSE(session_->room_view.get().has_value());  // not in the room yet

  ctx_->in_room.store(true);
  loop_->pass();
  const std::optional<RoomView> view = session_->room_view.get();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->you, YOU);
  ASSERT_EQ(view->members.size(), 1u);
  EXPECT_EQ(view->members[0].at, (Spot{3, 2, Facing::down}));
}

TEST_F(SessionLoopTest, AnEndedRoomIsClosedLocallyOnceWithTheReasonTheServerClockGives) {
  struct Case {
    ApiResult<RoomSummary> answer;
    bool time_up;   // the time_up flag, else room_closed; only when ended
    bool ended;
    const char* line;  // the line logged, by prefix
  };
  const std::uint64_t server_now = 1'900'000'000'000;
  const Case cases[] = {
      {tl::unexpected(ApiError{std::nullopt, std::nullopt, "no_room", "gone", 404}), false, true, "API Server 說房間已經結束了"},
      {room_in("closed", server_now - 1000), true, true, "API Server 說房間已經結束了"},
      {room_in("failed", server_now + 60'000), false, true, "API Server 說房間已經結束了"},
      {room_in("closed"), false, true, "API Server 說房間已經結束了"},
      {room_in("open", server_now - 1000), false, false, ""},
      {tl::unexpected(ApiError{std::nullopt, std::nullopt, "server_error", "bad\ngateway", 502}), false, false,
       "查房失敗,等一下再查:502 server_error:bad\\ngateway"},
  };
  for (const Case& c : cases) {
    SetUp();
    // The server's clock is well past the local wall clock: only it decides.
    ctx_->server_time.set(ServerTime{server_now, clock_.now()});
    answer_ = c.answer;
    enter_room();
    ::testing::internal::CaptureStderr();
    run_until(11, [](std::int64_t) { return true; });  // the lookup at 10 s, collected at 11 s
    const auto lines = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lookup_times_.size(), 1u) << c.line << " " << ::testing::PrintToString(lookup_times_);
    EXPECT_EQ(session_->ended(), c.ended) << c.line;
    if (c.ended) {
      EXPECT_EQ(session_->time_up.load(), c.time_up) << c.line;
      EXPECT_EQ(session_->room_closed.load(), !c.time_up) << c.line;
      EXPECT_FALSE(session_->link.has_key()) << c.line;
    }
    if (*c.line != '\0') {
      EXPECT_EQ(count_prefixed(lines, c.line), 1u) << c.line;
    }
    if (!c.ended) {
      EXPECT_EQ(count_prefixed(lines, "API Server"), 0u) << c.line;
    }
    // An ended room is not looked up again.
    run_until(40, [](std::int64_t) { return true; });
    EXPECT_EQ(lookup_times_.size(), c.ended ? 1u : 4u) << c.line;
  }
}

TEST_F(SessionLoopTest, AnEndAlreadyKnownOrASignOutSinceTheLookupStartedMakesItsAnswerSilent) {
  answer_ = tl::unexpected(ApiError{std::nullopt, std::nullopt, "no_room", "gone", 404});
  enter_room();
  run_until(10, [](std::int64_t) { return true; });
  ASSERT_EQ(lookup_times_.size(), 1u);
  session_->listen_stopped.store(true);  // the relay ended the stay meanwhile
  // Only this pass's own lines count: another thread may write beside them.
  ::testing::internal::CaptureStderr();
  loop_->pass();
  EXPECT_EQ(lookup_lines(::testing::internal::GetCapturedStderr()), "");
  EXPECT_FALSE(session_->room_closed.load());

  // A lookup from before a sign-out is dropped even though it says the room ended.
  SetUp();
  answer_ = tl::unexpected(ApiError{std::nullopt, std::nullopt, "no_room", "gone", 404});
  enter_room();
  run_until(10, [](std::int64_t) { return true; });
  ASSERT_EQ(lookup_times_.size(), 1u);
  ctx_->api->sign_out();
  ::testing::internal::CaptureStderr();
  loop_->pass();
  EXPECT_EQ(lookup_lines(::testing::internal::GetCapturedStderr()), "");
  EXPECT_FALSE(session_->ended());
}

TEST_F(SessionLoopTest, RoomTimeUpFollowsTheServerClockElseTheWallClock) {
  const std::int64_t wall = static_cast<std::int64_t>(unix_time_ms(clock_.wall_now()));
  EXPECT_TRUE(room_time_up(*ctx_, wall, clock_));
  EXPECT_FALSE(room_time_up(*ctx_, wall + 1, clock_));
  // The server time, taken 2 s ago, is behind the wall clock.
  ctx_->server_time.set(ServerTime{1000, clock_.now()});
  clock_.advance(2s);
  EXPECT_TRUE(room_time_up(*ctx_, 3000, clock_));
  EXPECT_FALSE(room_time_up(*ctx_, 3001, clock_));
  EXPECT_TRUE(room_time_up(*ctx_, -5, clock_));
  // An instant ahead of now counts no elapsed time.
  ctx_->server_time.set(ServerTime{1000, clock_.now() + 5s});
  EXPECT_TRUE(room_time_up(*ctx_, 1000, clock_));
  EXPECT_FALSE(room_time_up(*ctx_, 1001, clock_));
}

// A recording as a start leaves it, whose writer ends when told.
struct TestRecording {
  explicit TestRecording(EngineContext& ctx) {
    test::start_test_recording(ctx, dir.path());
    const std::lock_guard lock(ctx.recorder.state_mutex);
    if (ctx.recorder.active.has_value()) shared = ctx.recorder.active->taps->shared_state();
  }
  test::RecordDir dir;
  std::shared_ptr<RecordShared> shared;
};

bool recording(EngineContext& ctx) {
  const std::lock_guard lock(ctx.recorder.state_mutex);
  return ctx.recorder.active.has_value();
}

TEST_F(SessionLoopTest, LeavingThePlayersSeatStopsARecordingOnceAndAudienceViewSwitchesTheSharedMetronomeOff) {
  enter_room(Seat::player);
  loop_->pass();
  EXPECT_TRUE(session_->sending.load());
  EXPECT_EQ(session_->own_seat.load(), OwnSeat::player);

  TestRecording first(*ctx_);
  set_seat(Seat::audience);
  loop_->pass();
  EXPECT_FALSE(session_->sending.load());
  EXPECT_EQ(session_->own_seat.load(), OwnSeat::audience);
  EXPECT_FALSE(recording(*ctx_));
  // Still in the audience: a recording started now is not stopped again.
  TestRecording second(*ctx_);
  loop_->pass();
  EXPECT_TRUE(recording(*ctx_));
  (void)stop_recording(*ctx_);

  // Back as a player with the metronome on; then audience view of the broadcast.
  set_seat(Seat::player);
  loop_->pass();
  ASSERT_TRUE(session_->sending.load());
  MetronomeState on;
  on.on = true;
  on.bpm = 100;
  on.beats = 4;
  on.subdivision = 1;
  on.of = YOU;
  ctx_->clicker.apply_room(on, 0, YOU, 0, 0.0);
  ASSERT_TRUE(ctx_->clicker.word() & 1u);
  ctx_->gm_room.set(test::code_of("RMCK24"));
  session_->room_view.with([](std::optional<RoomView>& v) { v->live = Live{"stream-1", false, 0}; });
  (void)controls_received();
  session_->audience_view.store(true);
  loop_->pass();
  loop_->pass();
  std::vector<nlohmann::json> metronome;
  for (const auto& c : controls_received()) {
    if (c["type"] == "metronome") metronome.push_back(c);
  }
  ASSERT_EQ(metronome.size(), 1u);
  EXPECT_EQ(metronome[0], nlohmann::json::parse(R"({"type":"metronome","on":false,"bpm":0.0,"subdivision":0,
                                                    "beats":0,"accents":0})"));
  EXPECT_TRUE(session_->audience_view.load());

  // Audience view without the broadcast, or outside the GM path, does not last.
  session_->room_view.with([](std::optional<RoomView>& v) { v->live.reset(); });
  loop_->pass();
  EXPECT_FALSE(session_->audience_view.load());
}

TEST_F(SessionLoopTest, ARecordingEndsWhenItsWriterFailsOrTheMemberLeavesTheRoom) {
  enter_room();
  loop_->pass();
  TestRecording rec(*ctx_);
  loop_->pass();
  EXPECT_TRUE(recording(*ctx_));
  rec.shared->failure.set(RecordFailure{RecordFailureKind::disk_full, "磁碟滿了"});
  rec.shared->failed.store(true);
  loop_->pass();
  EXPECT_FALSE(recording(*ctx_));

  TestRecording again(*ctx_);
  loop_->pass();
  EXPECT_TRUE(recording(*ctx_));
  ctx_->in_room.store(false);
  loop_->pass();
  EXPECT_FALSE(recording(*ctx_));
}

// Signing out takes the member out of the room: the fresh connection without
// the room replaces the room's, and the pass after it ends the recording.
TEST_F(SessionLoopTest, SigningOutInTheRoomEndsARunningRecordingOnTheNextPass) {
  enter_room();
  TestRecording rec(*ctx_);
  loop_->pass();
  ASSERT_TRUE(recording(*ctx_));
  test::KeptLog log;
  sign_out_member(*ctx_, log);
  EXPECT_EQ(log.take(), std::vector<std::string>{}) << "the fresh connection was made";
  EXPECT_NE(ctx_->session.load(), session_);
  loop_->pass();
  EXPECT_FALSE(recording(*ctx_));
  const std::optional<RecordingSummary> summary = ctx_->recorder.last_summary.get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::saved);
}

// A full disk under a real writer: the session thread's passes end the recording
// with the writer's message, log it and report "record_stop" as disk_full.
TEST_F(SessionLoopTest, AFullDiskEndsTheRecordingWithinAFewPasses) {
  std::vector<std::string> sent;
  std::mutex sent_mutex;
  AnalyticsConfig config;
  config.url = "https://collect.invalid/mp/collect";
  config.app_id = std::string(32, 'a');
  config.session_id = "1";
  config.post = [&](AnalyticsPost post) {
    const std::lock_guard lock(sent_mutex);
    sent.push_back(std::move(post.body));
  };
  replace_analytics_config_for_tests(std::move(config));

  enter_room();
  loop_->pass();
  ctx_->recorder.files = std::make_shared<test::FaultyFiles>(
      [](test::FaultyFiles::Call c, const std::filesystem::path&) { return c == test::FaultyFiles::Call::write ? ENOSPC : 0; });
  ::testing::internal::CaptureStderr();
  TestRecording rec(*ctx_);
  std::shared_ptr<RecordTaps> taps = ctx_->recorder_taps.load();
  ASSERT_NE(taps, nullptr);
  for (int i = 0; i < 12; ++i) {
    auto block = taps->open(4000);
    if (block) block->finish();
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int passes = 0;
  while (recording(*ctx_) && std::chrono::steady_clock::now() < deadline) {
    loop_->pass();
    ++passes;
    std::this_thread::sleep_for(1ms);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  replace_analytics_config_for_tests(std::nullopt);
  EXPECT_FALSE(recording(*ctx_));
  const std::optional<RecordingSummary> summary = ctx_->recorder.last_summary.get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->phase, RecordPhase::error);
  EXPECT_EQ(summary->error, "硬碟滿了,錄音停止;已經錄好的檔案留著");
  EXPECT_NE(log.find("錄音寫檔出錯:硬碟滿了"), std::string::npos) << log;
  EXPECT_NE(log.find("錄音結束(disk_full)"), std::string::npos) << log;
  const std::lock_guard lock(sent_mutex);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"ok\":\"disk_full\""), std::string::npos) << sent[0];
}

// The failure lines of the loop itself, out of whatever else was written.
std::vector<std::string> pass_failure_lines(const std::string& written) {
  std::vector<std::string> kept;
  for (std::string& line : lines_of(written)) {
    if (line.starts_with("連線迴圈")) kept.push_back(std::move(line));
  }
  return kept;
}

TEST_F(SessionLoopTest, FailedPassesAreToldFirstAtOnceThenFoldedIntoALineAMinute) {
  std::optional<PassStep> failing;
  std::vector<PassStep> reached;
  env_.before_step = [&](PassStep step) {
    reached.push_back(step);
    if (failing == step) throw std::runtime_error("記憶體不夠");
  };
  loop_ = std::make_unique<SessionLoop>(ctx_, env_);
  ::testing::internal::CaptureStderr();
  failing = PassStep::room_check;
  loop_->guarded_pass();  // told at once, the rest of the pass skipped
  EXPECT_EQ(reached, (std::vector<PassStep>{PassStep::announce, PassStep::check_in, PassStep::room_check}));
  for (int i = 0; i < 59; ++i) {  // within the minute: counted only
    clock_.advance(1s);
    loop_->guarded_pass();
  }
  failing = PassStep::chat;
  clock_.advance(1s);
  loop_->guarded_pass();  // a minute after the first line: the 60 since, with the latest step
  failing.reset();
  clock_.advance(30s);
  loop_->guarded_pass();  // clean
  failing = PassStep::chat;
  clock_.advance(1s);
  loop_->guarded_pass();  // within the minute of the last line: counted
  failing.reset();
  reached.clear();
  clock_.advance(60s);
  loop_->guarded_pass();  // a clean pass after the minute tells what was counted
  EXPECT_EQ(reached.size(), 16u);
  EXPECT_EQ(reached.back(), PassStep::recording);
  EXPECT_EQ(pass_failure_lines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "連線迴圈第 3 步(room check)出錯,這一輪跳過其餘步驟,下一輪照常:記憶體不夠",
                "連線迴圈又有 60 輪出錯,最近一次在第 15 步(chat):記憶體不夠",
                "連線迴圈又有 1 輪出錯,最近一次在第 15 步(chat):記憶體不夠",
            }));
}

// Memory running out in every pass (the seam throws at the control ring): the
// thread is not ended by it. It goes on at its pace, one wait per pass, serves
// a switch, tells the failure once, and ends at `closing` as usual.
TEST(SessionThread, APassThatThrowsEveryTimeIsToldOnceAndTheLoopGoesOnAtItsPace) {
  auto ctx = test::lobby_context();
  std::mutex mutex;
  std::condition_variable failed_cv;
  int failed = 0;
  SessionLoopEnv env;
  env.before_step = [&](PassStep step) {
    if (step != PassStep::control_ring) return;
    {
      const std::lock_guard lock(mutex);
      ++failed;
    }
    failed_cv.notify_all();
    throw std::bad_alloc();
  };
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto control = start_engine_thread("control", [&, requests = ctx->take_control_rx()]() mutable {
    session_main(std::move(requests), ctx, env);
  });
  ASSERT_TRUE(control.has_value());
  constexpr int PASSES = 5;
  bool went_on = false;
  {
    std::unique_lock lock(mutex);
    went_on = failed_cv.wait_for(lock, 20s, [&] { return failed >= PASSES; });
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(went_on) << "the loop ended after " << failed << " failed passes";
  if (went_on) {
    EXPECT_TRUE(switch_connection(*ctx, test::code_of("RMCK24"), SocketAddress{}, "Ann", std::nullopt, false));
    EXPECT_EQ(ctx->session.load()->generation, 1u);
  }
  EXPECT_GE(elapsed, (PASSES - 1) * SESSION_PASS_WAIT);  // a wait after every failed pass, no spinning
  ctx->closing.store(true);
  const ThreadOutcome outcome = control->join();
  EXPECT_EQ(outcome.failure, std::nullopt);
  EXPECT_EQ(pass_failure_lines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "連線迴圈第 14 步(control ring)出錯,這一輪跳過其餘步驟,下一輪照常:std::bad_alloc",
            }));
}

TEST(SessionThread, ClosingSetDuringTheWaitServesTheRequestThenRunsTheExitStepsOnly) {
  auto ctx = test::lobby_context();
  std::thread control([&] { session_main(ctx->take_control_rx(), ctx); });
  // A switch asked for while the thread runs is served by it.
  ASSERT_TRUE(switch_connection(*ctx, test::code_of("RMCK24"), SocketAddress{}, "Ann", std::nullopt, false));
  EXPECT_EQ(ctx->session.load()->generation, 1u);
  EXPECT_FALSE(ctx->session.load()->relay.has_value());
  ctx->closing.store(true);
  control.join();
  // After the thread ended, a switch connects on the caller's thread.
  ASSERT_TRUE(switch_connection(*ctx, test::code_of("RMCK24"), SocketAddress{}, "Ann", std::nullopt, false));
  EXPECT_EQ(ctx->session.load()->generation, 2u);

  // Set before the thread starts: no pass at all.
  // (A pass would drop the long-retired session.)
  auto closed = test::lobby_context();
  closed->retired_sessions.with([&](std::vector<RetiredSession>& r) {
    r.push_back(RetiredSession{Instant{}, ctx->session.load()});
  });
  closed->closing.store(true);
  session_main(closed->take_control_rx(), closed);
  EXPECT_EQ(closed->retired_sessions.with([](std::vector<RetiredSession>& r) { return r.size(); }), 1u);
}

// ---------------------------------------------------------------------------
// Against the relay double answering by itself: the session checks in with a
// ticket the double minted; between passes the test reads the session's socket as
// the output callback does, so the relay's messages reach the pass through the
// control ring. Time moves by hand; only loopback delivery takes real time.

class SessionWithRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = &test::auto_relay();
    ctx_->api = test::offline_api();
    {
      const std::lock_guard lock(ctx_->control_ring_mutex);
      ctx_->control_ring_handoff = std::move(ring_.consumer);
    }
    ctx_->room_present.store(true);
    ctx_->in_room.store(true);
    env_.clock = &clock_;
    env_.checkin.start_thread = [](std::function<void()>) -> std::optional<std::string> { return std::nullopt; };
    env_.lookup_room = [](Api, std::int64_t) -> ApiResult<RoomSummary> { return room_in("open"); };
    env_.start_lookup_thread = [](std::function<void()> body) -> Result<std::thread> {
      body();
      return std::thread();
    };
    ctx_->push_state.start_push_session = [this](LivePush&, const PushTarget& t) -> tl::expected<RunningPush, std::string> {
      targets_.push_back(t);
      RunningPush r;
      r.stream_id = t.stream_id;
      r.epoch = t.epoch;
      r.first_segment = t.first_segment;
      uploaded_ = r.last_uploaded;
      cast_ = r.metadata;
      return r;
    };

    ASSERT_TRUE(connect_sockets(*ctx_, test::code_of("RMCK24"), relay_->address, "Ann", minted_ticket(), false,
                                clock_));
    loop_ = std::make_unique<SessionLoop>(ctx_, env_);
    ASSERT_TRUE(pass_until([&] { return session()->link.has_key(); }));
    key_id_ = *session()->link.send_key_id();
  }

  // A ticket the double minted, good for a minute.
  JoinTicket minted_ticket() {
    const std::uint64_t expires = unix_time_ms(clock_.wall_now()) + 60'000;
    const nlohmann::json minted = relay_->relay.call({{"cmd", "mint_ticket"}, {"expires_ms", expires}});
    EXPECT_TRUE(minted["ok"].get<bool>()) << minted.dump();
    JoinTicket ticket;
    ticket.relay = relay_->address;
    const std::vector<std::uint8_t> key = test::from_hex(minted["key"]);
    std::copy(key.begin(), key.end(), ticket.connection_key.begin());
    ticket.ticket = test::from_hex(minted["ticket"]);
    ticket.expires_ms = expires;
    ticket.room_id = ROOM_ID;
    return ticket;
  }
  std::shared_ptr<Session> session() { return ctx_->session.load(); }
  // The output callback's read of the session socket, then a pass, until `done`.
  // Without a device no callback reads: the passes are 50 ms apart on the clock.
  template <class Done>
  bool pass_until(Done&& done) {
    return test::eventually([&] {
      if (device_runs_) {
        receiver_.drain(*session(), {1'000'000, 42}, false, slots_, *ctx_->counters, std::nullopt);
      } else {
        clock_.advance(SESSION_PASS_WAIT);
      }
      loop_->pass();
      return done();
    });
  }
  // One pass after whatever the relay sent to `socket` has arrived.
  void pass_after_delivery(int socket) {
    pollfd p{socket, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the relay's answer never came";
    loop_->pass();
  }
  void send_state(nlohmann::json fields) {
    fields["cmd"] = "send_state";
    fields["key_id"] = key_id_;
    fields["you"] = YOU;
    const nlohmann::json r = relay_->relay.call(fields);
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  void send_roster(std::uint32_t v, Seat own_seat) {
    nlohmann::json me = {{"id", YOU}, {"name", "Ann"}};
    if (own_seat == Seat::audience) me["seat"] = "audience";
    const nlohmann::json roster = {{"type", "roster"}, {"v", v}, {"part", 0}, {"of", 1},
                                   {"members", {me, {{"id", 8}, {"name", "Bo"}}}}};
    const nlohmann::json r = relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id_}, {"json", roster.dump()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  // What the relay read from the member with `key_id`, parsed; none when it has
  // no such member.
  std::optional<std::vector<nlohmann::json>> controls_of(std::uint16_t key_id) {
    const nlohmann::json reply = relay_->relay.call({{"cmd", "members"}});
    for (const auto& m : reply["members"]) {
      if (m["key_id"] != key_id) continue;
      std::vector<nlohmann::json> out;
      for (const auto& text : m["controls"]) out.push_back(nlohmann::json::parse(text.get<std::string>()));
      return out;
    }
    return std::nullopt;
  }
  // The child members registered under the session's key with `kind`.
  std::vector<nlohmann::json> children(std::uint8_t kind) {
    std::vector<nlohmann::json> out;
    const nlohmann::json reply = relay_->relay.call({{"cmd", "members"}});
    for (const auto& m : reply["members"]) {
      if (m["parent_key_id"] == key_id_ && m["child_kind"] == kind) out.push_back(m);
    }
    return out;
  }
  // The segment_done messages the relay read, in order, up to the one `reveal`
  // the test sends last: loopback keeps one socket's datagrams in order.
  std::vector<SegmentMark> segments_done() {
    send_control(*session(), Control{msg::Reveal{}});
    std::vector<SegmentMark> out;
    const bool seen = test::eventually([&] {
      out.clear();
      const auto controls = controls_of(key_id_);
      if (!controls.has_value()) return false;
      for (const nlohmann::json& c : *controls) {
        if (c["type"] == "reveal") return true;
        if (c["type"] == "segment_done") out.push_back(SegmentMark{c["epoch"], c["seq"]});
      }
      return false;
    });
    EXPECT_TRUE(seen);
    return out;
  }

  ManualClock clock_;
  bool device_runs_ = true;
  test::FamilyRelay* relay_ = nullptr;
  std::shared_ptr<EngineContext> ctx_ = test::lobby_context();
  ControlRing ring_ = make_control_ring();
  Receiver receiver_{ring_.producer};
  MemberSlots slots_ = *MemberSlots::create(JitterConfig{});
  SessionLoopEnv env_;
  std::unique_ptr<SessionLoop> loop_;
  std::uint16_t key_id_ = 0;
  std::vector<PushTarget> targets_;
  std::shared_ptr<Guarded<std::optional<SegmentMark>>> uploaded_;
  std::shared_ptr<Guarded<std::optional<std::vector<MetadataEntry>>>> cast_;
};

// No output callback runs (the device never opened, or went away): the session
// thread reads the socket itself.
class SessionWithRelayAndNoDevice : public SessionWithRelay {
 protected:
  SessionWithRelayAndNoDevice() { device_runs_ = false; }

  std::vector<std::string> member_names() {
    return session()->room_view.with([](const std::optional<RoomView>& view) {
      std::vector<std::string> names;
      if (view.has_value()) {
        for (const RoomMember& m : view->members) names.push_back(m.name);
      }
      return names;
    });
  }
  void send_roster_of(std::uint32_t v, std::vector<std::pair<std::uint16_t, std::string>> members) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, name] : members) list.push_back({{"id", id}, {"name", name}});
    const nlohmann::json roster = {{"type", "roster"}, {"v", v}, {"part", 0}, {"of", 1}, {"members", list}};
    const nlohmann::json r = relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id_}, {"json", roster.dump()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
};

TEST_F(SessionWithRelayAndNoDevice, TheMemberChecksInAndFollowsTheRoomThenACallbackTakesTheSocketBack) {
  // SetUp checked in with nobody but the session thread reading the socket.
  ReceiveTurn& turn = session()->receive_turn;
  EXPECT_EQ(turn.callback_calls(), 0u);
  EXPECT_GT(turn.session_reads(), 0u);

  // The room's roster and state reach the room view: Bo comes, then leaves.
  send_roster_of(3, {{YOU, "Ann"}, {8, "Bo"}});
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"roster", 3}});
  ASSERT_TRUE(pass_until([&] { return member_names() == std::vector<std::string>{"Ann", "Bo"}; }))
      << ::testing::PrintToString(member_names());
  send_roster_of(4, {{YOU, "Ann"}});
  send_state({{"members", {{{"id", YOU}}}}, {"roster", 4}});
  ASSERT_TRUE(pass_until([&] { return member_names() == std::vector<std::string>{"Ann"}; }))
      << ::testing::PrintToString(member_names());
  // A pong is read and measured too.
  const nlohmann::json pong = {{"type", "pong"}, {"t", sender_clock_now()}, {"hold_us", 0}, {"members", nlohmann::json::array()}};
  ASSERT_TRUE(relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id_}, {"json", pong.dump()}})["ok"].get<bool>());
  ASSERT_TRUE(pass_until([&] { return ctx_->counters->rtt_count.load() == 1; }));

  // The device comes back: from its first call on the callback reads, and what the
  // relay sends reaches the pass through the ring alone.
  device_runs_ = true;
  const std::uint64_t read_by_session = turn.session_reads();
  send_roster_of(5, {{YOU, "Ann"}, {9, "Cy"}});
  send_state({{"members", {{{"id", YOU}}, {{"id", 9}}}}, {"roster", 5}});
  ASSERT_TRUE(pass_until([&] { return member_names() == std::vector<std::string>{"Ann", "Cy"}; }))
      << ::testing::PrintToString(member_names());
  EXPECT_EQ(turn.session_reads(), read_by_session);

  // It stalls: within the threshold the session thread still leaves the socket
  // alone, after it reads again.
  device_runs_ = false;
  send_roster_of(6, {{YOU, "Ann"}});
  send_state({{"members", {{{"id", YOU}}}}, {"roster", 6}});
  for (auto waited = SESSION_PASS_WAIT; waited < CALLBACK_ABSENT_AFTER; waited += SESSION_PASS_WAIT) {
    clock_.advance(SESSION_PASS_WAIT);
    loop_->pass();
  }
  EXPECT_EQ(turn.session_reads(), read_by_session);
  EXPECT_EQ(member_names(), (std::vector<std::string>{"Ann", "Cy"}));
  ASSERT_TRUE(pass_until([&] { return member_names() == std::vector<std::string>{"Ann"}; }))
      << ::testing::PrintToString(member_names());
  EXPECT_GT(turn.session_reads(), read_by_session);
}

TEST_F(SessionWithRelay, TheRoomsAssignmentStartsTheUploadAndAFinishedSegmentIsReportedAtOnceThenEverySecond) {
  // A stream without this member as the mixer: nothing to upload.
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}}}, {"mixer", 8},
              {"mix", {{"epoch", 3}, {"seq", 40}}}});
  ASSERT_TRUE(pass_until([&] { return session()->room_snapshot.get().has_value(); }));
  loop_->pass();
  EXPECT_TRUE(targets_.empty());

  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}, {"paused", true}}},
              {"mixer", YOU}, {"mix", {{"epoch", 3}, {"seq", 40}}}});
  ASSERT_TRUE(pass_until([&] { return !targets_.empty(); }));
  ASSERT_EQ(targets_.size(), 1u);
  EXPECT_EQ(targets_[0].stream_id, "s9");
  EXPECT_EQ(targets_[0].epoch, 3u);
  EXPECT_EQ(targets_[0].first_segment, 40u);
  EXPECT_EQ(targets_[0].room_id, std::optional<std::int64_t>(ROOM_ID));
  // The upload's cast list follows the room: the member and the other player.
  ASSERT_TRUE(cast_ != nullptr);
  std::vector<std::uint16_t> cast_ids;
  const std::vector<MetadataEntry> cast = cast_->get().value_or(std::vector<MetadataEntry>{});
  for (const MetadataEntry& e : cast) cast_ids.push_back(e.id);
  EXPECT_EQ(cast_ids, (std::vector<std::uint16_t>{YOU, 8}));

  // Nothing finished yet: nothing reported.
  clock_.advance(50ms);
  loop_->pass();
  uploaded_->set(SegmentMark{3, 40});
  loop_->pass();  // at once
  clock_.advance(500ms);
  loop_->pass();  // the same segment half a second later: quiet
  clock_.advance(499ms);
  loop_->pass();
  clock_.advance(1ms);
  loop_->pass();  // one whole second: again
  uploaded_->set(SegmentMark{3, 41});
  clock_.advance(50ms);
  loop_->pass();  // a new segment: at once
  clock_.advance(50ms);
  loop_->pass();
  EXPECT_EQ(segments_done(), (std::vector<SegmentMark>{{3, 40}, {3, 40}, {3, 41}}));

  // The room hands the mix to another member: the upload stops.
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}}}, {"mixer", 8},
              {"mix", {{"epoch", 3}, {"seq", 41}}}});
  EXPECT_TRUE(pass_until([&] { return !ctx_->push_state.pushing(); }));
}

TEST_F(SessionWithRelay, TheRoomsLiveStreamIsListenedToInTheAudiencePausedWithItsPlaceAndResumed) {
  std::vector<ListenerArgs> listens;
  ctx_->listen_state.api_base.set("https://api.example");
  ctx_->listen_state.listen_base.set("https://listen.example");
  ctx_->listen_control.start_listener = [&](ListenerArgs args) -> Result<std::thread> {
    listens.push_back(args);
    return std::thread();
  };
  send_roster(2, Seat::audience);
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}}}, {"mixer", 8}});
  ASSERT_TRUE(pass_until([&] { return !listens.empty(); }));
  EXPECT_EQ(listens[0].playlist_url, "https://api.example/v1/live/s9/index.m3u8");
  EXPECT_EQ(listens[0].segment_base, "https://listen.example/live/s9");
  EXPECT_FALSE(listens[0].position.has_value());
  {
    const std::lock_guard lock(ctx_->listen_control.listen_mutex);
    ASSERT_TRUE(ctx_->listen_control.current.has_value());
    EXPECT_EQ(ctx_->listen_control.current->session_key, session()->generation);
  }
  listens[0].played->store(12);

  // Paused: the listen stops and keeps its place; running again, it goes on there.
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}, {"paused", true}}}, {"mixer", 8}});
  ASSERT_TRUE(pass_until([&] { return listens[0].stop->load(); }));
  EXPECT_EQ(ctx_->listen_control.resume, (ResumePoint{"s9", 12}));
  send_state({{"members", {{{"id", YOU}}, {{"id", 8}}}}, {"live", {{"stream", "s9"}}}, {"mixer", 8}});
  ASSERT_TRUE(pass_until([&] { return listens.size() == 2; }));
  EXPECT_EQ(listens[1].position, std::optional<std::uint64_t>(12));
  listen_live(ctx_->listen_state, ctx_->listen_control, std::nullopt, false);
}

TEST_F(SessionWithRelay, TheBackingTracksSubLinkJoinsWhileAPlayerHasASongAndLetsGoInTheAudience) {
  send_state({});
  send_roster(1, Seat::player);
  ASSERT_TRUE(pass_until([&] { return session()->roster.with([](const RosterAssembly& r) { return r.complete; }); }));
  loop_->pass();
  ASSERT_EQ(session()->own_seat.load(), OwnSeat::player);

  // A socket but no song (the first song opened it, unloading kept it): nothing
  // is joined.
  PgmSong song;
  song.samples.assign(4800, 0);
  ASSERT_EQ(open_pgm_socket(ctx_->pgm, song), std::nullopt);
  ASSERT_EQ(open_pgm_socket(ctx_->pgm, std::nullopt), std::nullopt);
  const int fd = ctx_->pgm.pump_socket();
  ASSERT_GE(fd, 0);
  loop_->pass();
  EXPECT_FALSE(ctx_->pgm.child.pending.get().has_value());

  // A song: the pass joins under the session's key and, accepted, pings the relay
  // with the track it carries.
  ASSERT_EQ(open_pgm_socket(ctx_->pgm, std::move(song)), std::nullopt);
  ctx_->pgm.active.store(true);
  loop_->pass();
  ASSERT_TRUE(ctx_->pgm.child.pending.get().has_value());
  pass_after_delivery(fd);
  ASSERT_TRUE(ctx_->pgm.link.has_key());
  std::vector<nlohmann::json> pings;
  ASSERT_TRUE(test::eventually([&] {
    const auto c = children(CHILD_KIND_MUSIC);
    if (c.size() != 1 || c[0]["controls"].empty()) return false;
    pings = {nlohmann::json::parse(c[0]["controls"][0].get<std::string>())};
    return true;
  }));
  EXPECT_EQ(pings[0], nlohmann::json::parse(R"({"type":"ping","pgm":{"track":"music","of":7}})"));
  EXPECT_EQ(ctx_->pgm.link.send_key_id(), children(CHILD_KIND_MUSIC)[0]["key_id"].get<std::uint16_t>());

  // Seated in the audience by the room: the track may not play and the sub-link
  // lets go of its key.
  send_roster(2, Seat::audience);
  ASSERT_TRUE(pass_until([&] { return session()->own_seat.load() == OwnSeat::audience; }));
  loop_->pass();
  EXPECT_FALSE(ctx_->pgm.active.load());
  EXPECT_FALSE(ctx_->pgm.link.has_key());
  EXPECT_FALSE(ctx_->pgm.child.pending.get().has_value());
  ctx_->pgm.player.lock()->socket = -1;
}

// The tone's frequency in 16-bit mono samples, by their rising zero crossings.
double frequency_of(const std::vector<std::int16_t>& pcm) {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < pcm.size(); ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return 48000.0 * static_cast<double>(crossings - 1) / static_cast<double>(last - first);
}

// A member's backing track from the file on disk to the relay: the file loads
// through the converter, the take reaches the room, the sub-link joins and the
// output callback's blocks arrive there holding the file's tone; the room's
// requests move it and the member's seat stops it.
class SessionWithRelayAndTrack : public SessionWithRelay {
 protected:
  void SetUp() override {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) TOVA_PEER_MISSING() << "no ffmpeg";
    SessionWithRelay::SetUp();
    if (HasFatalFailure()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "pgm-relay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  // An MP3 at 44.1 kHz: 1.5 s of 440 Hz, then 1.5 s of 880 Hz.
  std::filesystem::path two_tones() {
    const std::filesystem::path file = folder_ / "two tones.mp3";
    const std::string line =
        "ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -f lavfi -i "
        "sine=frequency=880:sample_rate=44100:duration=1.5 -filter_complex '[0][1]concat=n=2:v=0:a=1' -c:a libmp3lame '" +
        file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return file;
  }
  CommandResult run(std::string_view name, std::string_view args) { return test::run(*ctx_, name, args); }
  // The output callback's backing-track step, `calls` times 256 frames; whether
  // the track played.
  bool play(std::size_t calls) {
    bool played = false;
    for (std::size_t i = 0; i < calls; ++i) {
      played = sender_.play(ctx_->pgm, ctx_->member_mixes, *session(),
                            PgmSender::Call{256, 1234, false, bus_l_, bus_r_, copy_l_, copy_r_, std::nullopt})
                   .played ||
               played;
    }
    return played;
  }
  // The PCM samples the relay read from the track's sub-link, `frames` of them
  // in frame-counter order (fewer when they never came).
  std::vector<std::int16_t> heard(std::uint16_t child, std::size_t frames) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> blocks;
    std::size_t got = 0;
    test::eventually([&] {
      const nlohmann::json r = relay_->relay.call({{"cmd", "audio"}, {"key_id", child}});
      for (const auto& a : r["audio"]) {
        EXPECT_EQ(a["codec"], 0);
        EXPECT_FALSE(a["stereo"].get<bool>());
        blocks.emplace_back(a["frame_counter"].get<std::uint32_t>(), test::from_hex(a["payload"]));
        got += blocks.back().second.size() / 2;
      }
      return got >= frames;
    });
    std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int16_t> pcm;
    for (const auto& [counter, bytes] : blocks) {
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        pcm.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
      }
    }
    return pcm;
  }
  // The controls of `type` the relay read from the member so far.
  std::vector<nlohmann::json> controls_typed(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& c : controls_of(key_id_).value_or(std::vector<nlohmann::json>{})) {
      if (c["type"] == type) out.push_back(c);
    }
    return out;
  }

  // Seated as a player, loads the two tones through pgm.load_file and takes
  // them; the room hears of it and the sub-link joins.
  void load_and_take() {
    send_state({});
    send_roster(1, Seat::player);
    ASSERT_TRUE(pass_until([&] { return session()->roster.with([](const RosterAssembly& r) { return r.complete; }); }));
    loop_->pass();
    ASSERT_EQ(session()->own_seat.load(), OwnSeat::player);

    const std::filesystem::path file = two_tones();
    const CommandResult loading = run("pgm.load_file", R"({"path":")" + file.string() + "\"}");
    ASSERT_TRUE(loading.has_value()) << loading.error().message;
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::lock_guard lock(ctx_->pgm.load_mutex);
          return !ctx_->pgm.load.loading.has_value();
        },
        60s));
    {
      const std::lock_guard lock(ctx_->pgm.load_mutex);
      ASSERT_EQ(ctx_->pgm.load.error, std::nullopt);
      ASSERT_TRUE(ctx_->pgm.load.queued.has_value());
    }

    // The take: the room hears of it and of the track's state.
    const CommandResult taken = run("pgm.control", R"({"take":true})");
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    ASSERT_TRUE(ctx_->pgm.active.load());
    song_id_ = ctx_->pgm.song_id.load();
    ASSERT_TRUE(test::eventually([&] { return !controls_typed("pgm_update").empty(); }));
    EXPECT_EQ(controls_typed("take_pgm").size(), 1u);
    const nlohmann::json update = controls_typed("pgm_update").back();
    ASSERT_TRUE(update["pgm"].is_object()) << update.dump();
    EXPECT_EQ(update["pgm"]["owner"], YOU);
    EXPECT_EQ(update["pgm"]["song_id"], song_id_);
    EXPECT_EQ(update["pgm"]["music"], "two tones.mp3");
    EXPECT_EQ(update["pgm"]["playing"], true);
    EXPECT_NEAR(update["pgm"]["length_s"].get<double>(), 3.0, 0.1);

    // The sub-link joins under the session's key and pings with the track.
    loop_->pass();
    pass_after_delivery(ctx_->pgm.pump_socket());
    ASSERT_TRUE(ctx_->pgm.link.has_key());
    ASSERT_TRUE(test::eventually([&] {
      const auto c = children(CHILD_KIND_MUSIC);
      return c.size() == 1 && !c[0]["controls"].empty();
    }));
    EXPECT_EQ(nlohmann::json::parse(children(CHILD_KIND_MUSIC)[0]["controls"][0].get<std::string>()),
              nlohmann::json::parse(R"({"type":"ping","pgm":{"track":"music","of":7}})"));
    child_ = *ctx_->pgm.link.send_key_id();
  }

  std::filesystem::path folder_;
  std::uint32_t song_id_ = 0;
  std::uint16_t child_ = 0;
  PgmSender sender_{64, std::nullopt, std::nullopt};
  std::vector<float> bus_l_ = std::vector<float>(256), bus_r_ = std::vector<float>(256);
  std::vector<float> copy_l_ = std::vector<float>(256), copy_r_ = std::vector<float>(256);
};

TEST_F(SessionWithRelayAndTrack, ALoadedFileTakenReachesTheRelayOnItsSubLinkWithItsTone) {
  load_and_take();
  if (HasFatalFailure()) return;
  // A quarter second from the start: the first tone.
  ASSERT_TRUE(play(47));
  const std::vector<std::int16_t> first = heard(child_, 47 * 256);
  ASSERT_EQ(first.size(), 47u * 256u);
  EXPECT_NEAR(frequency_of(first), 440.0, 3.0);
  EXPECT_EQ(ctx_->pgm.position.load(), 47u * 256u);
}

TEST_F(SessionWithRelayAndTrack, TheRoomsSeekMovesItAndAMainReKeyResumesItUnderTheNewKey) {
  load_and_take();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(play(8));
  heard(child_, 8 * 256);

  // Another member's seek, passed on by the room: the track jumps into the
  // second tone and the room is told where it stands.
  const nlohmann::json shared = {{"owner", YOU},      {"song_id", song_id_}, {"music", "two tones.mp3"},
                                 {"source", "file"},  {"playing", true},     {"position_s", 0.04},
                                 {"length_s", 3.0}};
  const nlohmann::json sync = {{"type", "pgm_sync"},
                               {"v", 1},
                               {"pgm", shared},
                               {"seek", {{"song_id", song_id_}, {"request", 1}, {"seconds", 2.0}, {"playing", true}}}};
  ASSERT_TRUE(relay_->relay.call({{"cmd", "send_control"}, {"key_id", key_id_}, {"json", sync.dump()}})["ok"].get<bool>());
  ASSERT_TRUE(pass_until([&] { return ctx_->pgm.position.load() == 96'000u; }));
  ASSERT_TRUE(test::eventually([&] {
    const auto updates = controls_typed("pgm_update");
    return !updates.empty() && updates.back()["seek_ack"] == 1;
  }));
  const nlohmann::json told = controls_typed("pgm_update").back();
  EXPECT_NEAR(told["pgm"]["position_s"].get<double>(), 2.0, 0.01) << told.dump();
  ASSERT_TRUE(play(24));
  EXPECT_NEAR(frequency_of(heard(child_, 24 * 256)), 880.0, 6.0);
  EXPECT_EQ(ctx_->pgm.position.load(), 96'000u + 24u * 256u);

  // The same room again under a new main key: the sub-link joins again under it
  // and the track plays on from where it was.
  const std::uint16_t old_main = key_id_;
  ASSERT_TRUE(connect_sockets(*ctx_, test::code_of("RMCK24"), relay_->address, "Ann", minted_ticket(), false,
                              clock_));
  ASSERT_TRUE(pass_until([&] { return session()->link.has_key(); }));
  key_id_ = *session()->link.send_key_id();
  ASSERT_NE(key_id_, old_main);
  EXPECT_TRUE(ctx_->pgm.active.load());
  ASSERT_TRUE(pass_until([&] {
    return ctx_->pgm.link.has_key() && ctx_->pgm.link.send_key_id() != std::optional<std::uint16_t>(child_);
  }));
  const std::uint16_t rekeyed = *ctx_->pgm.link.send_key_id();
  ASSERT_TRUE(test::eventually([&] { return children(CHILD_KIND_MUSIC).size() == 1; }));
  EXPECT_EQ(children(CHILD_KIND_MUSIC)[0]["key_id"], rekeyed);
  ASSERT_TRUE(play(24));
  const std::vector<std::int16_t> resumed = heard(rekeyed, 24 * 256);
  ASSERT_EQ(resumed.size(), 24u * 256u);
  EXPECT_NEAR(frequency_of(resumed), 880.0, 6.0);
  EXPECT_EQ(ctx_->pgm.position.load(), 96'000u + 48u * 256u);
}

TEST_F(SessionWithRelayAndTrack, LeavingTheSeatOrTheRoomStopsIt) {
  load_and_take();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(play(4));

  // Seated in the audience: the track stops and the callback plays nothing.
  send_roster(2, Seat::audience);
  ASSERT_TRUE(pass_until([&] { return session()->own_seat.load() == OwnSeat::audience; }));
  loop_->pass();
  EXPECT_FALSE(ctx_->pgm.active.load());
  EXPECT_FALSE(play(4));
  EXPECT_EQ(ctx_->pgm.position.load(), 4u * 256u);

  // A player again, the member plays it on; then goes to another room.
  send_roster(3, Seat::player);
  ASSERT_TRUE(pass_until([&] { return session()->own_seat.load() == OwnSeat::player; }));
  const CommandResult resumed = run("pgm.control", R"({"play":true})");
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  ASSERT_TRUE(play(4));
  EXPECT_EQ(ctx_->pgm.position.load(), 8u * 256u);
  ASSERT_TRUE(connect_sockets(*ctx_, test::code_of("RMCK25"), relay_->address, "Ann", minted_ticket(), false,
                              clock_));
  EXPECT_FALSE(ctx_->pgm.active.load());
  EXPECT_FALSE(play(4));
  EXPECT_EQ(ctx_->pgm.position.load(), 8u * 256u);
}

TEST_F(SessionWithRelay, TheMetronomesSubLinkIsMadeOnFirstNeedJoinsAndLetsGoWhenTheMetronomeStops) {
  send_state({});
  ASSERT_TRUE(pass_until([&] { return session()->room_view.get().has_value(); }));
  EXPECT_LT(ctx_->click_link.socket.load(), 0);  // off: no socket made

  MetronomeState on;
  on.on = true;
  on.bpm = 100;
  on.beats = 4;
  on.subdivision = 1;
  on.of = YOU;
  ctx_->clicker.apply_room(on, 0, YOU, 0, 0.0);
  loop_->pass();
  const int fd = ctx_->click_link.socket.load();
  ASSERT_GE(fd, 0);
  pass_after_delivery(fd);
  ASSERT_TRUE(ctx_->click_link.link.has_key());
  ASSERT_TRUE(test::eventually([&] {
    const auto c = children(CHILD_KIND_CLICK);
    return c.size() == 1 && !c[0]["controls"].empty();
  }));
  EXPECT_EQ(nlohmann::json::parse(children(CHILD_KIND_CLICK)[0]["controls"][0].get<std::string>()),
            nlohmann::json::parse(R"({"type":"ping","metronome":true})"));

  // Off: one more pump drops the key; the socket stays for the next room.
  MetronomeState off = on;
  off.on = false;
  ctx_->clicker.apply_room(off, 0, YOU, 0, 0.0);
  loop_->pass();
  EXPECT_FALSE(ctx_->click_link.link.has_key());
  EXPECT_EQ(ctx_->click_link.socket.load(), fd);
}

}  // namespace
}  // namespace session_thread_tests
}  // namespace tova
