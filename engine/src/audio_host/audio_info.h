#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/src/json/record.h"

namespace tova {

// Declared whole in the backend interface, which needs the context; these
// records live in the context.
enum class AudioSystem : std::uint8_t;
struct OpenPlan;

// What the state snapshot shows of the open devices; taken from the open plan at
// every opening.
struct AudioInfo {
  std::string backend_name;
  std::string input_device_name;  // empty without an input
  std::string output_device_name;
  bool fixed_buffer = false;
  std::uint32_t buffer_frames = 0;  // the fixed buffer's frames; 0 without one
  std::uint64_t input_channels = 0;
  std::uint64_t output_channels = 0;
  // The driver's own buffer pair where a backend reports one; none on Linux.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> driver_buffer;
  std::uint32_t input_rate = 48000;
  std::uint32_t output_rate = 48000;
  bool operator==(const AudioInfo&) const = default;

  static AudioInfo from_plan(const OpenPlan& plan);

  // The snapshot's `audio` object: the page's short names, `buffer` null
  // without a fixed buffer.
  static auto json_fields() {
    using namespace json;
    return fields(field("backend", &AudioInfo::backend_name), field("input", &AudioInfo::input_device_name),
                  field("output", &AudioInfo::output_device_name), field("in_channels", &AudioInfo::input_channels),
                  field("out_channels", &AudioInfo::output_channels),
                  computed<AudioInfo>("buffer", [](const AudioInfo& a) {
                    return a.fixed_buffer ? std::optional<std::uint32_t>(a.buffer_frames) : std::nullopt;
                  }).or_null(),
                  field("driver_buffer", &AudioInfo::driver_buffer).or_null(),
                  field("in_rate", &AudioInfo::input_rate), field("out_rate", &AudioInfo::output_rate));
  }
};

// The devices named in a log or status text: "(試的是 backend · output)" when the
// input is absent or the same device, else "(試的是 backend · input → output)".
// Empty without a backend name.
std::string tried_devices_text(const std::optional<AudioInfo>& info);

// A device change the page posted (device.set) for the "audio" thread.
struct DeviceRequest {
  std::string input_device;
  std::optional<std::string> output_device;
  std::optional<AudioSystem> audio_system;
  bool operator==(const DeviceRequest&) const = default;
};

}  // namespace tova
