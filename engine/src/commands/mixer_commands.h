#pragma once

// The member's own mix of the room (mixer.volume, mixer.channel, mixer.master,
// mixer.space) and of the live broadcast (live.mix, live.ear).
//
// All run on "commands". They write words the output callback reads while it
// mixes, each with a single store, and never wait for it. Nothing reaches the
// room but a hear-self flip (mixer.space) and the live-mix change (live.mix).

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/json/record.h"
#include "engine/src/commands/dispatcher.h"

namespace tova {

// mixer.volume: a fader move. `db` is read as f32 (beyond its range: infinite).
struct VolumeForm {
  std::uint16_t source = 0;
  float db = 0.0f;

  static constexpr std::string_view json_name = "Volume";
  static auto json_fields() {
    using namespace json;
    return fields(field("source", &VolumeForm::source), field("db", &VolumeForm::db));
  }
};

// mixer.channel: any part of one strip; absent or null leaves it.
struct ChannelChange {
  std::uint16_t source = 0;
  std::optional<float> db;
  std::optional<bool> mute;
  std::optional<bool> solo;
  std::optional<float> pan;
  std::optional<double> hicut;  // percent

  static constexpr std::string_view json_name = "ChannelChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("source", &ChannelChange::source), field("db", &ChannelChange::db),
                  field("mute", &ChannelChange::mute), field("solo", &ChannelChange::solo),
                  field("pan", &ChannelChange::pan), field("hicut", &ChannelChange::hicut));
  }
};

// mixer.master: the master gain and the session's master mute.
struct MasterForm {
  std::optional<float> db;
  std::optional<bool> mute;

  static constexpr std::string_view json_name = "Master";
  static auto json_fields() {
    using namespace json;
    return fields(field("db", &MasterForm::db), field("mute", &MasterForm::mute));
  }
};

// mixer.space: the room's sound space; absent or null leaves a part.
struct SpaceForm {
  std::optional<bool> auto_pan;
  std::optional<bool> hear_self;
  std::optional<double> reverb;  // percent

  static constexpr std::string_view json_name = "SpaceChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("auto_pan", &SpaceForm::auto_pan), field("hear_self", &SpaceForm::hear_self),
                  field("reverb", &SpaceForm::reverb));
  }
};

// live.ear: hear the broadcast mix, show its meter, take it from the listen
// server (only together with `live`).
struct EarForm {
  bool live = false;
  bool meter = false;
  bool cdn = false;

  static constexpr std::string_view json_name = "EarForm";
  static auto json_fields() {
    using namespace json;
    return fields(field("live", &EarForm::live), field("meter", &EarForm::meter).default_init(),
                  field("cdn", &EarForm::cdn).default_init());
  }
};

// [commands-thread] The handlers of the table's rows.
[[nodiscard]] CommandResult mixer_volume_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult mixer_channel_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult mixer_master_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult mixer_space_command(const CommandCall& call, const CommandArgs& args);
// live.mix: checked (validate_live_mix), sent to the room as set_live_mix,
// merged into the broadcast's mix, applied to the monitor; a refusal changes
// and sends nothing.
[[nodiscard]] CommandResult live_mix_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult live_ear_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
