#pragma once

// The engine reaches audio hardware only through an AudioBackend. Three backends
// implement it: the system backend over the machine's audio server (device
// streams), the null backend (a clock thread, no device) and the DAW device. The
// records here are what crosses that interface.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "engine/src/audio/input_callback.h"
#include "engine/src/audio/output_callback.h"

namespace tova {

// The Windows audio system setting; the page and the settings speak it. Passed to
// inputs(); the backends on this platform ignore it.
enum class AudioSystem : std::uint8_t { asio, wasapi };

// Whether the engine runs on the null backend (the audio backend option).
enum class BackendKind : std::uint8_t { system, null };

// What a buffer mode of OpenRequest asks for. Any other value than 0 or 1 is the
// system default.
inline constexpr std::uint32_t BUFFER_MODE_BLOCK = 0;     // fixed buffer of the block frames
inline constexpr std::uint32_t BUFFER_MODE_EXPLICIT = 1;  // fixed buffer of buffer_frames
inline constexpr std::uint32_t BUFFER_MODE_DEFAULT = 2;   // the device's default buffer

// What the audio opening asks of a backend's open. A plain record, copied by
// value; the device supervisor rebuilds it on every reopen.
struct OpenRequest {
  std::optional<std::uint64_t> input_channel;  // "--input", counted from 1
  std::optional<std::string> input_device;     // wanted input name; none: automatic
  std::optional<std::string> output_device;    // wanted output name; none: automatic
  std::optional<std::uint32_t> rate;           // "--rate", Hz
  std::uint32_t buffer_mode = BUFFER_MODE_BLOCK;
  std::uint32_t buffer_frames = 0;  // for BUFFER_MODE_EXPLICIT
  std::uint32_t block_frames = 64;  // frames per sent datagram; carried into the plan
  BackendKind backend = BackendKind::system;  // read by no backend's open
  bool strict = false;       // a named input device must exist (the null backend fails otherwise)
  bool output_only = false;  // the microphone has not been opened yet
  std::optional<AudioSystem> audio_system;
};

// The sample formats a device can report. The engine streams exactly I16, I24 (a
// 24-bit value in a signed 32-bit integer), I32 and F32.
enum class SampleFormat : std::uint8_t { i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64, dsd };

// [any-thread] The lower-case name ("u8", "f64", ...).
std::string_view sample_format_name(SampleFormat format) noexcept;
// [any-thread] True for I16, I24, I32 and F32.
bool is_streamable(SampleFormat format) noexcept;

// What a stream reports to the device supervisor.
struct StreamEvent {
  enum class Kind : std::uint8_t { failed, reopen };
  Kind kind = Kind::failed;
  std::string text;  // why, in the member's words
  bool operator==(const StreamEvent&) const = default;
};

enum class InputActivity : bool { paused, active };

// A running pair of streams (or the null clock, or the DAW device). Owned by the
// engine's audio host; destroying it stops the audio and ends every callback
// before the destructor returns.
class StreamHandle {
 public:
  virtual ~StreamHandle() = default;
  // [control-thread] Starts or pauses the input side; the output is untouched.
  [[nodiscard]] virtual std::optional<Error> set_input_active(InputActivity activity) = 0;
  // [control-thread] Takes the pending event out of the handle's slot.
  virtual std::optional<StreamEvent> take_event() = 0;
  // [control-thread] The next log line (with its line feed) the stream's own thread
  // left as figures, formatted here: a real-time thread never writes the log
  // itself. None when nothing is waiting.
  virtual std::optional<std::string> take_log_line() { return std::nullopt; }
};

struct OpenPlan;

// Starts the streams of a plan with the engine's callbacks, which move into the
// streams (and are dropped when the start fails). The input callback is null for
// a plan without input.
using StreamOpener = std::function<Result<std::unique_ptr<StreamHandle>>(
    const OpenPlan& plan, std::unique_ptr<InputCallback> input, std::unique_ptr<OutputCallback> output)>;

// The result of a backend's open: what was chosen, and how to start it. The caller
// keeps the names and numbers and calls the opener once.
struct OpenPlan {
  std::optional<std::uint64_t> input_channel_index;  // counted from 0
  std::string display_name;
  std::string input_device_name;  // empty without an input
  std::string backend_name;
  std::string output_device_name;
  std::optional<std::uint32_t> fixed_buffer;  // frames
  StreamOpener stream_opener;
  std::uint64_t input_channels = 0;  // 0 without an input
  std::uint64_t output_channels = 0;
  std::shared_ptr<std::atomic<std::uint32_t>> daw_block_cell;  // set only by the DAW backend
  std::uint32_t requested_buffer_frames = 0;
  std::uint32_t input_rate = 48000;  // the output rate without an input
  std::uint32_t output_rate = 48000;
  // The backend is a shared-mode host (PulseAudio here), whose small buffers the
  // audio opening retries larger.
  bool shared_mode_host = false;
  bool stereo_pair = false;
  bool interface = false;  // the input device is an audio interface
};

// One row of the device list command.
struct DeviceInfo {
  std::string name;
  std::string backend;
  std::uint16_t inputs = 0;
  std::uint16_t outputs = 0;
  bool operator==(const DeviceInfo&) const = default;
};

// One row of the input list shown on the page.
struct InputEntry {
  std::string name;
  bool usable = false;  // records at 48 or 44.1 kHz
  bool interface = false;
  bool operator==(const InputEntry&) const = default;
};

// The engine's one way to the audio hardware. Owned by its creator; calls run on
// the calling thread ([control-thread]: the "audio" thread or the command thread
// listing devices).
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  [[nodiscard]] virtual Result<OpenPlan> open(const OpenRequest& request) = 0;
  [[nodiscard]] virtual Result<std::vector<DeviceInfo>> devices() = 0;
  // Never fails: empty when the devices cannot be read.
  virtual std::vector<InputEntry> inputs(std::optional<AudioSystem> choice) = 0;
};

// Where the backends write their log lines (the engine's log). Each call is one
// whole line, its line feed included.
class AudioLog {
 public:
  virtual ~AudioLog() = default;
  // [any-thread]
  virtual void write(std::string_view line) = 0;
};

// The engine log on standard error.
class StderrLog final : public AudioLog {
 public:
  void write(std::string_view line) override;
};

// [any-thread] The process's standard-error log.
AudioLog& stderr_log() noexcept;

// Makes a line be written once per process (the backend's name on first use).
class LogOnce {
 public:
  // [any-thread] Writes `line` the first time only.
  void write(AudioLog& log, std::string_view line);

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// [any-thread] The process-wide flag of the "audio backend" line.
LogOnce& backend_log_once() noexcept;

// [any-thread] The display name of a plan: the one name when input and output
// are the same device, else "input → output"; the output name without an input.
std::string plan_display_name(const std::optional<std::string>& input_name, const std::string& output_name);

}  // namespace tova
