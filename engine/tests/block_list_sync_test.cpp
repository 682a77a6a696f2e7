// The block list: block.set's refusals and limit, changes made before the list
// arrived merged over it once, the fetch's retries on "blocks-retry" threads,
// what reaches the service (PUT and DELETE, ids that cannot be a path segment
// never sent), the mute bit of blocked roster members, and the sign-out reset.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/room_records.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/profile/block_list_sync.h"
#include "engine/src/state/block_list.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/profile_test_support.h"

namespace tova {
namespace block_list_sync_tests {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// The whole error that a refused command is expected to return, so the tests can compare it in one
// step.
CommandError failed(std::string message) { return CommandError{"failed", std::move(message), std::nullopt, std::nullopt}; }

class BlockListSync : public test::ProfileFixture {
 protected:
  // The base class has to run first, because it creates the service that is scripted here.
  void SetUp() override {
    ProfileFixture::SetUp();
    svc->set_default("PUT", "/v1/me/blocks/" + std::string("b"), ScriptedReply::json(204, ""));
  }
  // Fetches for this sign-in and waits until the list is loaded.
  void fetch_and_load() {
    // The ASSERT ends only this helper, so a list that never loads is reported here while the test
    // goes on.
    fetch_block_list(ctx, ctx->api->generation(), 1s, hooks);
    ASSERT_TRUE(test::eventually([&] { return ctx->profile.get().blocks_loaded; }));
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : svc->log()) {
      // The filter uses the path, but the result keeps the target as it was sent, with its
      // escapes. The slash at the end of the prefix leaves out the GET of the list itself.
      if (r.path.starts_with("/v1/me/blocks/")) out.push_back(r.method + " " + r.target);
    }
    return out;
  }
};

TEST_F(BlockListSync, BlockSetRefusesABlankIdAndAFullListButNeverAnUnblock) {
  for (const char* path : {"/v1/me/blocks/id-0", "/v1/me/blocks/id-7", "/v1/me/blocks/nobody"}) {
    svc->set_default("PUT", path, ScriptedReply::json(204, ""));
    svc->set_default("DELETE", path, ScriptedReply::json(204, ""));
  }
  // The id is trimmed before it is checked, so blanks and tabs alone count as no account.
  EXPECT_EQ(command_block_set(ctx, " \t ", true, hooks), failed("沒有帳號"));
  std::vector<std::string> full;
  for (int i = 0; i < 200; ++i) full.push_back("id-" + std::to_string(i));
  set_block_list(*ctx, full);
  // The list already holds 200 entries, so a new id is refused and, as the requests at the end
  // show, never sent.
  EXPECT_EQ(command_block_set(ctx, "id-200", true, hooks), failed("封鎖名單最多 200 人,先解除一些"));
  EXPECT_EQ(block_list(*ctx).size(), 200u);
  // Trimming makes this the listed id-0. It adds no entry, so the limit does not apply, but the
  // PUT still goes out.
  EXPECT_EQ(command_block_set(ctx, " id-0 ", true, hooks), std::nullopt);  // already blocked: still once
  EXPECT_EQ(block_list(*ctx).size(), 200u);
  EXPECT_EQ(command_block_set(ctx, "id-7", false, hooks), std::nullopt);
  EXPECT_EQ(command_block_set(ctx, "nobody", false, hooks), std::nullopt);  // not listed: DELETE all the same
  EXPECT_EQ(block_list(*ctx).size(), 199u);
  // Writes are sent in the background, so the log is complete only after this.
  flush_writes();
  EXPECT_EQ(targets(), (std::vector<std::string>{"PUT /v1/me/blocks/id-0", "DELETE /v1/me/blocks/id-7",
                                                 "DELETE /v1/me/blocks/nobody"}));
}

TEST_F(BlockListSync, ChangesBeforeTheListArrivedAreMergedOverItOnce) {
  // Scripted replies are used up in order: the first fetch gets a and c, the second gets z.
  svc->script("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[{"account_id":"a"},{"account_id":"c"}]})"));
  svc->script("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[{"account_id":"z"}]})"));
  EXPECT_EQ(command_block_set(ctx, "b", true, hooks), std::nullopt);
  EXPECT_EQ(command_block_set(ctx, "a", false, hooks), std::nullopt);
  EXPECT_EQ(block_list(*ctx), std::vector<std::string>{"b"});  // at once, before the list
  // Kept in the order they were made, with the wanted state beside each id. The unblock of "a" is
  // remembered although "a" is not in the local list yet.
  EXPECT_EQ(ctx->profile.get().pending_blocks,
            (std::vector<std::pair<std::string, bool>>{{"b", true}, {"a", false}}));
  fetch_and_load();
  // The service sent a and c. The waiting changes add b and remove a, which leaves b and c.
  EXPECT_EQ(block_list(*ctx), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(ctx->profile.get().pending_blocks.empty());

  // Loaded: a second list of this sign-in changes nothing, a change no longer waits.
  fetch_block_list(ctx, ctx->api->generation(), 1s, hooks);
  // The second request has to have reached the service first, or the missing "z" would prove
  // nothing.
  ASSERT_TRUE(test::eventually([&] { return requests("GET", "/v1/me/blocks").size() == 2; }));
  flush_writes();
  EXPECT_EQ(command_block_set(ctx, "d", true, hooks), std::nullopt);
  EXPECT_EQ(block_list(*ctx), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(ctx->profile.get().pending_blocks.empty());
}

TEST_F(BlockListSync, OnlyObjectsWithATextIdCount) {
  // Of the four entries only the first counts: 5 is no object, one has no account_id, and 7 is not
  // text.
  const auto reply = nlohmann::json::parse(R"([{"account_id":"a"},5,{"id":"x"},{"account_id":7}])");
  EXPECT_EQ(account_ids(reply), std::vector<std::string>{"a"});
  EXPECT_TRUE(account_ids(nlohmann::json::object()).empty());

  // A reply without an `accounts` array is the empty list.
  set_block_list(*ctx, {"old"});
  on_block_list(ctx, nlohmann::json{{"other", 1}}, ctx->api->generation(), 1s, hooks);
  EXPECT_TRUE(block_list(*ctx).empty());
  EXPECT_TRUE(ctx->profile.get().blocks_loaded);
}

TEST_F(BlockListSync, AFetchThatCannotReachTheServiceIsRetriedOnItsOwnThreads) {
  svc->script("GET", "/v1/me/blocks", test::error_reply(503, "busy"));
  svc->script("GET", "/v1/me/blocks", test::error_reply(503, "busy"));
  svc->script("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[{"account_id":"a"}]})"));
  fetch_and_load();
  EXPECT_EQ(block_list(*ctx), std::vector<std::string>{"a"});
  // The wait starts at the 1s passed to the fetch and doubles after the second failure.
  EXPECT_EQ(record->waits_copy(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(record->threads_copy(), (std::vector<std::string>{"blocks-retry", "blocks-retry"}));
  const auto lines = record->lines_copy();
  // One log line for each failed attempt, and none for the success.
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(lines[0].rfind("拿不到封鎖名單:", 0), 0u) << lines[0];
}

TEST_F(BlockListSync, ASignOutOrAClosingEngineEndsTheRetries) {
  struct Case {
    const char* name;
    std::function<void(EngineContext&)> during_wait;
  };
  const Case cases[] = {
      {"sign-out", [](EngineContext& c) { c.api->sign_out(); }},
      {"closing", [](EngineContext& c) { c.closing.store(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh engine and service, so the fixture is rebuilt by hand. The last one
    // built is still in use after the loop.
    TearDown();
    SetUp();
    svc->set_default("GET", "/v1/me/blocks", test::error_reply(503, "busy"));
    // Acts in the middle of the first wait, the moment when a retry is pending and has to notice
    // the change.
    record->on_wait = [&](std::size_t) { c.during_wait(*ctx); };
    fetch_block_list(ctx, ctx->api->generation(), 1s, hooks);
    ASSERT_TRUE(test::eventually([&] { return record->waits_copy().size() == 1; }));
    // Once the retry threads have ended no further request can come, so a count of 1 is final.
    record->join_all();
    EXPECT_EQ(requests("GET", "/v1/me/blocks").size(), 1u);
    EXPECT_FALSE(ctx->profile.get().blocks_loaded);
  }
  // A list for an earlier sign-in is dropped.
  const std::uint64_t earlier = ctx->api->generation();
  ctx->api->sign_out();
  on_block_list(ctx, nlohmann::json{{"accounts", {{{"account_id", "a"}}}}}, earlier, 1s, hooks);
  EXPECT_TRUE(block_list(*ctx).empty());
  EXPECT_FALSE(ctx->profile.get().blocks_loaded);
}

TEST_F(BlockListSync, ChangesReachTheServiceAsOnePathSegmentOrNotAtAll) {
  // Replies are registered under the decoded path, while targets() shows the escaped form.
  svc->set_default("PUT", "/v1/me/blocks/a/b c", ScriptedReply::json(204, ""));
  svc->script("DELETE", "/v1/me/blocks/e", test::error_reply(500, "internal"));
  svc->set_default("DELETE", "/v1/me/blocks/f", ScriptedReply::json(204, ""));
  EXPECT_EQ(command_block_set(ctx, "a/b c", true, hooks), std::nullopt);
  // A lone dot in a URL path means the current level and is not a name, so this id stays in the
  // local list but is missing from the requests checked at the end.
  EXPECT_EQ(command_block_set(ctx, ".", true, hooks), std::nullopt);
  const std::optional<std::string> refused = ctx->profile.get().block_error;
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("封鎖沒存到帳號,請再試一次:", 0), 0u) << *refused;
  EXPECT_EQ(block_list(*ctx), (std::vector<std::string>{".", "a/b c"}));  // the local change stays

  EXPECT_EQ(command_block_set(ctx, "e", false, hooks), std::nullopt);
  flush_writes();
  const std::optional<std::string> failure = ctx->profile.get().block_error;
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->rfind("解除封鎖沒存到帳號,請再試一次:", 0), 0u) << *failure;
  EXPECT_EQ(record->lines_copy(), (std::vector<std::string>{*refused, *failure}));
  // Both errors are set now. shown_error() prefers the block error and falls back to this one
  // after the block error is cleared.
  ctx->profile.with([](Profile& p) { p.account_error = "外觀沒存到帳號:x"; });
  EXPECT_EQ(ctx->profile.get().shown_error(), failure);  // a block failure is shown first

  EXPECT_EQ(command_block_set(ctx, "f", false, hooks), std::nullopt);
  flush_writes();
  EXPECT_EQ(ctx->profile.get().block_error, std::nullopt);  // the next success clears it
  EXPECT_EQ(ctx->profile.get().shown_error(), "外觀沒存到帳號:x");
  EXPECT_EQ(targets(), (std::vector<std::string>{"PUT /v1/me/blocks/a%2Fb%20c", "DELETE /v1/me/blocks/e",
                                                 "DELETE /v1/me/blocks/f"}));

  // A change that outlived its sign-in is answered "signed_out" unsent: nothing set.
  on_block_saved(*ctx, tl::unexpected(ApiError::signed_out()), "封鎖", hooks);
  EXPECT_EQ(ctx->profile.get().block_error, std::nullopt);
}

TEST_F(BlockListSync, BlockedRosterMembersAreMutedAtOnceAndHeardAgainAfterwards) {
  const std::string plain = "b8cMkR0fT0mCbm0Vf4sQ1A";
  const std::string quiet = "AAAAAAAAAAAAAAAAAAAABA";
  // Members carry the short form and the block list the long one. Had the conversion returned its
  // input, the test would pass without showing that the two forms are matched.
  ASSERT_NE(short_id_to_uuid(plain), plain);
  ASSERT_NE(short_id_to_uuid(quiet), quiet);
  auto member = [](std::uint16_t id, std::string name, std::optional<std::string> account) {
    RoomMember m;
    m.id = id;
    m.name = std::move(name);
    m.account = std::move(account);
    return m;
  };
  RoomView view;
  view.members = {member(5, "Ann", plain), member(6, "Bo", quiet), member(7, "Cy", std::nullopt)};
  view.you = 7;
  // The members have to be in the session's view before the block, because the mute is looked up
  // through their accounts.
  ctx->session.load()->room_view.set(view);
  // Bo's own strip is muted; Ann has none.
  ctx->member_mixes.settings.with([](auto& s) { s["Bo"] = MemberSetting{-6.0f, 0.0f, 0, true, false}; });

  svc->set_default("PUT", "/v1/me/blocks/" + short_id_to_uuid(plain), ScriptedReply::json(204, ""));
  EXPECT_EQ(command_block_set(ctx, short_id_to_uuid(plain), true, hooks), std::nullopt);
  // Checked without waiting for the write: the mute comes from the local change and not from the
  // service's answer.
  EXPECT_TRUE(ctx->member_mixes.word(5).mute());
  EXPECT_FALSE(ctx->member_mixes.word(7).mute());
  set_block_list(*ctx, {short_id_to_uuid(plain), short_id_to_uuid(quiet)});
  EXPECT_TRUE(ctx->member_mixes.word(6).mute());
  // Blocking adds to the mute and leaves the level of the strip alone.
  EXPECT_EQ(ctx->member_mixes.word(6).gain_db(), -6);

  // Sign-out: the profile forgotten, the list emptied, Ann heard again, Bo
  // still muted by his own strip.
  ctx->profile.with([](Profile& p) {
    p.blocks_loaded = true;
    p.block_error = "e";
  });
  clear_profile(ctx->profile);
  // Ann was muted only by the block and is heard again. Bo's strip carries its own mute, so
  // emptying the list must not open him.
  set_block_list(*ctx, {});
  EXPECT_EQ(ctx->profile.get(), Profile{});
  EXPECT_TRUE(block_list(*ctx).empty());
  EXPECT_FALSE(ctx->member_mixes.word(5).mute());
  EXPECT_TRUE(ctx->member_mixes.word(6).mute());
  // The PUT for Ann may still be on its way, so it is finished before the fixture is taken down.
  flush_writes();
}

}  // namespace
}  // namespace block_list_sync_tests
}  // namespace tova
