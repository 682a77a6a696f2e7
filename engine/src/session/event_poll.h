#pragma once

// The engine's one event long-poll: what runs, where its cursor stands, how long
// the next poll waits after a failure, and the latest value of every event the
// service reported. One per engine, in the context's `event_poll`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/rt/clock.h"
#include "engine/src/api_thread/api_thread.h"
#include "engine/src/session/backoff.h"

namespace tova {

// The parameters of the poll task now running. A pass of chat_task_loop that
// finds any of them outdated aborts the task and starts another.
struct RunningPoll {
  bool room_mode = false;                // a room, not the lobby
  std::int64_t room_id = 0;              // meaningful in room mode
  std::uint64_t signin_generation = 0;   // Api::generation() at the start
  std::uint64_t session_generation = 0;  // the Session's connection generation
  std::uint64_t client_generation = 0;   // Api::clients_epoch() at the start
  TaskAborter task;                      // aborts this poll alone
  std::uint64_t serial = 0;              // EventPoll::serial when it started
};

// The three retry delays' starting values. Transport and server failures start
// at 2 s; a refusal (a status below 500 other than 429) is not going to change
// soon and starts at 10 s; an empty reply that came back at once (a server that
// does not hold the request) waits 2 s, so the poll never spins.
inline constexpr std::chrono::seconds kUnreachableBackoffStart{2};
inline constexpr std::chrono::seconds kRefusedBackoffStart{10};
inline constexpr std::chrono::seconds kEmptyBackoffStart{2};

// The latest value of every event the service reported, by name.
using EventTopics = std::map<std::string, nlohmann::json>;

// What the event map keeps at most; a reply's events beyond these are dropped
// (logged once per sign-in) and those that fit are kept. The service reports a
// handful of topics, each a record or a list of a few kilobytes (a lobby of some
// hundred rooms is tens of kilobytes), so no real room comes near them. They
// bound what a faulty or hostile service can make the engine hold for the
// session's life, and what the snapshot writes and compares ten times a second
// (a reply of 100,000 names kept the "events" thread at 70 % of a core). A
// value's size is about that of its compact JSON text (event_size), its name
// included.
inline constexpr std::size_t kEventNames = 256;
inline constexpr std::size_t kEventValueBytes = 256 * 1024;
inline constexpr std::size_t kEventBytes = 1024 * 1024;

// [any-thread] About the bytes of `name` and `value` as one member of a compact
// JSON object, counted no further than just past `limit`: text by its bytes,
// a number or literal as up to 24, two bytes of brackets or quotes and one of
// separator each. Stops early, so a huge value costs no more than the cap.
[[nodiscard]] std::size_t event_size(const std::string& name, const nlohmann::json& value,
                                     std::size_t limit = kEventValueBytes) noexcept;

// Guarded by EventPollShared::mutex. Lock order: the sign-in lock (held around
// a poll's hand-over), then this, then a session's chat lock.
struct EventPoll {
  std::optional<RunningPoll> running;   // none: no poll runs
  std::optional<std::string> cursor;    // the last cursor the service returned
  std::uint64_t cursor_session = 0;     // the session generation the cursor belongs to
  Backoff unreachable_backoff{kUnreachableBackoffStart, BackoffSpread::on};
  Backoff refused_backoff{kRefusedBackoffStart, BackoffSpread::on};
  Backoff empty_backoff{kEmptyBackoffStart, BackoffSpread::on};
  std::optional<Instant> retry_at;                // no poll starts before this
  // The latest value per event name, never null. Shared read-only once made: a
  // reply that changes it puts a new map here, so a reader (the snapshot, ten
  // times a second) takes a reference instead of copying the whole map.
  std::shared_ptr<const EventTopics> events = std::make_shared<const EventTopics>();
  std::size_t events_size = 0;                    // the sum of event_size over `events`
  bool events_capped = false;                     // a reply went past the caps (logged) since the reset
  std::uint64_t serial = 0;                       // raised for every poll started; never reset
  std::uint64_t generation = 0;                   // the sign-in generation of the last reset

  // [any-thread, under the mutex] Aborts the running poll and forgets it, the
  // cursor and the events (a new empty map); back-offs to their starts, no retry time; stores
  // `signin_generation`. `serial` keeps counting, so a late result of the
  // aborted poll can never pass for a later one.
  void reset(std::uint64_t signin_generation);
};

// The EventPoll behind its mutex, shared by the context and the running poll
// task. `clock` is the one clock of the poll's and the chat's timing rules:
// on_events_result and the chat sends read it, and whoever runs chat_task_loop
// passes its `now`. Set before the engine's threads start (tests put a
// ManualClock here), never changed afterwards.
struct EventPollShared {
  std::mutex mutex;
  EventPoll poll;
  const Clock* clock = &system_clock();
};

}  // namespace tova
