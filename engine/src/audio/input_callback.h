#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "core/src/mix/resample.h"
#include "core/src/opus.h"
#include "core/src/packet.h"
#include "core/src/rt/clock.h"
#include "engine/src/audio/input_detector.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/record/wav.h"

namespace tova {

// The interval from a buffer's capture to the call that delivers it, as a driver
// reports it.
struct CaptureLatency {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// What the audio opening fixes for one input stream.
struct InputSetup {
  std::uint32_t device_rate = 48000;
  std::uint64_t device_channels = 1;  // at least 1
  // Frames per datagram: the requested device buffer, 1..256 (the opening
  // refuses larger ones, so a stereo frame fits the 512-sample frame buffer and a
  // PCM frame the 548-byte datagram).
  std::uint64_t frame_size = 64;
  // The codec option: Opus Custom is used only at 64-frame frames; every other
  // size, and Pcm16, sends 16-bit PCM.
  Codec codec = Codec::OpusCustom;
  // The input-file option: a clip at 48 kHz that replaces what the device
  // captures, looped.
  std::optional<PcmClip> test_clip;
  std::string test_clip_name;
  const Clock* clock = nullptr;  // the system clock when null
  Instant audio_clock_origin{};  // shared with the output callback
};

// The sending half of the engine: turns every captured block into the member's
// outgoing stream. Each call:
//
//   test clip    optionally replaces the captured samples
//   statistics   latency, call interval and size, peak meters, 10 ms levels
//   choice       the selected channels, or detection while none are selected
//   signal       sum of the chosen channels, mono or an aligned stereo pair,
//                soft-limited only where two or more channels were summed,
//                converted to 48 kHz
//   taps         every pair to the recording's own-input ring, the broadcast's
//                own track and the monitor's own track (zeros while not sent)
//   send         frames of `frame_size` pairs, encoded and sealed on the
//                session's Link, sent to the relay while the member may be heard
//
// Non-finite captured samples count as 0 from the meters on.
//
// Made by the audio opening for one stream and handed to the driver that runs
// it; one call at a time. Never blocks, allocates nothing after create(); the
// shared objects it pins for a call are released on other threads.
class InputCallback {
 public:
  static constexpr std::size_t FRAME_BUFFER_SAMPLES = 512;  // 256 stereo pairs
  // At most this many 48 kHz pairs leave per input frame (a device at 6 kHz).
  static constexpr std::size_t MAX_PAIRS_PER_FRAME = 8;
  static constexpr std::size_t TEST_CLIP_FRAMES = 8192;  // per call

  // [control-thread] Allocates the encoders (Opus at 64 frames only), the test
  // clip's scratch and the detector. The error is an encoder's creation failure.
  [[nodiscard]] static Result<std::unique_ptr<InputCallback>> create(std::shared_ptr<EngineContext> context,
                                                                     InputSetup setup);

  InputCallback(const InputCallback&) = delete;
  InputCallback& operator=(const InputCallback&) = delete;

  // [audio-thread] One device period: `samples` interleaved, device channels per
  // frame (a trailing partial frame is ignored).
  void call(std::span<const float> samples, std::optional<CaptureLatency> latency) noexcept;

  // For tests and the benchmark.
  std::uint32_t frame_counter() const noexcept { return frame_counter_; }
  const InputDetector& detector() const noexcept { return detector_; }

 private:
  InputCallback(std::shared_ptr<EngineContext> context, InputSetup setup);

  // This call's taps; each empty when absent or busy.
  struct Taps {
    std::optional<OwnTrack::Writer> recorder;
    std::optional<OwnTrack::Writer> broadcast;
    std::optional<OwnTrack::Writer> monitor;
    bool any() const noexcept { return recorder || broadcast || monitor; }
  };
  enum class Sending : bool { blocked, allowed };

  std::span<const float> apply_test_clip(std::span<const float> samples) noexcept;
  void meter(const float* samples, std::size_t frames, std::uint64_t now_us) noexcept;
  // The selected mask, after detection when none is selected; 0 when nothing is
  // to be done.
  std::uint64_t choose_channels(const float* samples, std::size_t frames) noexcept;
  void push_pair(float left, float right, Taps& taps, Sending sending, Session& session,
                 std::uint32_t sender_clock) noexcept;

  std::shared_ptr<EngineContext> context_;
  std::shared_ptr<EngineCounters> counters_;
  const Clock& clock_;
  Instant audio_origin_;
  std::uint64_t device_channels_;
  std::uint64_t frame_size_;

  std::optional<std::uint64_t> previous_call_us_;
  CatmullRomResampler resample_left_;
  CatmullRomResampler resample_right_;
  InputDetector detector_;
  std::uint32_t generation_seen_ = 0;

  struct TestInput {
    std::string name;
    std::vector<std::int16_t> samples;
    std::uint64_t channels = 1;
    std::uint64_t frames = 1;
    std::vector<float> scratch;  // device channels x TEST_CLIP_FRAMES
    double position = 0.0;       // clip frames
    double step = 1.0;           // clip frames per device frame
  };
  std::optional<TestInput> test_input_;

  struct LevelAccumulator {
    std::uint64_t bucket = ~std::uint64_t{0};  // none
    float sum = 0.0f;
    std::uint32_t count = 0;
  };
  std::array<LevelAccumulator, InputDetector::MAX_CHANNELS> levels_{};

  std::uint64_t fill_ = 0;
  std::uint64_t frame_channels_ = 1;
  std::array<float, FRAME_BUFFER_SAMPLES> frame_{};
  std::optional<OpusEncoder> stereo_encoder_;
  std::optional<OpusEncoder> mono_encoder_;
  std::uint32_t frame_counter_;
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> datagram_{};
};

// [audio-thread] The input's soft limit: values up to 0.8 in magnitude pass
// unchanged, louder ones bend towards (never past) 1 along a tanh knee; NaN stays
// NaN.
float soft_limit(float x) noexcept;

}  // namespace tova
