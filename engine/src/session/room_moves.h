#pragma once

// The page's small room actions on the current connection: walking the
// character, reading everyone's places, emotes, the solo turns, and sending one
// control message for the live-mix and metronome commands. All run on the
// "commands" thread; no message leaves while a session lock is held.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/src/control.h"
#include "engine/src/commands/command_error.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/ui/spot_value.h"

namespace tova {

// [commands-thread] Sends `control` on the current session, in a room or not.
void send_room_control(EngineContext& ctx, const Control& control);

// [commands-thread] Shows an emote to the room: false unless the page is in the
// room and the room view exists.
[[nodiscard]] bool send_emote(EngineContext& ctx, ClickSound kind);

// [commands-thread] Keeps the member's place, and tells the room while the page
// is in it.
void set_move(EngineContext& ctx, const Spot& spot);

// What solo_command did.
enum class SoloOutcome : std::uint8_t { not_in_room = 0, unsupported = 1, sent = 2 };

// [commands-thread] Sends a solo request with the next request number; it stays
// pending (replacing an older one) until the relay acknowledges it. Unsupported
// while the relay has sent no solo turns.
[[nodiscard]] SoloOutcome solo_command(EngineContext& ctx, SoloAction action, std::optional<std::uint16_t> of);

// [commands-thread] Everyone's place: the room view's members, then the audience
// of the roster (the member's own place for itself). Empty without a room view.
[[nodiscard]] MovesMap collect_moves(EngineContext& ctx, Session& session);

// [any-thread] The reply of room.moves.
[[nodiscard]] tl::expected<nlohmann::json, CommandError> moves_reply_json(const MovesMap& moves);

}  // namespace tova
