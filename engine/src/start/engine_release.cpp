// The release of a running engine (tv_engine_free).

#include <mutex>
#include <string>

#include "core/src/text/log_escape.h"
#include "engine/src/analytics/lobby_timer.h"
#include "engine/src/api/api.h"
#include "engine/src/api/rooms.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio/jack_devices_linux.h"
#include "engine/src/session/leaving.h"
#include "engine/src/session/session.h"
#include "engine/src/start/start_engine.h"

namespace tova {
namespace {

void log_line(std::string line) {
  line += '\n';
  stderr_log().write(line);
}

// "1s" for the 1000 ms window: the wait as the log line says it.
std::string window_text(std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0) return std::to_string(window.count() / 1000) + "s";
  return std::to_string(window.count()) + "ms";
}

// Tells the service the member left `room_id`, waiting at most
// kQuitLeaveWindow, and logs how it went. True when the service confirmed it.
bool leave_through_service(const Api& api, std::int64_t room_id) {
  const QuitLeaveOutcome outcome = leave_room_on_quit(api, room_id);
  switch (outcome.kind) {
    case QuitLeave::left:
      log_line("關 App:離開練團室");
      return true;
    case QuitLeave::failed:
      // A request dropped unanswered (the list already closed) is a missing
      // answer, not a refusal.
      if (outcome.error && *outcome.error != ApiError::engine_ending()) {
        log_line("關 App:離開練團室失敗,不再等:" + escape_for_log(outcome.error->display()));
        return false;
      }
      break;
    case QuitLeave::no_answer:
      break;
  }
  log_line("關 App:" + window_text(kQuitLeaveWindow) + " 內 API Server 沒回離開練團室,不再等");
  return false;
}

}  // namespace

void tv_engine_free(std::optional<Engine> engine) {
  if (!engine) return;
  const std::shared_ptr<EngineContext> context = engine->context;

  // Goodbye to the collector and the room while every thread still runs; each
  // wait ends 1 s after its request was queued at the latest.
  (void)post_lobby_leave(std::chrono::milliseconds(1000));

  // From the swap on, the other threads no longer treat the member as present.
  const std::optional<std::int64_t> room = room_to_close(*context);
  bool was_present = false;
  {
    const std::lock_guard presence(context->presence_mutex);
    // A report held by a join under way is older than the quit: the join must
    // not bring the member back once the quit has taken them out.
    context->presence_while_joining.reset();
    was_present = context->room_present.exchange(false, std::memory_order_acq_rel);
  }
  if (was_present) {
    // A leave the service refused or left unanswered is not retried there; the
    // relay is told directly instead, so the member does not stay seated until
    // it times the member out.
    if (!room || !context->api || !leave_through_service(*context->api, *room)) Session::leave(*context);
  }

  auto commands_tx = std::move(engine->commands_tx);
  engine->commands_tx.reset();
  std::vector<EngineThread> threads = std::move(engine->threads);
  engine->threads.clear();

  context->closing.store(true, std::memory_order_release);
  if (context->api) {
    context->api->tasks().abort_all();
    if (const auto* tokens = std::get_if<Tokens>(&context->api->auth()); tokens && tokens->source) {
      tokens->source->abort_tasks();
    }
  }
  // The last sender gone, "commands" ends, then "commands-net".
  commands_tx.reset();
  for (EngineThread& thread : threads) (void)thread.join();  // a body's failure was its own to log
  // The JACK listing client's threads would outlive the engine otherwise.
  close_jack_listing();
  stop_ui_events(*context);
  log_line("引擎結束");
  engine.reset();
  clear_engine_running();
}

}  // namespace tova
