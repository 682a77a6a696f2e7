#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/control.h"
#include "core/src/crypto.h"
#include "core/src/error.h"
#include "core/src/join.h"
#include "core/src/link.h"
#include "core/src/rt/clock.h"
#include "engine/src/context/guarded.h"
#include "engine/src/session/backoff.h"
#include "engine/src/session/receive_turn.h"
#include "engine/src/session/relay_socket.h"
#include "engine/src/session/room_check.h"
#include "engine/src/session/room_code.h"
#include "engine/src/session/room_view.h"
#include "engine/src/session/socket_address.h"

namespace tova {

struct ChatShared;
struct EngineContext;

// The member's seat in the room, as far as the audio path cares.
enum class OwnSeat : std::uint8_t { none = 0, player = 1, audience = 2, foh = 3 };

// Which socket a session binds.
enum class SocketStack : std::uint8_t {
  automatic,   // by the relay's family (bind_family_for): 127.0.0.1 for an IPv4 loopback relay or
               // none (the lobby), [::1] for ::1, a dual-stack [::] for another IPv6 relay, else 0.0.0.0
  dual_stack,  // always [::] with IPv4 mapped in (IPv4 peers then show as ::ffff:a.b.c.d)
};

// Whether the session's datagrams are marked as interactive voice.
enum class VoicePriority : bool { no, yes };

// What a new session is made from.
struct SessionInit {
  std::string name;                    // the member's display name for this connection
  std::optional<SocketAddress> relay;  // none for the lobby session
  std::uint64_t generation = 0;        // the previous session's + 1
  // The room; the lobby session carries the per-run code. Any valid code by
  // default, for sessions made outside a room (tests, tools).
  RoomCode room_code = *room_code_from_letters("AAAAAA");
  bool muted = false;
  std::optional<std::int64_t> room_id;  // the ticket's, when the connection came with one
  SocketStack stack = SocketStack::automatic;
  // Set for accounts that carry the "voice-priority" flag. A marking the system
  // refuses is logged and the session goes on unmarked.
  VoicePriority voice = VoicePriority::no;
  const Clock* clock = nullptr;  // for the Link; the system clock when null
};

// The join prepared for the current ticket (filled by the check-in).
struct JoinEntry {
  std::vector<std::uint8_t> ticket;  // as the service issued it, sent in clear
  std::vector<std::uint8_t> sealed;  // the presence sealed under the ticket's key
  Instant valid_until{};             // the ticket's expiry on the monotonic clock
  std::optional<Instant> last_join_sent;
  Key key{};  // installed in the link when the relay accepts the join

  JoinEntry() = default;
  JoinEntry(const JoinEntry&) = default;
  JoinEntry(JoinEntry&&) = default;
  JoinEntry& operator=(const JoinEntry&) = default;
  JoinEntry& operator=(JoinEntry&&) = default;
  // Every copy of the connection key is wiped when it is dropped.
  ~JoinEntry() { crypto::wipe(key); }
};

// The counters of the check-in attempt under way; empty between attempts.
struct CheckinLog {
  std::optional<Instant> started;         // first join of the attempt
  std::optional<Instant> last_challenge;  // last challenge received
  std::optional<Instant> last_note;       // last progress line
  std::uint32_t joins = 0;
  std::uint32_t challenges = 0;
};

// The session's two retry delays, under one mutex.
struct SessionBackoffs {
  // Spaces registrations after refusals.
  Backoff refusal{std::chrono::seconds(5), BackoffSpread::on};
  // Spaces ticket fetches.
  Backoff ticket{std::chrono::seconds(1), BackoffSpread::on};
};

// No refusal: the `refused` byte's empty value.
inline constexpr std::uint8_t NOT_REFUSED = 255;

// One room connection: one non-blocking UDP socket, the relay it talks to, the
// Link that seals and opens its datagrams, and the lock-free flags the audio
// callbacks read. Published in the engine context's `session` swap cell; every
// thread that needs it pins it for one piece of work. Never changed as a whole: a
// new socket, relay or room code means a new Session.
//
// The audio callbacks use only `socket()`, `relay`, `link`, `generation`,
// `identity`, `receive_turn` and the atomics. Every other part sits behind a
// mutex of its own, held only for a short copy or update; the parts that nest two
// say their order.
// The room state the session thread builds from the relay's messages (roster,
// room view, chat, solo, backing-track sharing, pong history) joins this record
// with the code that keeps it.
class Session {
 public:
  // [control-thread] Binds and configures the socket and builds the session. The
  // error carries the operating system's text.
  [[nodiscard]] static Result<std::shared_ptr<Session>> bind(const SessionInit& init);
  // [any-thread] Ends the member's stay on the current connection of `ctx`: the
  // sub-stream strips, the monitor mix and the broadcast's room state forgotten,
  // two `leave` controls to the relay unless `left` is set, the link's keys
  // dropped, the pending join and the unknown-key time forgotten. The session
  // stays published. (Defined with the leaving operations, leaving.cpp.)
  static void leave(EngineContext& ctx);

  // [control-thread] Builds the session around a socket bound elsewhere (the
  // lobby's, bound by engine start); `init.stack` and `init.voice` are not used.
  [[nodiscard]] static std::shared_ptr<Session> adopt(const SessionInit& init, BoundSocket bound);

  ~Session();  // closes the socket (on the thread that lets go last, never the audio thread)
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // [any-thread] The non-blocking socket. The output callback reads it; while no
  // callback runs, the session thread does (`receive_turn`).
  int socket() const noexcept { return socket_.fd(); }
  // [any-thread] Where the socket is bound.
  const SocketAddress& local() const noexcept { return local_; }

  // [any-thread, audio-thread] One sendto to the relay; false when there is no
  // relay or the send failed (would block included). Never retries or logs.
  bool send_to_relay(Bytes datagram) const noexcept;

  const std::string name;
  Link link;
  const std::optional<SocketAddress> relay;
  // Connection generation: one more for every new connection. Together with
  // `identity` it tells the audio path that the session changed.
  const std::uint64_t generation;
  // A process-wide serial number of Session objects: two sessions never share it,
  // even when a second engine start counts generations from 0 again.
  const std::uint64_t identity;
  // The room this connection is for; the lobby session carries the per-run code.
  const RoomCode room_code;

  // Who reads the socket: the output callback, or the session thread while no
  // callback runs.
  ReceiveTurn receive_turn;

  // The room's chime request (1..4), taken by the output callback with an
  // exchange with 0.
  std::atomic<std::uint8_t> chime{0};
  // The member's input is muted (the input callback sends nothing).
  std::atomic<bool> muted{false};
  // The master mute of the mixer.master command.
  std::atomic<bool> master_mute{false};
  // The member follows the room as audience: the output is cleared after the taps.
  std::atomic<bool> audience_view{false};
  std::atomic<OwnSeat> own_seat{OwnSeat::none};
  // A room action already took the member out of the room: leaving or switching
  // away sends no `leave`.
  std::atomic<bool> left{false};
  // The member asked to be shown to the room (room.reveal).
  std::atomic<bool> reveal_requested{false};
  // The member's audio goes to the room (worked out by the session thread).
  std::atomic<bool> sending{false};

  // End flags: the room or the relay ended the member's stay. Any of them stops
  // the check-in.
  std::atomic<bool> kicked{false};
  std::atomic<bool> time_up{false};
  std::atomic<bool> room_closed{false};
  std::atomic<bool> listen_stopped{false};
  std::atomic<bool> foh_revoked{false};
  std::atomic<bool> replaced{false};
  // [any-thread] Whether any end flag is set.
  bool ended() const noexcept;
  // [control-thread] Clears the six end flags.
  void clear_end_flags() noexcept;

  // The cookie of the relay's last challenge, echoed in every join.
  Guarded<std::optional<std::uint64_t>> challenge_cookie;
  // The prepared join for the current ticket. The one part locked around others:
  // a check-in pass holds it while it takes the context's ticket slot (and inside
  // that the back-offs or the entry error), then, one at a time, `join_sealer`,
  // `host`, `room_id` and the context's clock records.
  Guarded<std::optional<JoinEntry>> entry;
  Guarded<CheckinLog> checkin_log;
  // The relay's last refusal reason; NOT_REFUSED for none.
  Guarded<std::uint8_t> refused{NOT_REFUSED};
  // No join goes out before this instant (set after a refusal).
  Guarded<std::optional<Instant>> retry_at;
  // When the current run of refusals began.
  Guarded<std::optional<Instant>> refused_since;
  Guarded<SessionBackoffs> backoffs;
  // When the relay first said it does not know the current key.
  Guarded<std::optional<Instant>> unknown_key_since;
  // The ticket says the member hosts the room.
  Guarded<std::optional<bool>> host;
  // The room's id at the service.
  Guarded<std::optional<std::int64_t>> room_id;
  // Seals every join of this connection: a ticket whose key came before gets the
  // body sealed then, never a second body under the zero nonce. Locked inside
  // `entry`, alone.
  Guarded<JoinSealer> join_sealer;

  // The room as the relay described it (an acceptance empties them all).
  Guarded<RosterAssembly> roster;
  Guarded<std::optional<RoomSnapshot>> room_snapshot;
  Guarded<RoomLooks> looks;
  Guarded<std::deque<PongEntry>> pong_history;
  // The room view; none outside a room.
  Guarded<std::optional<RoomView>> room_view;
  Guarded<AudienceSpots> audience_spots;
  Guarded<SharedPgmSync> shared_pgm;
  Guarded<SoloTurns> solo;
  // Who replaced the member's backing track, for the page.
  Guarded<std::optional<std::string>> pgm_taken_by;
  // The room check at the service (session thread only); its room_id read is
  // nested inside it when a lookup starts.
  Guarded<RoomCheck> room_check;
  // The room's chat and the member's pending lines (engine/src/api/chat.h),
  // empty at the start; shared so that a send task can hold it weakly.
  const std::shared_ptr<ChatShared> chat;

 private:
  Session(const SessionInit& init, BoundSocket bound, std::uint64_t identity);

  UdpSocket socket_;
  SocketAddress local_;
  bool dual_stack_;
};

// [any-thread] Seals `control` on the session's link and sends it with one
// sendto to the relay. Dropped silently without a key, without a relay or when
// the send fails: callers that need the relay to hear it send it again.
void send_control(Session& session, const Control& control);

}  // namespace tova
