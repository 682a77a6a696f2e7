#include "engine/src/session/event_poll.h"

#include <utility>

namespace tova {

void EventPoll::reset(std::uint64_t signin_generation) {
  if (running.has_value()) {
    const TaskAborter task = std::move(running->task);
    running.reset();
    task.abort();
  }
  cursor.reset();
  events = {};
  unreachable_backoff.reset();
  refused_backoff.reset();
  empty_backoff.reset();
  retry_at.reset();
  cursor_session = 0;
  generation = signin_generation;
}

}  // namespace tova
