/*
 * Sends the member's chat lines and merges lines from the service into the session's history.
 * send_chat_line starts a task that awaits say_chat and hands the result to on_chat_sent, which
 * finds the pending line by its nonce and removes it, keeps it for another try or marks it failed.
 * merge_chat_lines serves both polls and send replies; it takes no lock itself, so its caller must
 * hold the session's mutex, as on_chat_sent does. History is keyed by `seq`, so a line that
 * arrives both ways is stored once.
 */
#include "engine/src/api/chat.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

UiChatLine chat_line_from_server(const ChatLine& line) {
  UiChatLine ui;
  ui.account_id = line.account_id;
  ui.name = line.name;
  ui.text = line.text;
  ui.said_at = format_rfc3339(line.said_at);
  // A plain cast would make -1 the largest 64-bit number; merged from a poll, that would raise
  // highest_polled_seq so far that no later line counts as fresh.
  ui.seq = line.seq < 0 ? 0 : static_cast<std::uint64_t>(line.seq);
  ui.nonce = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(line.nonce, 0, std::numeric_limits<std::uint32_t>::max()));
  ui.seat = line.seat ? static_cast<std::uint8_t>(*line.seat) : 0;
  return ui;
}

bool merge_chat_lines(SessionChat& chat, const std::vector<UiChatLine>& lines, FromPoll from_poll,
                      const std::optional<std::string>& own_account_id) {
  bool fresh = false;
  // Read before the flag is set, so the first poll is never fresh, even when it brings lines. If
  // it brings 1 to 3 and the next brings 3 and 4, only 4 can be fresh, and only if someone else
  // said it.
  const bool delivered_before = chat.poll_delivered;
  if (from_poll == FromPoll::yes) chat.poll_delivered = true;
  for (const auto& line : lines) {
    const bool own = own_account_id && line.account_id == *own_account_id;
    if (from_poll == FromPoll::yes) {
      if (delivered_before && line.seq > chat.highest_polled_seq && !own) fresh = true;
      chat.highest_polled_seq = std::max(chat.highest_polled_seq, line.seq);
    }
    // Only the member's own lines settle a pending one; another account's line may carry the same
    // nonce.
    if (own) std::erase_if(chat.pending, [&](const PendingChatLine& p) { return p.nonce == line.nonce; });
    chat.history.insert_or_assign(line.seq, line);
  }
  while (chat.history.size() > kChatHistoryLines) chat.history.erase(chat.history.begin());
  return fresh;
}

// Parameters are taken by value so that they live in the coroutine's frame across the suspension.
asio::awaitable<ApiResult<ChatLine>> say_chat(Api api, std::uint64_t generation, std::int64_t room_id,
                                              SayChatBody body) {
  OperationCall<ChatLine> call{OperationId::say_chat, OperationArgs{{std::to_string(room_id)}, {}, json::to_text(body)},
                               record_decoder<ChatLine>()};
  ApiResult<ChatLine> r = co_await run_operation<ChatLine>(std::move(api), generation, std::move(call));
  co_return r;
}

std::optional<std::string> on_chat_sent(const ChatSendTarget& target, ApiResult<ChatLine> outcome, const Clock& clock) {
  std::optional<UiChatLine> line;
  if (outcome) line = chat_line_from_server(*outcome);
  auto session = target.session.lock();
  if (!session) return std::nullopt;
  std::lock_guard lock(session->mutex);
  SessionChat& chat = session->chat;
  // Cleared only while it still names this send, so a late result leaves a newer send's mark in
  // place.
  if (chat.in_flight_nonce == target.nonce) chat.in_flight_nonce.reset();
  // By the nonce that was sent, not the one the reply echoes.
  auto it = std::find_if(chat.pending.begin(), chat.pending.end(),
                         [&](const PendingChatLine& p) { return p.nonce == target.nonce; });
  // A poll may have delivered the line first and removed the entry; the outcome, even an error, is
  // then dropped.
  if (it == chat.pending.end()) return std::nullopt;

  if (line) {
    // Erased here as well because the merge goes by the echoed nonce, and only when the own
    // account is known. `it` is invalid from here on.
    std::erase_if(chat.pending, [&](const PendingChatLine& p) { return p.nonce == target.nonce; });
    (void)merge_chat_lines(chat, {*line}, FromPoll::no, target.own_account_id);
    return std::nullopt;
  }
  const ApiError& e = outcome.error();
  // The service's texts could hold a line break and forge a log line.
  const std::string shown = escape_for_log(e.display());
  std::optional<std::string> logged;
  // A rate limit is not a failed try: the attempt is taken back, never below zero, and nothing is
  // logged.
  if (e.status == 429) {
    // The sender waits a second after the last attempt: dating the attempt
    // retry_after − 1 s ahead makes the next one come retry_after after now.
    it->attempts = it->attempts > 0 ? it->attempts - 1 : 0;
    // With a wait of 5 the attempt is dated 4 s ahead, and the sender's one second makes 5. A
    // missing or zero wait leaves just that second.
    const std::uint64_t wait = e.retry_after.value_or(0);
    it->last_attempt = wait == 0 ? clock.now() : clock.now() + retry_after_delay(wait) - std::chrono::seconds(1);
  } else if (e.code == "unreachable") {
    // Tested before the status, so a 404 whose body could not be read keeps the line pending
    // instead of failing it.
    logged = fmt::format("聊天送不出去,等一下重送:{}", shown);
  } else if (e.code == "signed_out" || (e.status && *e.status < 500)) {
    // "signed_out" is named in the condition because it carries no status.
    it->failed = true;
    logged = fmt::format("聊天被拒絕:{}", shown);
  } else {
    // Reached by a 5xx with a readable code, for example; the line stays pending.
    logged = fmt::format("聊天送不出去,等一下重送:{}", shown);
  }
  if (logged) std::fprintf(stderr, "%s\n", logged->c_str());
  return logged;
}

void send_chat_line(const Api& api, std::uint64_t generation, std::int64_t room_id, SayChatBody body,
                    ChatSendTarget target, const Clock& clock) {
  // The lambda captures nothing and gets everything as parameters, which are kept in the
  // coroutine's frame; captures would die with the temporary lambda. The clock goes in as a
  // pointer, so it must outlive the task.
  api.tasks().spawn([](Api a, std::uint64_t gen, std::int64_t id, SayChatBody b, ChatSendTarget t,
                       const Clock* c) -> asio::awaitable<void> {
    ApiResult<ChatLine> outcome = co_await say_chat(a, gen, id, std::move(b));
    hand_over(a, gen, std::move(outcome), [&](ApiResult<ChatLine> r) { (void)on_chat_sent(t, std::move(r), *c); });
  }(api, generation, room_id, std::move(body), std::move(target), &clock));
}

}  // namespace tova
