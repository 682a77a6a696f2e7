#pragma once

// A PulseAudio playback stream of our own, for the output when the system
// backend runs on PulseAudio.
//
// RtAudio connects its PulseAudio playback without a target length, so the
// server keeps its default buffer (about 140 ms here) and asks for audio every
// 20 ms, fifteen callbacks at a time: the room would reach the member's ears
// late and the output's level history, sampled every 10 ms, would have holes.
// This stream asks the server for a small buffer (a few device buffers, at least
// MIN_TARGET) with ADJUST_LATENCY, so the sink runs at about half of it, and
// calls back in whole device buffers as the server asks for audio.
//
// Capture stays with RtAudio, which already asks for fragments of one buffer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"
#include "engine/src/audio/backend.h"
#include "engine/src/audio/output_callback.h"

namespace tova {

// What a playback stream calls. All three come on the stream's own thread (the
// PulseAudio client's loop), never two at once, and must not block.
class PulsePlaybackClient {
 public:
  virtual ~PulsePlaybackClient() = default;
  // [audio-thread] Fill `out` with `frames` frames in the stream's format.
  // `delay`: how long until the first frame is heard, when the server has said.
  virtual void fill(void* out, std::uint32_t frames, std::optional<PlaybackDelay> delay) noexcept = 0;
  // [audio-thread] The server ran out of audio to play.
  virtual void underflow() noexcept = 0;
  // [audio-thread] The server or the stream went away; `why` is PulseAudio's text.
  // Called once at most.
  virtual void lost(std::string_view why) noexcept = 0;
};

struct PulsePlaybackRequest {
  std::string device;  // the sink's description, as the device list shows it
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::f32;  // f32, i32, i24 (packed little-endian) or i16
  std::uint32_t buffer_frames = 64;         // what each fill() writes
};

class PulsePlayback {
 public:
  // The shortest target buffer asked of the server (the sink then runs at about
  // a third of it). At 10 ms the null sink, whose thread is not real-time, made
  // a stream underrun several times a minute on an idle machine; at 20 ms
  // rarely, for a round trip through its monitor of about 11 ms.
  static constexpr std::chrono::milliseconds MIN_TARGET{20};
  // How many device buffers the target buffer holds at least.
  static constexpr std::uint32_t TARGET_BUFFERS = 4;
  // How long the server gets to answer each step of an open or a start.
  static constexpr std::chrono::milliseconds ANSWER_LIMIT{3000};
  // The device buffer when the open leaves it to the device (PulseAudio has no
  // period of its own to offer): 256 frames, 5.3 ms at 48 kHz.
  static constexpr std::uint32_t DEFAULT_BUFFER_FRAMES = 256;

  // [control-thread] Connects to the server, finds the sink, and connects a
  // corked stream; what the server asks for before start() is silence, and
  // `client` is not called. `client` must outlive the stream.
  [[nodiscard]] static Result<std::unique_ptr<PulsePlayback>> open(const PulsePlaybackRequest& request,
                                                                  PulsePlaybackClient& client);
  // [control-thread] Stops the stream's thread: no call to the client after it.
  ~PulsePlayback();
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  // [control-thread] Uncorks the stream.
  [[nodiscard]] std::optional<Error> start();

  struct Loop;  // the PulseAudio objects, private to the source file

 private:
  explicit PulsePlayback(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace tova
