#pragma once

// The loop of the thread "events": it hands every text that arrives on the UI
// event channel to the shell's sink and, every 100 ms when the channel is
// empty, ticks: it works out the periodic events and sends the ones that
// changed to the sink itself, without the channel. One thread doing both gives
// the page command results, emotes, fatal errors and the periodic events in one
// ordered stream.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/src/rt/clock.h"
#include "engine/src/events/ui_event_channel.h"
#include "engine/src/events/ui_events.h"

namespace tova {

struct EngineContext;

// Ten ticks a second: level meters and characters move smoothly on the page, and
// the snapshot built at each tick stays a small share of one core.
inline constexpr std::chrono::milliseconds UI_TICK{100};

// Where the pump's time comes from and how it waits on the channel. The engine
// uses the system clock with the channel's own timed wait; tests step a
// ManualClock inside `wait` instead of sleeping.
struct PumpTiming {
  const Clock* clock = nullptr;
  // ["events"] Takes the next text into `out`, waiting at most until `deadline`
  // (on `clock`): a waiting text is always taken first, even after the deadline;
  // `timeout` only with the channel empty at the deadline; `closed` once the
  // channel is closed and drained.
  std::function<UiEventQueue::Wait(UiEventReceiver& receiver, Instant deadline, std::string& out)> wait;
};

// [any-thread] The system clock and the channel's timed wait.
PumpTiming system_pump_timing();

// ["events"] The whole life of "events". Texts from the channel go to the sink
// unchanged, one at a time, in queue order. A tick runs when the channel is
// empty at the tick time; the next tick time is the tick's start plus UI_TICK,
// so a slow tick or a late wake-up pushes later ticks back and missed ticks are
// never made up. A tick turns the weak reference into a strong one for its
// work only and ends the loop when the context is gone.
//
// The tick's events, in this order, none of them through the channel: "state",
// the snapshot (build_snapshot for the reader "events", on the timing's clock)
// without its METER_KEYS, only when it differs (deep equality) from the last one
// the sink took; "meters", those keys, on every tick; "moves", the places of the
// room view's members that have one, only when changed. The first tick always
// sends all three ({} for "moves" outside a room); a snapshot that cannot be
// made is a null "state" and empty "meters". Written by ui_event_text, so text
// that is not UTF-8 reaches the page as U+FFFD rather than stopping the pump.
//
// Returns when the channel is closed and drained or a tick finds the context
// gone; nothing is sent on the way out. No exception leaves it: a sink that
// throws loses the one text it was given, and a tick that throws loses its own
// events (the next tick sends what still differs).
void ui_event_pump(UiEventReceiver receiver, std::weak_ptr<EngineContext> context, UiEventSink sink,
                   PumpTiming timing = system_pump_timing()) noexcept;

}  // namespace tova
