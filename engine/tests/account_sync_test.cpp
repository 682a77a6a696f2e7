// The account sync against the service double: when it fetches (developer
// account at once; production only with credentials, after the keychain), its
// retries and waits, its ends (a sign-out, a closing engine), the reconcile of
// look and character with the pending copies, and the profile save's completion.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/look/look_string.h"
#include "engine/src/profile/account_sync.h"
#include "engine/src/signin/sign_in.h"
#include "engine/tests/api_fixture.h"
#include "engine/tests/fake_token_source.h"
#include "engine/tests/profile_test_support.h"
#include "engine/tests/sign_in_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;

// Runs the account sync on the test's own thread and compares what it leaves behind: the look and
// character cells in ctx, the settings, the requests svc received, and the waits, log lines and
// thread names kept in record. A test scripts the replies and seeds the local state first, then
// calls run(), which returns once the sync has ended. The block list and the profile save finish
// later, so their effects are polled with eventually. ProductionSync swaps in an Api with a token
// source and hands the sync a sign-in state through hooks.find_sign_in.
class AccountSync : public test::ProfileFixture {
 protected:
  void run(bool production = false) { run_account_sync(*ctx->api, ctx, production, hooks); }
  std::size_t me_requests() { return requests("GET", "/v1/me").size(); }
};

TEST_F(AccountSync, DeveloperAccountFetchesAtOnceAppliesAndAsksForTheBlockList) {
  svc->script("GET", "/v1/me", ScriptedReply::json(200, test::me_body({"hair.3", "top.7", "hair.5", "hat.1"},
                                                                     "character.blues-guitarist")));
  svc->script("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[{"account_id":"x"}]})"));
  ctx->own_look.set("h=1,i=bass");
  run();
  // The first item of a kind wins, so hair.3 gives h=3 and hair.5 is passed over; top.7 gives t=7
  // and hat.1 adds nothing to the look. The instrument is not part of the account's skin: i=bass
  // survives from the local look, while the local h=1 is replaced.
  EXPECT_EQ(ctx->own_look.get(), "h=3,t=7,i=bass");
  EXPECT_EQ(ctx->own_character.get(), "blues-guitarist");
  EXPECT_EQ(settings().look, "h=3,t=7,i=bass");
  EXPECT_EQ(settings().character, "blues-guitarist");
  const Profile p = ctx->profile.get();
  EXPECT_EQ(p.synced_generation, ctx->api->generation());
  // The profile keeps the account's list as it came, including the second hair and the hat that
  // the look string leaves out.
  EXPECT_EQ(p.skin, (std::vector<std::string>{"hair.3", "top.7", "hair.5", "hat.1"}));
  EXPECT_EQ(p.character, "blues-guitarist");
  EXPECT_EQ(ctx->api->current_account()->account_id, "acc-1");
  // The block list is a second request that may still be running when run() returns, so
  // blocks_loaded has to be seen before the blocked set is read.
  ASSERT_TRUE(test::eventually([&] { return ctx->profile.get().blocks_loaded; }));
  EXPECT_EQ(ctx->member_mixes.blocked.get(), (std::set<std::string>{"x"}));
  EXPECT_TRUE(requests("PUT", "/v1/me/skin").empty());  // nothing pending: nothing sent
  EXPECT_TRUE(record->waits_copy().empty());
}

TEST_F(AccountSync, RetriesServerTroubleWithGrowingWaitsAndEndsOnOtherErrors) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // the replies in order; 200 is the account
    std::vector<std::chrono::milliseconds> waits;
    bool applied;
  };
  // A 503, 429 or 500 is tried again after a wait; a 403 or 404 ends the sync after one request.
  // With three 503 replies and then a 200 there are four requests and three waits between them:
  // 1s, 2s, 4s.
  const Case cases[] = {
      {"404 once", {404}, {}, false},
      {"403 once", {403}, {}, false},
      {"503 three times", {503, 503, 503, 200}, {1s, 2s, 4s}, true},
      {"429 and 500", {429, 500, 200}, {1s, 2s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework builds the fixture once for the whole test, so the reset is done by hand for
    // each row. Without it the requests, waits and log lines of earlier rows would be counted in
    // later ones.
    TearDown();
    SetUp();
    for (int status : c.statuses) {
      svc->script("GET", "/v1/me", status == 200 ? ScriptedReply::json(200, test::me_body({"hair.2"}, std::nullopt))
                                                : test::error_reply(status, "trouble", "busy"));
    }
    run();
    EXPECT_EQ(me_requests(), c.statuses.size());
    EXPECT_EQ(record->waits_copy(), c.waits);
    EXPECT_EQ(ctx->own_look.get(), c.applied ? std::optional<std::string>("h=2") : std::nullopt);
    const auto lines = record->lines_copy();
    // Each failed reply logs one line, whether or not it is retried: 503, 503, 503, 200 gives 4 -
    // 1 = 3 lines, and the single 404 gives 1 - 0 = 1.
    const std::size_t failures = c.statuses.size() - (c.applied ? 1 : 0);
    ASSERT_EQ(lines.size(), failures);
    for (const auto& line : lines) EXPECT_EQ(line.rfind("拿不到帳號:", 0), 0u) << line;
  }
}

TEST(AccountSyncRetry, WaitsDoubleUpToHalfAMinute) {
  // Starts from the first wait and applies the step function seven times. After 16s the doubled
  // value would be 32s, which is cut to 30s, and from there the wait stays the same.
  std::vector<std::chrono::milliseconds> waits{kFirstAccountRetry};
  while (waits.size() < 8) waits.push_back(next_account_retry(waits.back()));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
}

TEST_F(AccountSync, ASignOutOrAClosingEngineDuringAWaitEndsIt) {
  struct Case {
    const char* name;
    std::function<void(EngineContext&)> during_wait;
  };
  const Case cases[] = {
      {"sign-out", [](EngineContext& c) { c.api->sign_out(); }},
      {"closing", [](EngineContext& c) { c.closing.store(true); }},
      {"task list closed", [](EngineContext& c) { c.api->tasks().abort_all(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A standing 503 gives the sync a reason to retry after every reply. The single request
    // counted below therefore shows that what happened during the wait ended it, not that the
    // service ran out of trouble.
    svc->set_default("GET", "/v1/me", test::error_reply(503, "busy"));
    // The hook runs inside the sync's wait, so the change lands between the first reply and the
    // moment a retry would go out. The sync has to look at the sign-in, the closing flag and the
    // task list again after waiting.
    record->on_wait = [&](std::size_t) { c.during_wait(*ctx); };
    run();
    EXPECT_EQ(me_requests(), 1u);
    EXPECT_EQ(record->waits_copy().size(), 1u);
    // An empty synced_generation means no account was applied for this sign-in.
    EXPECT_EQ(ctx->profile.get().synced_generation, std::nullopt);
  }
}

TEST_F(AccountSync, AClosedTaskListEndsItWithoutARetry) {
  // The list is closed before the first request, so the request fails without reaching the
  // service. That failure must not be taken for server trouble, which would start the growing
  // waits in an engine that is stopping.
  ctx->api->tasks().abort_all();
  run();
  EXPECT_EQ(svc->count(), 0u);
  EXPECT_TRUE(record->waits_copy().empty());
}

// Production mode: the process's sign-in state decides whether there is anyone
// to fetch for, once the keychain has been read.
class ProductionSync : public AccountSync {
 protected:
  // The base set-up has to come first because it makes ctx and svc; the Api it put in ctx is then
  // replaced by one that takes its tokens from a source.
  void SetUp() override {
    AccountSync::SetUp();
    ApiSettings s;
    s.api_url = svc->base_url();
    s.token_source = tokens;
    ctx->api = std::make_shared<Api>(*make_api(s));
  }
  // Starts a sign-in whose keychain is a recording store: an empty `stored` means no token is
  // kept, and `hold` keeps the read unfinished until store->release_get(). Each call replaces
  // `store`, so a release reaches the store made last.
  std::shared_ptr<SignIn> sign_in_with(std::optional<std::string> stored, bool hold) {
    store = std::make_shared<test::StoreRecord>();
    store->stored = std::move(stored);
    store->hold_get = hold;
    SignInEndpoints endpoints{"http://127.0.0.1:9/auth", "http://127.0.0.1:9/token", "http://127.0.0.1:9/idp",
                              "http://127.0.0.1:9/refresh"};
    return *SignIn::start_storage({"k", "c", "s"}, endpoints, std::make_unique<test::RecordingStore>(store));
  }
  std::shared_ptr<test::FakeTokenSource> tokens = std::make_shared<test::FakeTokenSource>();
  std::shared_ptr<test::StoreRecord> store;
};

TEST_F(ProductionSync, FetchesOnlyWithCredentialsAfterTheKeychainWasRead) {
  svc->set_default("GET", "/v1/me", ScriptedReply::json(200, test::me_body({"hair.1"}, std::nullopt)));
  // No sign-in state at all: nothing.
  hooks.find_sign_in = [] { return std::shared_ptr<SignIn>(); };
  run(true);
  EXPECT_EQ(svc->count(), 0u);

  // A keychain without a token: the thread waits for the read, then ends.
  std::shared_ptr<SignIn> nobody = sign_in_with(std::nullopt, true);
  hooks.find_sign_in = [nobody] { return nobody; };
  // The index counts waits from zero, so the read is released during the third wait. That is why
  // at least three waits are required below; more are allowed because the read finishes on its own
  // time after the release.
  record->on_wait = [&](std::size_t index) {
    if (index == 2) store->release_get();
  };
  run(true);
  EXPECT_EQ(svc->count(), 0u);
  const auto waits = record->waits_copy();
  ASSERT_GE(waits.size(), 3u);
  // These waits are a steady 100ms poll for the keychain, not the doubling waits used after server
  // trouble.
  for (auto w : waits) EXPECT_EQ(w, 100ms);

  // A stored refresh token: the account is fetched and applied.
  std::shared_ptr<SignIn> member = sign_in_with("refresh", false);
  hooks.find_sign_in = [member] { return member; };
  record->on_wait = nullptr;
  run(true);
  // The count covers all three runs of this test, so it also confirms that the first two sent no
  // account request.
  EXPECT_EQ(me_requests(), 1u);
  EXPECT_EQ(ctx->own_look.get(), "h=1");
}

TEST_F(ProductionSync, AClosingEngineEndsTheKeychainWait) {
  std::shared_ptr<SignIn> waiting = sign_in_with("refresh", true);
  hooks.find_sign_in = [waiting] { return waiting; };
  record->on_wait = [&](std::size_t index) {
    // Index 1 is the second wait, so exactly two waits are recorded when the flag ends the
    // polling.
    if (index == 1) ctx->closing.store(true);
  };
  run(true);
  // The release comes after run() has returned and lets the held read finish. A token is stored,
  // so the absence of requests comes from the closing flag and not from missing credentials.
  store->release_get();
  EXPECT_EQ(svc->count(), 0u);
  EXPECT_EQ(record->waits_copy().size(), 2u);
}

TEST_F(AccountSync, ReconcilesLookAndCharacterWithTheAccountAndThePendingCopies) {
  struct Case {
    const char* name;
    std::vector<std::string> skin;
    std::optional<std::string> account_character;
    std::optional<std::string> local_look;
    std::optional<std::string> pending_look;
    std::optional<std::string> pending_character;
    std::optional<std::string> look;       // own_look afterwards
    std::optional<std::string> character;  // own_character afterwards
    std::optional<std::string> saved;      // the PUT body, if one goes out
  };
  // The account's skin replaces the local parts, and a look with neither skin nor instrument
  // becomes none: local h=1 with an empty skin leaves nothing. A pending look beats the account's
  // skin, but its own instrument is ignored: pending h=4,s=2,i=drums over local i=bass gives
  // h=4,s=2,i=bass. A pending character that is empty means the character was removed, which
  // differs from having no pending character at all.
  const Case cases[] = {
      {"account skin", {"hair.3", "top.7", "hair.5", "hat.1"}, std::nullopt, "h=1,i=bass", std::nullopt,
       std::nullopt, "h=3,t=7,i=bass", std::nullopt, std::nullopt},
      {"a valid character", {}, "character.blues-guitarist", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "blues-guitarist", std::nullopt},
      {"an invalid id", {}, "character.-x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"nothing after the dot", {}, "character.", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"another prefix", {}, "hat.3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"no skin, no instrument", {}, std::nullopt, "h=1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"an empty part", {"hair.", "eyes.2"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "h=,e=2",
       std::nullopt, std::nullopt},
      {"a pending look wins", {"hair.3"}, "character.old", "i=bass", "h=4,s=2,i=drums", std::nullopt,
       "h=4,s=2,i=bass", "old", R"({"skin":["hair.4","skin.2"]})"},
      {"a pending empty character", {"hair.3"}, "character.old", std::nullopt, std::nullopt, "", "h=3",
       std::nullopt, R"({"character":"","skin":["hair.3"]})"},
      {"a pending character", {"hair.3"}, std::nullopt, std::nullopt, std::nullopt, "new-one", "h=3", "new-one",
       R"({"character":"character.new-one","skin":["hair.3"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    svc->script("GET", "/v1/me", ScriptedReply::json(200, test::me_body(c.skin, c.account_character)));
    svc->set_default("PUT", "/v1/me/skin", ScriptedReply::json(200, "{}"));
    ctx->own_look.set(c.local_look);
    write_settings([&](Settings& s) {
      if (c.pending_look) s.pending_looks["acc-1"] = *c.pending_look;
      if (c.pending_character) s.pending_characters["acc-1"] = *c.pending_character;
      s.pending_looks["someone-else"] = "h=9";  // another account's copy is never used
    });
    run();
    EXPECT_EQ(ctx->own_look.get(), c.look);
    EXPECT_EQ(ctx->own_character.get(), c.character);
    // The settings must agree with the cells in every row, including the rows that end with no
    // look or no character.
    EXPECT_EQ(settings().look, c.look);
    EXPECT_EQ(settings().character, c.character);
    if (!c.saved) {
      // Without a pending copy there is nothing the account lacks, so the sync must not write back
      // what it has just read.
      EXPECT_TRUE(requests("PUT", "/v1/me/skin").empty());
      continue;
    }
    ASSERT_TRUE(test::eventually([&] { return !requests("PUT", "/v1/me/skin").empty(); }));
    // The body carries the skin in full, without the instrument, even when just the character was
    // pending. The character key appears when a character was pending: an empty text clears it,
    // and new-one is sent with its prefix as character.new-one.
    EXPECT_EQ(requests("PUT", "/v1/me/skin")[0].body, *c.saved);
    // The save succeeded: this account's pending copies are gone, the other's stays.
    ASSERT_TRUE(test::eventually([&] {
      const Settings s = settings();
      return !s.pending_looks.contains("acc-1") && !s.pending_characters.contains("acc-1");
    }));
    EXPECT_EQ(settings().pending_looks.at("someone-else"), "h=9");
  }
}

TEST_F(AccountSync, ASavedCopyIsDroppedOnlyWhileItStillHoldsWhatWasSaved) {
  const ApiError server{std::nullopt, std::nullopt, "server", "boom", 500};
  struct Case {
    const char* name;
    ApiResult<nlohmann::json> result;
    std::string pending_look;              // in the file when the save completes
    std::optional<std::string> character;  // what the save carried
    bool look_kept;
    bool character_kept;
  };
  // The save carried the look h=4. A pending h=5 is a newer choice and stays, as does the pending
  // blues when the save carried other or no character. After a failure both copies stay, so a
  // later sync can still send them.
  const Case cases[] = {
      {"success", nlohmann::json::object(), "h=4", "blues", false, false},
      {"success without a character", nlohmann::json::object(), "h=4", std::nullopt, false, true},
      {"newer changes meanwhile", nlohmann::json::object(), "h=5", "other", true, true},
      {"a server failure", tl::unexpected(server), "h=4", "blues", true, true},
      {"signed out", tl::unexpected(ApiError::signed_out()), "h=4", "blues", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings([&](Settings& s) {
      s.pending_looks["acc-1"] = c.pending_look;
      s.pending_characters["acc-1"] = "blues";
    });
    // An earlier error is planted so that the outcomes can be told apart: a success clears it, a
    // sign-out leaves it alone, and another failure replaces it with its own message.
    ctx->profile.with([](Profile& p) { p.account_error = "an earlier failure"; });
    on_profile_saved(*ctx, c.result, ProfileSave{"h=4", "acc-1", c.character}, hooks);
    const Settings s = settings();
    EXPECT_EQ(s.pending_looks.contains("acc-1"), c.look_kept);
    EXPECT_EQ(s.pending_characters.contains("acc-1"), c.character_kept);
    const std::optional<std::string> error = ctx->profile.get().account_error;
    if (c.result) {
      EXPECT_EQ(error, std::nullopt);
    } else if (c.result.error().code == "signed_out") {
      EXPECT_EQ(error, "an earlier failure");
    } else {
      EXPECT_EQ(error, "外觀沒存到帳號:" + server.user_message());
      EXPECT_EQ(record->lines_copy().back(), *error);
    }
  }
}

TEST_F(AccountSync, ClearProfileForgetsEverythingButTheLocalChoices) {
  ctx->own_look.set("h=1");
  ctx->profile.with([](Profile& p) {
    p.synced_generation = 3;
    p.skin = {"hair.1"};
    p.pending_blocks = {{"a", true}};
    p.character = "x";
    p.account_error = "e";
    p.block_error = "b";
    p.blocks_loaded = true;
  });
  clear_profile(ctx->profile);
  // The comparison covers the whole Profile, but a field is tested just when it was given a
  // non-default value above. A field added to Profile needs a value there as well.
  EXPECT_EQ(ctx->profile.get(), Profile{});
  EXPECT_EQ(ctx->own_look.get(), "h=1");
}

TEST_F(AccountSync, StartsADetachedThreadNamedAccount) {
  svc->script("GET", "/v1/me", ScriptedReply::json(200, test::me_body({"hair.6"}, std::nullopt)));
  spawn_account_sync(ctx, hooks);
  EXPECT_EQ(record->threads_copy(), std::vector<std::string>{"account"});
  // The thread has to be joined before the look is read, since spawn_account_sync returns without
  // waiting for the sync.
  record->join_all();
  EXPECT_EQ(ctx->own_look.get(), "h=6");
}

}  // namespace
}  // namespace tova
