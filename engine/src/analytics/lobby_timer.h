#pragma once

// The page's usage events and the lobby timer: "lobby_enter" starts the timer
// (once), "lobby_leave" takes it and is sent with the time spent in the lobby in
// place of whatever the page said; engine shutdown sends a running timer's
// "lobby_leave" itself and waits a bounded time for the post.
//
// Everything here does nothing while reporting is off.

#include <chrono>
#include <optional>
#include <string_view>

#include "engine/src/analytics/track_event.h"

namespace tova {

// [any-thread] Stops the lobby timer: `seconds` (whole milliseconds since
// "lobby_enter", rounded half up to seconds) and `engagement_time_msec` (the
// milliseconds, at least 1; a clock read earlier than the start counts 0); none
// when the timer was not running or reporting is off.
[[nodiscard]] std::optional<AnalyticsParams> take_lobby_time();

// [any-thread] A page event, its parameters already checked: "lobby_enter"
// starts the timer and is sent unless it already ran; "lobby_leave" is sent only
// when the timer ran, with take_lobby_time's parameters; any other is sent as it
// is.
void track_ui_event(std::string_view name, const AnalyticsParams& params);

enum class LobbyLeavePost {
  not_sent,   // reporting off, or the timer was not running
  finished,   // the post ended (accepted, refused or unreachable)
  dropped,    // the post was dropped unsent (the analytics list is closed)
  timed_out,  // still under way when `bound` ran out
};

// [control-thread, engine shutdown; blocks at most `bound`] Takes a running lobby
// timer and posts its "lobby_leave", then waits for the post to end until `bound`
// has passed.
[[nodiscard]] LobbyLeavePost post_lobby_leave(std::chrono::milliseconds bound);

}  // namespace tova
