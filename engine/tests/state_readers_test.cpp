// The small shared readers: channel numbers of a mask, the sign-in status as the
// audio thread sees it, the recorded log path, the account readers, the block
// list, the room readers, the chat lines shown and the held meter peaks.

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/src/context/engine_context.h"
#include "engine/src/state/account.h"
#include "engine/src/state/block_list.h"
#include "engine/src/state/channel_list.h"
#include "engine/src/state/chat_view_lines.h"
#include "engine/src/state/hold_levels.h"
#include "engine/src/state/log_path.h"
#include "engine/src/state/login_status.h"
#include "engine/src/state/room_readers.h"
#include "engine/src/signin/sign_in.h"
#include "engine/tests/fake_token_source.h"
#include "engine/tests/sign_in_support.h"

namespace tova {
namespace state_readers_tests {
namespace {

TEST(ChannelList, SetBitsAmongTheFirst32Ascending) {
  struct Case {
    std::uint64_t mask;
    std::vector<std::uint32_t> channels;
  };
  // Each set bit gives its own position, so 0b1010 gives 1 and 3. The last row has all the upper
  // 32 bits set, and they add nothing to the 0 and 1 from the low end.
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {0b1010, {1, 3}},
           {1, {0}},
           {std::uint64_t{1} << 31, {31}},
           {std::uint64_t{1} << 32, {}},  // beyond the 32 channels
           {0xFFFF'FFFF'0000'0003u, {0, 1}},
       }) {
    EXPECT_EQ(channel_list(c.mask), c.channels) << c.mask;
  }
  // With every low bit set the list is full, so neither bit 0 nor bit 31 is lost at the edges.
  EXPECT_EQ(channel_list(0xFFFF'FFFFu).size(), 32u);
}

// Callers give either a developer account or a token source and leave the other empty, which
// decides the kind of sign-in the api reports. The result of `make_api` is dereferenced without a
// check, so the settings must be ones it accepts.
Api make(std::string dev_account, std::shared_ptr<TokenSource> tokens) {
  ApiSettings s;
  s.api_url = "http://127.0.0.1:9";
  s.dev_account = std::move(dev_account);
  s.token_source = std::move(tokens);
  return *make_api(s);
}

TEST(LoginStatus, DeveloperAccountIsSignedInAtOnce) {
  const Api api = make("alice", nullptr);
  // Being signed in and having an account are separate here: `signed_in` is true at once, while
  // `account` stays empty until one is stored below.
  LoginStatus s = login_status(api);
  EXPECT_FALSE(s.production);
  EXPECT_TRUE(s.signed_in);
  EXPECT_FALSE(s.waiting_storage);
  EXPECT_EQ(s.login_error, std::nullopt);
  EXPECT_EQ(s.account, std::nullopt);

  AccountInfo account;
  account.account_id = "6f1c2b1e-0000-4000-8000-000000000001";
  account.display_name = "Alice";
  // The account is stored under the generation just read from the same api. The checks after it
  // depend on the store succeeding, hence the assertion.
  ASSERT_TRUE(api.store_account(api.generation(), account));
  s = login_status(api);
  EXPECT_EQ(s.account, account);
  EXPECT_TRUE(s.signed_in);
}

TEST(LoginStatus, TokenSignInWithoutTheSignInServiceIsNotSignedIn) {
  // A token source alone makes the status `production`. The fake one is not the sign-in service,
  // so there is no storage to wait for and no error to show.
  const Api api = make("", std::make_shared<test::FakeTokenSource>());
  const LoginStatus s = login_status(api);
  EXPECT_TRUE(s.production);
  EXPECT_FALSE(s.signed_in);
  EXPECT_FALSE(s.waiting_storage);
  EXPECT_EQ(s.login_error, std::nullopt);
}

// In a fresh process: the sign-in state, once made, stays for the process.
TEST(LoginStatusDeathTest, TokenSignInReportsTheProcessSignInState) {
  // In this style the child process runs the test binary anew instead of only forking. The body
  // starts threads and installs state for the whole process, and neither should mix with the other
  // tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Expectations that fail in the child would not reach the parent, so `check` counts failures and
  // the exit code carries the result. The body walks through the states in order: the store's read
  // is held back, so the status waits for storage; the read then fails with "locked" and leaves a
  // login error; storing tokens, under the api state's lock, signs in and clears that error;
  // signing out ends it. The polling loop gives up after 4000 waits of 5 ms, about 20 seconds.
  // `_Exit` leaves without running destructors.
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&](bool ok) { failures += ok ? 0 : 1; };
        auto store = std::make_shared<test::StoreRecord>();
        store->hold_get = true;
        store->get_error = "locked";
        auto installed = SignIn::install({"k", "", ""}, std::make_unique<test::RecordingStore>(store));
        check(installed.has_value());
        const auto sign_in = *installed;
        const Api api = make("", sign_in);
        check(store->wait([&] { return store->get_started; }));
        LoginStatus s = login_status(api);
        check(s.production && !s.signed_in && s.waiting_storage && !s.login_error && !is_signed_in(api));

        store->release_get();
        for (int i = 0; i < 4000 && sign_in->loading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = login_status(api);
        check(!s.signed_in && !s.waiting_storage && s.login_error == "讀不到登入資料,請重新登入");

        {
          std::lock_guard lock(sign_in->api_state()->lock);
          sign_in->store_tokens("id", "refresh", "3600");
        }
        s = login_status(api);
        check(s.signed_in && !s.waiting_storage && !s.login_error && is_signed_in(api));
        api.sign_out();
        check(!login_status(api).signed_in && !is_signed_in(api));
        // A developer account stays signed in beside it.
        check(login_status(make("alice", nullptr)).signed_in);
        std::_Exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFilePath, RecordedCopyOrNone) {
  // The path is kept for the whole process, so the test clears it first and does not depend on
  // what ran before. It clears it again at the end for the tests that follow.
  set_log_file_path(std::nullopt);
  EXPECT_EQ(log_file_path(), std::nullopt);
  set_log_file_path(std::filesystem::path("/logs/Tovalune.log"));
  EXPECT_EQ(log_file_path(), std::filesystem::path("/logs/Tovalune.log"));
  set_log_file_path(std::nullopt);
}

// Only the id and the name are set. The other fields keep their defaults, so two accounts built
// from the same arguments compare equal.
AccountInfo account_of(std::string id, std::string name) {
  AccountInfo a;
  a.account_id = std::move(id);
  a.display_name = std::move(name);
  return a;
}

// The name is derived from the id, so 7 gives "m7". Without a second argument the member has no
// account, which the readers must tell apart from an account with some text.
RoomMember room_member(std::uint16_t id, std::optional<std::string> account = std::nullopt) {
  RoomMember m;
  m.id = id;
  m.name = "m" + std::to_string(id);
  m.account = std::move(account);
  return m;
}

TEST(AccountReaders, SignedInNameAndOwnAccountId) {
  const Api dev = make("alice", nullptr);
  const Api tokens = make("", std::make_shared<test::FakeTokenSource>());
  EXPECT_TRUE(is_signed_in(dev));
  EXPECT_FALSE(is_signed_in(tokens));
  EXPECT_EQ(current_account(tokens), std::nullopt);
  // The second argument is the fallback name, returned because this api has no account yet.
  EXPECT_EQ(account_name_or(tokens, "小梅"), "小梅");

  // The own entry of the room view (id `you`) answers while no account is known.
  struct Case {
    const char* what;
    std::optional<std::string> own_entry_account;
    bool with_view;
    std::optional<std::string> expected;
  };
  // A short id in the own entry comes back in the long hyphenated form, and text that is not a
  // short id comes back as it is. An own entry without an account gives nothing, and so does
  // having no room view, even though the last row names an account.
  for (const Case& c : std::vector<Case>{
           {"short id", "bxwrHgAAQACAAAAAAAAAKg", true, "6f1c2b1e-0000-4000-8000-00000000002a"},
           {"other text", "not-a-short-id", true, "not-a-short-id"},
           {"own entry without account", std::nullopt, true, std::nullopt},
           {"no account, no room", "bxwrHgAAQACAAAAAAAAAKg", false, std::nullopt},
       }) {
    RoomView view;
    view.you = 7;
    // Member 3 carries an account too and comes first in the list, so a reader that took the first
    // account, and not the entry whose id equals `you`, would fail.
    view.members = {room_member(3, "AAECAwQFBgcICQoLDA0ODw"), room_member(7, c.own_entry_account)};
    EXPECT_EQ(own_account_id(tokens, c.with_view ? std::optional<RoomView>(view) : std::nullopt), c.expected)
        << c.what;
  }

  // A signed-in account wins over the room, unchanged.
  const Api signed_in = make("", std::make_shared<test::FakeTokenSource>());
  ASSERT_TRUE(signed_in.store_account(signed_in.generation(), account_of("acct-1", "Alice")));
  RoomView view;
  view.you = 7;
  // The own entry names a different account, so the checks below show which source was used.
  view.members = {room_member(7, "AAECAwQFBgcICQoLDA0ODw")};
  // "acct-1" is not a short id in long form either, and still comes back exactly as stored.
  EXPECT_EQ(own_account_id(signed_in, view), "acct-1");
  EXPECT_EQ(account_name_or(signed_in, "小梅"), "Alice");
  EXPECT_EQ(current_account(signed_in), account_of("acct-1", "Alice"));
}

// The room code and the bound session are both dereferenced without a check, so `code` has to be
// valid and the bind has to succeed. Every call gives a new context with its own counters, so
// nothing set in one test reaches another.
std::shared_ptr<EngineContext> context_in_room(std::string_view code) {
  SessionInit init;
  init.room_code = *room_code_from_letters(code);
  return std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
}

TEST(BlockList, SortedByBytesCapitalsFirst) {
  auto ctx = context_in_room("RMAA22");
  EXPECT_TRUE(block_list(*ctx).empty());
  // In byte order 'B' (0x42) comes before 'a' (0x61), so the result is B, a, b. An order that
  // ignored case would put "a" first.
  ctx->member_mixes.blocked.set({"b", "a", "B"});
  EXPECT_EQ(block_list(*ctx), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(RosterFromSnapshot, AudienceMembersTheViewLacksInRosterOrder) {
  RoomView view;
  view.you = 5;
  view.members = {room_member(1), room_member(2)};
  // Only member 9 is marked `gm`, so that field has to come from the entry itself. The account and
  // the name also carry the id, which makes a mixed-up entry visible.
  auto roster_entry = [](std::uint16_t id, Seat seat) {
    RosterMember r;
    r.id = id;
    r.name = "r" + std::to_string(id);
    r.account = "acct" + std::to_string(id);
    r.seat = seat;
    r.gm = id == 9;
    r.muted = true;
    r.metronome = true;  // not copied: an audience entry is a person
    r.net = NetKind::wifi;
    return r;
  };
  // Three of the six entries survive, in this order: 9, 5 and 8. Member 1 is already in the view,
  // and 3 and 4 do not sit in the audience. Sorting by id would put 5 first.
  const std::vector<RosterMember> roster = {
      roster_entry(9, Seat::audience),  // known place
      roster_entry(1, Seat::audience),  // already in the view
      roster_entry(3, Seat::player),    // players come from the view only
      roster_entry(5, Seat::audience),  // the member itself
      roster_entry(8, Seat::audience),  // place unknown
      roster_entry(4, Seat::foh),
  };
  // Member 5 is `you`, and its place here is a decoy that differs from `own`. Member 8 has no
  // place, so it must come out without one instead of being dropped.
  const std::map<std::uint16_t, Spot> spots = {{9, Spot{1, 2, Facing::left}}, {5, Spot{9, 9, Facing::up}}};
  const Spot own{30, 40, Facing::down};

  const std::vector<RoomMember> out = roster_from_snapshot(view, roster, spots, own);
  // An assertion, because the lines below index the three entries directly.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 9);
  EXPECT_EQ(out[0].at, (Spot{1, 2, Facing::left}));
  EXPECT_EQ(out[0].name, "r9");
  EXPECT_EQ(out[0].account, "acct9");
  EXPECT_TRUE(out[0].gm);
  EXPECT_TRUE(out[0].muted);
  EXPECT_FALSE(out[0].metronome);
  EXPECT_EQ(out[0].net, NetKind::wifi);
  EXPECT_EQ(out[0].seat, Seat::audience);
  EXPECT_EQ(out[1].id, 5);
  EXPECT_EQ(out[1].at, own);  // the own spot, not the spot map's entry
  EXPECT_EQ(out[2].id, 8);
  EXPECT_EQ(out[2].at, std::nullopt);

  // Without an own spot the member itself has no place.
  EXPECT_EQ(roster_from_snapshot(view, roster, spots, std::nullopt)[1].at, std::nullopt);
}

TEST(RoomForSettings, TheCodeUntilASeatChangeThenByTheSeatNow) {
  auto ctx = context_in_room("RMAA22");
  const std::shared_ptr<Session> session = ctx->session.load();
  const RoomCode code = *room_code_from_letters("RMAA22");
  struct Case {
    const char* what;
    std::optional<SeatEntry> entry;
    OwnSeat seat;
    std::string expected;
  };
  // Each record names the room it belongs to, the seat taken and perhaps a new code. The seat
  // inside the record differs from the present seat in several cases below, which shows that the
  // present one decides.
  const SeatEntry changed{42, code, Seat::player, "NEWC22"};
  const SeatEntry changed_no_new_code{42, code, Seat::audience, std::nullopt};
  const SeatEntry other_room{42, *room_code_from_letters("OTHR22"), Seat::player, "NEWC22"};
  // A record counts only when its room code is the session's own, so `other_room` changes nothing.
  // With a matching record a player gets the new code, or the old one if there is no new code, and
  // every other seat gets an empty string. In "changed, audience" the record says player, yet the
  // result is empty because the member sits in the audience now.
  for (const Case& c : std::vector<Case>{
           {"no record, player", std::nullopt, OwnSeat::player, "RMAA22"},
           {"no record, audience", std::nullopt, OwnSeat::audience, "RMAA22"},
           {"another room's record", other_room, OwnSeat::audience, "RMAA22"},
           {"changed, audience", changed, OwnSeat::audience, ""},
           {"changed, front of house", changed, OwnSeat::foh, ""},
           {"changed, player", changed, OwnSeat::player, "NEWC22"},
           {"changed without a new code, player", changed_no_new_code, OwnSeat::player, "RMAA22"},
       }) {
    // Storing an empty optional also clears the record, so no case sees the one before it.
    ctx->seat_entry.set(c.entry);
    session->own_seat.store(c.seat);
    EXPECT_EQ(room_for_settings(*ctx, *session), c.expected) << c.what;
  }
}

TEST(ChatViewLines, NewestUnblockedFirstWithSpeakerAndOwnLines) {
  SessionChat chat;
  // Sequence numbers 12, 16 and so on up to 68 belong to the blocked account. 4 and 8 do not,
  // because the rule starts above 10; they fall to "me" with the other even numbers.
  for (std::uint64_t seq = 1; seq <= 70; ++seq) {
    UiChatLine line;
    line.seq = seq;
    line.nonce = static_cast<std::uint32_t>(seq * 10);
    line.name = "n" + std::to_string(seq);
    line.text = "t" + std::to_string(seq);
    line.said_at = "2026-12-16T18:00:00Z";
    // Every fourth line of the newest 60 (15 lines) comes from a blocked account.
    line.account_id = seq > 10 && seq % 4 == 0 ? "blocked" : seq % 2 == 0 ? "me" : "friend";
    line.seat = seq == 69 ? static_cast<std::uint8_t>(Seat::foh) : 0;
    chat.history.emplace(seq, line);
  }
  RoomView view;
  // Members 4 and 5 share the account "friend". Once 4 is marked as a music stream, the speaker of
  // a friend's line has to be 5.
  view.members = {room_member(3), room_member(4, "friend"), room_member(5, "friend"), room_member(6, "me")};
  view.members[1].pgm = Pgm{PgmTrack::music, 5};  // a backing-track stream is never the speaker
  const std::vector<std::string> blocked = {"blocked"};

  // Blocked lines are left out before the limit is applied. Limiting first would cover 70 down to
  // 21 and lose the 12 blocked lines in that range, leaving 38 instead of 50.
  const auto lines = chat_view_lines(chat, blocked, view, std::string("me"), CHAT_VIEW_LINES);
  ASSERT_EQ(lines.size(), 50u);
  std::vector<std::uint64_t> seqs;
  for (const auto& l : lines) seqs.push_back(l.seq);
  std::vector<std::uint64_t> expected;
  // The expected list is built by walking down from the newest line and skipping blocked ones
  // until 50 are found, without using the function under test.
  for (std::uint64_t seq = 70; expected.size() < 50; --seq) {
    if (!(seq > 10 && seq % 4 == 0)) expected.push_back(seq);
  }
  EXPECT_EQ(seqs, expected);  // 70, 69, 67, 66, 65, 63, ... down to 6
  // 70 is even and not a multiple of 4, so the line is from "me": the speaker is member 6 and the
  // line counts as the member's own.
  EXPECT_EQ(lines[0], (ChatLineView{70, 6, "n70", "t70", 700, "me", "2026-12-16T18:00:00Z", true, Seat::player}));
  EXPECT_EQ(lines[1], (ChatLineView{69, 5, "n69", "t69", 690, "friend", "2026-12-16T18:00:00Z", false, Seat::foh}));

  // No room: nobody is found; no own account: nothing is mine.
  const auto outside = chat_view_lines(chat, {}, std::nullopt, std::nullopt, 3);
  ASSERT_EQ(outside.size(), 3u);
  EXPECT_EQ(outside[2].seq, 68u);  // a line of the blocked account shows when nobody is blocked
  for (const auto& l : outside) {
    // 0 stands for no speaker found, which is the case for every line when there is no room view.
    EXPECT_EQ(l.from, 0);
    EXPECT_FALSE(l.mine);
  }
}

TEST(HoldLevels, KeepsTheLargerOfEachPairAndNeverANaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    HeldLevels held;
    HeldLevels fresh;
    HeldLevels expected;
  };
  // Inputs are compared by position, and those beyond the shorter list are kept. In the first row
  // 0.1 rises to 0.6 while 0.3 and 0.4 stay. Streams are compared by id, not by position: 9 comes
  // first in the fresh list but second in the held one. New ids are appended in their fresh order.
  for (const Case& c : std::vector<Case>{
           {"4 held inputs, 2 fresh",
            {{0.5f, 0.1f, 0.3f, 0.4f}, {}, 0.2f, 0.0f},
            {{0.2f, 0.6f}, {}, 0.1f, 0.3f},
            {{0.5f, 0.6f, 0.3f, 0.4f}, {}, 0.2f, 0.3f}},
           {"the held list grows to the fresh one",
            {{0.5f}, {}, 0.0f, 0.0f},
            {{0.1f, 0.2f, 0.3f}, {}, 0.0f, 0.0f},
            {{0.5f, 0.2f, 0.3f}, {}, 0.0f, 0.0f}},
           {"a fresh NaN keeps the held value",
            {{0.5f, 0.25f}, {{7, 0.5f}}, 0.5f, 0.5f},
            {{nan, 0.75f}, {{7, nan}}, nan, nan},
            {{0.5f, 0.75f}, {{7, 0.5f}}, 0.5f, 0.5f}},
           {"streams: held ids raised, new ids appended, a new NaN held as 0",
            {{}, {{3, 0.5f}, {9, 0.1f}}, 0.0f, 0.0f},
            {{}, {{9, 0.4f}, {2, 0.7f}, {3, 0.2f}, {4, nan}}, 0.0f, 0.0f},
            {{}, {{3, 0.5f}, {9, 0.4f}, {2, 0.7f}, {4, 0.0f}}, 0.0f, 0.0f}},
       }) {
    // The function changes its first argument in place, so it works on a copy of the constant
    // case.
    HeldLevels held = c.held;
    hold_levels(held, c.fresh);
    // NaN equals nothing, itself included, so a NaN left anywhere in `held` would fail this
    // comparison.
    EXPECT_EQ(held, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace state_readers_tests
}  // namespace tova
