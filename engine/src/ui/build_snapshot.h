#pragma once

// Building the state snapshot from the engine's shared state, and the shell's
// text of it.
//
// Readers of shared state copy what they need under the owner's lock and let go
// before the next owner's lock is taken: the snapshot never holds two owners'
// locks at once, except where the data itself nests them (the audience spots,
// then the roster; the recorder's state lock around its writer's failure or its
// last summary). So a snapshot can neither invert a lock order with the session
// thread, the commands or the audio host, nor stall "events" behind more than one
// owner at a time. The audio callbacks are never waited for: their words are read
// or swapped with atomic operations.

#include <chrono>
#include <string>
#include <string_view>

#include "core/src/rt/clock.h"
#include "engine/src/ui/ui_snapshot.h"

namespace tova {

struct EngineContext;

// The reader names of the engine's own callers; state.get passes the name its
// arguments give.
inline constexpr std::string_view EVENTS_READER = "events";
inline constexpr std::string_view SHELL_READER = "snapshot";

// What a build held, for the benchmark: the longest single lock hold (the wait
// to take it included) and which lock it was.
struct LockHolds {
  std::chrono::nanoseconds longest{0};
  std::string_view lock;  // a static name; empty when no lock was timed
};

// [any-thread: "events", "commands", the shell's runtime] A private copy of
// everything the page shows. `reader` names the caller for the per-reader hold
// of the level meters: each reader sees the highest peak since its own previous
// snapshot, however the readers interleave. Takes the meter words' peaks (they
// are reset to 0). Never fails; absent sources give absent fields or empty
// lists. Blocks while one of the locks it takes is held elsewhere, one at a time.
[[nodiscard]] UiSnapshot build_snapshot(EngineContext& context, std::string_view reader);

// [any-thread] The same on `clock` (monotonic time of the reader table, the
// room opening and the link's age; the sender clock counted from
// process_clock_origin()), timing each lock hold into `holds` when given.
[[nodiscard]] UiSnapshot build_snapshot(EngineContext& context, std::string_view reader, const Clock& clock,
                                        LockHolds* holds = nullptr);

// [any-thread, the shell's runtime] The snapshot for the reader "snapshot" as
// compact text with every record's keys in declaration order (snapshot_text);
// "{}" only when writing it fails (out of memory).
[[nodiscard]] std::string snapshot_json(EngineContext& context);

}  // namespace tova
