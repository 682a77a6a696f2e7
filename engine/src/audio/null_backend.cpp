/*
 * Runs the engine's audio with no sound card. Opening a backend picks an entry from a shared
 * device list and returns a plan, whose stream_opener starts a clock thread. Once per period that
 * thread hands a generated tone to the input callback and a zeroed buffer to the output callback,
 * then sleeps until the next deadline. The backend, its plans and its streams share one NullState,
 * while a stream handle and its thread share two atomic flags, one to stop and one to gate the
 * input. Destroying the handle sets the stop flag and joins the thread.
 */
#include "engine/src/audio/null_backend.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/src/rt/realtime_scope.h"
#include "core/src/rt/thread.h"

namespace tova {
namespace {

// The output side's clock rate. Period length and input frame counts are derived from it in
// integer arithmetic, so no rounding error builds up in the input count.
constexpr std::uint64_t ENGINE_RATE_HZ = 48000;
constexpr std::uint32_t DEFAULT_PERIOD_FRAMES = 480;  // 10 ms at 48 kHz
// -40 dBFS: audible on the meters, never loud.
constexpr float TONE_LEVEL = 0.01f;
constexpr std::uint64_t TONE_HZ = 440;
constexpr float TWO_PI = 6.28318531f;

class SystemPeriodTimer final : public PeriodTimer {
 public:
  // Must read the same clock that sleep_until waits on, because the clock thread compares the two
  // to decide whether it is late.
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) noexcept override {
    // steady_clock is CLOCK_MONOTONIC; an absolute deadline makes an interrupted
    // sleep go on with exactly the remaining time.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The nanosecond field must stay below one second, so the count is split: 2,500,000,000 ns
    // becomes 2 s and 500,000,000 ns.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // clock_nanosleep returns its error number rather than setting errno. An interruption repeats
    // the wait; any other result ends it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
};

// Adapts the engine's callbacks to the clock's interface. Either pointer may be null, and that
// direction then does nothing. No playback or capture delay is passed, as there is no hardware to
// time.
class EngineCallbacks final : public NullCallbacks {
 public:
  EngineCallbacks(std::unique_ptr<InputCallback> input, std::unique_ptr<OutputCallback> output)
      : input_(std::move(input)), output_(std::move(output)) {}
  void input(std::span<const float> samples) noexcept override {
    if (input_) input_->call(samples, std::nullopt);
  }
  void output(std::span<float> samples) noexcept override {
    if (output_) output_->call(samples, std::nullopt);
  }

 private:
  std::unique_ptr<InputCallback> input_;
  std::unique_ptr<OutputCallback> output_;
};

// Everything the clock thread owns.
struct NullClock {
  std::unique_ptr<NullCallbacks> callbacks;
  std::uint64_t frames = DEFAULT_PERIOD_FRAMES;  // F, output frames per period
  std::uint64_t input_rate = ENGINE_RATE_HZ;      // Ri
  // 0 for an output-only stream: no input buffer is allocated and the input half of each period is
  // skipped.
  std::uint64_t input_channels = 0;               // C
  std::chrono::nanoseconds period{};              // P
  // Shared with the NullStream, because the clock itself is moved into the thread and can't be
  // reached from outside afterwards.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> input_active;
  std::shared_ptr<NullState> state;
  // Borrowed: the timer must outlive the thread.
  PeriodTimer* timer = nullptr;

  // [audio-thread] Runs until the stop flag is seen, tested before the first
  // period and after each.
  void run() {
    const rt::ThreadSetUp thread_set_up("null-audio");
    // At most ⌈F × Ri / 48000⌉ input frames come in one period (the carry stays
    // below 48000).
    const std::uint64_t input_frames =
        std::max((frames * input_rate + ENGINE_RATE_HZ - 1) / ENGINE_RATE_HZ, frames);
    // Both buffers are allocated before the loop, so no period has to allocate. The tone is
    // written to the first channel of each frame; further channels keep these zeros.
    std::vector<float> in(input_channels == 0 ? 0 : input_frames * input_channels, 0.0f);
    std::vector<float> out(frames * 2, 0.0f);
    Instant t = timer->now();
    std::uint64_t carry = 0;
    std::uint64_t n = 0;  // tone frames so far; never wraps in practice
    while (!stop->load(std::memory_order_acquire)) {
      if (input_channels != 0 && input_active->load(std::memory_order_acquire)) {
        // The remainder is carried so that the input rate holds over time. With 128 frames at
        // 44100 Hz, the first period gives 5,644,800 / 48000 = 117 frames and carries 28,800; the
        // second gives 118 and carries 9,600. While input is inactive neither the carry nor the
        // tone position moves.
        carry += frames * input_rate;
        const std::uint64_t m = carry / ENGINE_RATE_HZ;
        carry %= ENGINE_RATE_HZ;
        for (std::uint64_t i = 0; i < m; ++i, ++n) in[i * input_channels] = null_tone(n, input_rate);
        // Opened after the tone is generated, so the scope covers just the callback, in pieces.
        // Piece offsets and lengths count frames and are multiplied by the channel count to index
        // samples.
        const rt::RealtimeScope rt;
        const rt::FlushDenormalsScope denormals;
        for_each_device_piece(m, [&](std::size_t first, std::size_t k) {
          callbacks->input(std::span<const float>(in.data() + first * input_channels, k * input_channels));
        });
      }
      std::fill(out.begin(), out.end(), 0.0f);
      {
        const rt::RealtimeScope rt;
        const rt::FlushDenormalsScope denormals;
        // What it writes goes nowhere.
        for_each_device_piece(frames, [&](std::size_t first, std::size_t k) {
          callbacks->output(std::span<float>(out.data() + 2 * first, 2 * k));
        });
      }
      // Drift-free while the thread keeps up; a late period restarts the schedule
      // from now rather than running periods back to back.
      const Instant deadline = t + period;
      // With a 10 ms period starting at 0, 3 ms of work sleeps to 10 and the next period counts
      // from 10 even if the wake-up was late. With 12 ms of work there is no sleep, and the next
      // deadline is 22.
      if (timer->now() < deadline) {
        timer->sleep_until(deadline);
        t = deadline;
      } else {
        t = timer->now();
      }
    }
  }
};

// Owns the running clock thread. The thread must be joined before its std::thread member is
// destroyed, since destroying a joinable one terminates the process.
class NullStream final : public StreamHandle {
 public:
  NullStream(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> input_active,
             std::shared_ptr<NullState> state, std::thread thread)
      : stop_(std::move(stop)), input_active_(std::move(input_active)), state_(std::move(state)),
        thread_(std::move(thread)) {}
  ~NullStream() override {
    // Has to precede the join, which would otherwise wait forever on a loop that never sees the
    // flag. For the same reason the handle must not be destroyed on the clock thread.
    stop_->store(true, std::memory_order_release);
    thread_.join();  // noticed within one period
  }
  std::optional<Error> set_input_active(InputActivity activity) override {
    // Takes effect at the start of the next period; output periods go on regardless.
    input_active_->store(activity == InputActivity::active, std::memory_order_release);
    return std::nullopt;
  }
  std::optional<StreamEvent> take_event() override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> input_active_;
  std::shared_ptr<NullState> state_;
  std::thread thread_;
};

}  // namespace

// A rate of 0 gives silence, as the remainder below would divide by it. At 48000 Hz, frame 100
// lies at 44000/48000 of a cycle, or 330 degrees, so the sample is 0.01 × -0.5 = -0.005; frame
// 48100 gives the same.
float null_tone(std::uint64_t n, std::uint64_t rate) noexcept {
  if (rate == 0) return 0.0f;
  // The tone has a whole number of cycles per second, so only the frame's place
  // within its second counts: the cycles' fraction is exact in integers and the
  // single-precision phase stays within [0, 2π), as precise at any hour as at
  // the first frame (from the count itself the phase would lose the tone after
  // about 20 minutes).
  const std::uint64_t cycle_position = n % rate * TONE_HZ % rate;  // in 1/rate cycles
  return TONE_LEVEL * std::sin(static_cast<float>(cycle_position) * (TWO_PI / static_cast<float>(rate)));
}

PeriodTimer& system_period_timer() noexcept {
  static SystemPeriodTimer timer;
  return timer;
}

std::unique_ptr<NullCallbacks> engine_callbacks(std::unique_ptr<InputCallback> input,
                                                std::unique_ptr<OutputCallback> output) {
  return std::make_unique<EngineCallbacks>(std::move(input), std::move(output));
}

NullBackend::NullBackend(AudioLog& log, PeriodTimer& timer) : log_(log), timer_(timer) {}

// Chooses the device under the lock and copies it, so the rest works on the copies. A requested
// name matches as a case-sensitive substring and must belong to a device with inputs. Failing
// that, the first device with inputs is taken, then the first device of the list; an empty list is
// an error.
Result<OpenPlan> NullBackend::open(const OpenRequest& request) {
  std::optional<NullDevice> input;
  NullDevice output;
  {
    const std::lock_guard lock(state_->mutex);
    const auto& devices = state_->devices;
    const auto with_inputs = [](const NullDevice& d) { return d.inputs > 0; };
    auto chosen = devices.end();
    if (request.input_device) {
      chosen = std::find_if(devices.begin(), devices.end(), [&](const NullDevice& d) {
        return with_inputs(d) && d.name.find(*request.input_device) != std::string::npos;
      });
      // A strict request refuses the fallback, but only when a device was named.
      if (chosen == devices.end() && request.strict) {
        return fail(fmt::format(
            "ASIO 驅動「{}」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試",
            *request.input_device));
      }
    }
    if (chosen == devices.end()) chosen = std::find_if(devices.begin(), devices.end(), with_inputs);
    if (chosen != devices.end()) {
      output = *chosen;
      // An output-only request still takes its output from the chosen device; leaving input empty
      // later gives the plan zero input channels.
      if (!request.output_only) input = *chosen;
    } else if (!devices.empty()) {
      output = devices.front();
    } else {
      return fail("找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)");
    }
  }

  OpenPlan plan;
  if (input) {
    if (request.input_channel) {
      const std::uint64_t k = *request.input_channel;
      // Requested channels count from 1. Testing 0 first keeps k - 1 from wrapping. On a device
      // with 2 inputs, 2 becomes index 1 and 3 is refused.
      if (k == 0 || k - 1 >= input->inputs) {
        return fail(fmt::format("{} 只有 {} 個輸入,--input 要在 1\u2013{} 之間", input->name, input->inputs,
                                input->inputs));
      }
      plan.input_channel_index = k - 1;
    } else if (input->inputs == 1) {
      plan.input_channel_index = 0;
    }
  } else {
    log_.write(fmt::format("{},只開輸出「{}」\n", request.output_only ? "還沒開過麥克風" : "沒有輸入裝置",
                           output.name));
  }

  plan.display_name = output.name;
  plan.input_device_name = input ? input->name : "";
  plan.backend_name = "Null";
  plan.output_device_name = output.name;
  if (request.buffer_mode == BUFFER_MODE_BLOCK) plan.fixed_buffer = request.block_frames;
  if (request.buffer_mode == BUFFER_MODE_EXPLICIT) plan.fixed_buffer = request.buffer_frames;
  plan.input_channels = input ? input->inputs : 0;
  plan.output_channels = 2;
  plan.requested_buffer_frames = request.block_frames;
  plan.input_rate = input ? state_->sample_rate : 48000;
  plan.output_rate = 48000;
  // The opener holds the shared state, so the plan can outlive the backend, but it keeps the timer
  // as a plain pointer that must still be valid when the stream is started and while it runs.
  plan.stream_opener = [state = state_, timer = &timer_](const OpenPlan& p, std::unique_ptr<InputCallback> in,
                                                         std::unique_ptr<OutputCallback> out) {
    return start_null_stream(state, p, engine_callbacks(std::move(in), std::move(out)), *timer);
  };
  return plan;
}

Result<std::vector<DeviceInfo>> NullBackend::devices() {
  const std::lock_guard lock(state_->mutex);
  std::vector<DeviceInfo> out;
  for (const NullDevice& d : state_->devices) {
    out.push_back(DeviceInfo{d.name, "Null", static_cast<std::uint16_t>(d.inputs), 2});
  }
  return out;
}

std::vector<InputEntry> NullBackend::inputs(std::optional<AudioSystem> /*choice: ignored*/) {
  const std::lock_guard lock(state_->mutex);
  std::vector<InputEntry> out;
  for (const NullDevice& d : state_->devices) out.push_back(InputEntry{d.name, d.inputs > 0, d.inputs > 0});
  return out;
}

std::uint32_t null_period_frames(const OpenPlan& plan) noexcept {
  if (!plan.fixed_buffer) return DEFAULT_PERIOD_FRAMES;
  // A period of zero frames would have no length, and the clock thread would spin without
  // sleeping.
  return std::max<std::uint32_t>(*plan.fixed_buffer, 1);
}

Result<std::unique_ptr<StreamHandle>> start_null_stream(std::shared_ptr<NullState> state, const OpenPlan& plan,
                                                        std::unique_ptr<NullCallbacks> callbacks, PeriodTimer& timer) {
  NullClock clock;
  clock.frames = null_period_frames(plan);
  // Rounded down to whole nanoseconds: 480 frames give exactly 10,000,000 ns, 128 frames give
  // 2,666,666 ns.
  clock.period = std::chrono::nanoseconds(clock.frames * 1'000'000'000ull / ENGINE_RATE_HZ);
  clock.input_channels = plan.input_channels;
  clock.input_rate = plan.input_rate;
  clock.callbacks = std::move(callbacks);
  clock.stop = std::make_shared<std::atomic<bool>>(false);
  clock.input_active = std::make_shared<std::atomic<bool>>(true);
  clock.state = state;
  clock.timer = &timer;
  // These copies are taken before the clock is moved into the thread's lambda, which empties its
  // pointers.
  auto stop = clock.stop;
  auto active = clock.input_active;
  try {
    std::thread thread([clock = std::move(clock)]() mutable { clock.run(); });
    return std::make_unique<NullStream>(std::move(stop), std::move(active), std::move(state), std::move(thread));
  } catch (const std::system_error& e) {
    // Reached when the system refuses the thread. The callbacks went into the lambda and are
    // destroyed with it.
    return fail(e.what());
  }
}

}  // namespace tova
