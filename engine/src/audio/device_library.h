#pragma once

// The narrow face of the audio input and output library that the system backend
// decides over. The product implements it over the machine's audio server; tests
// script it with device sets. Every read can fail for a device; each call asks
// the library afresh, so a device plugged in since the last call is seen at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "engine/src/audio/backend.h"

namespace tova {

// The library's id of a device, valid until the next enumeration changes.
using DeviceId = std::uint32_t;

enum class StreamDirection : std::uint8_t { input, output };

// A device's stream directions as the library reports them.
enum class DeviceDirection : std::uint8_t { neither, input, output, duplex };

// [any-thread] Whether a device of direction `d` can stream in `want`.
inline bool fits(DeviceDirection d, StreamDirection want) noexcept {
  return d == DeviceDirection::duplex ||
         (want == StreamDirection::input ? d == DeviceDirection::input : d == DeviceDirection::output);
}

// One supported configuration range of a direction, in Hz, both ends included.
struct RateRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  bool contains(std::uint32_t rate) const noexcept { return min_rate <= rate && rate <= max_rate; }
};

// A direction's default configuration.
struct DeviceConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::f32;
};

// How the system backend names one device. follows_default is set only for the
// system default output taken by the automatic choice: the stream then follows the
// system's default output.
struct DeviceHandle {
  DeviceId id = 0;
  bool follows_default = false;
  bool operator==(const DeviceHandle&) const = default;
};

// What the stream opener hands the library for one pair of streams.
struct StreamPair {
  DeviceHandle output;
  std::optional<DeviceHandle> input;
  SampleFormat input_format = SampleFormat::f32;
  SampleFormat output_format = SampleFormat::f32;
};

// [control-thread] for every call.
class DeviceLibrary {
 public:
  virtual ~DeviceLibrary() = default;

  // The audio API in use, as the logs and the plan name it ("PulseAudio", "JACK",
  // "ALSA").
  virtual std::string api_name() const = 0;

  // Every device, in the system's order.
  [[nodiscard]] virtual Result<std::vector<DeviceId>> enumerate() = 0;
  [[nodiscard]] virtual Result<std::string> name(DeviceId id) = 0;
  [[nodiscard]] virtual Result<DeviceDirection> direction(DeviceId id) = 0;
  [[nodiscard]] virtual Result<std::vector<RateRange>> supported_ranges(DeviceId id, StreamDirection d) = 0;
  [[nodiscard]] virtual Result<DeviceConfig> default_config(DeviceId id, StreamDirection d) = 0;
  // The system's default device of a direction; none when there is none.
  virtual std::optional<DeviceId> default_device(StreamDirection d) = 0;
  // Another program's streams rather than a device of the machine (on JACK, a
  // client whose ports are not the hardware's: a player, a DAW, this engine's own
  // streams). Such a one is never listed nor taken by an automatic choice; a
  // member may still name it.
  virtual bool is_program(DeviceId /*id*/) { return false; }

  // Starts the streams of a plan (the system backend's stream opener).
  [[nodiscard]] virtual Result<std::unique_ptr<StreamHandle>> start_streams(const OpenPlan& plan,
                                                                           const StreamPair& pair,
                                                                           std::unique_ptr<InputCallback> input,
                                                                           std::unique_ptr<OutputCallback> output) = 0;
};

}  // namespace tova
