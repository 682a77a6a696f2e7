// Leaving a room: the room to name at the service, the relay side of a leave,
// the fresh connection without a ticket, the forgotten entry, the kept
// credential service; and the command errors the callers answer with.

#include "engine/src/session/leaving.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/src/commands/command_error.h"
#include "engine/tests/fake_token_source.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

TEST(RoomToClose, OnlyAPresentRoomThatHasNotEnded) {
  struct Case {
    bool present;
    std::optional<std::int64_t> id;
    // A pointer to a member of Session, so that one table can cover all the end flags; null leaves
    // them as lobby_context made them.
    std::atomic<bool> Session::*flag;  // an end flag set, or null
    std::optional<std::int64_t> expected;
  };
  // The first row is the one that names a room. Each later row differs from it in a single
  // condition, so a failure points at that condition.
  const Case cases[] = {
      {true, 42, nullptr, 42},
      {false, 42, nullptr, std::nullopt},
      {true, std::nullopt, nullptr, std::nullopt},
      {true, 42, &Session::kicked, std::nullopt},
      {true, 42, &Session::time_up, std::nullopt},
      {true, 42, &Session::room_closed, std::nullopt},
      {true, 42, &Session::listen_stopped, std::nullopt},
      {true, 42, &Session::foh_revoked, std::nullopt},
      {true, 42, &Session::replaced, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new context for each row, so a flag set by one case can't decide the next.
    auto ctx = test::lobby_context();
    auto s = ctx->session.load();
    ctx->room_present.store(c.present);
    s->room_id.set(c.id);
    // std::shared_ptr has no ->* operator, hence the dereference first and then .* with the member
    // pointer.
    if (c.flag != nullptr) ((*s).*(c.flag)).store(true);
    EXPECT_EQ(room_to_close(*ctx), c.expected);
  }
}

// The current session talks to the shared relay double under the test key.
std::shared_ptr<EngineContext> keyed_context(test::FamilyRelay& relay) {
  SessionInit init;
  init.name = "Ann";
  init.relay = relay.address;
  init.room_code = test::code_of("RMCK24");
  auto ctx = std::make_shared<EngineContext>(*Session::bind(init), std::make_shared<EngineCounters>());
  ctx->session.load()->link.install_key(test::KEY_ID, test::session_key());
  // The double remembers every sequence it opened under the test key: each
  // context seals from a range of its own.
  static std::uint64_t next_seq = 50'000'000;
  // The static counter goes on across the tests in this process: the first context starts at
  // 50,100,000, the second at 50,200,000. They stay apart as long as a context seals fewer than
  // 100,000 messages.
  ctx->session.load()->link.force_send_seq(next_seq += 100'000);
  return ctx;
}

// Takes messages off the relay until a receive comes back empty, so the next call counts just what
// was sent since. Any other control text fails the test but doesn't stop the draining.
std::size_t leaves_received(test::FamilyRelay& relay) {
  std::size_t n = 0;
  while (auto d = relay.receive(200)) {
    const std::string text = relay.open_control(*d);
    if (text == R"({"type":"leave"})") ++n;
    else ADD_FAILURE() << text;
  }
  return n;
}

TEST(SessionLeave, TellsTheRelayTwiceUnlessLeftAndAlwaysDropsKeysEntryAndRoomStrips) {
  auto& relay = test::shared_family_relay("127.0.0.1");
  for (const bool left : {false, true}) {
    auto ctx = keyed_context(relay);
    auto s = ctx->session.load();
    // With left already set, nothing goes to the relay, yet the key, the entry and the settings
    // must still be cleared; the checks below are the same for both rounds.
    s->left.store(left);
    s->entry.set(JoinEntry{});
    s->unknown_key_since.set(Instant{});
    // One setting under a plain name and one under a key with the separator. After the leave a
    // single one of the two may remain.
    ctx->member_mixes.settings.with([](auto& m) {
      m["Ann"] = MemberSetting{};
      m[std::string("click") + SUB_STREAM_KEY_SEPARATOR + "Bob"] = MemberSetting{};
    });
    Session::leave(*ctx);
    // One leave sends the message twice, so the count is 2 and not 1.
    EXPECT_EQ(leaves_received(relay), left ? 0u : 2u) << left;
    EXPECT_FALSE(s->link.has_key());
    EXPECT_FALSE(s->entry.get().has_value());
    EXPECT_FALSE(s->unknown_key_since.get().has_value());
    EXPECT_EQ(ctx->member_mixes.settings.with([](auto& m) { return m.size(); }), 1u);
    EXPECT_EQ(ctx->session.load(), s);  // still published
    // A second leave changes nothing more; with a key gone nothing can be sealed.
    Session::leave(*ctx);
    EXPECT_EQ(leaves_received(relay), 0u);
  }
}

TEST(ReconnectCurrent, TheLobbyGetsAnotherLobbyAndARoomItsRelayWithoutATicket) {
  auto ctx = test::lobby_context();
  ASSERT_TRUE(reconnect_current(*ctx));
  auto lobby = ctx->session.load();
  // The generation shows that another session was published in place of the first, while the room
  // code below is carried over.
  EXPECT_EQ(lobby->generation, 1u);
  EXPECT_FALSE(lobby->relay.has_value());
  EXPECT_EQ(lobby->room_code, test::code_of("LBBY22"));

  auto& relay = test::shared_family_relay("127.0.0.1");
  auto room = keyed_context(relay);
  ASSERT_TRUE(reconnect_current(*room));
  // Loaded again after the reconnect, because the context now publishes a different session from
  // the one keyed_context prepared.
  auto fresh = room->session.load();
  EXPECT_EQ(fresh->relay->text(), relay.address.text());
  EXPECT_EQ(fresh->room_code, test::code_of("RMCK24"));
  // The key belonged to the retired session's link and isn't handed on; the new connection starts
  // without one.
  EXPECT_FALSE(fresh->link.has_key());
  EXPECT_EQ(leaves_received(relay), 2u);  // the retired connection told its relay
  // The slot is shared state, so its outcome is read under its own mutex. An empty outcome shows
  // that the reconnect left no ticket result behind.
  const std::lock_guard lock(room->ticket_slot->mutex);
  EXPECT_FALSE(room->ticket_slot->outcome.has_value());
}

TEST(ClearEntry, LetsTheNextFetchStartAtOnceAndForgetsTheEntryError) {
  auto ctx = test::lobby_context();
  ctx->session.load()->entry.set(JoinEntry{});
  {
    const std::lock_guard lock(ctx->ticket_slot->mutex);
    // A start time 100 hours after the clock's zero point together with the failed flag stands for
    // a fetch that was put off after an error; clear_entry has to undo both.
    ctx->ticket_slot->not_before = Instant{} + 100h;
    ctx->ticket_slot->failed = true;
  }
  ctx->entry_error.set(ApiError::unreachable("x"));
  clear_entry(*ctx);
  EXPECT_FALSE(ctx->session.load()->entry.get().has_value());
  EXPECT_FALSE(ctx->entry_error.get().has_value());
  const std::lock_guard lock(ctx->ticket_slot->mutex);
  EXPECT_FALSE(ctx->ticket_slot->not_before.has_value());
  EXPECT_FALSE(ctx->ticket_slot->failed);
}

TEST(KeepIfCallbackAuth, KeptOnlyWhenRequestsAreSignedThroughTheCredentialService) {
  auto service = std::make_shared<test::FakeTokenSource>();
  auto ctx = test::lobby_context();
  EXPECT_EQ(keep_if_callback_auth(service, *ctx), nullptr);  // no service at all
  ctx->api = test::offline_api();                              // a development account
  EXPECT_EQ(keep_if_callback_auth(service, *ctx), nullptr);
  ApiSettings s;
  s.api_url = "http://127.0.0.1:9";
  // This is what sets the third case apart from the offline one: the requests get their token from
  // the service.
  s.token_source = service;
  ctx->api = std::make_shared<Api>(*make_api(s));
  // Compares pointers: the very same service object has to come back, not an equal one.
  EXPECT_EQ(keep_if_callback_auth(service, *ctx), service);
  EXPECT_EQ(CommandError::failed(std::string(not_official_mode_error())),
            (CommandError{"failed", "不是正式模式,不用登入", std::nullopt, std::nullopt}));
}

TEST(CommandErrorFromApi, KeepsCodeStatusAndRetryButNeverTheRoomId) {
  // The fields go by position: retry 30, room 77, code, message, status 429. CommandError takes
  // code, message, status, retry, so 30 moves to the end and 77 appears nowhere.
  ApiError e{30, 77, "rate_limited", "慢一點", 429};
  EXPECT_EQ(CommandError::from_api(e), (CommandError{"rate_limited", "慢一點", 429, 30}));
  // The second argument replaces the message alone; code, status and retry still come from the
  // error.
  EXPECT_EQ(CommandError::from_api(e, e.user_message()), (CommandError{"rate_limited", e.user_message(), 429, 30}));
  // An error without a status or a retry time leaves both empty, not 0.
  EXPECT_EQ(CommandError::from_api(ApiError::signed_out()),
            (CommandError{"signed_out", "已經登出了", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace tova
