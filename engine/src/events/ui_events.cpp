#include "engine/src/events/ui_events.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/src/json/value.h"
#include "core/src/rt/thread.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/events/ui_event_pump.h"
#include "engine/src/state/log_path.h"

namespace tova {
namespace {

}  // namespace

std::string ui_event_text(std::string_view type, const nlohmann::json& data) {
  // "data" sorts before "type"; nlohmann's objects keep their keys sorted, and
  // the writer turns non-finite numbers into null and never escapes UTF-8.
  std::string out;
  json::Writer w(out, json::value_form);
  w.begin_object();
  w.key("data");
  json::write_value(w, data);
  w.key("type");
  w.string(type);
  w.end_object();
  return out;
}

std::optional<std::string> start_ui_events(const std::shared_ptr<EngineContext>& context, UiEventSink sink) {
  std::lock_guard slot(context->ui_events_mutex);
  if (context->ui_events.has_value()) return std::string("已經有人訂閱事件了");
  UiEventChannel channel = make_ui_event_channel();
  context->ui_events.emplace(std::move(channel.sender));
  std::weak_ptr<EngineContext> weak = context;
  auto thread = start_engine_thread(
      "events", [receiver = std::move(channel.receiver), weak = std::move(weak), sink = std::move(sink)]() mutable {
        ui_event_pump(std::move(receiver), std::move(weak), std::move(sink));
      });
  if (!thread) {
    // The sender stays in the slot; with the receiver gone every event is dropped.
    return thread.error().message;
  }
  std::lock_guard handle(context->events_thread_mutex);
  if (context->events_thread.has_value() && context->events_thread->joinable()) context->events_thread->detach();
  context->events_thread = std::move(*thread);
  return std::nullopt;
}

void emit_ui_event(EngineContext& context, std::string_view type, nlohmann::json data) noexcept {
  try {
    std::lock_guard slot(context.ui_events_mutex);
    if (!context.ui_events.has_value()) return;
    (void)context.ui_events->send(ui_event_text(type, data));
  } catch (...) {
    // Out of memory while writing the text: the event is lost, the emitter goes on.
  }
}

void emit_fatal(EngineContext& context, std::string_view message) noexcept {
  try {
    nlohmann::json data = nlohmann::json::object();
    const auto log = log_file_path();
    data["log"] = log ? nlohmann::json(log->string()) : nlohmann::json(nullptr);
    data["message"] = std::string(message);
    emit_ui_event(context, "fatal", std::move(data));
  } catch (...) {
  }
}

void stop_ui_events(EngineContext& context) noexcept {
  // The sender and the thread that reads its channel leave together, under the
  // slot's lock: a start that comes in between could otherwise put its own
  // thread in the handle first, and the join below would wait on a channel that
  // stays open. The join waits outside both locks, so that emitters and a new
  // start are never held up while the pump hands over its last texts.
  std::optional<EngineThread> thread;
  {
    std::lock_guard slot(context.ui_events_mutex);
    context.ui_events.reset();
    std::lock_guard handle(context.events_thread_mutex);
    thread.swap(context.events_thread);
  }
  if (!thread || !thread->joinable()) return;
  if (thread->is_current()) {
    // The last reference to the context went away on "events" itself.
    thread->detach();
  } else {
    (void)thread->join();  // the pump's failure, if any, was its own to log
  }
}

}  // namespace tova
