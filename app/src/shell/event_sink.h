#pragma once

// Where the engine's UI events go.

#include <string>

namespace tova::app {

// [engine "events" thread] The engine's sink. The page has no bridge to receive
// the events yet, so each text is dropped here; it must never block on the main
// thread, which joins "events" when it frees the engine.
void forward_engine_event(std::string text);

}  // namespace tova::app
