#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/room_records.h"
#include "engine/src/commands/command_error.h"
#include "engine/src/commands/dispatcher.h"
#include "engine/src/context/engine_context.h"

namespace tova {

// The command surface's entry points that only write the words the audio
// callbacks read. Each runs on the "commands" thread; none blocks on the audio
// side.

// Whether the engine's audio is open, as the caller knows it.
enum class AudioOpen : bool { no, yes };

// [control-thread] `tap`: sets the metronome's fader (when the room has a
// metronome stream and a fader is given), then asks the output callback for
// the tap beep.
void command_tap(EngineContext& ctx, std::optional<MixWord> fader) noexcept;

// [control-thread] `chime`: asks for chime 1 unless a request is pending (a
// pending test tone stays). Never fails.
void command_chime(EngineContext& ctx) noexcept;

// [control-thread] `audio.test_tone`: asks for the test tone (chime 4) unless a
// request of 5 or more is pending; "no_audio" while no audio is open.
[[nodiscard]] std::optional<CommandError> command_test_tone(EngineContext& ctx, AudioOpen audio);

// [control-thread] `audio.time_warning`: asks for the time-warning prompt;
// "no_audio" while no audio is open.
[[nodiscard]] std::optional<CommandError> command_time_warning(EngineContext& ctx, AudioOpen audio);

// [control-thread] `input.mute`: the input callback stops (or resumes) sending.
void command_input_mute(EngineContext& ctx, bool on) noexcept;

// [control-thread] `metronome.set`: limits the change to what the room allows
// (`features`: the room's feature list, or null when the room is unknown),
// drops `own` for a member who may not send audio (seat audience or foh, or the
// audience view), applies it to the Clicker and returns the change to send to
// the room as a "metronome" message.
[[nodiscard]] MetronomeChange command_metronome_set(EngineContext& ctx, const MetronomeChange& change,
                                                    const std::vector<std::string>* features);

// metronome.set's arguments: the wire's MetronomeChange, except that `own`
// may be absent (false) but not null.
struct MetronomeForm {
  std::optional<bool> on;
  std::optional<double> bpm;
  std::optional<std::uint8_t> subdivision;
  std::optional<std::uint8_t> beats;
  std::optional<std::uint16_t> accents;
  std::optional<std::uint32_t> beat_one_ago_ms;
  std::optional<bool> own;

  static constexpr std::string_view json_name = "MetronomeChange";
  static auto json_fields() {
    using namespace json;
    return fields(field("on", &MetronomeForm::on), field("bpm", &MetronomeForm::bpm),
                  field("subdivision", &MetronomeForm::subdivision), field("beats", &MetronomeForm::beats),
                  field("accents", &MetronomeForm::accents),
                  field("beat_one_ago_ms", &MetronomeForm::beat_one_ago_ms),
                  field("own", &MetronomeForm::own).default_init());
  }
  [[nodiscard]] MetronomeChange change() const {
    return MetronomeChange{on, bpm, subdivision, beats, accents, beat_one_ago_ms, own.value_or(false)};
  }
};

// The one track a tap clicks on.
enum class TapTrack : std::uint8_t { metronome };
constexpr auto json_enum(TapTrack) { return json::enum_names<TapTrack>("metronome"); }

struct TapArgs {
  TapTrack track = TapTrack::metronome;

  static constexpr std::string_view json_name = "TapArgs";
  static auto json_fields() {
    using namespace json;
    return fields(field("track", &TapArgs::track));
  }
};

// [commands-thread] The handlers of the table's rows. metronome.set limits
// `own` by the signed-in account's flags and the seat, restarts the member's own
// click and sends the change to the room; tap turns a silenced metronome strip
// back up (remembered like a fader move) before it asks for the click.
[[nodiscard]] CommandResult metronome_set_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult tap_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult chime_command(const CommandCall& call, const CommandArgs& args);
// "no_audio" unless the last opening succeeded and no failure or give-up
// followed (`audio_open`), whatever `audio_info` still describes.
[[nodiscard]] CommandResult test_tone_command(const CommandCall& call, const CommandArgs& args);
[[nodiscard]] CommandResult time_warning_command(const CommandCall& call, const CommandArgs& args);

}  // namespace tova
