#pragma once

// Relay tickets: the three operations that ask the service for one, the blocking
// fetches other threads call, and ticket_to_link, which checks a ticket and turns
// it into what the room session needs to join the relay.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/src/room_records.h"
#include "core/src/rt/clock.h"
#include "engine/src/api/api.h"
#include "engine/src/api/date_time.h"
#include "engine/src/api/frame.h"
#include "engine/src/api/join_ticket.h"
#include "engine/src/session/socket_address.h"

namespace tova {

// The reply of issue_ticket, gm_issue_ticket and issue_seat_ticket.
struct Ticket {
  std::string connection_key;  // 32 bytes, standard base64
  UtcTime expires_at;          // read and required, not carried over
  bool host = false;
  std::string relay;  // "a.b.c.d:port" or "[v6%zone]:port"
  std::int64_t room_id = 0;
  std::string ticket;  // standard base64
  bool operator==(const Ticket&) const = default;

  static auto json_fields() {
    using namespace json;
    return fields(field("connection_key", &Ticket::connection_key), field("expires_at", &Ticket::expires_at),
                  field("host", &Ticket::host), field("relay", &Ticket::relay), field("room_id", &Ticket::room_id),
                  field("ticket", &Ticket::ticket));
  }
};

// The body of issue_seat_ticket: absent keys left out, {} with neither.
struct SeatTicketBody {
  std::optional<std::string> code;
  std::optional<Seat> seat;

  static auto json_fields() {
    using namespace json;
    return fields(field("code", &SeatTicketBody::code), field("seat", &SeatTicketBody::seat));
  }
};

// [api-thread] The operations through the frame, with the success reply's headers.
asio::awaitable<ApiResult<Replied<Ticket>>> issue_ticket(Api api, std::uint64_t generation, std::string code);
asio::awaitable<ApiResult<Replied<Ticket>>> gm_issue_ticket(Api api, std::uint64_t generation, std::string code);
asio::awaitable<ApiResult<Replied<Ticket>>> issue_seat_ticket(Api api, std::uint64_t generation, std::int64_t room_id,
                                                              SeatTicketBody body);

// [any-thread, never the "api" thread; blocks] A room ticket by code, on the GM
// path when `gm` is set.
enum class GmPath : bool { no, yes };
[[nodiscard]] ApiResult<JoinTicket> fetch_room_ticket(const Api& api, const std::string& code, GmPath gm,
                                                      const Clock& clock = system_clock());
// [any-thread, never the "api" thread; blocks] A seat ticket by room id; the body
// holds the seat when one is given and never a code.
[[nodiscard]] ApiResult<JoinTicket> fetch_seat_ticket(const Api& api, std::int64_t room_id, std::optional<Seat> seat,
                                                      const Clock& clock = system_clock());

// [any-thread] Checks the ticket and converts it; every error is "unreachable"
// without status: "入場票不是 base64", "連線金鑰不是 32 bytes",
// "轉發伺服器位址看不懂:{relay}" (also for an address can_be_relay refuses),
// "入場票太短", tested in that order.
[[nodiscard]] ApiResult<JoinTicket> ticket_to_link(Replied<Ticket> reply, const Clock& clock = system_clock());

// [any-thread] Strict standard base64 (canonical padding, zero spare bits, no
// blanks).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// [any-thread] "1.2.3.4:9000" or "[::1%3]:9000"; no host names, the port
// required, no NUL anywhere.
[[nodiscard]] std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// [any-thread] Whether a parsed address can be a relay: a port other than 0, and
// a unicast host: not unspecified (0.0.0.0 and ::, which Linux delivers to this
// machine while the session binds the wildcard), not multicast, not the limited
// broadcast, the same for an IPv4-mapped IPv6 address (which takes no zone); a
// zone only on a link-local IPv6 address. Zone 0 is no zone.
[[nodiscard]] bool can_be_relay(const asio::ip::udp::endpoint& endpoint);

// [any-thread] The first `date` header as milliseconds since the epoch, when it is
// visible ASCII (tabs allowed), parses and is not before 1970.
[[nodiscard]] std::optional<std::uint64_t> server_clock_ms(const http::Headers& headers);

}  // namespace tova
