#pragma once

// The session thread's side of the control ring: the relay's control messages
// handed to handle_control, and its answers to the check-in (join accepted,
// refusal, challenge, unknown key, newer protocol) applied to the session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/control.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/context/engine_context.h"
#include "engine/src/session/checkin.h"
#include "engine/src/session/room_view.h"

namespace tova {

// How long the output callback may leave the session's socket unread before the
// session thread reads it itself. Longer than any device period the engine meets
// (a callback comes at least every 8192 frames at 44.1 kHz, 186 ms), so a running
// device never loses its frames to it; short enough that the relay's messages
// wait no longer than the room's own notion of a pause (a member slot goes silent
// after 200 ms without frames) and never overflow the kernel's buffer behind the
// audio datagrams.
inline constexpr std::chrono::milliseconds CALLBACK_ABSENT_AFTER{250};
// Datagrams one pass reads at most while no callback runs: a pass's worth of a
// full room's audio (ten members at 750 datagrams a second are 375 in 50 ms) and
// its controls, so a flood cannot hold the session thread in one pass.
inline constexpr std::size_t UNATTENDED_READS_PER_PASS = 1024;

// Whether an output callback is reading the session's socket: the turn's call
// count at the last look and when it last changed.
struct UnattendedWatch {
  std::uint64_t identity = 0;  // the Session's whose count this is
  std::uint64_t calls = 0;
  std::optional<Instant> calls_seen_at;  // none before the first look
};

// What the session thread keeps between two drains.
struct ControlRingState {
  std::optional<ControlRingConsumer> consumer;  // none until the audio path offers one
  std::string last_member_line;                 // empty at start
  UnattendedWatch watch;
};

// [session-thread] Drains the ring completely at env.clock's now: opened bodies
// go to handle_control; a raw control datagram under a key id (one the callback
// could not open, as one sent before its acceptance had installed the key) is
// opened with the link and goes there too, or counts as rejected; other raw
// datagrams of the current connection are read as the relay's answers; entries
// of an older connection are dropped. A consumer left
// in `control_ring_handoff` becomes current once the current one is empty.
void drain_control_ring(EngineContext& ctx, ControlRingState& state, const CheckinEnv& env = {});

// [session-thread] Run right after drain_control_ring, at env.clock's now. When no
// output callback has called on the current session's socket for
// CALLBACK_ABSENT_AFTER, reads the socket itself while it can take the socket's
// receive turn and no callback shows up: what the callback would set aside is
// handled at once, as the drain handles it (stamped with its arrival: a `pong`'s
// round trip and a `state`'s beat are not put off by the pass it waited for);
// audio datagrams are opened and dropped. At most UNATTENDED_READS_PER_PASS.
// Everything the ring held was read before, so the relay's order is kept.
void read_socket_unattended(EngineContext& ctx, ControlRingState& state, const CheckinEnv& env = {});

// [any-thread] The receive stamp on the sender clock (microseconds since the
// process clock's origin, wrapping) of a datagram the system stamped at
// `arrived_unix_ns` on the real-time clock and that is read when that clock shows
// `now_unix_ns` and the sender clock `now_sender`: the reading's stamp moved back
// by the wait. Without a stamp, or when the wait is negative or longer than
// ARRIVAL_WAIT_BELIEVED (the real-time clock was set meanwhile), the reading's.
inline constexpr std::chrono::seconds ARRIVAL_WAIT_BELIEVED{10};
[[nodiscard]] std::uint32_t arrival_stamp(std::optional<std::int64_t> arrived_unix_ns, std::int64_t now_unix_ns,
                                          std::uint32_t now_sender) noexcept;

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
