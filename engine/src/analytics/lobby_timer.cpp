/*
 * Sends the page's usage events on and keeps the lobby timer, which lives in the stored
 * configuration. Entering the lobby sets the start time; the page's leave event and the engine's
 * shutdown both go through take_lobby_time, which empties it, so one stay gives at most one
 * "lobby_leave".
 */
#include "engine/src/analytics/lobby_timer.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tova {

std::optional<AnalyticsParams> take_lobby_time() {
  const auto config = analytics_config();
  if (config == nullptr) return std::nullopt;
  std::optional<Instant> since;
  {
    std::lock_guard lock(config->lobby->mutex);
    // Read and cleared in one locked step: of two threads taking the timer at once, one gets the
    // start and the other gets none.
    since = std::exchange(config->lobby->since, std::nullopt);
  }
  if (!since) return std::nullopt;
  const Instant now = config->clock->now();
  const std::int64_t ms =
      now < *since ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
  // 1499 ms gives 1 second and 1500 ms gives 2. A stay of 0 ms gives 0 seconds but an engagement
  // time of 1.
  return AnalyticsParams{{"engagement_time_msec", std::max<std::int64_t>(ms, 1)}, {"seconds", (ms + 500) / 1000}};
}

void track_ui_event(std::string_view name, const AnalyticsParams& params) {
  const auto config = analytics_config();
  if (config == nullptr) return;
  if (name == "lobby_enter") {
    {
      // The lock ends with this block, so track_event and the poster run without it.
      std::lock_guard lock(config->lobby->mutex);
      if (config->lobby->since) return;  // the earlier entry stays the start
      config->lobby->since = config->clock->now();
    }
    track_event(name, params);
  } else if (name == "lobby_leave") {
    // The time in the lobby is the engine's to say, not the page's.
    if (const std::optional<AnalyticsParams> spent = take_lobby_time()) track_event(name, *spent);
  } else {
    track_event(name, params);
  }
}

LobbyLeavePost post_lobby_leave(std::chrono::milliseconds bound) {
  const auto config = analytics_config();
  // Checked before the timer is taken: with no poster the timer keeps its start.
  if (config == nullptr || !config->post) return LobbyLeavePost::not_sent;
  const std::optional<AnalyticsParams> spent = take_lobby_time();
  if (!spent) return LobbyLeavePost::not_sent;
  auto [sender, receiver] = make_reply_channel<bool>();
  // The post carries the only sender, so a post dropped without a value ends the wait below as
  // Closed instead of using up the whole bound.
  AnalyticsPost post{config->url, "lobby_leave", ga4_payload(*config, "lobby_leave", *spent), config->debug,
                     std::make_shared<ReplySender<bool>>(std::move(sender))};
  try {
    config->post(std::move(post));
  } catch (...) {
    return LobbyLeavePost::dropped;
  }
  std::optional<bool> ended;
  switch (receiver.wait_for(bound, ended)) {
    case ReplyReceiver<bool>::Wait::Value:
      return LobbyLeavePost::finished;
    case ReplyReceiver<bool>::Wait::Closed:
      return LobbyLeavePost::dropped;
    case ReplyReceiver<bool>::Wait::TimedOut:
      break;
  }
  return LobbyLeavePost::timed_out;
}

}  // namespace tova
