#pragma once

// What a relay ticket gives the room session, apart from the operations that
// fetch one (tickets.h), so that the session's records can hold a ticket without
// the API client's headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/rt/clock.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// Ticket bytes, as far as this side reads them (the rest belongs to the service
// and its relays, and every byte goes to the relay unaltered):
//
//   0        19                 27            33
//   +--------+------------------+-------------+------ ...
//   | opaque | expiry: u64 LE,  | room code,  | opaque
//   |        | ms since epoch   | 6 ASCII     |
//   +--------+------------------+-------------+------ ...
inline constexpr std::size_t kTicketExpiryOffset = 19;
inline constexpr std::size_t kTicketCodeOffset = 27;
inline constexpr std::size_t kTicketCodeLength = 6;
inline constexpr std::size_t kMinTicketBytes = kTicketCodeOffset;  // the expiry must be there

// Everything the room session needs to register with the relay.
struct JoinTicket {
  SocketAddress relay;  // IPv4, or IPv6 with its zone index (0 when none was written)
  std::array<std::uint8_t, 32> connection_key{};
  std::vector<std::uint8_t> ticket;  // at least kMinTicketBytes
  std::uint64_t expires_ms = 0;      // ticket bytes 19 to 26
  std::optional<std::int64_t> room_id;
  bool host = false;
  std::optional<std::uint64_t> server_clock_ms;  // the reply's `date`
  Instant received_at{};                         // monotonic, when ticket_to_link began
};

}  // namespace tova
