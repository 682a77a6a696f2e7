/*
 * Turns a failed start into JSON text for the page, and ends a running engine.
 */
#include "app/src/shell/engine_slot.h"

#include "core/src/json/writer.h"

namespace tova::app {

std::string StartError::json() const {
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("log");
  writer.string(log);
  writer.key("message");
  writer.string(message);
  writer.end_object();
  return out;
}

void stop_engine(EngineSlot* slot) {
  // take() releases the slot's mutex before it returns, so the free below holds up no user of the
  // slot.
  std::optional<Engine> engine = slot != nullptr ? slot->take() : std::nullopt;
  tv_engine_free(std::move(engine));
}

}  // namespace tova::app
