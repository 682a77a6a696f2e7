#pragma once

// The device and input commands: which interface the engine opens
// (device.set, devices.list), which of its input channels are sent and how
// (input.set, input.restore), the member's own mute (input.mute), the capture
// switch (audio.capture) and the output channels (output.set).
//
// All run on "commands" and never wait for the audio side: they store words
// and one-shot requests in the EngineContext that the device supervisor (on
// "audio", within its next 100 ms pass) and the audio callbacks take up; the
// outcome reaches the page through the state snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/json/record.h"
#include "engine/src/audio/backend.h"
#include "engine/src/commands/dispatcher.h"

namespace tova {

// The page and the settings name the Windows audio systems in lower case.
constexpr auto json_enum(AudioSystem) { return json::enum_names<AudioSystem>("asio", "wasapi"); }

// input.set: `channels` (counted from 1) wins over `channel`; `stereo` absent
// keeps the current switch where a pair is chosen.
struct InputChoice {
  std::optional<std::uint64_t> channel;
  std::optional<std::vector<std::uint64_t>> channels;
  std::optional<bool> stereo;

  static constexpr std::string_view json_name = "Input";
  static auto json_fields() {
    using namespace json;
    return fields(field("channel", &InputChoice::channel), field("channels", &InputChoice::channels),
                  field("stereo", &InputChoice::stereo));
  }
};

// output.set: the output channels counted from 1 (one, or an aligned pair).
struct OutputArgs {
  std::vector<std::uint64_t> channels;

  static constexpr std::string_view json_name = "OutputArgs";
  static auto json_fields() {
    using namespace json;
    return fields(field("channels", &OutputArgs::channels));
  }
};

// device.set: the input device (required), the output device and the audio
// system (absent or null: none).
struct DeviceChoice {
  std::string input;
  std::optional<std::string> output;
  std::optional<AudioSystem> backend;

  static constexpr std::string_view json_name = "DeviceChoice";
  static auto json_fields() {
    using namespace json;
    return fields(field("input", &DeviceChoice::input), field("output", &DeviceChoice::output),
                  field("backend", &DeviceChoice::backend));
  }
};

// input.mute and audio.capture.
struct AudioOn {
  bool on = false;

  static constexpr std::string_view json_name = "AudioOn";
  static auto json_fields() {
    using namespace json;
    return fields(field("on", &AudioOn::on));
  }
};

inline constexpr std::string_view INPUT_RANGE_TEXT = "輸入要在 1–{} 之間";
inline constexpr std::string_view INPUT_IS_RETURN_TEXT = "{} 是耳機裡的聲音(回送),送出去團員會聽到回音";
inline constexpr std::string_view STEREO_NEEDS_PAIR_TEXT = "立體聲要選一對相鄰的輸入,例如 Input 1 + 2";
inline constexpr std::string_view DEVICE_NEEDS_INPUT_TEXT = "要選一台輸入裝置";

// [commands-thread] The channel choice of input.set against the input channel
// count the supervisor stored and the return channels (echo_mask): the error
// text, with nothing stored, or none after storing the mask, then the stereo
// switch (the input callback may see the new mask with the old switch for one
// block). An empty choice clears the return channels; a choice that leaves no
// channel among the first 32 restarts automatic detection.
[[nodiscard]] std::optional<std::string> select_input_channels(EngineContext& ctx, const InputChoice& choice);

// [commands-thread] The device list reply: one object per device with
// `backend`, `inputs`, `name` and `outputs`, in the backend's order.
[[nodiscard]] nlohmann::json devices_reply(const std::vector<DeviceInfo>& devices);

// [commands-thread] The handlers of the table's rows.
[[nodiscard]] CommandResult input_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult input_restore_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult input_mute_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult audio_capture_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult output_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult device_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult devices_list_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
