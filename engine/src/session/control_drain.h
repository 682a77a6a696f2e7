#pragma once

// The session thread's side of the control ring: the relay's control messages
// handed to handle_control, and its answers to the check-in (join accepted,
// refusal, challenge, unknown key, newer protocol) applied to the session.

#include <cstdint>
#include <optional>
#include <string>

#include "core/src/control.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/checkin.h"
#include "engine/src/session/room_view.h"

namespace tova {

// What the session thread keeps between two drains.
struct ControlRingState {
  std::optional<ControlRingConsumer> consumer;  // none until the audio path offers one
  std::string last_member_line;                 // empty at start
};

// [session-thread] Drains the ring completely at env.clock's now: opened bodies
// go to handle_control; a raw control datagram under a key id (one the callback
// could not open, as one sent before its acceptance had installed the key) is
// opened with the link and goes there too, or counts as rejected; other raw
// datagrams of the current connection are read as the relay's answers; entries
// of an older connection are dropped. A consumer left
// in `control_ring_handoff` becomes current once the current one is empty.
void drain_control_ring(EngineContext& ctx, ControlRingState& state, const CheckinEnv& env = {});

// [session-thread] Applies one control message received on `session` at
// `received` (sender clock). Dropped when `session` is no longer the current
// connection, and for the kinds that only members send.
// `clock` gives the monotonic time the room records are stamped with.
void handle_control(EngineContext& ctx, Session& session, Control control, std::uint32_t received,
                    const Clock& clock = system_clock());

// [any-thread] The line about the room's members and metronome:
// "房間成員:{members} | 節拍器 {metronome}". Names are escaped for the log.
[[nodiscard]] std::string member_line(const RoomView& view);

// [any-thread] A tempo in its shortest decimal form that reads back as the same
// value, without a fraction when whole: 120, 92.5.
[[nodiscard]] std::string bpm_text(double bpm);

// The one-byte form of a refusal reason the session keeps.
[[nodiscard]] constexpr std::uint8_t refuse_reason_byte(RefuseReason why) noexcept {
  return static_cast<std::uint8_t>(why);
}

}  // namespace tova
