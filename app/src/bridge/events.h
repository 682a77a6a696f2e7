#pragma once

// Events to the page ("tv", "youtube", "update-progress", "file-drop"): one
// queue from any number of threads to the main thread, which hands them to the
// view in the order they were queued. Queuing never waits for the main thread: the main thread joins
// the engine's "events" thread when it frees the engine, and an event queued
// during that join simply waits in the queue.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tova::app {

struct PageEvent {
  std::string name;
  std::string payload;  // a JSON value
};

// [main-thread, start-up] Where the queued events go, a batch at a time, in
// order; before it is set they are dropped.
void set_event_delivery(std::function<void(std::vector<PageEvent>&)> deliver);

// [any-thread] Queues event `name` with `payload` (a JSON value).
void emit(std::string_view name, std::string payload);

// [engine "events" thread] The engine's sink. An "open_url" event opens its
// address outside (http and https only) before it goes on; every event reaches
// the page as "tv" with its text as a JSON string. Only a text holding the
// quoted word "open_url" is parsed: the meters every 100 ms never are.
void forward_engine_event(std::string text);

}  // namespace tova::app
