#pragma once

// The UI event channel: every message the engine sends to the page travels as
// one event text through one unbounded queue with any number of senders and one
// receiver, the "events" thread, which hands each text to the shell's sink.
//
// Event text (the page parses it): the compact JSON object {"data":...,"type":...}
// with the keys of every object at every depth in ascending byte order, text as
// UTF-8 (not \u-escaped), numbers that are not finite written as null.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/src/events/ui_event_channel.h"

namespace tova {

struct EngineContext;

// The shell's sink: called with one event text at a time, only on "events".
using UiEventSink = std::function<void(std::string text)>;

// [any-thread] The text of the event {"data": data, "type": type}. Every event
// text is written here, never by nlohmann's dump, which throws on text that is
// not UTF-8 (file, device and system names on Linux are bytes): such bytes come
// out as U+FFFD.
std::string ui_event_text(std::string_view type, const nlohmann::json& data);

// [control-thread] Creates the channel, fills the context's `ui_events` slot and
// starts the "events" thread (which holds only a weak reference to the context).
// Error texts: "已經有人訂閱事件了" when the slot already holds a sender (the
// sink is released, the running channel untouched), or the system's description
// when the thread cannot be started.
[[nodiscard]] std::optional<std::string> start_ui_events(const std::shared_ptr<EngineContext>& context,
                                                         UiEventSink sink);

// [any-thread] Queues one event; dropped silently when the slot is empty (before
// start, after release) or the receiver is gone. Texts enter the queue in the
// order their emitters took the slot's lock.
void emit_ui_event(EngineContext& context, std::string_view type, nlohmann::json data) noexcept;

// [any-thread] Queues "fatal" with {"log": the engine log's path or null,
// "message": message}. Writes no log line of its own.
void emit_fatal(EngineContext& context, std::string_view message) noexcept;

// [control-thread] The release step's part: empties `ui_events` (closing the
// channel) and takes out the "events" thread in one step, then joins that
// thread, which first delivers what was queued. A start that follows at once
// keeps its own subscription: only the thread of the closed channel is joined.
void stop_ui_events(EngineContext& context) noexcept;

}  // namespace tova
