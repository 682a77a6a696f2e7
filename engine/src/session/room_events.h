#pragma once

// Room events and chat: the one event long-poll kept right through sign-ins,
// room switches, client rebuilds and failures; the room's chat lines merged from
// it (with the chime for a new line from someone else); and the member's own
// lines sent one at a time, in order, retried through hiccups and marked failed
// when refused.
//
// Everything is driven by chat_task_loop, which never waits: the session thread
// runs it on every pass, the chat operations once more after changing the
// pending lines. The poll and send tasks run on the "api" runtime and report
// through on_events_result and on_chat_sent.
//
// Locks: the sign-in lock (around a task's hand-over), then the EventPoll's,
// then a session's chat lock. chat_task_loop holds at most one of them at a time
// and reads the account (is_signed_in, own_account_id) holding none: a finished
// poll holds the sign-in lock while it waits for the EventPoll's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/events.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/event_poll.h"

namespace tova {

// A pending line keeps at most this many characters (not bytes) of what was
// typed: a chat line, not a letter.
inline constexpr std::size_t kChatLineChars = 120;
// A line is tried at most this many counted times (answers 429 do not count),
// at least kChatRetryGap apart, before it is shown as failed.
inline constexpr std::uint32_t kChatAttempts = 5;
inline constexpr std::chrono::seconds kChatRetryGap{1};

// What one poll task carries to on_events_result.
struct EventsTask {
  bool room_mode = false;
  std::int64_t room_id = 0;
  std::optional<std::string> own_account_id;  // in room mode
  Instant started{};
  std::shared_ptr<EventPollShared> poll;
  std::weak_ptr<Session> session;  // a replaced session is not kept alive
  std::uint64_t serial = 0;
  std::uint64_t session_generation = 0;
  std::optional<std::string> cursor;
  std::uint64_t signin_generation = 0;
};

// Whether the member is in a room whose events and chat are followed, and the
// session's room id (given whenever the session has one).
struct RoomForEvents {
  bool follow = false;
  std::optional<std::int64_t> room_id;
  bool operator==(const RoomForEvents&) const = default;
};

// [any-thread] Follow when the session has a room id, the engine's `in_room`
// is set, no end flag of the session is set and its room view is in place. Takes
// the session's room-id and room-view locks, one at a time.
[[nodiscard]] RoomForEvents room_for_events(const EngineContext& ctx, Session& session);

// [any-thread, holding none of the engine's locks] One pass: keeps the event
// poll right (at most one running, for what the member should follow now), then
// starts the next chat send when one may start. `now` is read from
// `ctx.event_poll->clock`. Does nothing without an Api.
void chat_task_loop(EngineContext& ctx, const std::shared_ptr<Session>& session, Instant now);

// [api-thread, under the sign-in lock when the result is the poll's own] Applies
// one poll's outcome: dropped unless it is the running poll's; back-off and
// retry time by the failure; cursor, events (within the caps of event_poll.h)
// and the room's chat part on success, and the empty-reply back-off when a
// quick reply changed nothing but the cursor. Returns the lines it logged (also
// written to standard error). A poll task that ends without calling it (an
// exception) is forgotten all the same, and the next waits out the transport
// back-off.
std::vector<std::string> on_events_result(const EventsTask& task, ApiResult<EventsReply> result);

// [any-thread] What is left of a typed line: white space trimmed at both ends,
// then C0 and C1 controls dropped and the first kChatLineChars characters kept
// (not trimmed again). Empty: nothing to send.
[[nodiscard]] std::string clean_chat_text(std::string_view text);

// [any-thread, holding none of the engine's locks] Cleans `text` and, when
// anything is left, queues it on the current session's chat with the next nonce
// of `ctx.chat_nonce` and runs chat_task_loop; false when nothing is left.
[[nodiscard]] bool queue_chat_line(EngineContext& ctx, std::string_view text);

// [any-thread, holding none of the engine's locks] Puts the current session's
// failed line with `nonce` back to waiting with a fresh attempt count and runs
// chat_task_loop; false when no failed line has that nonce (a line still
// waiting or in flight is not failed).
[[nodiscard]] bool retry_chat_line(EngineContext& ctx, std::uint32_t nonce);

// The texts the chat commands answer with under the code "failed".
[[nodiscard]] std::string empty_message_error();
[[nodiscard]] std::string unsent_line_missing_error();

}  // namespace tova
