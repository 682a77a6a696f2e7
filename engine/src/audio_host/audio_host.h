#pragma once

// The engine's owner of its audio devices: the open request, the backend, the
// running streams and the bookkeeping with which the device supervisor watches
// and reopens them. Built by the "audio" thread once the member is signed in and
// stepped by it every 100 ms; everything here runs on that thread
// ([control-thread] below means the "audio" thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/error.h"
#include "core/src/mix/conceal.h"
#include "core/src/mix/jitter.h"
#include "core/src/packet.h"
#include "core/src/rt/clock.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio_host/host_env.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/settings/settings.h"

namespace tova {

// The engine's jitter and test options.
struct JitterArgs {
  double initial_ms = 10.0;
  double quantile = 0.999;  // share of late arrivals the queue must cover
  double max_ms = 25.0;     // upper limit of the queue
  bool fixed = false;
  ConcealMode conceal = ConcealMode::decay;
  std::optional<double> test_glitch_s;
  Codec codec = Codec::OpusCustom;
  bool hear_self = false;  // play the member's own stream as it comes back through the relay
  float others_db = 0.0f;
  std::optional<std::filesystem::path> input_file;  // a 48 kHz 16-bit WAV replacing the capture

  bool operator==(const JitterArgs&) const = default;
};

// [any-thread] The receive slots' configuration for a block of `frame_size`
// frames; margin 480 (the opening sets it from the plan).
JitterConfig jitter_config_from(const JitterArgs& args, std::uint64_t frame_size) noexcept;
// [any-thread] The test-glitch interval in microseconds: none without the option,
// 0 (no glitches) for a value not above 0 or NaN, the largest for one too large.
std::optional<std::uint64_t> test_glitch_interval_us(const JitterArgs& args) noexcept;

enum class OutputOnly : bool { no, yes };

// The supervisor's pending automatic switch.
struct SwitchTarget {
  std::string name;
  Instant first_attempt{};
  std::uint32_t attempts = 0;
};

// The largest block the opening accepts: a stereo frame must fit the input
// callback's 512-sample frame buffer and a PCM frame one datagram.
inline constexpr std::uint32_t MAX_BLOCK_FRAMES = 256;

class AudioHost {
 public:
  // [control-thread] Opens the devices of `request` on `backend`. The error is the
  // backend's, the block limit's or the opening's; nothing stays open then.
  [[nodiscard]] static Result<std::unique_ptr<AudioHost>> create(std::shared_ptr<EngineContext> context,
                                                                 std::unique_ptr<AudioBackend> backend,
                                                                 OpenRequest request, JitterArgs args, HostEnv env);
  AudioHost(const AudioHost&) = delete;
  AudioHost& operator=(const AudioHost&) = delete;
  ~AudioHost();

  // [control-thread] Assembles both callbacks for `plan` and starts its streams,
  // publishing what was opened in the context. On error the running streams stay
  // as they were.
  [[nodiscard]] std::optional<Error> open(const OpenPlan& plan, OutputOnly output_only);
  // [control-thread] Stops the running streams and opens `r` instead; `request`
  // becomes `r` on success only. On error no stream runs.
  [[nodiscard]] std::optional<Error> reopen(const OpenRequest& r);
  // [control-thread] These devices run output-only because the input failed to
  // open with them, not because the microphone was never opened: the
  // supervisor's look for inputs opens it again once it can (a JACK server
  // that refused a client while starting or busy takes it a moment later).
  void wait_for_input();
  // [control-thread] One supervisor pass.
  void step();
  // [control-thread] Opens `q`, once more after spare_delay, and returns to the
  // previous devices when both fail. True when the devices now run with `q`.
  bool switch_input(const OpenRequest& q, const std::string& label);

  // Read by the "audio" thread's diagnosis and by tests.
  const OpenRequest& request() const noexcept { return request_; }
  bool has_stream() const noexcept { return stream_ != nullptr; }
  std::uint64_t input_channels() const noexcept { return input_channels_; }
  std::uint32_t input_failures() const noexcept { return input_failures_; }
  bool gave_up() const noexcept { return gave_up_; }
  bool forced_output_only() const noexcept { return forced_output_only_; }
  const std::optional<std::string>& lost_input_name() const noexcept { return lost_input_name_; }
  const std::string& display_name() const noexcept { return display_name_; }
  const JitterConfig& jitter_config() const noexcept { return jitter_config_; }
  std::uint64_t frame_size() const noexcept { return frame_size_; }
  bool input_active() const noexcept { return input_active_; }
  Instant audio_clock_origin() const noexcept { return audio_clock_origin_; }
  AudioBackend& backend() noexcept { return *backend_; }

 private:
  AudioHost(std::shared_ptr<EngineContext> context, std::unique_ptr<AudioBackend> backend, OpenRequest request,
            JitterArgs args, HostEnv env);

  struct SavedMask {
    std::uint64_t mask = 0;
    bool stereo = false;
  };
  SavedMask saved_input_mask(const OpenPlan& plan) const;
  std::optional<std::vector<std::uint32_t>> saved_output_channels(const std::string& output_device) const;
  void apply_input_mask(SavedMask saved);
  void choose_output_pair(const OpenPlan& plan);
  void save_mic_opened();
  // Loads the settings file and, when it is there and readable and `wants` says a
  // change is due, applies `change` through the one serialised read-modify-write.
  // A save error is logged as "{what}存不了:{}".
  void save_choice(std::string_view what, const std::function<bool(const Settings&)>& wants,
                   const std::function<void(Settings&)>& change);

  // Supervisor stages (supervisor.cpp).
  void serve_device_request(const DeviceRequest& request);
  void handle_failure(const std::string& cause);
  void reopen_logged(const OpenRequest& r);
  // Stops the running streams (waiting for their threads) and restarts the
  // watch of their callbacks.
  void release_stream();
  void give_up(const std::string& cause);
  void check_recording_interface();
  void tail();
  void echo_test();
  void save_choices();
  void follow_capture();
  Instant now() const noexcept { return env_.clock->now(); }

  OpenRequest request_;
  JitterArgs jitter_args_;
  Instant audio_clock_origin_;
  JitterConfig jitter_config_;
  std::shared_ptr<EngineCounters> counters_;
  std::uint64_t frame_size_ = 64;
  std::uint64_t output_first_ = 0;
  bool output_has_second_ = true;
  std::uint64_t output_second_ = 1;
  std::string input_name_;
  std::string display_name_;
  std::optional<std::string> output_choice_device_;
  std::optional<SwitchTarget> switch_target_;
  std::optional<std::string> lost_input_name_;
  Instant opened_at_;
  std::chrono::nanoseconds spare_delay_ = std::chrono::seconds(1);
  std::chrono::nanoseconds stall_timeout_ = std::chrono::seconds(8);
  std::chrono::nanoseconds hotplug_interval_ = std::chrono::seconds(1);
  std::uint64_t last_callback_count_ = 0;
  Instant callback_seen_at_;
  // The pass that first saw output callbacks move since the last opening, and
  // since which every pass has seen them move (FLOW_GAP apart at most); none
  // until then.
  std::optional<Instant> flowing_since_;
  // The last capture switch error line written; empty once a switch worked.
  std::string capture_error_;
  std::uint32_t input_failures_ = 0;
  Instant last_failure_at_;
  std::optional<Instant> last_hotplug_check_;
  std::uint64_t saved_mask_ = 0;
  bool saved_stereo_ = false;
  std::shared_ptr<EngineContext> context_;
  std::unique_ptr<AudioBackend> backend_;
  std::unique_ptr<StreamHandle> stream_;
  std::uint64_t input_channels_ = 0;
  std::uint32_t pass_count_ = 0;
  bool input_active_ = true;
  bool gave_up_ = false;
  bool shared_mode_host_ = false;
  bool failed_soon_ = false;
  bool hotplug_enabled_ = false;
  bool persist_choices_ = false;
  bool mic_opened_ = true;
  bool forced_output_only_ = false;
  HostEnv env_;
};

// [any-thread] The output pair of an output.set list (1-based channels) on a
// device of `output_channels`: (first, second) 0-based, or the member's error.
Result<std::pair<std::uint64_t, std::optional<std::uint64_t>>> check_output_channel(
    const std::vector<std::uint64_t>& channels, std::uint64_t output_channels);

// [any-thread] The output.set command: checks the list against the context's
// output channel count and stores the pair; the error message otherwise.
std::optional<std::string> parse_output_channels(const std::vector<std::uint64_t>& channels,
                                                 EngineContext& context);

// [any-thread] "Input 1、Input 3" for channels 0 and 2.
std::string channel_labels(const std::vector<std::uint32_t>& channels);

// The device to switch to while an input runs, or none.
std::optional<std::string> choose_interface(const std::optional<std::string>& wanted, const std::string& current,
                                            const std::vector<InputEntry>& entries);
// The device to switch to while the devices run output-only, or none.
std::optional<std::string> choose_input(const std::optional<std::string>& wanted,
                                        const std::vector<InputEntry>& entries);

}  // namespace tova

namespace tova {

// [control-thread] The input.restore command: ends an echo pause. The echo marks
// are cleared and tested afresh; a selection the pause saved is sent again.
void input_restore(EngineContext& context, const std::function<void()>& announce_state);

}  // namespace tova
