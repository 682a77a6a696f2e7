/*
 * Ends the path of the engine's UI events by discarding each text.
 */
#include "app/src/shell/event_sink.h"

namespace tova::app {

void forward_engine_event(std::string text) { (void)text; }

}  // namespace tova::app
