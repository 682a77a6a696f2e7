#include "engine/src/events/ui_event_pump.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/room_view.h"
#include "engine/src/ui/build_snapshot.h"
#include "engine/src/ui/spot_value.h"

namespace tova {
namespace {

// The values the sink last took, for the pump's whole life; null before the
// first, so the first tick always sends.
struct LastSent {
  nlohmann::json state;
  nlohmann::json moves;
};

enum class TickEnd : bool { go_on, context_gone };

// The places of the current room view's members that have one; a later entry
// with the same id replaces an earlier one. The room view's lock is held only
// for the copy.
MovesMap room_moves(EngineContext& context) {
  MovesMap moves;
  const std::shared_ptr<Session> session = context.session.load();
  if (session == nullptr) return moves;
  session->room_view.with([&](const std::optional<RoomView>& view) {
    if (!view.has_value()) return;
    for (const RoomMember& member : view->members) {
      if (member.at.has_value()) moves[member.id] = *member.at;
    }
  });
  return moves;
}

// Sends `value` as event `type` when it differs from `last`. It becomes the last
// value only once the sink took it, so a send that threw is tried again at the
// next tick.
void send_if_changed(std::string_view type, nlohmann::json value, nlohmann::json& last, const UiEventSink& sink) {
  if (value == last) return;
  sink(ui_event_text(type, value));
  last = std::move(value);
}

// The snapshot's value form; null when it cannot be made (out of memory), so the
// page is told its state is unknown rather than kept on a stale one.
nlohmann::json state_value(EngineContext& context, const Clock& clock) {
  try {
    return snapshot_to_value(build_snapshot(context, EVENTS_READER, clock));
  } catch (...) {
    return nullptr;
  }
}

TickEnd run_tick(const std::weak_ptr<EngineContext>& weak, const Clock& clock, LastSent& last,
                 const UiEventSink& sink) noexcept {
  try {
    nlohmann::json state;
    nlohmann::json moves;
    {
      const std::shared_ptr<EngineContext> context = weak.lock();
      if (context == nullptr) return TickEnd::context_gone;
      state = state_value(*context, clock);
      moves = moves_to_value(room_moves(*context));
    }  // the strong reference goes before anything is sent
    nlohmann::json meters = state.is_object() ? split_meters(state) : nlohmann::json::object();
    send_if_changed("state", std::move(state), last.state, sink);
    sink(ui_event_text("meters", meters));
    send_if_changed("moves", std::move(moves), last.moves, sink);
  } catch (...) {
    // Out of memory, or the sink threw: this tick's events are lost and the next
    // tick sends whatever still differs.
  }
  return TickEnd::go_on;
}

void forward(const UiEventSink& sink, std::string text) noexcept {
  try {
    sink(std::move(text));
  } catch (...) {
    // A failing sink loses its one text; the page still gets the next ones.
  }
}

}  // namespace

PumpTiming system_pump_timing() {
  PumpTiming timing;
  timing.clock = &system_clock();
  timing.wait = [](UiEventReceiver& receiver, Instant deadline, std::string& out) {
    return receiver.receive_until(deadline, out);
  };
  return timing;
}

void ui_event_pump(UiEventReceiver receiver, std::weak_ptr<EngineContext> context, UiEventSink sink,
                   PumpTiming timing) noexcept {
  try {
    LastSent last;
    Instant next_tick = timing.clock->now();
    std::string text;
    for (;;) {
      switch (timing.wait(receiver, next_tick, text)) {
        case UiEventQueue::Wait::text:
          forward(sink, std::move(text));
          text.clear();
          continue;
        case UiEventQueue::Wait::closed:
          return;
        case UiEventQueue::Wait::timeout:
          break;
      }
      next_tick = timing.clock->now() + UI_TICK;
      if (run_tick(context, *timing.clock, last, sink) == TickEnd::context_gone) return;
    }
  } catch (...) {
    // Only the wait can get here (its mutex failing). "events" ends rather than
    // take the process with it; later events are dropped at sending.
  }
}

}  // namespace tova
