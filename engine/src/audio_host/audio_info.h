#pragma once

#include <cstdint>
#include <optional>
#include <string>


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
  std::optional<std::uint32_t> driver_buffer;  // no backend reports it
  std::uint32_t input_rate = 48000;
  std::uint32_t output_rate = 48000;
  bool operator==(const AudioInfo&) const = default;

  static AudioInfo from_plan(const OpenPlan& plan);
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
