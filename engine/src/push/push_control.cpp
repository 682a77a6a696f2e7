/*
 * Brings the running push in line with the wanted target each time it is called, so repeating a
 * call with the same target is harmless. A differing target first stops the old push and records
 * where it ended, and only then is a new one started, since the start reads that record to choose
 * its first index. The running lock covers the whole exchange.
 */
#include "engine/src/push/push_control.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "engine/src/push/live_push.h"

namespace tova {

namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool same_target(const RunningPush& running, const PushTarget& target) {
  // first_segment is compared as it was asked for, not as the index actually used: a restart may
  // begin later, and comparing that would restart the push on every call.
  return running.stream_id == target.stream_id && running.epoch == target.epoch &&
         running.first_segment == target.first_segment;
}

// Running lock held.
void stop_running(LivePush& push) {
  // Needs a running push. Moving it out keeps its shared cells alive for the steps below while
  // push.running is already empty.
  RunningPush stopped = std::move(*push.running);
  push.running.reset();
  stopped.stop->store(true);
  // Cancels credential requests and uploads in flight.
  if (stopped.tasks.has_value()) stopped.tasks->abort_all();
  push.stopped.set(StoppedPush{stopped.stream_id, stopped.epoch, stopped.next_index->load()});
  log_line(fmt::format(fmt::runtime(PUSH_STOPPED), stopped.stream_id, stopped.epoch));
  push.park_tap();
  push.last_report.reset();
  push.last_segment_done.reset();
}

}  // namespace

void send_push_command(const PushCommandChannel::Sender& commands, PushCommand command) {
  (void)commands.send(std::move(command));
}

bool valid_stream_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 32) return false;
  for (const char c : id) {
    // Explicit ASCII ranges do not depend on the locale, and the bytes of a multi-byte character
    // all fail them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void set_live_push(LivePush& push, std::optional<PushTarget> target) {
  const std::lock_guard lock(push.running_mutex);
  if (push.running.has_value()) {
    if (target.has_value() && same_target(*push.running, *target)) return;
    stop_running(push);
  }
  if (!target.has_value()) {
    // A stop request: the next failing start is news again.
    push.last_start_error.set(std::nullopt);
    return;
  }
  // An id that could not name a stream is not the room's wish: ignored quietly,
  // as the next pass brings it again.
  if (!valid_stream_id(target->stream_id)) return;
  tl::expected<RunningPush, std::string> started = push.start_push_session(push, *target);
  if (!started.has_value()) {
    // Compares and replaces the text in one step under the cell's guard: failures A, A, B log A
    // and B once each.
    const bool logged = push.last_start_error.with([&](std::optional<std::string>& last) {
      if (last == started.error()) return true;
      last = started.error();
      return false;
    });
    if (!logged) log_line(fmt::format(fmt::runtime(PUSH_START_FAILED), started.error()));
    return;
  }
  push.last_start_error.set(std::nullopt);
  log_line(fmt::format(fmt::runtime(PUSH_STARTED), target->stream_id, target->epoch, target->first_segment));
  push.running = std::move(*started);
}

}  // namespace tova
