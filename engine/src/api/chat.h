#pragma once

// Chat: the service's ChatLine, the room session's chat model (pending lines,
// history of at most 100 lines) and the chat-send task with the rules that settle
// a pending line by the outcome of its send.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/date_time.h"
#include "engine/src/api/frame.h"
#include "engine/src/session/backoff.h"

namespace tova {

// One chat line as the service writes it (events reply and say_chat's reply).
struct ChatLine {
  std::string account_id;
  std::string name;
  std::int64_t nonce = 0;
  UtcTime said_at;
  std::optional<Seat> seat;
  std::int64_t seq = 0;
  std::string text;
  bool operator==(const ChatLine&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("account_id", &ChatLine::account_id), field("name", &ChatLine::name),
                  field("nonce", &ChatLine::nonce), field("said_at", &ChatLine::said_at),
                  field("seat", &ChatLine::seat), field("seq", &ChatLine::seq), field("text", &ChatLine::text));
  }
};

// A chat line as the room session keeps it and the state snapshot shows it.
struct UiChatLine {
  std::string account_id;
  std::string name;
  std::string text;
  std::string said_at;  // RFC 3339, UTC
  std::uint64_t seq = 0;
  std::uint32_t nonce = 0;
  std::uint8_t seat = 0;  // 0 player, 1 audience, 2 foh
  bool operator==(const UiChatLine&) const = default;
  static auto json_fields() {
    using namespace json;
    return fields(field("account_id", &UiChatLine::account_id), field("name", &UiChatLine::name),
                  field("text", &UiChatLine::text), field("said_at", &UiChatLine::said_at),
                  field("seq", &UiChatLine::seq), field("nonce", &UiChatLine::nonce), field("seat", &UiChatLine::seat));
  }
};

// A line the member typed that has not reached the history yet.
struct PendingChatLine {
  std::string text;
  std::optional<Instant> last_attempt;  // none when queued or put back
  std::uint32_t nonce = 0;
  std::uint32_t attempts = 0;
  bool failed = false;  // shown as failed, no longer sent
  bool operator==(const PendingChatLine&) const = default;
};

// The history keeps the newest lines only: what the chat panel shows.
inline constexpr std::size_t kChatHistoryLines = 100;

// After the service refused the room's chat part, it is asked for again this
// long later (doubling to 30 s): a refusal is not going to change at once.
inline constexpr std::chrono::seconds kChatBackoffStart{10};

// The room session's chat part; guarded by ChatShared's mutex.
struct SessionChat {
  std::vector<PendingChatLine> pending;  // queue order
  std::optional<std::uint32_t> in_flight_nonce;
  std::map<std::uint64_t, UiChatLine> history;  // by seq, at most kChatHistoryLines
  std::uint64_t highest_polled_seq = 0;
  bool poll_delivered = false;
  // Spaces asking for the room's chat again after the service refused it.
  Backoff chat_backoff{kChatBackoffStart, BackoffSpread::on};
  std::optional<Instant> retry_at;  // the chat is not asked for before this
  bool stopped = false;             // not asked for again while this session lasts
};

// SessionChat behind its own mutex, shared by the room session and its tasks.
// Lock order: the sign-in lock first, then the event poll's, then this mutex.
struct ChatShared {
  std::mutex mutex;
  SessionChat chat;
};

// [any-thread] The session's form of a line; cannot fail.
[[nodiscard]] UiChatLine chat_line_from_server(const ChatLine& line);

enum class FromPoll : bool { no, yes };

// [any-thread, under ChatShared's mutex] Merges lines into the history, settles
// the member's own pending lines by nonce and trims to the newest 100. True when
// the poll brought a line from someone else that is newer than anything it had
// delivered before (and it had delivered before).
bool merge_chat_lines(SessionChat& chat, const std::vector<UiChatLine>& lines, FromPoll from_poll,
                      const std::optional<std::string>& own_account_id);

// The body of say_chat: both keys, `nonce` first.
struct SayChatBody {
  std::int64_t nonce = 0;
  std::string text;
  static auto json_fields() {
    using namespace json;
    return fields(field("nonce", &SayChatBody::nonce), field("text", &SayChatBody::text));
  }
};

// [api-thread] POST /v1/rooms/{id}/chat through the frame.
asio::awaitable<ApiResult<ChatLine>> say_chat(Api api, std::uint64_t generation, std::int64_t room_id, SayChatBody body);

// What the chat-send task carries for on_chat_sent.
struct ChatSendTarget {
  std::optional<std::string> own_account_id;
  std::weak_ptr<ChatShared> session;  // a closed session is not kept alive
  std::uint32_t nonce = 0;
};

// [api-thread, under the sign-in lock] Applies one send's outcome to the pending
// lines (429: wait as asked, uncounted; "unreachable" and 5xx: stays; "signed_out"
// and other statuses below 500: failed). Returns the line it logged, if any.
std::optional<std::string> on_chat_sent(const ChatSendTarget& target, ApiResult<ChatLine> outcome, const Clock& clock);

// [any-thread] Starts the chat-send task for one pending line on the Api's task
// list (a closed list drops it, and the in-flight nonce then stays set).
void send_chat_line(const Api& api, std::uint64_t generation, std::int64_t room_id, SayChatBody body,
                    ChatSendTarget target, const Clock& clock = system_clock());

}  // namespace tova
