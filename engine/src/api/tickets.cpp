/*
 * Asks the service for a relay ticket and turns the reply into the JoinTicket a room session
 * starts from. The coroutines differ in operation and arguments and share ticket_call, which keeps
 * the reply's headers because the server's clock is read from them. The blocking fetches run that
 * call on the Api's task list, then convert the reply on their own thread. ticket_to_link converts
 * through the parsers here, which answer nullopt to text they refuse; the first failed test
 * decides the error.
 */
#include "engine/src/api/tickets.h"

#include <charconv>
#include <cstring>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "engine/src/api/run_blocking.h"

// GCC 12 takes Asio's own operator new and delete of coroutine frames for a
// mismatch in the optimised sanitizer build (see frame.h): a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tova {

namespace {

asio::awaitable<ApiResult<Replied<Ticket>>> ticket_call(Api api, std::uint64_t generation, OperationId id,
                                                        OperationArgs args) {
  OperationCall<Ticket> call{id, std::move(args), record_decoder<Ticket>()};
  ApiResult<Replied<Ticket>> r = co_await run_operation_replied<Ticket>(std::move(api), generation, std::move(call));
  co_return r;
}

// The conversion starts after run_blocking has returned, so it runs without the sign-in lock, and
// `clock` is read on the calling thread.
ApiResult<JoinTicket> fetch(const Api& api, OperationId id, OperationArgs args, const Clock& clock) {
  auto reply = run_blocking(api, [id, args](Api a, std::uint64_t g) -> asio::awaitable<ApiResult<Replied<Ticket>>> {
    ApiResult<Replied<Ticket>> r = co_await ticket_call(std::move(a), g, id, args);
    co_return r;
  });
  if (!reply) return tl::unexpected(std::move(reply.error()));
  return ticket_to_link(std::move(*reply), clock);
}

// Digits only, no sign or blank. Ten characters at most keep `v` below 10^10, so the sum cannot
// overflow before it is compared with `max`. Leading zeros pass: "0080" is 80, while "65536" fails
// against 65535.
std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

asio::awaitable<ApiResult<Replied<Ticket>>> issue_ticket(Api api, std::uint64_t generation, std::string code) {
  OperationArgs args{{std::move(code)}, {}, {}};
  ApiResult<Replied<Ticket>> r = co_await ticket_call(std::move(api), generation, OperationId::issue_ticket, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<Replied<Ticket>>> gm_issue_ticket(Api api, std::uint64_t generation, std::string code) {
  OperationArgs args{{std::move(code)}, {}, {}};
  ApiResult<Replied<Ticket>> r =
      co_await ticket_call(std::move(api), generation, OperationId::gm_issue_ticket, std::move(args));
  co_return r;
}

asio::awaitable<ApiResult<Replied<Ticket>>> issue_seat_ticket(Api api, std::uint64_t generation, std::int64_t room_id,
                                                              SeatTicketBody body) {
  OperationArgs args{{std::to_string(room_id)}, {}, json::to_text(body)};
  ApiResult<Replied<Ticket>> r =
      co_await ticket_call(std::move(api), generation, OperationId::issue_seat_ticket, std::move(args));
  co_return r;
}

ApiResult<JoinTicket> fetch_room_ticket(const Api& api, const std::string& code, GmPath gm, const Clock& clock) {
  const OperationId id = gm == GmPath::yes ? OperationId::gm_issue_ticket : OperationId::issue_ticket;
  return fetch(api, id, OperationArgs{{code}, {}, {}}, clock);
}

ApiResult<JoinTicket> fetch_seat_ticket(const Api& api, std::int64_t room_id, std::optional<Seat> seat,
                                        const Clock& clock) {
  SeatTicketBody body{std::nullopt, seat};
  return fetch(api, OperationId::issue_seat_ticket, OperationArgs{{std::to_string(room_id)}, {}, json::to_text(body)},
               clock);
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Four characters give at most three bytes; the extra 3 covers a partial group and keeps the
  // buffer non-empty for empty text. A 32-byte key has 44 characters and gets 36 bytes of room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Given this pointer, libsodium reports where it stopped instead of failing on leftover text, so
  // the comparison with the end of `text` is what refuses trailing characters.
  const char* end = nullptr;
  // libsodium refuses a wrong pad and non-zero spare bits; without an ignore
  // set, any blank is an error too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  // The address parsers read C strings: a NUL would end the text early and let
  // "1.2.3.4\0.evil" pass as 1.2.3.4.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon, since an IPv6 host has colons itself: "[::1%3]:9000" splits into "[::1%3]" and
  // "9000". Without brackets, "::1:9000" ends at the IPv4 parser and fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  asio::error_code ec;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    // Both brackets are known to be there, so the size is at least 2 and the subtraction cannot
    // wrap.
    host = host.substr(1, host.size() - 2);
    std::uint32_t zone = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      // Zones are numbers here: an interface name such as "eth0" or an empty zone fails.
      auto z = decimal(host.substr(pct + 1), UINT32_MAX);
      if (!z) return std::nullopt;
      zone = *z;
      host = host.substr(0, pct);
    }
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    v6.scope_id(zone);
    return asio::ip::udp::endpoint(v6, static_cast<std::uint16_t>(*port));
  }
  // inet_pton's dotted decimal: exactly four decimal parts.
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, static_cast<std::uint16_t>(*port));
}

bool can_be_relay(const asio::ip::udp::endpoint& endpoint) {
  if (endpoint.port() == 0) return false;
  const auto unicast_v4 = [](const asio::ip::address_v4& v4) {
    return !v4.is_unspecified() && !v4.is_multicast() && v4 != asio::ip::address_v4::broadcast();
  };
  const asio::ip::address address = endpoint.address();
  if (address.is_v4()) return unicast_v4(address.to_v4());
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return v6.scope_id() == 0 && unicast_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_unspecified() || v6.is_multicast()) return false;
  // A zone chooses the interface of a link-local address; on any other it is a
  // forged choice of interface the kernel would follow.
  return v6.scope_id() == 0 || v6.is_link_local();
}

std::optional<std::uint64_t> server_clock_ms(const http::Headers& headers) {
  const std::string* date = http::find_header(headers, "date");
  if (!date) return std::nullopt;
  for (char c : *date) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  auto t = parse_rfc2822(*date);
  if (!t) return std::nullopt;
  const std::int64_t ms = t->unix_millis();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

ApiResult<JoinTicket> ticket_to_link(Replied<Ticket> reply, const Clock& clock) {
  JoinTicket link;
  // Read ahead of the checks, so that decoding does not widen the gap to the server's date. A
  // missing or unusable date does not fail the ticket.
  link.received_at = clock.now();
  link.server_clock_ms = server_clock_ms(reply.headers);
  Ticket t = std::move(reply.value);

  auto ticket = decode_base64(t.ticket);
  if (!ticket) return tl::unexpected(ApiError::unreachable("入場票不是 base64"));
  auto key = decode_base64(t.connection_key);
  // The exact size also bounds the memcpy below.
  if (!key || key->size() != link.connection_key.size()) {
    return tl::unexpected(ApiError::unreachable("連線金鑰不是 32 bytes"));
  }
  auto endpoint = parse_socket_address(t.relay);
  // A refused address takes the same error as an unreadable one.
  if (endpoint && !can_be_relay(*endpoint)) endpoint.reset();
  auto relay = endpoint ? SocketAddress::from_raw(endpoint->data(), static_cast<socklen_t>(endpoint->size()))
                        : std::nullopt;
  if (!relay) return tl::unexpected(ApiError::unreachable(fmt::format("轉發伺服器位址看不懂:{}", t.relay)));
  // Has to precede the loop below, which indexes without a check: kMinTicketBytes must cover
  // kTicketExpiryOffset + 8.
  if (ticket->size() < kMinTicketBytes) return tl::unexpected(ApiError::unreachable("入場票太短"));

  std::uint64_t expires = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Little-endian: bytes 10 27 (hex) followed by six zeros give 10000. The cast comes before the
    // shift, because a byte promotes only to int, too narrow for a shift by 56.
    expires |= static_cast<std::uint64_t>((*ticket)[kTicketExpiryOffset + i]) << (8 * i);
  }
  std::memcpy(link.connection_key.data(), key->data(), key->size());
  link.ticket = std::move(*ticket);
  // The expiry comes from the ticket's own bytes, not from the reply's expires_at.
  link.expires_ms = expires;
  link.relay = *relay;
  link.room_id = t.room_id;
  link.host = t.host;
  return link;
}

}  // namespace tova
