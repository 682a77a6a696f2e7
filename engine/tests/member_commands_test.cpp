// The member's own commands through the engine's table and the real command
// threads, against the service double and a relay double: argument faults,
// chat lines (numbered, refused, retried after the chat task gave up on them),
// the block list, looks and characters, the account read, sign-out with and
// without a room, renaming, and the browser sign-in in processes of their own.

#include "engine/src/commands/member_commands.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/rt/clock.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/profile/block_list_sync.h"
#include "engine/src/session/room_events.h"
#include "engine/src/session/session.h"
#include "engine/src/session/switch_connection.h"
#include "engine/src/signin/sign_in.h"
#include "engine/src/state/account.h"
#include "engine/src/state/block_list.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/command_rig.h"
#include "engine/tests/kept_log.h"
#include "engine/tests/room_test_support.h"
#include "engine/tests/session_test_support.h"
#include "engine/tests/test_browser.h"

namespace tova {
namespace member_commands_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::CommandRig;
using test::error;
using test::ok;
using test::ScriptedReply;

constexpr std::int64_t kRoom = 42;
// Spells out the number in kRoom; the two have to change together, or the scripted chat answers no
// longer match the requests.
constexpr const char* kChatPath = "/v1/rooms/42/chat";

// The answer of one request text run through the reader and the engine's table
// on this thread, as the command threads would send it (without the id).
json run_text(EngineContext& ctx, std::string_view text) {
  auto command = parse_command(text);
  // A text the reader rejects is reported here and gives a null reply. The argument faults under
  // test must get past this point, since they are meant to arise in dispatch.
  EXPECT_TRUE(command.has_value()) << text;
  if (!command) return json();
  // The id 0 is a filler and is erased again, so the reply can be compared directly with error()
  // or ok().
  json reply = command_reply(0, dispatch_command(ctx, engine_command_table(), command->name, command->args));
  reply.erase("id");
  return reply;
}

std::size_t pending_lines(EngineContext& ctx) {
  auto session = ctx.session.load();
  std::lock_guard lock(session->chat->mutex);
  // A line the chat task gave up on still counts: it stays in the list, marked failed, until a
  // retry delivers it.
  return session->chat->chat.pending.size();
}

// ----------------------------------------------------------------------------
// Argument faults

class MemberCommandArgs : public test::ApiFixture {};

TEST_F(MemberCommandArgs, FaultsAreBadCommandWithTheReadersTextAndChangeNothing) {
  auto ctx = test::lobby_context();
  ctx->api = std::make_shared<Api>(dev_api());
  // Read before the faults are sent, so the check at the end shows that a refused chat command
  // used up no number.
  const std::uint32_t nonce = ctx->chat_nonce.load();
  struct Case {
    std::string text;
    std::string message;
  };
  // The commands are kept as raw text because a json object could not hold the duplicate "name"
  // key. 4294967296 is one more than the largest u32, and -1 is one less than the smallest.
  const Case cases[] = {
      {R"({"cmd":"block.set","args":{"account_id":"a","blocked":"true"}})",
       R"(參數不對:invalid type: string "true", expected a boolean)"},
      {R"({"cmd":"chat.retry","args":{"nonce":-1}})", "參數不對:invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"chat.retry","args":{"nonce":4294967296}})",
       "參數不對:invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"chat.say","args":{"txt":"hi"}})", "參數不對:missing field `text`"},
      {R"({"cmd":"chat.say","args":null})", "參數不對:invalid type: null, expected struct Say"},
      {R"({"cmd":"account.rename","args":{"name":"a","name":"b"}})", "參數不對:duplicate field `name`"},
      {R"({"cmd":"look.set","args":{"look":5}})", "參數不對:invalid type: integer `5`, expected a string"},
      {R"({"cmd":"look.instrument","args":["g","x"]})",
       "參數不對:invalid length 2, expected fewer elements in array"},
      {R"({"cmd":"character.set","args":{"character":null}})", "參數不對:invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_text(*ctx, c.text), error("bad_command", c.message));
  }
  // No fault may leave a trace: no request at the service, no line in the chat list, no blocked
  // account, and no look or character.
  EXPECT_EQ(svc.count(), 0u);
  EXPECT_EQ(ctx->chat_nonce.load(), nonce);
  EXPECT_EQ(pending_lines(*ctx), 0u);
  EXPECT_TRUE(block_list(*ctx).empty());
  EXPECT_EQ(ctx->own_look.get(), std::nullopt);
  EXPECT_EQ(ctx->own_character.get(), std::nullopt);
}

// ----------------------------------------------------------------------------
// chat.say and chat.retry

class ChatCommands : public test::ApiFixture {
 protected:
  ChatCommands() {
    // The poll's clock moves only when a test advances it, so retry gaps pass without real
    // waiting.
    ctx->event_poll->clock = &clock;
    ctx->api = std::make_shared<Api>(dev_api());
    AccountInfo me;
    me.account_id = "me";
    // The account is stored against the Api's current generation; signed in this way, the fixture
    // can send chat lines, and the scripted chat answer names the same account.
    EXPECT_TRUE(ctx->api->store_account(ctx->api->generation(), me));
    // The room's event poll waits for good; only the chat lines answer.
    svc.set_default("GET", "/v1/events", test::held_reply(ScriptedReply::json(200, "{}"), poll_hold));
  }
  ~ChatCommands() override {
    // The tasks read `clock`: end them before it goes (the poll forgotten
    // first, so its end has nothing to forget).
    {
      std::lock_guard lock(ctx->event_poll->mutex);
      // The poll is forgotten under its mutex, because tasks may still be using it until abort_all
      // has run.
      ctx->event_poll->poll.reset(ctx->api->generation());
    }
    ctx->api->tasks().abort_all();
    Api probe = dev_api("probe");
    EXPECT_EQ(probe.tasks().call<int>([]() -> asio::awaitable<int> { co_return 1; }), 1);
  }

  // The room the chat task follows: room id, room view, the page in the room.
  void enter_room() {
    SessionInit init;
    init.name = "me";
    // One above the session it replaces, so the new session can be told from the old one.
    init.generation = ctx->session.load()->generation + 1;
    init.room_id = kRoom;
    auto session = *Session::bind(init);
    RoomView view;
    // Matches the id of the member added below, which makes that member the user's own entry in
    // the room.
    view.you = 3;
    RoomMember me;
    me.id = 3;
    me.name = "me";
    view.members.push_back(me);
    // The view and in_room are set before the session is published, so whoever loads the new
    // session finds the room already filled in.
    session->room_view.set(view);
    ctx->in_room = true;
    ctx->session.store(session);
  }
  template <class F>
  auto with_chat(F f) {
    auto session = ctx->session.load();
    std::lock_guard lock(session->chat->mutex);
    // The plain auto return type copies the result, so nothing handed back refers to the chat
    // after the lock is gone.
    return f(session->chat->chat);
  }
  void settle_send() {
    // The service can have counted a request before its answer has been taken in. An empty
    // in_flight_nonce shows that the send is over and the line's state can be read.
    ASSERT_TRUE(test::eventually([&] { return with_chat([](SessionChat& c) { return !c.in_flight_nonce; }); }))
        << "the send never settled";
  }
  // Runs the chat task's step on the test's own thread at the manual time, so a test decides when
  // a due retry goes out.
  void pass() { chat_task_loop(*ctx, ctx->session.load(), clock.now()); }

  // Declared before ctx, so it is destroyed after the fixture has dropped its reference to the
  // context, whose poll holds the clock's address.
  ManualClock clock;
  std::shared_ptr<test::Hold> poll_hold = std::make_shared<test::Hold>();
  std::shared_ptr<EngineContext> ctx = test::lobby_context();
};

TEST_F(ChatCommands, LinesTakeSuccessiveNoncesAndBlankOrUnknownOnesAreRefused) {
  CommandRig rig(ctx);
  const std::uint32_t base = ctx->chat_nonce.load();
  EXPECT_EQ(rig.call("chat.say", {{"text", "one"}}), ok());
  // Arguments may also come as an array, matched by position; the single element is the text.
  EXPECT_EQ(rig.call("chat.say", json::array({"two"})), ok());
  EXPECT_EQ(with_chat([](SessionChat& c) { return std::vector{c.pending.at(0).nonce, c.pending.at(1).nonce}; }),
            (std::vector<std::uint32_t>{base, base + 1}));

  // White space as Unicode defines it (U+3000, U+00A0) and control characters
  // leave nothing; nothing is queued and no nonce is taken.
  for (const char* blank : {" \t\n ", "\xe3\x80\x80\xc2\xa0", "\x01\x1b\x7f\xc2\x9b", "\xc2\x85"}) {
    // Dumped as JSON so that control characters show up readably in a failure message.
    SCOPED_TRACE(json(blank).dump());
    EXPECT_EQ(rig.call("chat.say", {{"text", blank}}), error("failed", "空的訊息"));
  }
  // Two accepted lines, two numbers: the blank ones in between took none.
  EXPECT_EQ(ctx->chat_nonce.load(), base + 2);
  EXPECT_EQ(pending_lines(*ctx), 2u);

  // An overlong line keeps its first 120 characters; a line break inside is dropped.
  EXPECT_EQ(rig.call("chat.say", {{"text", "a\nb" + std::string(500, 'x')}}), ok());
  // The line break goes before the cut: "a\nb" plus 500 x becomes 502 characters, and the first
  // 120 of them are "ab" and 118 x. Cutting first would leave just 117 x.
  EXPECT_EQ(with_chat([](SessionChat& c) { return c.pending.at(2).text; }), "ab" + std::string(118, 'x'));

  // Outside a followed room the lines wait unsent: none of them has failed.
  EXPECT_EQ(rig.call("chat.retry", {{"nonce", base}}), error("failed", "找不到沒送出的那一句"));
  // A number that was never given out gets the same answer as a line that is pending but has not
  // failed.
  EXPECT_EQ(rig.call("chat.retry", {{"nonce", base + 100}}), error("failed", "找不到沒送出的那一句"));
  EXPECT_EQ(svc.count("POST", kChatPath), 0u);
}

TEST_F(ChatCommands, ALineTheChatTaskGaveUpOnGoesOutAgainOnRetry) {
  enter_room();
  svc.set_default("POST", kChatPath, test::error_reply(503, "busy"));
  CommandRig rig(ctx);
  // The next line takes the counter's current value, so this is the number "hello" will carry.
  const std::uint32_t nonce = ctx->chat_nonce.load();
  EXPECT_EQ(rig.call("chat.say", {{"text", "hello"}}), ok());
  // Five attempts a second apart on the manual clock, then the line is failed.
  for (std::uint32_t attempt = 1; attempt <= kChatAttempts; ++attempt) {
    // The order in a round matters: wait for this attempt's request, let its answer settle, and
    // only then move the clock and run the task, which finds nothing in flight and the gap
    // elapsed.
    ASSERT_TRUE(test::eventually([&] { return svc.count("POST", kChatPath) >= attempt; }));
    settle_send();
    clock.advance(kChatRetryGap);
    pass();
  }
  settle_send();
  EXPECT_TRUE(with_chat([](SessionChat& c) { return c.pending.at(0).failed; }));
  // The last round also advances the clock and runs the task, so an equal count proves that no
  // further attempt follows the final one.
  EXPECT_EQ(svc.count("POST", kChatPath), kChatAttempts);

  svc.set_default("POST", kChatPath,
                  ScriptedReply::json(200, R"({"account_id":"me","name":"me","nonce":)" + std::to_string(nonce) +
                                               R"(,"said_at":"2024-05-01T12:00:00Z","seq":1,"text":"hello"})"));
  EXPECT_EQ(rig.call("chat.retry", {{"nonce", nonce}}), ok());
  // Nothing advances the clock after the retry, so the new request does not depend on another gap
  // passing.
  ASSERT_TRUE(test::eventually([&] { return svc.count("POST", kChatPath) == kChatAttempts + 1; }));
  settle_send();
  // The retry sends the original number and text again instead of queuing a new line, and the
  // scripted answer repeats that number.
  EXPECT_EQ(svc.log().back().body, R"({"nonce":)" + std::to_string(nonce) + R"(,"text":"hello"})");
  EXPECT_EQ(pending_lines(*ctx), 0u);
  EXPECT_EQ(rig.call("chat.retry", {{"nonce", nonce}}), error("failed", "找不到沒送出的那一句"))
      << "a delivered line is no longer pending";
}

// ----------------------------------------------------------------------------
// block.set

class BlockCommand : public test::ApiFixture {};

TEST_F(BlockCommand, BlocksAndUnblocksTheTrimmedIdAtTheService) {
  auto ctx = test::lobby_context();
  ctx->api = std::make_shared<Api>(dev_api());
  svc.set_default("PUT", "/v1/me/blocks/a", ScriptedReply::json(204, ""));
  svc.set_default("DELETE", "/v1/me/blocks/a", ScriptedReply::json(204, ""));
  CommandRig rig(ctx);

  EXPECT_EQ(rig.call("block.set", {{"account_id", " a "}, {"blocked", true}}), ok());
  // The local list has changed by the time the command answers, while the request to the service
  // may still be on its way. That is why the list is checked at once and the request is waited
  // for.
  EXPECT_EQ(block_list(*ctx), std::vector<std::string>{"a"});
  // Waiting for the PUT before unblocking also fixes the order of the two requests, which the log
  // comparison below depends on.
  ASSERT_TRUE(test::eventually([&] { return svc.count("PUT", "/v1/me/blocks/a") == 1; }));
  EXPECT_EQ(rig.call("block.set", json::array({"a", false})), ok());
  EXPECT_TRUE(block_list(*ctx).empty());
  ASSERT_TRUE(test::eventually([&] { return svc.count("DELETE", "/v1/me/blocks/a") == 1; }));
  std::vector<std::string> sent;
  for (const auto& r : svc.log()) sent.push_back(r.method + " " + r.target);
  EXPECT_EQ(sent, (std::vector<std::string>{"PUT /v1/me/blocks/a", "DELETE /v1/me/blocks/a"}));

  for (const char* blank : {"", "   ", "\xe3\x80\x80"}) {
    EXPECT_EQ(rig.call("block.set", {{"account_id", blank}, {"blocked", true}}), error("failed", "沒有帳號"));
  }
  EXPECT_TRUE(block_list(*ctx).empty());
  // Just the PUT and the DELETE: the blank ids, among them the ideographic space, were refused
  // without a request.
  EXPECT_EQ(svc.count(), 2u);
}

// ----------------------------------------------------------------------------
// look.set, look.instrument, character.set

TEST(LookAndCharacterCommands, EachRowReachesItsHandlerAndItsChecks) {
  auto ctx = test::lobby_context();
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("look.set", {{"look", " h=3 "}}), ok());
  EXPECT_EQ(ctx->own_look.get(), "h=3");
  // A line break inside the look is refused, and so is the hyphen in the instrument code below.
  // Neither refusal alters the stored look.
  EXPECT_EQ(rig.call("look.set", {{"look", "h=3\nx=1"}}), error("failed", "外觀格式不對"));
  EXPECT_EQ(rig.call("look.instrument", {{"instrument", "b-x"}}), error("failed", "樂器代碼不對"));
  EXPECT_EQ(ctx->own_look.get(), "h=3");
  EXPECT_EQ(rig.call("look.instrument", {{"instrument", "bass"}}), ok());
  // The instrument is added to the existing look as another comma-separated entry; "h=3" is kept.
  EXPECT_EQ(ctx->own_look.get(), "h=3,i=bass");

  EXPECT_EQ(rig.call("character.set", {{"character", " rock-star "}}), ok());
  EXPECT_EQ(ctx->own_character.get(), "rock-star");
  ctx->in_room.store(true);
  // A malformed code is reported as such even inside a room, so the format is checked before the
  // room. The well-formed values below then meet the room's refusal, including the empty one that
  // would clear the character.
  EXPECT_EQ(rig.call("character.set", {{"character", "character.rock-star"}}), error("failed", "完整角色代碼不對"));
  EXPECT_EQ(rig.call("character.set", {{"character", ""}}), error("in_room", "出了練團室才能換裝"));
  EXPECT_EQ(rig.call("character.set", {{"character", "jazz"}}), error("in_room", "出了練團室才能換裝"));
  EXPECT_EQ(ctx->own_character.get(), "rock-star");
  ctx->in_room.store(false);
  // Blank text trims to nothing and clears the character, leaving nullopt, not an empty string.
  EXPECT_EQ(rig.call("character.set", {{"character", " "}}), ok());
  EXPECT_EQ(ctx->own_character.get(), std::nullopt);
}

// ----------------------------------------------------------------------------
// account.get, account.sign_out, account.rename

class AccountCommands : public test::ApiFixture {
 protected:
  void SetUp() override {
    // Made here and not in an initialiser; the tests that need a real room replace it, and then
    // have to give the new context an Api of its own.
    ctx = test::lobby_context();
    ctx->api = std::make_shared<Api>(dev_api());
  }
  void store(std::string name) {
    AccountInfo account;
    account.account_id = "acc-1";
    account.display_name = std::move(name);
    account.skin = {"hair.2"};
    ASSERT_TRUE(ctx->api->store_account(ctx->api->generation(), account));
  }
  // Everything a sign-out clears, set.
  void fill_account_state() {
    store("Mei");
    set_block_list(*ctx, {"x", "y"});
    ctx->profile.with([](Profile& p) { p.blocks_loaded = true; });
    ctx->gm_room.set(test::code_of("ABC234"));
    ctx->seat_entry.set(SeatEntry{9, test::code_of("ABC234"), Seat::audience, std::nullopt});
    // A leftover error from an earlier entry counts as account state as well, so a sign-out has to
    // remove it.
    ctx->entry_error.set(ApiError::unreachable("earlier"));
    ctx->own_look.set("h=3");
  }
  void expect_signed_out_state() {
    EXPECT_EQ(current_account(*ctx->api), std::nullopt);
    EXPECT_TRUE(block_list(*ctx).empty());
    EXPECT_FALSE(ctx->profile.get().blocks_loaded);
    EXPECT_FALSE(ctx->in_room.load());
    EXPECT_FALSE(ctx->room_present.load());
    EXPECT_EQ(ctx->gm_room.get(), std::nullopt);
    EXPECT_EQ(ctx->seat_entry.get(), std::nullopt);
    EXPECT_EQ(ctx->entry_error.get(), std::nullopt);
    // The one value set in fill_account_state that must survive.
    EXPECT_EQ(ctx->own_look.get(), "h=3") << "the look is the member's, not the account's";
  }
  std::shared_ptr<EngineContext> ctx;
};

TEST_F(AccountCommands, GetAnswersNullOrTheAccountAndSignOutInTheLobbyMakesNoConnection) {
  CommandRig rig(ctx);
  // An argument the command does not know is ignored, not refused.
  EXPECT_EQ(rig.call("account.get", {{"ignored", 1}}), ok(nullptr));
  fill_account_state();
  ctx->in_room.store(true);  // the room screen before any entry
  EXPECT_EQ(rig.call("account.get"), ok({{"account_id", "acc-1"},
                                         {"character", nullptr},
                                         {"display_name", "Mei"},
                                         {"gm", false},
                                         {"skin", json::array({"hair.2"})}}));
  const std::uint64_t generation = ctx->api->generation();
  // Kept for comparing identity: in_room is true, but this is still the lobby's session, so
  // signing out must leave it in place.
  const auto lobby = ctx->session.load();
  EXPECT_EQ(rig.call("account.sign_out", "anything"), ok());
  // The generation moves on at sign-out, which lets work begun under the old account be told from
  // the present one.
  EXPECT_GT(ctx->api->generation(), generation);
  EXPECT_EQ(ctx->session.load(), lobby) << "no reconnection outside a room";
  expect_signed_out_state();
  EXPECT_EQ(rig.call("account.get"), ok(nullptr));
  EXPECT_EQ(rig.call("account.sign_out"), ok()) << "signing out twice is harmless";
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(AccountCommands, SignOutInARoomReconnectsWithoutTheRoom) {
  auto& relay = test::shared_family_relay("127.0.0.1");
  ctx = test::room_context(relay.address, test::RoomScreen::shown);
  ctx->api = std::make_shared<Api>(dev_api());
  fill_account_state();
  const auto before = ctx->session.load();
  // Created after ctx has been replaced; a rig made earlier would be driving the lobby context
  // from SetUp.
  CommandRig rig(ctx);
  EXPECT_EQ(rig.call("account.sign_out"), ok());
  const auto now = ctx->session.load();
  EXPECT_NE(now, before) << "a fresh connection replaces the room's";
  // The replacement session carries no room entry, so the member is connected but in no room.
  EXPECT_FALSE(now->entry.get().has_value());
  expect_signed_out_state();
}

// The session thread holds its channel but the engine is closing: the fresh
// connection is refused, so the member leaves the relay on the current one.
TEST_F(AccountCommands, SignOutWhoseReconnectFailsLogsAndLeavesTheRelay) {
  auto& relay = test::shared_family_relay("127.0.0.1");
  ctx = test::room_context(relay.address, test::RoomScreen::shown);
  ctx->api = std::make_shared<Api>(dev_api());
  fill_account_state();
  // Keeps the receiving end alive during the call, so the refusal comes from the closing flag and
  // not from a missing channel.
  const auto held = ctx->take_control_rx();  // nobody serves it
  ctx->closing.store(true);
  const auto before = ctx->session.load();
  test::KeptLog log;
  // Called directly instead of through a rig so that the test can pass its own log and read the
  // line back.
  sign_out_member(*ctx, log);
  EXPECT_EQ(ctx->session.load(), before);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"離開房間時開不了新的連線:" + std::string(SWITCH_CLOSING_MESSAGE)}));
  bool left = false;
  // Other datagrams may arrive before the leave, so they are opened and passed over until it is
  // found or receive gives nothing more.
  while (auto datagram = relay.receive(5000)) {
    if (relay.open_control(*datagram).find(R"("type":"leave")") != std::string::npos) {
      left = true;
      break;
    }
  }
  EXPECT_TRUE(left) << "the relay double sees the leave";
  // The account state is cleared in full even though the fresh connection could not be made.
  expect_signed_out_state();
}

TEST_F(AccountCommands, RenameChecksTheRoomThenTheNameThenAsksTheService) {
  store("Mei");
  CommandRig rig(ctx);
  ctx->in_room.store(true);
  // Blank names get the room's refusal too, which shows that the room is checked before the name.
  for (const char* name : {"Ann", "", "  "}) {
    EXPECT_EQ(rig.call("account.rename", {{"name", name}}), error("in_room", "離開練團室才能改名字"));
  }
  ctx->in_room.store(false);
  for (const char* blank : {"", "   ", "\t\xe3\x80\x80\n"}) {
    EXPECT_EQ(rig.call("account.rename", {{"name", blank}}), error("failed", "先取個名字(團員會看到)"));
  }
  EXPECT_EQ(svc.count(), 0u) << "no request before the checks pass";

  svc.script("PUT", "/v1/me",
             ScriptedReply::json(200, R"({"account_id":"acc-1","display_name":"Ann","flags":[],"skin":["hair.2"]})"));
  EXPECT_EQ(rig.call("account.rename", {{"name", " Ann "}}), ok({{"account_id", "acc-1"},
                                                                  {"character", nullptr},
                                                                  {"display_name", "Ann"},
                                                                  {"gm", false},
                                                                  {"skin", json::array({"hair.2"})}}));
  ASSERT_EQ(svc.count("PUT", "/v1/me"), 1u);
  // The name is trimmed before it is sent: " Ann " reaches the service as "Ann".
  EXPECT_EQ(json::parse(svc.log().back().body), (json{{"display_name", "Ann"}}));
  EXPECT_EQ(current_account(*ctx->api)->display_name, "Ann");

  // A refusal: its user message, without its code or status; the account stays.
  svc.script("PUT", "/v1/me", test::error_reply(409, "name_taken", "這個名字有人用了"));
  const json refused = rig.call("account.rename", {{"name", "Bob"}});
  EXPECT_EQ(refused, error("failed", "這個名字有人用了"));
  // The refused name was not stored ahead of the answer, so there is nothing to take back.
  EXPECT_EQ(current_account(*ctx->api)->display_name, "Ann");
}

TEST_F(AccountCommands, ASignOutDuringAHeldRenameEndsItSignedOut) {
  store("Mei");
  auto hold = std::make_shared<test::Hold>();
  svc.script("PUT", "/v1/me",
             test::held_reply(ScriptedReply::json(
                                  200, R"({"account_id":"acc-1","display_name":"Ann","flags":[],"skin":[]})"),
                              hold));
  CommandRig rig(ctx);
  // send does not wait for the answer, which leaves this thread free to sign out while the rename
  // is pending.
  const auto rename = rig.send("account.rename", {{"name", "Ann"}});
  // Without this wait the sign-out could overtake the rename, and the test would no longer cover a
  // reply that arrives late.
  ASSERT_TRUE(hold->wait_arrived());
  // "commands" goes on while "commands-net" waits for the service.
  EXPECT_EQ(rig.call("account.sign_out"), ok());
  hold->release();
  // The service did accept the name, yet the command reports the sign-out, because the account it
  // belonged to is gone by the time the reply is let through.
  EXPECT_EQ(rig.answer(rename), error("failed", "已經登出了"));
  EXPECT_EQ(current_account(*ctx->api), std::nullopt) << "the late reply is not stored";
}

// ----------------------------------------------------------------------------
// account.sign_in, each case in a process of its own: the process's sign-in
// state, once made, stays for the process.

// Counts failed checks of a child process, which exits 0 only without one.
struct ChildChecks {
  int failures = 0;
  void operator()(bool ok, const char* what) {
    if (ok) return;
    ++failures;
    std::fprintf(stderr, "failed: %s\n", what);
  }
  [[noreturn]] void exit() const {
    // _Exit neither flushes streams nor runs destructors, so the failure messages are pushed out
    // by hand first. Skipping the destructors also means threads that are still running cannot
    // hold up the exit.
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
  }
};

// The rig's events without the periodic snapshot ones.
std::vector<json> events_of(CommandRig& rig) {
  std::vector<json> out;
  for (json& e : rig.events()) {
    // Snapshots come at their own pace and would make the event counts in the tests below
    // unpredictable.
    if (e["type"] != "state" && e["type"] != "meters" && e["type"] != "moves") out.push_back(std::move(e));
  }
  return out;
}

// The loopback port the authorisation address's redirect names.
std::optional<std::uint16_t> redirect_port(const std::string& url) {
  const std::string marker = "redirect_uri=http%3A%2F%2F";
  const std::size_t at = url.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t colon = url.find("%3A", at + marker.size());
  if (colon == std::string::npos) return std::nullopt;
  std::size_t i = colon + 3;
  unsigned port = 0;
  // Stopping once the value reaches 65536 keeps it from overflowing on a long run of digits: the
  // largest it can get is 65535 * 10 + 9.
  while (i < url.size() && url[i] >= '0' && url[i] <= '9' && port < 65536) {
    port = port * 10 + static_cast<unsigned>(url[i++] - '0');
  }
  // 0 also stands for no digits at all after the colon.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

class AccountSignInDeathTest : public test::ApiFixture {
 protected:
  // In this style the child runs the test binary afresh up to the death statement instead of
  // carrying on from a bare fork, which matters because the fixture and the rig work with threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AccountSignInDeathTest, WithoutTheProcessSignInStateItIsNotOfficialMode) {
  EXPECT_EXIT(
      {
        ChildChecks check;
        // A developer account, then tokens before any sign-in state exists.
        for (const bool developer : {true, false}) {
          auto ctx = test::lobby_context();
          ctx->api = std::make_shared<Api>(developer ? dev_api() : token_api());
          CommandRig rig(ctx);
          // Both kinds of Api get the same refusal: having tokens is not enough without the
          // process's sign-in state.
          check(rig.call("account.sign_in") == error("failed", "不是正式模式,不用登入"), "not official mode");
          check(events_of(rig).size() == 1, "only the result");
        }
        check(SignIn::existing() == nullptr, "the command makes no sign-in state");
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AccountSignInDeathTest, TheBrowserEventComesBeforeTheAnswerAndEachSignInHasItsOwnAddress) {
  EXPECT_EXIT(
      {
        ChildChecks check;
        auto made = SignIn::shared({"api-key", "client-7.apps.example", "secret"});
        check(made.has_value(), "the sign-in state");
        if (!made) check.exit();
        auto sign_in = *made;
        while (sign_in->loading()) std::this_thread::sleep_for(1ms);
        ApiSettings settings;
        settings.api_url = svc.base_url();
        settings.token_source = sign_in;
        auto ctx = test::lobby_context();
        ctx->api = std::make_shared<Api>(*make_api(settings));
        CommandRig rig(ctx);
        std::vector<std::string> urls;
        for (std::size_t round = 0; round < 2; ++round) {
          const json answer = rig.call("account.sign_in").value("ok", json());
          const auto events = events_of(rig);
          // The rig's list keeps growing: the first round owns events 0 and 1, the second 2 and 3.
          check(events.size() == 2 * (round + 1), "one event, then the answer");
          // Skips the indexing below when events are missing; the check before it has already
          // recorded the failure.
          if (events.size() != 2 * (round + 1)) continue;
          check(events[2 * round]["type"] == "open_url", "open_url first");
          check(events[2 * round + 1]["type"] == "result", "then the answer");
          check(answer.is_object() && answer.size() == 1 && answer.contains("url"), "the answer holds only url");
          check(events[2 * round]["data"] == answer, "the event carries the same address");
          const std::string url = answer.value("url", "");
          urls.push_back(url);
          const auto port = redirect_port(url);
          check(port.has_value(), "the address names a loopback port");
          // Connecting shows that a listener is really waiting on the port named in the address,
          // not just that the address looks right.
          const int fd = port ? test::connect_loopback(*port) : -1;
          check(fd >= 0, "the named port accepts");
          if (fd >= 0) ::close(fd);
        }
        check(urls.size() == 2 && urls[0] != urls[1], "two sign-ins, two addresses");
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AccountSignInDeathTest, WithoutAClientIdItFailsAndOpensNothing) {
  // A separate child is needed because the sign-in state is made once per process, and this case
  // needs other settings than the one above. The command must fail before any open_url event is
  // sent, so the result stays the single event.
  EXPECT_EXIT(
      {
        ChildChecks check;
        auto made = SignIn::shared({"api-key", "", "secret"});
        check(made.has_value(), "the sign-in state");
        if (!made) check.exit();
        while ((*made)->loading()) std::this_thread::sleep_for(1ms);
        ApiSettings settings;
        settings.api_url = svc.base_url();
        settings.token_source = *made;
        auto ctx = test::lobby_context();
        ctx->api = std::make_shared<Api>(*make_api(settings));
        CommandRig rig(ctx);
        const std::string text = "還沒設定 Google 登入(TOVALUNE_GOOGLE_CLIENT_ID、TOVALUNE_FIREBASE_API_KEY)";
        check(text.size() == 81, "81 bytes");
        check(rig.call("account.sign_in") == error("failed", text), "the text byte for byte");
        check(events_of(rig).size() == 1, "no event before the result");
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace member_commands_tests
}  // namespace tova
