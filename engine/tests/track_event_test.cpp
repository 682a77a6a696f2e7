// Usage events: dropped until the process-wide configuration is stored, stored
// only once, the request body as the collection service expects it, and the
// sender's posts and log lines against the service double.

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/analytics/ga4_post.h"
#include "engine/src/analytics/track_event.h"
#include "tests/support/service_double/service_double.h"

namespace tova {
namespace {

// Shared between the test and the poster it configures. The list is touched only under the mutex.
struct Posts {
  std::mutex mutex;
  std::vector<AnalyticsPost> list;
};

// A configuration whose poster only notes what it is given. The closure holds its own share of the
// list, because the process-wide configuration may keep it after the caller has let go. The
// platform is left unset.
AnalyticsConfig recording_config(const std::shared_ptr<Posts>& posts) {
  AnalyticsConfig c;
  c.url = "https://collect.example/mp/collect?measurement_id=G-1&api_secret=s";
  c.app_id = "0123456789abcdef0123456789abcdef";
  c.session_id = "1800000000";
  c.post = [posts](AnalyticsPost p) {
    std::lock_guard lock(posts->mutex);
    posts->list.push_back(std::move(p));
  };
  return c;
}

class TrackEvent : public ::testing::Test {
 protected:
  // The configuration belongs to the process and is stored only once, so one left by an earlier
  // test would make the next configure_analytics return false. It is cleared on both sides of a
  // test.
  void SetUp() override { replace_analytics_config_for_tests(std::nullopt); }
  void TearDown() override { replace_analytics_config_for_tests(std::nullopt); }
};

TEST_F(TrackEvent, DroppedUntilConfiguredThenQueuedWithItsBody) {
  auto posts = std::make_shared<Posts>();
  EXPECT_FALSE(analytics_enabled());
  track_event("audio_open", {{"backend", "jack"}, {"input", "yes"}});  // reporting off: dropped

  AnalyticsConfig config = recording_config(posts);
  config.platform = "linux";
  EXPECT_TRUE(configure_analytics(config));
  EXPECT_TRUE(analytics_enabled());
  // The refused configuration has a list of its own, so the two posts counted below also show that
  // events still go to the first.
  EXPECT_FALSE(configure_analytics(recording_config(std::make_shared<Posts>())));  // the first one stays

  track_event("audio_open", {{"input", "yes"}, {"backend", "jack"}});
  track_event("echo_pause", {{"interface", "no"}, {"session_id", "mine"}});

  std::lock_guard lock(posts->mutex);
  // Two, not three: the event tracked before the configuration was dropped, not kept for later.
  // There is no wait here, so the poster must have been called by the time track_event returns.
  ASSERT_EQ(posts->list.size(), 2u);
  EXPECT_EQ(posts->list[0].url, config.url);
  EXPECT_EQ(posts->list[0].name, "audio_open");
  // Compared as text, so the order of the keys counts. The parameters come out sorted with the
  // defaults mixed in: "input" was passed before "backend" but stands after it. The app id appears
  // twice, as client_id and as app_client_id.
  EXPECT_EQ(posts->list[0].body,
            R"({"client_id":"0123456789abcdef0123456789abcdef","events":[{"name":"audio_open","params":{)"
            R"("app_client_id":"0123456789abcdef0123456789abcdef","backend":"jack","engagement_time_msec":1,)"
            R"("input":"yes","platform":"linux","session_id":"1800000000"}}]})");
  // An event's parameter replaces a default of the same key.
  const auto body = nlohmann::json::parse(posts->list[1].body);
  EXPECT_EQ(body["events"][0]["params"]["session_id"], "mine");
  EXPECT_EQ(body["events"][0]["params"]["interface"], "no");
}

TEST_F(TrackEvent, AFailingPosterNeverReachesTheCaller) {
  AnalyticsConfig config = recording_config(std::make_shared<Posts>());
  config.post = [](AnalyticsPost) { throw std::runtime_error("runtime gone"); };
  ASSERT_TRUE(configure_analytics(std::move(config)));
  // An exception leaving a noexcept function ends the process, so reaching the next line is the
  // whole check.
  track_event("app_open", {});  // noexcept: nothing escapes
  SUCCEED();
}

class Ga4Sender : public ::testing::Test {
 protected:
  test::ServiceDouble svc;
  ApiThread thread = *spawn_api_thread();
  // Built on the thread's io and therefore declared after the thread: members are destroyed in
  // reverse order, so the client goes first.
  http::Client client = *http::Client::make(thread.runtime().io(), http::ClientConfig{});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;

  // The sender calls this on the analytics thread, hence the lock. It captures the fixture and
  // must not be called after the fixture is gone.
  AnalyticsLog log() {
    return [this](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
      changed.notify_all();
    };
  }
  // The secret holds an encoded plus, "%2B", which has to arrive as written; decoding and
  // rebuilding the address could change it.
  std::string url() const { return svc.base_url() + "/mp/collect?measurement_id=G-1&api_secret=s%2B1"; }
  // Runs one post to its end on the analytics runtime.
  void post(AnalyticsPost p) {
    // Waits for the coroutine, which is why capturing p by reference is enough. The result says
    // only that the coroutine ran; a failed post shows in the log lines instead.
    auto done = thread.call<bool>([&]() -> asio::awaitable<bool> {
      co_await post_ga4(client, p, log());
      co_return true;
    });
    ASSERT_TRUE(done);
  }
};

TEST_F(Ga4Sender, PostsTheBodyAndLogsOnlyWhatWentWrong) {
  // Replies on one path are used in the order scripted: the first post gets 204, the second 500.
  svc.script("POST", "/mp/collect", test::ScriptedReply::json(204, ""));
  svc.script("POST", "/mp/collect", test::ScriptedReply::json(500, "no"));
  svc.script("POST", "/debug/mp/collect", test::ScriptedReply::json(200, R"({"validationMessages":[]})"));

  post({url(), "audio_open", R"({"client_id":"x"})", false, {}});
  ASSERT_EQ(svc.count(), 1u);
  const auto request = svc.log().back();
  EXPECT_EQ(request.target, "/mp/collect?measurement_id=G-1&api_secret=s%2B1");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"client_id":"x"})");

  post({url(), "echo_pause", "{}", false, {}});
  post({svc.base_url() + "/debug/mp/collect", "app_open", "{}", true, {}});
  post({"http://127.0.0.1:9/mp/collect", "lost", "{}", false, {}});  // nothing listens there

  std::lock_guard lock(mutex);
  // Four posts give three lines, since the accepted one logs nothing. They run one after another,
  // so the order of the lines is fixed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GA 沒收 echo_pause:500");
  EXPECT_EQ(lines[1], R"(GA 檢查 app_open:{"validationMessages":[]})");
  // Only the front is compared, as the rest is the connection error's own text.
  EXPECT_EQ(lines[2].rfind("GA 送不出去 lost:", 0), 0u) << lines[2];
}

TEST_F(Ga4Sender, TrackEventReachesTheServiceThroughTheConfiguredSender) {
  // This fixture does not clear the configuration itself, so the test does it here and again at
  // its end. The second time matters for the next test too: the stored poster holds a log that
  // points into this fixture.
  replace_analytics_config_for_tests(std::nullopt);
  auto hold = std::make_shared<test::Hold>();
  test::ScriptedReply reply = test::ScriptedReply::json(204, "");
  reply.hold = hold;
  svc.script("POST", "/mp/collect", reply);
  AnalyticsConfig config;
  config.url = url();
  config.app_id = "0123456789abcdef0123456789abcdef";
  config.session_id = "1";
  config.post = ga4_poster(thread, client, log());
  ASSERT_TRUE(configure_analytics(std::move(config)));
  track_event("echo_pause", {{"interface", "yes"}});
  // Once the request has arrived it is in the double's log, so the body can be read below.
  ASSERT_TRUE(hold->wait_arrived());  // a guard against a hang, not a timing rule
  hold->release();
  const auto body = nlohmann::json::parse(svc.log().back().body);
  EXPECT_EQ(body["events"][0]["name"], "echo_pause");
  EXPECT_EQ(body["events"][0]["params"]["interface"], "yes");
  replace_analytics_config_for_tests(std::nullopt);
}

}  // namespace
}  // namespace tova
