#pragma once

// The UDP sockets that talk to a room's relay: the session's own socket, whose
// local address follows the relay's family, and the once-per-engine sockets of
// the sub-links (the metronome's click track, the backing track) that follow
// whatever relay is current and so must reach both families.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/src/error.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// Where a session's socket binds, by the relay's family.
enum class BindFamily : std::uint8_t {
  loopback_v4,  // 127.0.0.1:0: an IPv4 loopback relay, or none (the lobby)
  loopback_v6,  // [::1]:0, IPv6 only: the relay is ::1, which 127.0.0.1 cannot reach
  dual_stack,   // [::]:0 with IPv4 mapped in: any other IPv6 relay
  any_v4,       // 0.0.0.0:0: any other IPv4 relay
};

// [any-thread] The family rule, on the relay's normalised address (a v4-mapped
// IPv6 relay counts as IPv4).
[[nodiscard]] BindFamily bind_family_for(const std::optional<SocketAddress>& relay) noexcept;

// An owned UDP socket descriptor, closed when the owner lets go.
class UdpSocket {
 public:
  UdpSocket() noexcept = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { reset(-1); }

  int fd() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void reset(int fd) noexcept;
  int fd_ = -1;
};

// A bound, non-blocking socket and what it was bound as.
struct BoundSocket {
  UdpSocket socket;
  SocketAddress local;      // as getsockname reports it
  bool dual_stack = false;  // an IPv6 socket that also reaches IPv4 peers (mapped)
};

// [control-thread] Binds a UDP socket for `family` on an ephemeral port and makes
// it non-blocking (FIONBIO). The error is the operating system's text; nothing is
// left open on failure.
[[nodiscard]] Result<BoundSocket> open_relay_socket(BindFamily family);

// [control-thread] The socket of a sub-link that follows the current relay,
// whichever its family: dual-stack [::]:0, or 0.0.0.0:0 where the machine has no
// IPv6. Non-blocking. Send to it with `send_from` (an IPv4 destination goes out
// as it is: Linux sends to IPv4 from a dual-stack socket).
[[nodiscard]] Result<BoundSocket> open_follower_socket();

// The traffic class of interactive voice: DSCP EF (46) in the upper six bits of
// the TOS / traffic-class byte, 46 << 2 = 0xB8. Routers that honour it queue the
// member's audio ahead of bulk traffic.
inline constexpr int VOICE_TRAFFIC_CLASS = 0xB8;

// [control-thread] Marks the socket's datagrams as interactive voice: IP_TOS on
// an IPv4 socket, IPV6_TCLASS on an IPv6 one, both on a dual-stack one (its IPv4
// datagrams take the IPv4 option). The error is the operating system's text; the
// socket is then unchanged or only partly marked and still usable.
[[nodiscard]] std::optional<Error> mark_voice_priority(const BoundSocket& bound);

}  // namespace tova
