#include "engine/src/context/engine_context.h"

#include "engine/src/events/ui_events.h"

namespace tova {

Instant process_clock_origin() noexcept {
  static const Instant origin = std::chrono::steady_clock::now();
  return origin;
}

EngineContext::EngineContext(std::shared_ptr<Session> lobby, std::shared_ptr<EngineCounters> counters_in)
    : session(std::move(lobby)), counters(std::move(counters_in)) {
  if (counters == nullptr) counters = std::make_shared<EngineCounters>();
}

EngineContext::~EngineContext() { stop_ui_events(*this); }

}  // namespace tova
