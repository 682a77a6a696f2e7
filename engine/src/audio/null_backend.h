#pragma once

// The backend that opens no audio device: one device "Null" (1 in, 2 out) whose
// stream is a clock thread, "null-audio", calling the engine's callbacks at
// 48 kHz and feeding the input a quiet 440 Hz tone so the send path has signal.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/audio/backend.h"

namespace tova {

// The null driver's time: the monotonic clock and a sleep to an instant of it.
class PeriodTimer {
 public:
  virtual ~PeriodTimer() = default;
  // [any-thread]
  virtual Instant now() const noexcept = 0;
  // [any-thread] Returns at or after `deadline`; an interrupted sleep goes on.
  virtual void sleep_until(Instant deadline) noexcept = 0;
};

// [any-thread] The system's monotonic clock and an absolute-time sleep on it.
PeriodTimer& system_period_timer() noexcept;

struct NullDevice {
  std::string name;
  std::uint64_t inputs = 0;  // 0: output only; every null device has two outputs
};

// Shared by a null backend, every plan it returns and every stream it starts.
struct NullState {
  std::mutex mutex;  // guards devices
  std::vector<NullDevice> devices{NullDevice{"Null", 1}};
  std::uint32_t sample_rate = 48000;  // reported for an opened input
};

// What the clock thread calls each period, a period longer than the engine's
// output callback serves in one call (MAX_DEVICE_FRAMES) in several calls.
// [audio-thread]: both run inside a RealtimeScope on "null-audio", flushing
// denormals.
class NullCallbacks {
 public:
  virtual ~NullCallbacks() = default;
  virtual void input(std::span<const float> samples) noexcept = 0;
  virtual void output(std::span<float> samples) noexcept = 0;
};

// The engine's two callbacks as the clock's; a null input callback is skipped.
std::unique_ptr<NullCallbacks> engine_callbacks(std::unique_ptr<InputCallback> input,
                                                std::unique_ptr<OutputCallback> output);

class NullBackend final : public AudioBackend {
 public:
  explicit NullBackend(AudioLog& log = stderr_log(), PeriodTimer& timer = system_period_timer());

  // [any-thread] for all three.
  [[nodiscard]] Result<OpenPlan> open(const OpenRequest& request) override;
  [[nodiscard]] Result<std::vector<DeviceInfo>> devices() override;
  std::vector<InputEntry> inputs(std::optional<AudioSystem> choice) override;

  const std::shared_ptr<NullState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<NullState> state_ = std::make_shared<NullState>();
  AudioLog& log_;
  PeriodTimer& timer_;
};

// [any-thread] The quiet tone fed to the input: frame `n` of a 440 Hz sine at -40
// dBFS (0.01) on a stream of `rate` Hz, starting at 0. Exact for any `n`.
float null_tone(std::uint64_t n, std::uint64_t rate) noexcept;

// Frames per null period: the plan's fixed buffer (0 taken as 1), else 480 (10 ms).
std::uint32_t null_period_frames(const OpenPlan& plan) noexcept;

// [control-thread] Starts "null-audio" for a plan; the handle stops and joins it
// when destroyed. Fails with the system's error when the thread cannot start (the
// callbacks are then dropped).
[[nodiscard]] Result<std::unique_ptr<StreamHandle>> start_null_stream(std::shared_ptr<NullState> state,
                                                                      const OpenPlan& plan,
                                                                      std::unique_ptr<NullCallbacks> callbacks,
                                                                      PeriodTimer& timer);

}  // namespace tova
