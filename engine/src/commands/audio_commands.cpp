/*
 * Carries out the audio commands by leaving requests and settings in the shared EngineContext,
 * mostly as atomics, so that no command waits for the audio side. The JSON handlers in the second
 * half decode the arguments, call the command_ functions of the first half and turn a refusal into
 * an error reply. A metronome change also goes to the room, in the form it had after the limits
 * were applied.
 */
#include "engine/src/commands/audio_commands.h"

#include "engine/src/api/api.h"
#include "engine/src/session/member_mixes.h"
#include "engine/src/session/room_moves.h"
#include "engine/src/state/account.h"

namespace tova {

namespace {
// Chime requests: 1..4 play chime 1..4; 5 and more stand for requests the test
// tone must not override.
constexpr std::uint8_t NOTIFICATION_CHIME = 1;
constexpr std::uint8_t TEST_TONE_CHIME = 4;
// Test tone requests replace pending values below this one, so 1 becomes 4 while 5 stays.
constexpr std::uint8_t FIRST_RESERVED = 5;
}  // namespace

void command_tap(EngineContext& ctx, std::optional<MixWord> fader) noexcept {
  const std::uint32_t id = ctx.metronome_stream.load(std::memory_order_relaxed);
  // The stream id is held in 32 bits but mixes are keyed by 16, so a value above 0xFFFF names no
  // strip and the fader is dropped.
  if (fader && id <= 0xFFFF) ctx.member_mixes.set(static_cast<std::uint16_t>(id), *fader);
  // The release store comes after the fader: a reader that acquires this 1 also sees the new
  // level.
  ctx.tap_request.store(1, std::memory_order_release);
}

void command_chime(EngineContext& ctx) noexcept {
  // Only an idle 0 is replaced. The strong exchange matters because there is no retry, and a
  // spurious failure would lose the chime.
  std::uint8_t expected = 0;
  (void)ctx.chime_request.compare_exchange_strong(expected, NOTIFICATION_CHIME, std::memory_order_acq_rel);
}

std::optional<CommandError> command_test_tone(EngineContext& ctx, AudioOpen audio) {
  if (audio == AudioOpen::no) return CommandError{"no_audio", "錄音介面還沒打開,放不了測試音", std::nullopt, std::nullopt};
  std::uint8_t current = ctx.chime_request.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is tested again against the newest request.
  // If a request of 5 or more is pending the loop ends and the command still reports success.
  while (current < FIRST_RESERVED &&
         !ctx.chime_request.compare_exchange_weak(current, TEST_TONE_CHIME, std::memory_order_acq_rel)) {
  }
  return std::nullopt;
}

std::optional<CommandError> command_time_warning(EngineContext& ctx, AudioOpen audio) {
  if (audio == AudioOpen::no) return CommandError{"no_audio", "錄音介面還沒打開,放不了提示音", std::nullopt, std::nullopt};
  // The request is a flag and not a count: two warnings asked for before it is read leave a single
  // 1.
  ctx.time_warning_request.store(1, std::memory_order_release);
  return std::nullopt;
}

void command_input_mute(EngineContext& ctx, bool on) noexcept {
  // Without a session the call changes nothing, and the wish is not kept for a later one.
  if (const auto session = ctx.session.read()) session->muted.store(on, std::memory_order_relaxed);
}

MetronomeChange command_metronome_set(EngineContext& ctx, const MetronomeChange& change,
                                      const std::vector<std::string>* features) {
  MetronomeChange c = metronome_settings_for_room(change, features);
  if (const auto session = ctx.session.read()) {
    const OwnSeat seat = session->own_seat.load(std::memory_order_relaxed);
    if (seat == OwnSeat::audience || seat == OwnSeat::foh || session->audience_view.load(std::memory_order_relaxed)) {
      // The seat can only take `own` away; it never grants what the room's limits have already
      // removed.
      c.own = false;
    }
  }
  // The same limited copy is applied here and returned, so the local click and the room message
  // agree.
  ctx.clicker.set(c);
  return c;
}

namespace {

nlohmann::json empty_reply() { return nlohmann::json::object(); }

// A metronome fader at or below this is silent: a tap turns it up to unity.
constexpr float SILENT_FADER_DB = -60.0f;

AudioOpen audio_open(const EngineContext& ctx) {
  return ctx.audio_open.load(std::memory_order_relaxed) ? AudioOpen::yes : AudioOpen::no;
}

}  // namespace

CommandResult metronome_set_command(const CommandCall& call, const CommandArgs& args) {
  auto form = command_args<MetronomeForm>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  // The account's flags stand for the room's permission: no account known
  // leaves `own` as asked.
  std::optional<AccountInfo> account;
  if (ctx.api != nullptr) account = current_account(*ctx.api);
  // The callee gets a pointer into `account`, which therefore has to stay alive across the call.
  const MetronomeChange sent = command_metronome_set(ctx, form->change(), account ? &account->flags : nullptr);
  send_room_control(ctx, Control(sent));
  return empty_reply();
}

CommandResult tap_command(const CommandCall& call, const CommandArgs& args) {
  // The track has one possible value, so decoding serves only to refuse malformed arguments.
  auto form = command_args<TapArgs>(args);
  if (!form) return tl::unexpected(std::move(form.error()));
  EngineContext& ctx = call.context;
  const std::uint32_t id = ctx.metronome_stream.load(std::memory_order_relaxed);
  if (id <= 0xFFFF) {
    const auto source = static_cast<std::uint16_t>(id);
    MemberStrip strip = unpack_member_mix(ctx.member_mixes, source);
    // A strip muted at -12 dB comes back at -12 dB, one at -60 dB goes to 0 dB, and an unmuted
    // strip at -59 dB is left alone.
    if (strip.mute || strip.db <= SILENT_FADER_DB) {
      strip.mute = false;
      if (strip.db <= SILENT_FADER_DB) strip.db = 0.0f;
      set_member_mix(ctx, source, strip);
    }
  }
  // No fader is passed because the strip was already restored above, before the click is
  // requested.
  command_tap(ctx, std::nullopt);
  return empty_reply();
}

CommandResult chime_command(const CommandCall& call, const CommandArgs&) {
  command_chime(call.context);
  return empty_reply();
}

CommandResult test_tone_command(const CommandCall& call, const CommandArgs&) {
  if (std::optional<CommandError> refused = command_test_tone(call.context, audio_open(call.context))) {
    return tl::unexpected(std::move(*refused));
  }
  return empty_reply();
}

CommandResult time_warning_command(const CommandCall& call, const CommandArgs&) {
  if (std::optional<CommandError> refused = command_time_warning(call.context, audio_open(call.context))) {
    return tl::unexpected(std::move(*refused));
  }
  return empty_reply();
}

}  // namespace tova
