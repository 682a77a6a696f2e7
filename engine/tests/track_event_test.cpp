// Usage events: dropped until the process-wide configuration is stored, stored
// only once, and the request body as the collection service expects it.

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/analytics/track_event.h"

namespace tova {
namespace {

struct Posts {
  std::mutex mutex;
  std::vector<AnalyticsPost> list;
};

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
  EXPECT_FALSE(configure_analytics(recording_config(std::make_shared<Posts>())));  // the first one stays

  track_event("audio_open", {{"input", "yes"}, {"backend", "jack"}});
  track_event("echo_pause", {{"interface", "no"}, {"session_id", "mine"}});

  std::lock_guard lock(posts->mutex);
  ASSERT_EQ(posts->list.size(), 2u);
  EXPECT_EQ(posts->list[0].url, config.url);
  EXPECT_EQ(posts->list[0].name, "audio_open");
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
  track_event("app_open", {});  // noexcept: nothing escapes
  SUCCEED();
}

}  // namespace
}  // namespace tova
