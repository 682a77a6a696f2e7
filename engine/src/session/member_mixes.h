#pragma once

// The member's output mix as it follows the room: the strips written into the
// mix table, the settings the user made (kept by name, so they survive leaving and
// re-joining under a new id), the block list that keeps blocked members muted, the
// automatic panning that spreads members left and right, and the space settings.
//
// Lock order: the session's `looks`, then `member_mixes.settings`, then
// `member_mixes.auto_pan`; `blocked` and `written_for` are taken alone. No session lock is held
// while these run, except `looks` around place_members in the room update.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/context/engine_context.h"
#include "engine/src/session/checkin.h"
#include "engine/src/session/room_view.h"

namespace tova {

// One strip as the commands read and write it.
struct MemberStrip {
  float db = 0.0f;  // gain; stored rounded and clamped to -60..24, a non-finite one as -60
  float pan = 0.0f;  // -1 left .. 1 right, in hundredths once stored
  std::uint8_t high_cut = 0;  // 0..100
  bool mute = false;
  bool solo = false;
  bool operator==(const MemberStrip&) const = default;
};

// [any-thread] The mix word of a strip: gain rounded half away from zero and
// clamped to -60..24 (a non-finite one -60), pan x 100 rounded and clamped to
// -100..100 (a non-finite pan centred), high-cut capped at 100.
[[nodiscard]] MixWord strip_word(const MemberStrip& strip) noexcept;

// [any-thread] A strip normalised as it is kept in the settings.
[[nodiscard]] MemberSetting setting_from_strip(const MemberStrip& strip) noexcept;

// [any-thread] The strip of one table word.
[[nodiscard]] MemberStrip unpack_member_mix(const MemberMixes& mixes, std::uint16_t id) noexcept;

// [any-thread] Where the user's strip for `member` is kept: its name; for a
// backing-track stream its name, U+001F and its owner's account, else the owner's
// name, else the owner's id in decimal.
[[nodiscard]] std::string member_setting_key(const RoomMember& member, const std::vector<RoomMember>& members);

// [any-thread] The saved strip of `member`; a click stream without one is muted.
[[nodiscard]] std::optional<MemberSetting> lookup_member_setting(MemberMixes& mixes, const RoomMember& member,
                                                                 const std::vector<RoomMember>& members);

// [any-thread] Whether the member's account is on the block list.
[[nodiscard]] bool is_blocked_member(MemberMixes& mixes, const RoomMember& member);

// [any-thread] A deep copy of room members, to work on without the view's lock.
[[nodiscard]] std::vector<RoomMember> clone_roster(const std::vector<RoomMember>& members);

// [session-thread] Writes the saved strips of the room's members into the table;
// blocked members always muted. An id that now belongs to another member than
// the one its word was written for, and that has no saved strip, starts from the
// default strip (muted when blocked) before automatic panning places it.
void apply_saved_mixes(MemberMixes& mixes, const std::vector<RoomMember>& members);

// [any-thread] Automatic panning: places newcomers that play a placeable
// instrument on the emptier side (left first) and rewrites the words of the
// ordinary members without a saved strip: their placement with `auto_pan` on,
// centred with it off. The member itself and sub-streams are left alone.
void place_members(MemberMixes& mixes, const std::vector<RoomMember>& members, std::uint16_t you,
                   const RoomLooks& looks, bool auto_pan);

// [commands-thread] Sets the strip of member `id`: the table word (muted for a
// blocked member) and, for a named room member, the saved setting by its key.
// For an id nobody in the room has, the word waits for whoever arrives on it.
void set_member_mix(EngineContext& ctx, std::uint16_t id, const MemberStrip& strip);

// [commands-thread, account-thread] Re-applies the automatic panning to the
// current room view with the current space switch.
void refresh_member_mixes(EngineContext& ctx);

// The space change of the mixer.space command; a field left out keeps its value.
struct SpaceChange {
  std::optional<bool> auto_pan;
  std::optional<bool> hear_self;
  std::optional<double> reverb;  // percent
};

// [any-thread] The space settings as three bytes: byte 0 auto-pan, byte 1
// hear-self, byte 2 reverb percent 0..100 (rounded; a non-number keeps it).
[[nodiscard]] std::uint32_t pack_space_settings(const SpaceChange& change, std::uint32_t current) noexcept;

// [any-thread] The three bytes of pack_space_settings as the engine's space word.
[[nodiscard]] std::uint32_t space_word_from_packed(std::uint32_t packed) noexcept;

// [commands-thread] Stores the packed space settings in the settings file at
// `path` (none: nothing is saved). A missing or unreadable file is left alone; a
// failed write is logged as "空間設定存不了:…".
void save_space_settings(std::uint32_t packed, const std::optional<std::filesystem::path>& path);

// [any-thread] Whether the input sends a stereo pair: the stereo switch set and
// the channel selection holding both channels of an aligned pair.
[[nodiscard]] bool any_channel_flagged(std::uint64_t input_mask, bool stereo) noexcept;

// [any-thread] Tells the room the member's own state: nothing outside the room;
// without a key yet a check-in pass instead; else the presence with statistics,
// the member's backing track, a backing-track request not yet acknowledged and
// a pending solo request. Also the audio host's hook.
void announce_state(EngineContext& ctx, const CheckinEnv& env = {});

}  // namespace tova
