#include "engine/src/session/room_events.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"
#include "engine/src/api/chat.h"
#include "engine/src/state/account.h"

namespace tova {

namespace {

using namespace std::chrono_literals;

// An empty reply that came back sooner than this was not held by the service.
constexpr std::chrono::seconds kHeldReplyMinimum{1};

void log_line(std::vector<std::string>& logged, std::string line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  logged.push_back(std::move(line));
}

// What the member should be polling for now (steps 2 and 3 of a pass).
struct WantedPoll {
  bool room_mode = false;
  std::int64_t room_id = 0;  // 0 in lobby mode
  std::uint64_t signin_generation = 0;
  std::uint64_t session_generation = 0;
  std::uint64_t client_generation = 0;
};

bool matches(const RunningPoll& running, const WantedPoll& wanted) {
  return running.room_mode == wanted.room_mode && running.signin_generation == wanted.signin_generation &&
         running.session_generation == wanted.session_generation &&
         running.client_generation == wanted.client_generation &&
         (!wanted.room_mode || running.room_id == wanted.room_id);
}

bool waiting(const std::optional<Instant>& retry_at, Instant now) { return retry_at.has_value() && now < *retry_at; }

// Under the EventPoll lock: replaces an outdated poll; true when a new one may
// start now.
bool poll_should_start(EventPoll& poll, const WantedPoll& wanted, Instant now) {
  if (poll.generation != wanted.signin_generation) poll.reset(wanted.signin_generation);
  if (poll.running.has_value()) {
    if (matches(*poll.running, wanted)) return false;
    // Its result, should it still come, no longer matches the serial.
    const TaskAborter outdated = std::move(poll.running->task);
    poll.running.reset();
    outdated.abort();
  }
  return !waiting(poll.retry_at, now);
}

std::optional<std::string> own_account_of(const Api& api, Session& session) {
  return own_account_id(api, session.room_view.get());
}

// Forgets the poll task it belongs to when that task ends without reporting: a
// task that dies of an exception (memory running out while a reply is read)
// hands nothing over, and a `running` left behind would keep every later poll,
// and with it the room's chat, from starting. The next poll waits out the
// transport back-off, so a failure that repeats does not spin. Owned by the
// task's handler; a task that reported, or that a pass replaced, is no longer
// the running one and is left alone.
class UnreportedPoll {
 public:
  UnreportedPoll(std::shared_ptr<EventPollShared> shared, std::uint64_t serial)
      : shared_(std::move(shared)), serial_(serial) {}
  UnreportedPoll(const UnreportedPoll&) = delete;
  UnreportedPoll& operator=(const UnreportedPoll&) = delete;

  // [api-thread, or the thread whose spawn dropped the task; holding none of
  // the engine's locks]
  ~UnreportedPoll() {
    std::lock_guard lock(shared_->mutex);
    EventPoll& poll = shared_->poll;
    if (!poll.running.has_value() || poll.running->serial != serial_) return;
    poll.running.reset();
    poll.retry_at = shared_->clock->now() + backoff_next(poll.unreachable_backoff);
  }

 private:
  std::shared_ptr<EventPollShared> shared_;
  std::uint64_t serial_;
};

// Steps 3 to 7: at most one poll, for what the member should follow now.
void keep_poll(EngineContext& ctx, const std::shared_ptr<Session>& session, const WantedPoll& wanted, Instant now) {
  const Api& api = *ctx.api;
  const std::shared_ptr<EventPollShared>& shared = ctx.event_poll;
  {
    std::lock_guard lock(shared->mutex);
    if (!poll_should_start(shared->poll, wanted, now)) return;
  }
  // A closed task list (the engine is ending) starts nothing and changes nothing.
  if (api.tasks().is_closed()) return;
  // The account is read holding no lock: see the header.
  std::optional<std::string> own_account;
  if (wanted.room_mode) own_account = own_account_of(api, *session);

  // Made before the lock is taken, so it goes after the lock is let go: a task
  // the closed list drops unstarted leaves this the last owner, and its end
  // takes the lock.
  std::shared_ptr<UnreportedPoll> unreported;
  std::lock_guard lock(shared->mutex);
  EventPoll& poll = shared->poll;
  // Another pass (the chat operations run one too) may have started a poll, or
  // a sign-out reset the record, while the lock was let go.
  if (poll.running.has_value() || poll.generation != wanted.signin_generation || waiting(poll.retry_at, now)) return;
  poll.retry_at.reset();
  if (poll.cursor_session != wanted.session_generation) poll.cursor.reset();
  ++poll.serial;

  EventsTask task;
  task.room_mode = wanted.room_mode;
  task.room_id = wanted.room_id;
  task.own_account_id = std::move(own_account);
  task.started = now;
  task.poll = shared;
  task.session = session;
  task.serial = poll.serial;
  task.session_generation = wanted.session_generation;
  task.cursor = poll.cursor;
  task.signin_generation = wanted.signin_generation;
  const PollTarget target = wanted.room_mode ? PollTarget{wanted.room_id} : PollTarget{Lobby{}};
  std::optional<std::string> cursor = task.cursor;
  unreported = std::make_shared<UnreportedPoll>(shared, poll.serial);
  TaskAborter aborter = spawn_poll_events(
      api, wanted.signin_generation, target, std::move(cursor),
      [task = std::move(task), unreported](ApiResult<EventsReply> result) { (void)on_events_result(task, std::move(result)); });
  // Closed while we spawned: the task was dropped unstarted and will never report.
  if (api.tasks().is_closed()) return;
  poll.running = RunningPoll{wanted.room_mode,          wanted.room_id,           wanted.signin_generation,
                             wanted.session_generation, wanted.client_generation, aborter,
                             poll.serial};
}

// Step 8: the next pending line, one at a time, in the order typed.
void send_next_line(EngineContext& ctx, const std::shared_ptr<Session>& session, std::uint64_t signin_generation,
                    Instant now) {
  const RoomForEvents room = room_for_events(ctx, *session);
  if (!room.follow) return;
  const Api& api = *ctx.api;
  // A closed task list would drop the send and leave its nonce in flight.
  if (api.tasks().is_closed()) return;
  std::optional<SayChatBody> body;
  {
    std::lock_guard lock(session->chat->mutex);
    SessionChat& chat = session->chat->chat;
    if (chat.in_flight_nonce.has_value()) return;
    for (PendingChatLine& line : chat.pending) {
      if (line.failed) continue;
      // Later lines wait behind this one: they go out in the order typed.
      if (line.last_attempt.has_value() && now < *line.last_attempt + kChatRetryGap) return;
      if (line.attempts >= kChatAttempts) {
        line.failed = true;
        continue;
      }
      ++line.attempts;
      line.last_attempt = now;
      chat.in_flight_nonce = line.nonce;
      body = SayChatBody{line.nonce, line.text};
      break;
    }
  }
  if (!body.has_value()) return;
  const auto nonce = static_cast<std::uint32_t>(body->nonce);
  ChatSendTarget target{own_account_of(api, *session), session->chat, nonce};
  send_chat_line(api, signin_generation, *room.room_id, std::move(*body), std::move(target), *ctx.event_poll->clock);
}

// Whether merging `lines` from the poll changes the chat: the room's first
// lines, or a line the chat does not hold as it is. A line older than every
// line of a full chat would fall out again at once.
bool adds_to_chat(const SessionChat& chat, const std::vector<UiChatLine>& lines) {
  if (!chat.poll_delivered) return true;
  for (const UiChatLine& line : lines) {
    const auto held = chat.history.find(line.seq);
    if (held != chat.history.end()) {
      if (held->second == line) continue;
      return true;
    }
    if (chat.history.size() >= kChatHistoryLines && line.seq < chat.history.begin()->first) continue;
    return true;
  }
  return false;
}

// Step 8 of on_events_result, under the EventPoll lock. True when it changed
// the session's chat.
bool apply_chat_part(const EventsTask& task, const EventsChat& part, Instant now, std::vector<std::string>& logged) {
  if (!task.room_mode || part.room_id != task.room_id) return false;
  const std::shared_ptr<Session> session = task.session.lock();
  if (!session) return false;
  std::lock_guard lock(session->chat->mutex);
  SessionChat& chat = session->chat->chat;
  if (!part.denied.has_value()) {
    const bool news = adds_to_chat(chat, part.lines);
    // An empty list counts as lines too: the first reply of a room with no
    // backlog must still mark the backlog as seen, or the room's first line
    // would not chime.
    chat.chat_backoff.reset();
    if (merge_chat_lines(chat, part.lines, FromPoll::yes, task.own_account_id)) {
      // A chime already asked for (any value) is not overwritten.
      std::uint8_t idle = 0;
      (void)session->chime.compare_exchange_strong(idle, 1);
    }
    return news;
  }
  const std::string code = escape_for_log(*part.denied);
  if (*part.denied == "no_room" || *part.denied == "room_closed") {
    log_line(logged, fmt::format("不再收聊天:{}", code));
    chat.stopped = true;
    return true;
  }
  log_line(logged, fmt::format("現在不能看聊天,等一下再問:{}", code));
  chat.retry_at = now + backoff_next(chat.chat_backoff);
  return true;
}

// The name of an event as the log shows it: its first characters, escaped.
std::string logged_event_name(const std::string& name) {
  constexpr std::size_t kShownChars = 64;
  std::string shown = truncate_chars(name, kShownChars);
  if (shown.size() < name.size()) shown += "…";
  return escape_for_log(shown);
}

// Step 7 of on_events_result, under the EventPoll lock: puts the reply's events
// into the map, within the caps, as a new map when anything changes. True when
// something did: an event that was not held, or held with another value.
bool keep_events(EventPoll& poll, EventTopics& incoming, std::vector<std::string>& logged) {
  std::shared_ptr<EventTopics> changed;  // made at the first change
  std::size_t size = poll.events_size;
  std::size_t dropped = 0;
  const std::string* first_dropped = nullptr;
  for (auto& [name, value] : incoming) {
    const EventTopics& held = changed ? *changed : *poll.events;
    const auto old = held.find(name);
    if (old != held.end() && old->second == value) continue;
    const std::size_t added = event_size(name, value);
    const std::size_t freed = old == held.end() ? 0 : event_size(old->first, old->second);
    const bool room_for_name = old != held.end() || held.size() < kEventNames;
    if (added > kEventValueBytes || size - freed + added > kEventBytes || !room_for_name) {
      if (dropped++ == 0) first_dropped = &name;
      continue;
    }
    if (!changed) changed = std::make_shared<EventTopics>(*poll.events);
    changed->insert_or_assign(name, std::move(value));
    size = size - freed + added;
  }
  // Once per sign-in: a service that keeps sending too much would fill the log.
  if (dropped > 0 && !poll.events_capped) {
    poll.events_capped = true;
    log_line(logged, fmt::format("事件超過上限,{} 個沒留下,像是:{}", dropped, logged_event_name(*first_dropped)));
  }
  if (!changed) return false;
  poll.events = std::move(changed);
  poll.events_size = size;
  return true;
}

}  // namespace

RoomForEvents room_for_events(const EngineContext& ctx, Session& session) {
  RoomForEvents answer;
  answer.room_id = session.room_id.get();
  if (!answer.room_id.has_value()) return answer;
  if (!ctx.in_room.load(std::memory_order_acquire) || session.ended()) return answer;
  answer.follow = session.room_view.with([](const std::optional<RoomView>& view) { return view.has_value(); });
  return answer;
}

void chat_task_loop(EngineContext& ctx, const std::shared_ptr<Session>& session, Instant now) {
  if (!ctx.api || !session) return;
  const Api& api = *ctx.api;
  // Step 1: signed out, nothing polls and nothing is sent.
  if (!is_signed_in(api)) {
    const std::uint64_t generation = api.generation();
    std::lock_guard lock(ctx.event_poll->mutex);
    ctx.event_poll->poll.reset(generation);
    return;
  }
  // Step 2: what to poll for.
  const RoomForEvents room = room_for_events(ctx, *session);
  bool want_room = false;
  if (room.follow) {
    std::lock_guard lock(session->chat->mutex);
    const SessionChat& chat = session->chat->chat;
    want_room = !chat.stopped && !waiting(chat.retry_at, now);
  }
  WantedPoll wanted;
  wanted.room_mode = want_room;
  wanted.room_id = want_room ? *room.room_id : 0;
  wanted.signin_generation = api.generation();
  wanted.session_generation = session->generation;
  wanted.client_generation = api.clients_epoch();
  keep_poll(ctx, session, wanted, now);
  send_next_line(ctx, session, wanted.signin_generation, now);
}

std::vector<std::string> on_events_result(const EventsTask& task, ApiResult<EventsReply> result) {
  std::vector<std::string> logged;
  EventPollShared& shared = *task.poll;
  const Instant now = shared.clock->now();
  std::lock_guard lock(shared.mutex);
  EventPoll& poll = shared.poll;
  // A replaced poll's result, however late: dropped without a trace.
  if (!poll.running.has_value() || poll.running->serial != task.serial) return logged;
  poll.running.reset();

  if (!result) {
    const ApiError& error = result.error();
    // Not retried by itself: the next pass resets or starts under the new sign-in.
    if (error.code == "signed_out") return logged;
    // A refusal will not change soon; transport, rate and server failures may.
    const bool refused = error.code != "unreachable" && error.status.has_value() && *error.status < 500 &&
                         *error.status != 429;
    Backoff::Duration delay{};
    if (refused) {
      delay = backoff_next(poll.refused_backoff);
    } else {
      delay = backoff_next(poll.unreachable_backoff);
      // The service's Retry-After lengthens the wait, never shortens it.
      if (error.retry_after.has_value()) delay = std::max<Backoff::Duration>(delay, retry_after_delay(*error.retry_after));
    }
    poll.retry_at = now + delay;
    log_line(logged, fmt::format("收事件失敗,{} 秒後再問:{}", std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
                                 escape_for_log(error.display())));
    return logged;
  }

  EventsReply& reply = *result;
  poll.unreachable_backoff.reset();
  poll.refused_backoff.reset();
  poll.cursor_session = task.session_generation;
  if (reply.cursor.has_value()) poll.cursor = std::move(reply.cursor);
  bool news = keep_events(poll, reply.events, logged);
  if (reply.chat.has_value()) news = apply_chat_part(task, *reply.chat, now, logged) || news;

  // A reply that changed nothing but the cursor, and came back at once, was not
  // held by the service: asking again at once would spin on it. A clock that
  // went backwards counts as a quick reply.
  const bool quick = now < task.started || now - task.started < kHeldReplyMinimum;
  if (!news && quick) {
    poll.retry_at = now + backoff_next(poll.empty_backoff);
  } else {
    poll.empty_backoff.reset();
  }
  return logged;
}

std::string clean_chat_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string kept;
  kept.reserve(std::min(trimmed.size(), kChatLineChars * 4));
  std::size_t count = 0;
  bool visible = false;
  for (std::size_t at = 0; at < trimmed.size() && count < kChatLineChars;) {
    const DecodedChar c = decode_utf8(trimmed, at);
    at += c.len;
    if (c.cp <= 0x1F || (c.cp >= 0x7F && c.cp <= 0x9F)) continue;
    // Ill-formed bytes become U+FFFD: the line goes out as JSON text.
    append_utf8(kept, c.cp);
    ++count;
    visible = visible || !is_white_space(c.cp);
  }
  // Not trimmed again, but a line of nothing but blanks (controls between them
  // dropped) is as empty as no line.
  if (!visible) kept.clear();
  return kept;
}

bool queue_chat_line(EngineContext& ctx, std::string_view text) {
  std::string cleaned = clean_chat_text(text);
  if (cleaned.empty()) return false;
  const std::uint32_t nonce = ctx.chat_nonce.fetch_add(1, std::memory_order_relaxed);
  const std::shared_ptr<Session> session = ctx.session.load();
  {
    std::lock_guard lock(session->chat->mutex);
    session->chat->chat.pending.push_back(PendingChatLine{std::move(cleaned), std::nullopt, nonce, 0, false});
  }
  chat_task_loop(ctx, session, ctx.event_poll->clock->now());
  return true;
}

bool retry_chat_line(EngineContext& ctx, std::uint32_t nonce) {
  const std::shared_ptr<Session> session = ctx.session.load();
  bool found = false;
  {
    std::lock_guard lock(session->chat->mutex);
    for (PendingChatLine& line : session->chat->chat.pending) {
      if (line.nonce != nonce || !line.failed) continue;
      line.last_attempt.reset();
      line.attempts = 0;
      line.failed = false;
      found = true;
      break;
    }
  }
  if (!found) return false;
  chat_task_loop(ctx, session, ctx.event_poll->clock->now());
  return true;
}

std::string empty_message_error() { return "空的訊息"; }

std::string unsent_line_missing_error() { return "找不到沒送出的那一句"; }

}  // namespace tova
