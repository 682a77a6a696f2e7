#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova {

// An IPv4 or IPv6 socket address, comparable after normalisation.
//
// A dual-stack IPv6 socket reports an IPv4 peer as ::ffff:a.b.c.d. The receive
// path compares every sender with the session's relay, so both sides are first
// brought to one form: a v4-mapped IPv6 address becomes the plain IPv4 address
// (its flow info and scope id carry nothing for an IPv4 peer).
class SocketAddress {
 public:
  SocketAddress() noexcept = default;

  // [any-thread] From a raw address as recvfrom gives it; nothing for families
  // other than IPv4 and IPv6 or a length too short for the family.
  [[nodiscard]] static std::optional<SocketAddress> from_raw(const sockaddr* addr, socklen_t len) noexcept;
  // [any-thread] From numeric text ("127.0.0.1", "::1") and a port.
  [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view host, std::uint16_t port);

  bool is_v4() const noexcept { return storage_.ss_family == AF_INET; }
  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  bool is_loopback() const noexcept;
  std::uint16_t port() const noexcept;

  // The IPv4 form of a v4-mapped IPv6 address; any other address as it is.
  [[nodiscard]] SocketAddress normalised() const noexcept;
  // The form a dual-stack IPv6 socket must send to: an IPv4 address as
  // ::ffff:a.b.c.d, an IPv6 one as it is.
  [[nodiscard]] SocketAddress as_v6_mapped() const noexcept;

  // [any-thread, allocation-free] Same address family, address and port once
  // both are normalised. The receive path's sender check.
  [[nodiscard]] bool same_endpoint(const SocketAddress& other) const noexcept;
  // [any-thread, allocation-free] Whether two relay addresses name one relay:
  // same_endpoint, and for IPv6 also the flow information, so a relay reached
  // with other flow or scope is another relay. A ticket's relay and the
  // connection's are compared this way.
  [[nodiscard]] bool same_relay(const SocketAddress& other) const noexcept;

  const sockaddr* raw() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const noexcept;
  std::string text() const;

 private:
  enum class FlowInfo { ignored, compared };
  [[nodiscard]] bool same_as(const SocketAddress& other, FlowInfo flow) const noexcept;

  sockaddr_storage storage_{};
};

}  // namespace tova
