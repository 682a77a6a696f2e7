#pragma once

// The member's live-mix change as the page sends it (`live.mix`), and its check
// before it reaches the room, the broadcast and the monitor mix.

#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "core/src/json/record.h"
#include "core/src/room_records.h"
#include "engine/src/commands/command_error.h"

namespace tova {

struct LiveFaderForm {
  std::uint16_t id = 0;
  std::optional<double> db;
  std::optional<double> pan;
  std::optional<bool> mute;  // absent or null: unchanged
  static auto json_fields() {
    using namespace json;
    return fields(field("id", &LiveFaderForm::id).required(), field("db", &LiveFaderForm::db).optional(),
                  field("pan", &LiveFaderForm::pan).optional(), field("mute", &LiveFaderForm::mute).optional());
  }
};

struct LiveMixForm {
  std::optional<double> master_db;
  std::vector<LiveFaderForm> faders;  // absent: none
  std::optional<std::uint8_t> reverb;  // 0..255 accepted, clamped to 100
  static auto json_fields() {
    using namespace json;
    return fields(field("master_db", &LiveMixForm::master_db).optional(),
                  field("faders", &LiveMixForm::faders).default_init(),
                  field("reverb", &LiveMixForm::reverb).optional());
  }
};

// A change may touch at most this many faders: a room has at most 13 sources,
// and a larger list is a page fault, not a mix.
inline constexpr std::size_t kMaxLiveMixFaders = 20;

// [commands-thread] The form as a change: "bad_command" "推桿的值不是數字" for a
// non-finite level or pan (checked over every fader first), "一次改太多軌" for
// more than 20 faders; otherwise every value clamped (levels to -60..24 dB, pans
// to -1..1, reverb to 100), order and duplicate ids kept.
[[nodiscard]] tl::expected<LiveMixChange, CommandError> validate_live_mix(const LiveMixForm& form);

}  // namespace tova
