// Making a new connection against the relay double on either loopback family:
// the socket by family, the new session and its ticket, what the previous room
// leaves behind and what it keeps, the outgoing session's goodbye, and a bind
// failure that changes nothing.

#include "engine/src/session/connect_sockets.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "engine/src/pgm/pgm_state.h"
#include "engine/src/record/recorder.h"
#include "engine/src/session/checkin_log.h"
#include "engine/tests/file_test_support.h"
#include "engine/tests/record_test_support.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::code_of;

// The parameterised tests run connect_sockets against a relay double on one loopback family, then
// check what it sent and what it left in the shared EngineContext: the current session, the ticket
// slot and the retired list. The plain fixture points at an address nobody reads from, since its
// tests look only at state in the context. Most tests follow one path: prepare an old session or
// old room state, connect, and compare. Fields guarded by a mutex are set and read under it, with
// the guard released before the call. The last tests cover lookups by room code and the release of
// retired sessions.
class ConnectSockets : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // GetParam() is a const char*, so it is wrapped in a string to compare characters and not
    // pointers. GTEST_SKIP returns from SetUp and keeps the test body from running, so no body
    // sees the null relay_.
    if (std::string(GetParam()) == "::1" && !test::has_ipv6_loopback()) {
      GTEST_SKIP() << "no IPv6 loopback on this machine: the ::1 relay cases are not run";
    }
    relay_ = &test::shared_family_relay(GetParam());
  }
  // Connects to the double and gives the session the test key, as an accepted
  // check-in would.
  std::shared_ptr<Session> connect_keyed(const RoomCode& code, std::string name = "Ann") {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a session.
    EXPECT_TRUE(connect_sockets(*ctx_, code, relay_->address, name, std::nullopt, false));
    auto s = ctx_->session.load();
    s->link.install_key(test::KEY_ID, test::session_key());
    return s;
  }

  // GoogleTest builds a new fixture for each test, so the context starts fresh every time, while
  // the relay is only pointed at and outlives the fixture.
  std::shared_ptr<EngineContext> ctx_ = test::lobby_context();
  test::FamilyRelay* relay_ = nullptr;
};

TEST_P(ConnectSockets, TheNewSessionIsBoundByFamilyAndTheTicketWaitsInTheSlotForIt) {
  ctx_->api = test::offline_api();
  // Holding the lobby session keeps its address from being reused, so the pointer comparison below
  // proves that a new object was installed.
  const auto lobby = ctx_->session.load();
  const RoomCode code = code_of("RMAA22");
  ASSERT_TRUE(connect_sockets(*ctx_, code, relay_->address, "Ann", test::ticket_for(relay_->address, 4242), false));

  const auto s = ctx_->session.load();
  ASSERT_NE(s, lobby);
  EXPECT_EQ(s->generation, lobby->generation + 1);
  EXPECT_EQ(s->name, "Ann");
  EXPECT_EQ(s->room_code, code);
  EXPECT_EQ(s->relay->text(), relay_->address.text());
  // The room id reaches the session from the ticket; without one it stays empty, as the next test
  // checks.
  EXPECT_EQ(s->room_id.get(), 4242);
  EXPECT_FALSE(s->muted.load());
  // 127.0.0.1 for an IPv4 loopback relay, [::1] for ::1: each reaches only its own.
  const std::string local = s->local().text();
  // Cuts the port off at the last colon, because an IPv6 address has colons of its own:
  // "[::1]:50000" gives "[::1]".
  EXPECT_EQ(local.substr(0, local.rfind(':')), relay_->host == "::1" ? "[::1]" : "127.0.0.1");
  EXPECT_NE(s->local().port(), 0);

  // Held to the end of the test, because slot is a reference into the shared state and not a copy.
  const std::lock_guard lock(ctx_->ticket_slot->mutex);
  const TicketSlot& slot = *ctx_->ticket_slot;
  ASSERT_TRUE(slot.outcome.has_value());
  // The outer optional says whether there is an outcome at all, the inner result whether it is a
  // ticket or an ApiError. Both must hold before the double dereference below.
  ASSERT_TRUE(slot.outcome->has_value());
  EXPECT_EQ((*slot.outcome)->room_id, 4242);
  EXPECT_EQ(slot.generation, ctx_->api->generation());
  // The slot carries two separate counts: the api's generation and that of the session the ticket
  // was fetched for.
  EXPECT_EQ(slot.connection, s->generation);
  EXPECT_FALSE(slot.busy);
  EXPECT_FALSE(slot.failed);
  EXPECT_FALSE(slot.not_before.has_value());
}

TEST_P(ConnectSockets, WithoutATicketTheSlotIsClearedAndABlockedCheckinMayFetchAgain) {
  {
    // Every field gets the opposite of what is expected afterwards, so a slot that was never
    // touched cannot pass. The inner scope drops the guard before connect_sockets rewrites the
    // slot on this same thread.
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    ctx_->ticket_slot->outcome.emplace(tl::unexpected(ApiError::unreachable("x")));
    ctx_->ticket_slot->busy = true;
    ctx_->ticket_slot->failed = true;
    ctx_->ticket_slot->not_before = Instant{} + 5h;
  }
  ASSERT_TRUE(connect_sockets(*ctx_, code_of("RMAA22"), relay_->address, "Ann", std::nullopt, false));
  const std::lock_guard lock(ctx_->ticket_slot->mutex);
  EXPECT_FALSE(ctx_->ticket_slot->outcome.has_value());
  EXPECT_FALSE(ctx_->ticket_slot->busy);
  EXPECT_FALSE(ctx_->ticket_slot->failed);
  EXPECT_FALSE(ctx_->ticket_slot->not_before.has_value());
  EXPECT_EQ(ctx_->session.load()->room_id.get(), std::nullopt);
}

TEST_P(ConnectSockets, TheOutgoingRelayHearsLeaveTwiceAndTheSessionIsRetiredWithoutKeys) {
  const auto outgoing = connect_keyed(code_of("RMAA22"));
  // Sets three end marks that the switch has to take back, as ended() below must be false. left
  // stays unset, since it would suppress the leave.
  outgoing->kicked = true;
  outgoing->time_up = true;
  outgoing->replaced = true;

  ASSERT_TRUE(connect_sockets(*ctx_, code_of("RMBB33"), relay_->address, "Ann", std::nullopt, false));
  for (int i = 0; i < 2; ++i) {
    const auto datagram = relay_->receive();
    ASSERT_TRUE(datagram.has_value()) << "leave " << i + 1 << " never came";
    EXPECT_EQ(relay_->open_control(*datagram), R"({"type":"leave"})");
  }
  // A third receive that comes back empty limits the count to exactly two leaves.
  EXPECT_EQ(relay_->receive(200), std::nullopt);
  // The key is gone when the call returns, so whatever the leave needs from it has to be done
  // earlier in the switch.
  EXPECT_FALSE(outgoing->link.has_key());
  EXPECT_FALSE(outgoing->ended());

  const auto retired = ctx_->retired_sessions.get();
  ASSERT_EQ(retired.size(), 2u);  // the lobby, then the room's session
  EXPECT_EQ(retired.back().session, outgoing);
}

TEST_P(ConnectSockets, ASessionThatAlreadyLeftSendsNoLeave) {
  const auto outgoing = connect_keyed(code_of("RMAA22"));
  // The only difference in the old session's state from a normal switch: the goodbye is skipped,
  // yet the key must still be removed.
  outgoing->left = true;
  ASSERT_TRUE(connect_sockets(*ctx_, code_of("RMAA22"), relay_->address, "Ann", std::nullopt, false));
  EXPECT_EQ(relay_->receive(300), std::nullopt);
  EXPECT_FALSE(outgoing->link.has_key());
}

// Test names may hold only letters, digits and underscores, so the addresses cannot serve as
// suffixes. The lambda gives names such as Loopback/ConnectSockets.<test>/Ipv6.
INSTANTIATE_TEST_SUITE_P(Loopback, ConnectSockets, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param) == "::1" ? "Ipv6" : "Ipv4"; });

// The rest does not depend on the family.
class ConnectSocketsRoom : public ::testing::Test {
 protected:
  std::shared_ptr<EngineContext> ctx_ = test::lobby_context("RMAA22");
  SocketAddress relay_ = *SocketAddress::parse("127.0.0.1", 9);
};

TEST_F(ConnectSocketsRoom, TheRecordingAndTheBackingTrackGoOnInTheSameRoomAndStopForAnother) {
  const struct {
    const char* next_code;
    bool taps_kept;
  } cases[] = {{"RMAA22", true}, {"THER22", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_code);
    // A new context and a new folder for each case, so that the stop or the summary of one case
    // cannot show up in the next.
    ctx_ = test::lobby_context("RMAA22");
    test::RecordDir dir;
    test::start_test_recording(*ctx_, dir.path());
    ctx_->pgm.active = true;
    ASSERT_TRUE(connect_sockets(*ctx_, code_of(c.next_code), relay_, "Ann", std::nullopt, false));
    EXPECT_EQ(ctx_->recorder_taps.read().get() != nullptr, c.taps_kept);
    EXPECT_EQ(ctx_->pgm.active.load(), c.taps_kept) << "a backing track plays on only in the same room";
    // A summary is expected exactly when the recording was ended, which makes it the inverse of
    // taps_kept.
    EXPECT_EQ(ctx_->recorder.last_summary.get().has_value(), !c.taps_kept);
  }
}

TEST_F(ConnectSocketsRoom, WhatBelongsToThePreviousRoomIsResetAndTheRestKept) {
  // The member's own metronome running in the room, and a key on its click link.
  MetronomeState room;
  room.on = true;
  room.bpm = 90;
  room.beats = 3;
  room.subdivision = 1;
  room.accents = 1;
  room.of = 5;
  ctx_->clicker.apply_room(room, 0, std::uint16_t{5}, 0, 0.0);
  // Makes sure the metronome really runs first; otherwise the check for METRONOME_OFF_WORD after
  // the switch would prove nothing.
  ASSERT_NE(ctx_->clicker.word(), METRONOME_OFF_WORD);
  ctx_->click_link.link.install_key(3, test::session_key());
  ctx_->ear.set_switches(true, true, false);
  ctx_->metronome_stream = 12;
  ctx_->entry_error.set(ApiError::unreachable("earlier"));
  MemberSetting loud;
  loud.db = 6;
  // The literals are split after \x1F because a hex escape takes every hex digit that follows:
  // "\x1Fclick" would swallow the c. Of the four keys, the two with a part after the separator
  // must go, and the two plain names stay.
  ctx_->member_mixes.settings.set({{"Ann", loud}, {"Ann\x1F" "click", loud}, {"Bob\x1F" "music", loud}, {"Bob", loud}});
  {
    const std::lock_guard lock(ctx_->pgm.load_mutex);
    ctx_->pgm.load.queued.emplace(PgmSong{{1, 2, 3, 4}, 2, 1.0f, "", PgmSource::file});
    ctx_->pgm.load.loading = "next.mp3";
    ctx_->pgm.load.error = "earlier failure";
    ctx_->pgm.load.generation = 5;
  }
  ctx_->pgm.player.lock()->song.emplace(PgmSong{{7, 7}, 1, 1.0f, "", PgmSource::file});
  ctx_->pgm.active = true;
  // Set before connecting and for the very room being entered, since the GM entry counts only for
  // its own code.
  ctx_->gm_room.set(code_of("GMRM22"));

  ASSERT_TRUE(connect_sockets(*ctx_, code_of("GMRM22"), relay_, "Ann", std::nullopt, false));

  EXPECT_EQ(ctx_->clicker.word(), METRONOME_OFF_WORD);
  EXPECT_FALSE(ctx_->click_link.link.has_key());
  EXPECT_FALSE(ctx_->ear.live());
  EXPECT_FALSE(ctx_->ear.meter());
  EXPECT_EQ(ctx_->metronome_stream.load(), NO_STREAM);
  EXPECT_EQ(ctx_->entry_error.get(), std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [key, setting] : ctx_->member_mixes.settings.get()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Ann", "Bob"}));
  {
    const std::lock_guard lock(ctx_->pgm.load_mutex);
    EXPECT_EQ(ctx_->pgm.load.queued.has_value(), false);
    EXPECT_EQ(ctx_->pgm.load.loading, std::nullopt);
    EXPECT_EQ(ctx_->pgm.load.error, std::nullopt);
    // The load generation moves on by one, from 5 to 6, and is not reset with the fields around
    // it.
    EXPECT_EQ(ctx_->pgm.load.generation, 6u);
  }
  // The installed song stays the player's, but another room no longer hears it.
  EXPECT_TRUE(ctx_->pgm.player.lock()->song.has_value());
  EXPECT_FALSE(ctx_->pgm.active.load());
  // Entered as GM: the input starts muted even though nobody asked.
  EXPECT_TRUE(ctx_->session.load()->muted.load());
}

TEST_F(ConnectSocketsRoom, TheSwitchClosesTheCheckinLogOnlyOfAStartedAttempt) {
  const auto first = ctx_->session.load();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(connect_sockets(*ctx_, code_of("RMAA22"), relay_, "Ann", std::nullopt, false));
  // Searches for the reason instead of asking for empty output, so unrelated stderr lines do not
  // matter. Reading the captured text also ends this capture, which must happen before the next
  // one starts.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find(SWITCH_CHECKIN_REASON), std::string::npos);

  const auto second = ctx_->session.load();
  ManualClock clock;
  const Instant now = clock.now();
  // An attempt begun 2.5 s ago with its last Challenge 1.2 s ago, 11 Joins sent and 2 Challenges
  // received. These numbers reappear in the expected line.
  second->checkin_log.set(CheckinLog{now - 2500ms, now - 1200ms, std::nullopt, 11, 2});
  ::testing::internal::CaptureStderr();
  // The same manual clock goes into the call, so the durations come out as exactly 2.5 and 1.2
  // seconds.
  ASSERT_TRUE(connect_sockets(*ctx_, code_of("RMAA22"), relay_, "Ann", std::nullopt, false, clock));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string expected_start = std::string(SWITCH_CHECKIN_REASON) + ":2.5 秒,送了 11 包 Join 到 127.0.0.1:9(本機 " +
                                     second->local().text() + "),收到 2 次 Challenge(最後一次 1.2 秒前)\n";
  EXPECT_EQ(logged, expected_start);
  // The start mark is cleared as the line is written, so the log no longer counts as an open
  // attempt.
  EXPECT_FALSE(second->checkin_log.get().started.has_value());
}

TEST(CheckinLogLine, NamesTheUnknownAndLeavesOutAChallengeThatNeverCame) {
  // The temporary context dies at the end of this statement; the shared pointer keeps the session
  // alive.
  const auto lobby = test::lobby_context()->session.load();
  const Instant now = system_clock().now();
  // An empty log has no start, so the duration is 0.0 whatever now is. The lobby has no relay to
  // name, and the bracket about the last Challenge is left out.
  EXPECT_EQ(checkin_log_line(*lobby, CheckinLog{}, "不報到了(沒報到成功)", now),
            "不報到了(沒報到成功):0.0 秒,送了 0 包 Join 到 不明(本機 " + lobby->local().text() +
                "),收到 0 次 Challenge");
}

// EXPECT_EXIT runs its block in a child process whose failed expectations would not reach this
// one. The checks are therefore folded into one bool and passed back as exit code 0 or 1, with the
// error text matched on stderr.
TEST_F(ConnectSocketsRoom, ABindFailureReturnsTheSystemsTextAndChangesNothing) {
  const auto before = ctx_->session.load();
  // A successful connect clears this error and the failed mark below, so finding both still set
  // shows that the failure came before any reset.
  ctx_->entry_error.set(ApiError::unreachable("kept"));
  {
    const std::lock_guard lock(ctx_->ticket_slot->mutex);
    ctx_->ticket_slot->failed = true;
  }
  // In a child: the descriptor limit is lowered to the next free descriptor, so
  // the socket cannot be made, and nothing else of this process is disturbed.
  EXPECT_EXIT(
      {
        (void)test::use_up_descriptors();
        const auto result = connect_sockets(*ctx_, code_of("THER22"), relay_, "Ann", test::ticket_for(relay_, 9), true);
        bool unchanged = !result.has_value() && result.error().message == std::strerror(EMFILE) &&
                         ctx_->session.load() == before && ctx_->retired_sessions.get().empty() &&
                         ctx_->entry_error.get().has_value();
        {
          const std::lock_guard lock(ctx_->ticket_slot->mutex);
          unchanged = unchanged && ctx_->ticket_slot->failed && !ctx_->ticket_slot->outcome.has_value();
        }
        std::fprintf(stderr, "%s\n", result.has_value() ? "connected" : result.error().message.c_str());
        std::_Exit(unchanged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), std::strerror(EMFILE));
}

TEST(RoomLookups, GmAndSeatEntriesAnswerOnlyForTheirOwnCode) {
  auto ctx = test::lobby_context();
  EXPECT_FALSE(entered_as_gm(*ctx, code_of("RMAA22")));
  // Differs from the other code in its last character only, so the lookup has to compare the whole
  // code.
  ctx->gm_room.set(code_of("RMAA23"));
  EXPECT_FALSE(entered_as_gm(*ctx, code_of("RMAA22")));
  EXPECT_TRUE(entered_as_gm(*ctx, code_of("RMAA23")));

  EXPECT_EQ(seat_entry_for(*ctx, code_of("RMAA22")), std::nullopt);
  ctx->seat_entry.set(SeatEntry{77, code_of("RMAA22"), Seat::audience, std::nullopt});
  EXPECT_EQ(seat_entry_for(*ctx, code_of("RMAA23")), std::nullopt);
  const auto entry = seat_entry_for(*ctx, code_of("RMAA22"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->room_id, 77);
  EXPECT_EQ(entry->seat, Seat::audience);
}

TEST(RetiredSessions, DroppedOnceAWholeSecondOldAndTheSocketClosesWithTheLastReference) {
  auto ctx = test::lobby_context();
  // A fixed point in time: ages are computed from the instants passed in, and the test never
  // sleeps.
  const Instant t0 = Instant{} + 10h;
  auto old_one = *Session::bind(SessionInit{});
  auto young = *Session::bind(SessionInit{});
  const std::uint16_t old_port = old_one->local().port();
  // Watches the session without owning it. Once old_one is reset, the retired list holds the only
  // strong reference.
  std::weak_ptr<Session> watch = old_one;
  ctx->retired_sessions.set({{t0, old_one}, {t0 + 1ms, young}});
  old_one.reset();

  // The ages are 999 ms and 998 ms, so both stay.
  drop_retired_sessions(*ctx, t0 + 999ms);
  EXPECT_EQ(ctx->retired_sessions.get().size(), 2u);
  EXPECT_FALSE(watch.expired());

  auto holder = watch.lock();  // a thread still working with it
  // Now they are 1000 ms and 999 ms: the limit is inclusive and only the first is dropped. Leaving
  // the list does not destroy the session while holder still refers to it.
  drop_retired_sessions(*ctx, t0 + 1s);
  const auto left = ctx->retired_sessions.get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().session, young);
  EXPECT_FALSE(watch.expired());
  holder.reset();
  EXPECT_TRUE(watch.expired());
  // Its port is free again: the socket was closed with the last reference.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(old_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
}

}  // namespace
}  // namespace tova
