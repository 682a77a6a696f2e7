#include "engine/src/commands/audio_commands.h"

namespace tova {

namespace {
// Chime requests: 1..4 play chime 1..4; 5 and more stand for requests the test
// tone must not override.
constexpr std::uint8_t NOTIFICATION_CHIME = 1;
constexpr std::uint8_t TEST_TONE_CHIME = 4;
constexpr std::uint8_t FIRST_RESERVED = 5;
}  // namespace

void command_tap(EngineContext& ctx, std::optional<MixWord> fader) noexcept {
  const std::uint32_t id = ctx.metronome_stream.load(std::memory_order_relaxed);
  if (fader && id <= 0xFFFF) ctx.member_mixes.set(static_cast<std::uint16_t>(id), *fader);
  ctx.tap_request.store(1, std::memory_order_release);
}

void command_chime(EngineContext& ctx) noexcept {
  std::uint8_t expected = 0;
  (void)ctx.chime_request.compare_exchange_strong(expected, NOTIFICATION_CHIME, std::memory_order_acq_rel);
}

std::optional<CommandError> command_test_tone(EngineContext& ctx, AudioOpen audio) {
  if (audio == AudioOpen::no) return CommandError{"no_audio", "錄音介面還沒打開,放不了測試音", std::nullopt, std::nullopt};
  std::uint8_t current = ctx.chime_request.load(std::memory_order_relaxed);
  while (current < FIRST_RESERVED &&
         !ctx.chime_request.compare_exchange_weak(current, TEST_TONE_CHIME, std::memory_order_acq_rel)) {
  }
  return std::nullopt;
}

std::optional<CommandError> command_time_warning(EngineContext& ctx, AudioOpen audio) {
  if (audio == AudioOpen::no) return CommandError{"no_audio", "錄音介面還沒打開,放不了提示音", std::nullopt, std::nullopt};
  ctx.time_warning_request.store(1, std::memory_order_release);
  return std::nullopt;
}

void command_input_mute(EngineContext& ctx, bool on) noexcept {
  if (const auto session = ctx.session.read()) session->muted.store(on, std::memory_order_relaxed);
}

MetronomeChange command_metronome_set(EngineContext& ctx, const MetronomeChange& change,
                                      const std::vector<std::string>* features) {
  MetronomeChange c = metronome_settings_for_room(change, features);
  if (const auto session = ctx.session.read()) {
    const OwnSeat seat = session->own_seat.load(std::memory_order_relaxed);
    if (seat == OwnSeat::audience || seat == OwnSeat::foh || session->audience_view.load(std::memory_order_relaxed)) {
      c.own = false;
    }
  }
  ctx.clicker.set(c);
  return c;
}

}  // namespace tova
