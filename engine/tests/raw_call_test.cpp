// Pass-through calls against the service double: the raw call's request and
// reply rules, the path refusals, and the write queue's order (held writes,
// reads passing them, stale and unreachable writes).

#include <future>

#include "engine/src/api/raw_call.h"
#include "engine/src/api/tickets.h"
#include "engine/tests/api_fixture.h"

namespace tova {
namespace {

using namespace std::chrono_literals;
using test::ScriptedReply;
using Json = nlohmann::json;

// Collects the completions of jobs, in the order they were called.
struct Completions {
  // Guards `got`, which completions append to from other threads while the test's thread reads it;
  // the readers below return copies, so nothing refers into the vector after the unlock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, ApiResult<Json>>> got;

  // The returned callback keeps a raw `this`, so this object must outlive every job it was handed
  // to. The name is copied and may repeat.
  JobCompletion make(std::string name) {
    return [this, name](ApiResult<Json> r) {
      std::lock_guard lock(mutex);
      got.emplace_back(name, std::move(r));
      // Notified with the mutex still held: a waiter cannot see the new entry, return and destroy
      // this object before the notify is done.
      changed.notify_all();
    };
  }
  // `n` counts completions since the start, not since the last wait, so a test that waited for 1
  // and expects four more passes 5. False after 10 s.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [n, r] : got) out.push_back(n);
    return out;
  }
  // Returns the earliest completion under that name. With none, it gives a local error naming what
  // is missing, so the comparison fails with a readable message.
  ApiResult<Json> result(const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& [n, r] : got) {
      if (n == name) return r;
    }
    return tl::unexpected(ApiError::local("no completion " + name));
  }
};

class RawCallTest : public test::ApiFixture {
 protected:
  // A fixture member, so it outlives the Api objects that are locals of the test bodies and whose
  // jobs point back to it.
  Completions done;
  // Stamps the job with the sign-in generation of this moment, not of its turn in the queue; a
  // sign-out between the two makes the job stale.
  ApiCallJob job(const Api& api, std::string path, http::Method method, std::string name,
                 std::optional<Json> body = std::nullopt) {
    return ApiCallJob{std::move(path), std::move(body), method, done.make(std::move(name)), api.generation()};
  }
};

TEST_F(RawCallTest, RepliesAsFreeJson) {
  struct Case {
    ScriptedReply reply;
    // Empty means the call must fail, and then `error_prefix` is matched against the start of the
    // error's display text.
    std::optional<Json> want;
    std::string error_prefix;
  };
  // A 204 without a body counts as JSON null, and white space around the value is accepted. A 200
  // that does not parse is reported as unreachable, whereas a 500 with an HTML body keeps its
  // status beside that code.
  const std::vector<Case> cases = {
      {ScriptedReply::json(204, ""), Json(nullptr), ""},
      {ScriptedReply::json(200, " [1,2] \n"), Json::array({1, 2}), ""},
      {ScriptedReply::json(200, R"({"a":"b"})"), Json{{"a", "b"}}, ""},
      {ScriptedReply::json(200, "ok"), std::nullopt, "unreachable:API Server 的回應看不懂:"},
      {test::error_reply(404, "no_room", "沒有"), std::nullopt, "404 no_room:沒有"},
      {ScriptedReply::json(500, "<html/>"), std::nullopt, "500 unreachable:API Server 回了 500"},
  };
  Api api = dev_api();
  for (const auto& c : cases) {
    svc.script("GET", "/v1/me", c.reply);
    auto r = api.raw_call(api.generation(), http::Method::Get, "/v1/me", std::nullopt);
    if (c.want) {
      EXPECT_EQ(r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().display().starts_with(c.error_prefix)) << r.error().display();
    }
  }
  // The oldest request, from the first case: a GET without a body, hence no content-type among its
  // headers. The PATCH below has a body and carries one.
  const auto r = svc.log().front();
  EXPECT_EQ(r.target, "/v1/me");
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"host", "x-app-features", "x-app-platform", "x-app-version", "x-dev-account"}));

  svc.script("PATCH", "/v1/rooms/3", ScriptedReply::json(200, "{}"));
  ASSERT_TRUE(api.raw_call(api.generation(), http::Method::Patch, "/v1/rooms/3", Json{{"b", 1.5}, {"a", "x"}}));
  // The keys come out sorted, `a` before `b`, whatever order they were given in, because
  // nlohmann::json keeps objects ordered by key.
  EXPECT_EQ(svc.log().back().body, R"({"a":"x","b":1.5})");
  EXPECT_EQ(svc.log().back().header("content-type"), "application/json");
}

TEST_F(RawCallTest, PathsThatNormaliseElsewhereAreRefusedUnsent) {
  Api api = dev_api();
  // The first five hold a dot segment, plain or percent-encoded in either case, or half of each as
  // in `.%2e`. The last three do not begin with `/v1/`: even `/v1` lacks the closing slash.
  for (const char* path : {"/v1/me/blocks/..", "/v1/me/blocks/.", "/v1/./me", "/v1/me/%2e%2E", "/v1/me/.%2e/x",
                           "/v2/me", "/v1", "v1/me"}) {
    auto r = api.raw_call(api.generation(), http::Method::Delete, path, std::nullopt);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().code, "invalid_path");
    EXPECT_EQ(r.error().message, std::string("只能轉 /v1/ 底下的路徑:") + path);
  }
  EXPECT_EQ(svc.count(), 0u);
  // A segment is refused for being exactly one or two dots, not for containing dots, so `a.b` and
  // `...` pass.
  EXPECT_EQ(raw_path_refusal("/v1/me/blocks/a.b"), std::nullopt);
  EXPECT_EQ(raw_path_refusal("/v1/rooms?q=..&x=."), std::nullopt) << "the query is not a path";
  EXPECT_EQ(raw_path_refusal("/v1/me/.../x"), std::nullopt);

  EXPECT_EQ(block_path("acc-1"), "/v1/me/blocks/acc-1");
  // The slash inside the id is encoded, so the id stays one segment and cannot lengthen the path.
  EXPECT_EQ(block_path("a/b c"), "/v1/me/blocks/a%2Fb%20c");
  // Percent-encoding would not help with these: dots are left as they are, and an empty id gives
  // no segment to name an account.
  for (const char* id : {".", "..", ""}) {
    auto p = block_path(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().code, "invalid_path");
  }
}

// The HTTP client drops a fragment before sending, and servers that take "\\"
// (or an encoded separator) for "/" resolve a dot segment the check did not see:
// the request would reach /v1/me or / with the member's authorisation.
TEST_F(RawCallTest, FragmentsAndBackslashesHideNoDotSegment) {
  Api api = dev_api();
  // Both targets would answer 200, so a path that slipped through would show up as a success
  // instead of the expected error.
  svc.set_default("GET", "/", ScriptedReply::json(200, "{}"));
  svc.set_default("GET", "/v1/me", ScriptedReply::json(200, "{}"));
  // A `#` is refused wherever it stands, even after a query. Backslash, `%2F` and `%5C` count as
  // separators here: `/v1/me/blocks/..%2Fx` splits into a `..` segment and `x`.
  const char* const refused[] = {
      "/v1/..#",           "/v1/me/blocks/..#x", "/v1/me#",          "/v1/me?q=1#..",   "/v1/me/blocks/..\\x",
      "/v1/me\\..",        "/v1/me\\.\\x",       "/v1/me/%2e%2E\\",  "/v1/me/blocks/..%2Fx", "/v1/me/blocks/x%2f..",
      "/v1/me/..%5cx",     "/v1/me/blocks/%5C..",
  };
  for (const char* path : refused) {
    ApiError want;
    want.code = "invalid_path";
    want.message = std::string("只能轉 /v1/ 底下的路徑:") + path;
    EXPECT_EQ(api.raw_call(api.generation(), http::Method::Get, path, std::nullopt), tl::unexpected(want)) << path;
  }
  EXPECT_EQ(svc.count(), 0u) << "nothing sent";
  // The separators alone do no harm: `a%5Cb` splits into `a` and `b`, neither a dot segment. An
  // encoded `%23` is data, not the start of a fragment.
  for (const char* path : {"/v1/me/blocks/a\\b", "/v1/me/blocks/a%5Cb", "/v1/me/blocks/a%2Fb%20c", "/v1/me?q=a\\..",
                           "/v1/me/blocks/%23"}) {
    EXPECT_EQ(raw_path_refusal(path), std::nullopt) << path;
  }
}

TEST_F(RawCallTest, A401RefreshesOnceWithTokensOnly) {
  svc.script("GET", "/v1/me", test::error_reply(401, "unauthenticated"));
  // Answers the retry: the 401 above takes the first scripted reply, the refresh yields a new
  // token, and the repeated request takes this one.
  svc.script("GET", "/v1/me", ScriptedReply::json(200, "[3]"));
  Api api = token_api();
  EXPECT_EQ(api.raw_call(api.generation(), http::Method::Get, "/v1/me", std::nullopt), Json::array({3}));
  EXPECT_EQ(tokens->refresh_calls.load(), 1);
  EXPECT_EQ(svc.log().back().header("authorization"), "Bearer token-2");

  svc.script("GET", "/v1/me", test::error_reply(401, "unauthenticated"));
  Api dev = dev_api();
  EXPECT_EQ(dev.raw_call(dev.generation(), http::Method::Get, "/v1/me", std::nullopt).error().status, 401);
  // Still 1 from the token sign-in above: a dev account has nothing to refresh, so its 401 goes
  // straight to the caller.
  EXPECT_EQ(tokens->refresh_calls.load(), 1);

  svc.script("GET", "/v1/me", test::error_reply(426, "app_outdated"));
  EXPECT_EQ(dev.raw_call(dev.generation(), http::Method::Get, "/v1/me", std::nullopt).error().code, "app_outdated");
  // Once a 426 has been seen, this Api refuses further calls by itself; the unchanged count shows
  // that the second call never left.
  const auto sent = svc.count();
  EXPECT_EQ(dev.raw_call(dev.generation(), http::Method::Get, "/v1/me", std::nullopt),
            tl::unexpected(ApiError::app_outdated_refusal()));
  EXPECT_EQ(svc.count(), sent);
}

TEST_F(RawCallTest, ShutdownEndsAWaitingRawCall) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("GET", "/v1/me", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  Api api = dev_api();
  // On its own thread, because raw_call blocks until it has an outcome.
  auto pending = std::async(std::launch::async, [&] {
    return api.raw_call(api.generation(), http::Method::Get, "/v1/me", std::nullopt);
  });
  // Without this wait the abort could come before the request is in flight, and the test would not
  // cover a waiting call.
  ASSERT_TRUE(hold->wait_arrived());
  api.tasks().abort_all();
  // The reply is still held at this point, so the call was ended by the abort and not by an
  // answer.
  EXPECT_EQ(pending.get(), tl::unexpected(ApiError::engine_ending()));
  hold->release();
}

TEST_F(RawCallTest, WritesRunOneAtATimeInOrderAndReadsPassThem) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("PUT", "/v1/me/skin", test::held_reply(ScriptedReply::json(200, R"({"n":1})"), hold));
  svc.script("PUT", "/v1/me/skin", ScriptedReply::json(200, R"({"n":2})"));
  svc.set_default("DELETE", "/v1/me/blocks/b", ScriptedReply::json(204, ""));
  svc.set_default("PUT", "/v1/me/blocks/c", ScriptedReply::json(204, ""));
  svc.set_default("GET", "/v1/me/blocks", ScriptedReply::json(200, R"({"accounts":[]})"));
  Api api = dev_api();

  apply_profile_patch(api, {"h=1", "s=2"}, std::nullopt, done.make("skin1"));
  ASSERT_TRUE(hold->wait_arrived());
  // An empty character is sent as `""`, which differs from the nullopt above: that leaves the key
  // out of the body altogether.
  apply_profile_patch(api, {}, "", done.make("skin2"));
  api.submit_write(job(api, "/v1/me/blocks/b", http::Method::Delete, "unblock"));
  api.submit_write(job(api, "/v1/me/blocks/c", http::Method::Put, "block"));
  // A read starts at once, past the held write.
  spawn_block_list_fetch(api, done.make("blocks"));
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(done.names(), std::vector<std::string>{"blocks"});
  // The two are the held skin save and the block list read.
  EXPECT_EQ(svc.count(), 2u) << "nothing queued went out while the first write runs";

  hold->release();
  ASSERT_TRUE(done.wait_for(5));
  EXPECT_EQ(done.names(), (std::vector<std::string>{"blocks", "skin1", "skin2", "unblock", "block"}));
  EXPECT_EQ(done.result("skin2"), (Json{{"n", 2}}));
  EXPECT_EQ(done.result("unblock"), Json(nullptr));

  // The log is in arrival order, so the held save is first although the read completed before it.
  const auto log = svc.log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].body, R"({"skin":["h=1","s=2"]})");
  EXPECT_EQ(log[1].target, "/v1/me/blocks");
  EXPECT_EQ(log[2].body, R"({"character":"","skin":[]})");
  EXPECT_EQ(log[3].method, "DELETE");
  EXPECT_EQ(log[3].body, "");
  EXPECT_EQ(log[4].method, "PUT");
  EXPECT_EQ(log[4].target, "/v1/me/blocks/c");
  // A non-empty character gains the `character.` prefix; the empty one in `log[2]` stayed empty.
  EXPECT_EQ(skin_save_body({"h=1"}, "cat").dump(), R"({"character":"character.cat","skin":["h=1"]})");
}

TEST_F(RawCallTest, AStaleWriteIsNeverSent) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("PUT", "/v1/me/skin", test::held_reply(ScriptedReply::json(200, "{}"), hold));
  svc.set_default("PUT", "/v1/me/blocks/x", ScriptedReply::json(204, ""));
  Api api = dev_api();
  api.submit_write(job(api, "/v1/me/skin", http::Method::Put, "first", Json::object()));
  ASSERT_TRUE(hold->wait_arrived());
  api.submit_write(job(api, "/v1/me/blocks/x", http::Method::Put, "stale"));
  api.sign_out();
  hold->release();
  ASSERT_TRUE(done.wait_for(2));
  // This write did reach the service and got a 200, but the sign-out came first, so its result is
  // discarded too.
  EXPECT_EQ(done.result("first"), tl::unexpected(ApiError::signed_out()));
  EXPECT_EQ(done.result("stale"), tl::unexpected(ApiError::signed_out()));
  // Built after the sign-out, so it carries the new generation and is sent; it accounts for the
  // single request counted below.
  api.submit_write(job(api, "/v1/me/blocks/x", http::Method::Put, "fresh"));
  ASSERT_TRUE(done.wait_for(3));
  EXPECT_EQ(done.result("fresh"), Json(nullptr));
  EXPECT_EQ(svc.count("PUT", "/v1/me/blocks/x"), 1u);
}

TEST_F(RawCallTest, AnUnreachableWriteFailsTheWritesBehindIt) {
  auto hold = std::make_shared<test::Hold>();
  svc.script("PUT", "/v1/me/skin", test::held_reply(ScriptedReply::json(200, "not json"), hold));
  svc.set_default("PUT", "/v1/me/blocks/x", ScriptedReply::json(204, ""));
  Api api = dev_api();
  api.submit_write(job(api, "/v1/me/skin", http::Method::Put, "broken", Json::object()));
  ASSERT_TRUE(hold->wait_arrived());
  api.submit_write(job(api, "/v1/me/blocks/x", http::Method::Put, "behind1"));
  api.submit_write(job(api, "/v1/me/blocks/x", http::Method::Put, "behind2"));
  hold->release();
  // All three must have failed before `after` is submitted, or it could still be queued behind the
  // broken write and fail with it.
  ASSERT_TRUE(done.wait_for(3));
  EXPECT_EQ(done.names(), (std::vector<std::string>{"broken", "behind1", "behind2"}));
  const auto broken = done.result("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "unreachable");
  // The writes behind get the very error of the broken one, without being tried.
  EXPECT_EQ(done.result("behind1"), tl::unexpected(broken.error()));
  EXPECT_EQ(done.result("behind2"), tl::unexpected(broken.error()));
  EXPECT_EQ(svc.count("PUT", "/v1/me/blocks/x"), 0u);

  // The failure is not remembered: it ends the writes queued at the time, and a later one goes out
  // normally.
  api.submit_write(job(api, "/v1/me/blocks/x", http::Method::Put, "after"));
  ASSERT_TRUE(done.wait_for(4));
  EXPECT_EQ(done.result("after"), Json(nullptr));
}

// A service that stalls the member's reads (a page asking for lists while the
// network hangs) must not hold up the requests the room needs: the reads wait on
// the "api" thread, and the pool that authorises every request stays free.
TEST(RawCallStalls, StalledReadsLeaveATicketFetchAnswering) {
  constexpr int kStalledReads = 32;
  // Each held reply occupies a thread of the double, so it gets 40: 32 for the reads and 8 spare,
  // to keep the double itself from delaying the ticket.
  test::ServiceDouble stalled({.tls = std::nullopt, .threads = kStalledReads + 8});
  auto hold = std::make_shared<test::Hold>();
  stalled.set_default("GET", "/v1/me/blocks", test::held_reply(ScriptedReply::json(200, "[]"), hold));
  stalled.set_default("POST", "/v1/rooms/ABC123/tickets",
                      ScriptedReply::json(200, R"({"connection_key":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",)"
                                               R"("expires_at":"2024-05-01T12:00:00Z","host":false,)"
                                               R"("relay":"127.0.0.1:9000","room_id":7,)"
                                               R"("ticket":"AAECAwQFBgcICQoLDA0ODxAREnto5c+LAQAA"})"));
  ApiSettings settings;
  settings.api_url = stalled.base_url();
  settings.dev_account = "alice";
  Api api = *make_api(settings);

  Completions done;
  for (int i = 0; i < kStalledReads; ++i) {
    api.submit_read(ApiCallJob{"/v1/me/blocks", std::nullopt, http::Method::Get, done.make("read"), api.generation()});
  }
  // Every read is on the wire at once, none waiting for a thread.
  EXPECT_TRUE(hold->wait_arrived(kStalledReads, 5s)) << hold->arrived() << " of " << kStalledReads << " reads sent";

  auto ticket = std::async(std::launch::async, [&] { return fetch_room_ticket(api, "ABC123", GmPath::no); });
  // The guard stays below the client's 10 s time-out, which would free the
  // stalled reads and hide the wait.
  const bool answered = ticket.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the ticket fetch waits behind the stalled reads";
  EXPECT_EQ(done.names().size(), 0u) << "the reads were still stalled";
  // The checks since the reads were sent are EXPECTs, so a failure still gets here; otherwise the
  // reads would stay held while the ticket's future waits in its destructor.
  hold->release();
  // `done` is declared after `api` and so destroyed before it; every read must have called back by
  // then.
  ASSERT_TRUE(done.wait_for(kStalledReads));
  auto link = ticket.get();
  ASSERT_TRUE(link) << link.error().display();
  EXPECT_EQ(link->room_id, 7);
  EXPECT_EQ(done.result("read"), Json::array());
}

}  // namespace
}  // namespace tova
