#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/crypto.h"
#include "core/src/error.h"
#include "core/src/link.h"
#include "core/src/rt/clock.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// The member's seat in the room, as far as the audio path cares.
enum class OwnSeat : std::uint8_t { none = 0, player = 1, audience = 2, foh = 3 };

// Which socket a session binds.
enum class SocketStack : std::uint8_t {
  automatic,   // 127.0.0.1 for a loopback IPv4 relay or none (the lobby), a dual-stack [::] for an
               // IPv6 relay, else 0.0.0.0
  dual_stack,  // always [::] with IPv4 mapped in (IPv4 peers then show as ::ffff:a.b.c.d)
};

// What a new session is made from.
struct SessionInit {
  std::string name;                    // the member's display name for this connection
  std::optional<SocketAddress> relay;  // none for the lobby session
  std::uint64_t generation = 0;        // the previous session's + 1
  std::uint64_t room_code = 0;         // 48 bits
  bool muted = false;
  SocketStack stack = SocketStack::automatic;
  const Clock* clock = nullptr;  // for the Link; the system clock when null
};

// One room connection: one non-blocking UDP socket, the relay it talks to, the
// Link that seals and opens its datagrams, and the lock-free flags the audio
// callbacks read. Published in the engine context's `session` swap cell; every
// thread that needs it pins it for one piece of work. Never changed as a whole: a
// new socket, relay or room code means a new Session.
//
// The audio callbacks use only `socket()`, `relay`, `link`, `generation`,
// `identity` and the atomics. The room state the session thread keeps (roster,
// room view, check-in, chat, solo, backing-track sharing, pong history and the
// rest) joins this record with the session thread.
class Session {
 public:
  // [control-thread] Binds and configures the socket and builds the session. The
  // error carries the operating system's text.
  [[nodiscard]] static Result<std::shared_ptr<Session>> bind(const SessionInit& init);

  ~Session();  // closes the socket (on the thread that lets go last, never the audio thread)
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // [any-thread] The non-blocking socket. The output callback is its only reader.
  int socket() const noexcept { return fd_; }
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
  const std::uint64_t room_code;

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
  // A room action already took the member out of the room.
  std::atomic<bool> left{false};

 private:
  Session(const SessionInit& init, int fd, SocketAddress local, std::uint64_t identity);

  int fd_;
  SocketAddress local_;
  bool dual_stack_;
};

}  // namespace tova
