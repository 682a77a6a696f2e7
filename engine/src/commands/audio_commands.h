#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/src/room_records.h"
#include "engine/src/commands/command_error.h"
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

}  // namespace tova
