/*
 * Turns each mixer command into writes on the engine context: the arguments are read into a form
 * first, and a reading error goes back before any state changes. The two strip commands unpack a
 * member's current strip, overwrite the parts they were given and store the whole strip again. The
 * master command splits its work, the level going to the context and the mute to the current
 * session. The live-mix change is checked once and then handed in turn to the room, the push state
 * and the monitor.
 */
#include "engine/src/commands/mixer_commands.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/src/rt/clock.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/push/live_mix_form.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_moves.h"
#include "engine/src/settings/settings.h"

namespace tova {

namespace {

nlohmann::json empty_reply() { return nlohmann::json::object(); }

// A fader at or below this is the strip turned off: mixer.volume mutes it.
constexpr float FADER_OFF_DB = -60.0f;

// The space word as pack_space_settings' three bytes.
std::uint32_t packed_space(std::uint32_t word) noexcept {
  // Byte 0 is auto-pan, byte 1 hear-self and byte 2 the reverb. With both switches on and a reverb
  // of 40 the result is 1 + 256 + 40 * 65536 = 2621697, or 0x280101.
  return ((word & SPACE_AUTO_PAN) != 0 ? 1u : 0u) | ((word & SPACE_HEAR_SELF) != 0 ? 1u << 8 : 0u) |
         (((word >> SPACE_REVERB_SHIFT) & 0xFF) << 16);
}

}  // namespace

CommandResult mixer_volume_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<VolumeForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  MemberStrip strip = unpack_member_mix(ctx.member_mixes, form->source);
  strip.db = form->db;
  // The mute follows the fader on each move: -60 mutes, while -59 clears even a mute that was set
  // through mixer.channel. Pan, solo and high cut keep their unpacked values.
  strip.mute = form->db <= FADER_OFF_DB;
  set_member_mix(ctx, form->source, strip);
  return empty_reply();
}

CommandResult mixer_channel_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<ChannelChange>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  MemberStrip strip = unpack_member_mix(ctx.member_mixes, form->source);
  // A missing field falls back to the value just unpacked, so storing the strip leaves it as it
  // was. Unlike mixer.volume, a level given here does not touch the mute.
  strip.db = form->db.value_or(strip.db);
  strip.pan = form->pan.value_or(strip.pan);
  strip.mute = form->mute.value_or(strip.mute);
  strip.solo = form->solo.value_or(strip.solo);
  // The finite test must come before the cast, because clamp lets NaN through and converting NaN
  // to an integer is undefined. 33.5 is stored as 34 and 140 as 100; a non-finite value keeps the
  // old cut.
  if (form->hicut.has_value() && std::isfinite(*form->hicut)) {
    strip.high_cut = static_cast<std::uint8_t>(std::clamp(std::round(*form->hicut), 0.0, 100.0));
  }
  set_member_mix(ctx, form->source, strip);
  return empty_reply();
}

CommandResult mixer_master_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<MasterForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  if (form->db.has_value()) {
    // Whole decibels only: 3.4 becomes 3 and 30 becomes 24. A value that is not finite resets the
    // level to 0 dB.
    const float db = std::isfinite(*form->db) ? std::clamp(std::round(*form->db), -60.0f, 24.0f) : 0.0f;
    ctx.master_level_db.store(db, std::memory_order_relaxed);
  }
  if (form->mute.has_value()) {
    // The mute belongs to the session, so without one it is dropped and the reply is still {}.
    if (const std::shared_ptr<Session> session = ctx.session.load()) {
      session->master_mute.store(*form->mute, std::memory_order_relaxed);
    }
  }
  return empty_reply();
}

CommandResult mixer_space_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<SpaceForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  const std::uint32_t before = ctx.space.load(std::memory_order_relaxed);
  // The current word goes in as the base, which is how a part absent from the form survives the
  // change.
  const std::uint32_t packed =
      pack_space_settings(SpaceChange{form->auto_pan, form->hear_self, form->reverb}, packed_space(before));
  const std::uint32_t after = space_word_from_packed(packed);
  ctx.space.store(after, std::memory_order_relaxed);
  // XOR leaves the bits that differ, so a reverb or auto-pan change alone announces nothing. The
  // new word is stored before this, so the calls below find it in the context.
  if (((before ^ after) & SPACE_HEAR_SELF) != 0) announce_state(ctx);
  refresh_member_mixes(ctx);
  // Outside library mode there is no settings file; a failed save is logged
  // there and never reaches the page: the space has changed already.
  if (library_mode()) save_space_settings(packed, settings_path());
  return empty_reply();
}

CommandResult live_mix_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<LiveMixForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  // Checked before the first side effect, so a refused change reaches none of the three receivers
  // below.
  auto change = validate_live_mix(*form);
  if (!change) return tl::unexpected(std::move(change.error()));
  EngineContext& ctx = call.context;
  send_room_control(ctx, Control(*change));
  apply_live_mix(ctx.push_state, *change, system_clock().now());
  ctx.ear.apply_mix_change(*change);
  return empty_reply();
}

CommandResult live_ear_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<EarForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  // All three switches are set together: a call that gives only `live` also turns the meter and
  // the listen server off.
  call.context.ear.set_switches(form->live, form->meter, form->cdn);
  return empty_reply();
}

}  // namespace tova
