#pragma once

// The DeviceLibrary over RtAudio on one Linux audio API (PulseAudio, JACK or
// ALSA). RtAudio reports failures by exception, by an error callback without a
// context pointer and by printing warnings; this adapter turns every exception
// into an Error, routes the callback through one guarded slot to the streams that
// are current, silences the warnings, and absorbs the library's own faults:
//
//   - its JACK streams abort or hang the process when the server dies (see
//     jack_stream_linux.h): streams on JACK are our own clients, found by the
//     device's name; isStreamOpen() is asked before every stop and close of a
//     library stream;
//   - its JACK listing opens a client for every question (jack_devices_linux.h):
//     JACK's devices are listed through the process's one listing client, and
//     RtAudio is not used on JACK at all;
//   - after a PulseAudio server died, the library's thread calls the error
//     callback in a tight loop: repeated lines are merged, and the data callbacks
//     end the loop by asking the library to abort once the streams failed;
//   - stop and close can hang: they run on a helper thread with a deadline, and a
//     stream that misses it is left to that thread (leaked) rather than hang the
//     "audio" thread;
//   - its PulseAudio playback leaves the server's buffer at the default (about
//     140 ms, called in 20 ms bursts): the output on PulseAudio is our own stream
//     (pulse_playback_linux.h), found by the device's name in RtAudio's list.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/src/rt/clock.h"
#include "engine/src/audio/device_library.h"
#include "engine/src/audio/jack_devices_linux.h"
#include "engine/src/audio/linux_audio_api.h"
#include "engine/src/audio/stream_errors.h"

class RtAudio;

namespace tova {

// What device streams call: the engine's two callbacks (engine_device_callbacks),
// or a test's. Each method is called by one stream's library thread only.
class DeviceCallbacks {
 public:
  virtual ~DeviceCallbacks() = default;
  // [audio-thread] The input stream's thread; interleaved, the device's channels.
  virtual void input(std::span<const float> samples, std::optional<CaptureLatency> latency) noexcept = 0;
  // [audio-thread] The output stream's thread; every sample is to be written.
  virtual void output(std::span<float> samples, std::optional<PlaybackDelay> delay) noexcept = 0;
};

// The engine's callbacks as a device stream's; a null input callback is skipped.
std::unique_ptr<DeviceCallbacks> engine_device_callbacks(std::unique_ptr<InputCallback> input,
                                                         std::unique_ptr<OutputCallback> output);

// How the library's error callback reports, as far as the streams care.
enum class LibraryErrorType : std::uint8_t { warning, driver_error, system_error, other };
enum class StreamPhase : std::uint8_t { starting, running, closing };

// [any-thread] What a library error means for running streams: a driver or
// system error on a running stream, or PulseAudio's "Connection terminated",
// is the device gone; everything else is only logged. While closing nothing ends
// the streams any more.
StreamErrorKind classify_library_error(LibraryErrorType type, std::string_view text, StreamPhase phase) noexcept;

// [any-thread] Where the library's error callback sends every report: to the
// streams started last. The library may call it on a stream's real-time thread
// (RtAudio's ALSA streams report each xrun so, holding their stream lock): a
// report after which the streams go on is only counted there, allocating and
// locking nothing, and logged by the control thread's next poll (take_event).
// A report while starting is kept as the start's error; one that ends the
// streams is logged and posted at once.
void route_library_error(LibraryErrorType type, std::string_view text);

class RtAudioLibrary final : public DeviceLibrary {
 public:
  // How long a stop or close may take before the stream is left behind.
  static constexpr std::chrono::milliseconds STOP_LIMIT{2000};

  // [control-thread] Fails with the library's text when the API cannot be used.
  // Stream errors are logged to `log`; `clock` times the merging of repeats.
  [[nodiscard]] static Result<std::unique_ptr<RtAudioLibrary>> create(LinuxAudioApi api,
                                                                      AudioLog& log = stderr_log(),
                                                                      const Clock& clock = system_clock());
  // [control-thread] The library on the API this machine offers now (PulseAudio,
  // else JACK, else ALSA): the product's choice.
  [[nodiscard]] static Result<std::unique_ptr<RtAudioLibrary>> create_detected(AudioLog& log = stderr_log(),
                                                                               const Clock& clock = system_clock());
  ~RtAudioLibrary() override;

  std::string api_name() const override;
  [[nodiscard]] Result<std::vector<DeviceId>> enumerate() override;
  [[nodiscard]] Result<std::string> name(DeviceId id) override;
  [[nodiscard]] Result<DeviceDirection> direction(DeviceId id) override;
  [[nodiscard]] Result<std::vector<RateRange>> supported_ranges(DeviceId id, StreamDirection d) override;
  [[nodiscard]] Result<DeviceConfig> default_config(DeviceId id, StreamDirection d) override;
  std::optional<DeviceId> default_device(StreamDirection d) override;
  bool is_program(DeviceId id) override;
  [[nodiscard]] Result<std::unique_ptr<StreamHandle>> start_streams(const OpenPlan& plan, const StreamPair& pair,
                                                                   std::unique_ptr<InputCallback> input,
                                                                   std::unique_ptr<OutputCallback> output) override;

  // [control-thread] The input stream (when the pair has an input device) and the
  // output stream of a plan, in the pair's formats, calling `callbacks`.
  [[nodiscard]] Result<std::unique_ptr<StreamHandle>> start_device_streams(const OpenPlan& plan,
                                                                          const StreamPair& pair,
                                                                          std::shared_ptr<DeviceCallbacks> callbacks);

 private:
  RtAudioLibrary(LinuxAudioApi api, std::unique_ptr<RtAudio> rt, AudioLog& log, const Clock& clock);
  struct Info;
  [[nodiscard]] Result<Info> info(DeviceId id);
  // JACK: reads the server's devices again into jack_graph_.
  [[nodiscard]] std::optional<Error> read_jack();

  LinuxAudioApi api_;
  std::unique_ptr<RtAudio> rt_;  // for listing only, none on JACK; each stream has its own
  std::optional<JackGraph> jack_graph_;  // JACK: the devices of the last enumeration
  AudioLog& log_;
  const Clock& clock_;
};

}  // namespace tova
