#pragma once

// The DAW device: the engine's third driver of its two callbacks, beside device
// streams and the null clock. Its thread, "daw-audio", waits for each block the
// DAW's plug-in writes into the send ring, runs the input callback on it and the
// output callback for as many frames, and writes the engine's output into the
// return ring. While the DAW delivers nothing it keeps the callbacks going with
// silence at the DAW's block pace. It ends with a reopen event when the plug-in
// goes away, another app takes the link, or the DAW's rate or block size changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/src/rt/clock.h"
#include "daw-link/src/lib/header.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio/daw/app_end.h"

namespace tova {

// The texts the device reports; the supervisor shows them.
inline constexpr std::string_view DAW_LOST_TEXT = "DAW 外掛斷線了(拔掉外掛或關掉 DAW)";
inline constexpr std::string_view DAW_TAKEN_TEXT = "另一個 Tova Lune 正在用 DAW 外掛";

// Frames of a DAW block the thread handles at most per iteration; a larger
// backlog is worked off over several. Also the largest fixed buffer it asks for.
inline constexpr std::uint32_t DAW_MAX_FRAMES = 2048;
static_assert(DAW_MAX_FRAMES <= MAX_DEVICE_FRAMES, "a DAW block must fit one output callback");
// Block size assumed while the DAW has not told one (block_frames 0).
inline constexpr std::uint32_t DAW_DEFAULT_FRAMES = 128;

// How "daw-audio" waits for the DAW between blocks. The real one waits on the
// link's wake word (futex, or 500 µs polling); tests step a manual clock instead.
class DawWaiter {
 public:
  virtual ~DawWaiter() = default;
  // [audio-thread] Called outside the real-time scope: returns when the send ring
  // may hold frames or `timeout` has passed (see daw::wait_for_send).
  virtual void wait(daw::DawLinkHeader& h, std::uint32_t seen_wake, std::chrono::nanoseconds timeout) noexcept = 0;
};

// [any-thread] The wait on the wake word.
DawWaiter& system_daw_waiter() noexcept;

// What a DAW device runs against: its log, its clocks (the monotonic clock for
// pacing, the wall clock for heartbeats), its wait and the process's OWN_TOKENS.
struct DawDeps {
  AudioLog* log = &stderr_log();
  const Clock* clock = &system_clock();
  DawWaiter* waiter = &system_daw_waiter();
  OwnTokens* tokens = &own_tokens();
};

// The thread's line about its priority: SCHED_FIFO set (no error) or not (the
// errno value of pthread_setschedparam, the thread then runs at normal priority).
std::string daw_priority_line(std::optional<int> error, std::chrono::nanoseconds period);

// [any-thread] Heartbeat milliseconds of a clock's wall time.
std::uint64_t link_now_ms(const Clock& clock) noexcept;

// What the thread calls per block. [audio-thread]: both run inside a
// RealtimeScope on "daw-audio", flushing denormals.
class DawCallbacks {
 public:
  virtual ~DawCallbacks() = default;
  // Interleaved stereo from the DAW (or silence); no latency is reported.
  virtual void input(std::span<const float> samples) noexcept = 0;
  // Interleaved stereo to fill; `delay` is one DAW block for a DAW block, none for
  // a silence period.
  virtual void output(std::span<float> samples, std::optional<PlaybackDelay> delay) noexcept = 0;
};

// The engine's two callbacks as the device's; a null input callback is skipped.
std::unique_ptr<DawCallbacks> daw_engine_callbacks(std::unique_ptr<InputCallback> input,
                                                   std::unique_ptr<OutputCallback> output);

// The plan's stream opener: the link path and the DAW's rate at open.
struct DawDriver {
  std::filesystem::path path;
  std::uint32_t rate = 48000;
  DawDeps deps;
};

// [control-thread] open_daw_device: opens its own mapping of the link, claims the
// app side (refused with "另一個 Tova Lune 正在用 DAW 外掛" while another app end
// holds it fresh) and starts "daw-audio" with a block size of the plan's fixed
// buffer (128 when unset). The handle stops and joins the thread when destroyed.
// Its take_log_line gives what the thread has to say, which it never writes
// itself: its priority line at start; every 10 s with blocks "DAW 外掛:晚交 N 次 /
// 最慢 X ms"; and every 10 s with repairs the count of send ring indices the
// plug-in left impossible (resynchronised, see daw::ring_resync_read). On every
// error the callbacks are dropped.
[[nodiscard]] Result<std::unique_ptr<StreamHandle>> open_daw_device(const DawDriver& driver, const OpenPlan& plan,
                                                                    std::unique_ptr<DawCallbacks> callbacks);

}  // namespace tova
