/*
 * Holds one IPv4 or IPv6 endpoint as a value that can be built from a raw socket structure or a
 * numeric literal, converted between the two families, compared and printed. Comparison and the
 * loopback test first reduce both families to one form through normalised(), so an IPv4 peer seen
 * through an IPv6 socket matches its plain IPv4 form. Conversions return new values and leave the
 * original untouched. Ports stay in network byte order inside the storage and are swapped only in
 * parse() and port().
 */
#include "engine/src/session/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tova {

namespace {

bool is_v4_mapped(const sockaddr_in6& a) noexcept {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.sin6_addr.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

// Null, a family other than IPv4 or IPv6, or a length shorter than that family's structure gives
// nullopt. A longer length is accepted, but only the family's own structure is copied.
std::optional<SocketAddress> SocketAddress::from_raw(const sockaddr* addr, socklen_t len) noexcept {
  if (addr == nullptr) return std::nullopt;
  SocketAddress out;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, addr, sizeof(sockaddr_in));
    return out;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&out.storage_, addr, sizeof(sockaddr_in6));
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view host, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise. It takes numeric
  // literals only, so a host name ends in nullopt.
  const std::string h(host);
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return out;
  }
  // The IPv6 attempt starts from a fresh value, free of anything the IPv4 attempt left in the
  // shared storage.
  out = SocketAddress{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return out;
  }
  return std::nullopt;
}

bool SocketAddress::is_loopback() const noexcept {
  const SocketAddress n = normalised();
  if (n.is_v4()) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&n.storage_)->sin_addr.s_addr) >> 24) == 127;
  }
  if (n.is_v6()) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&n.storage_)->sin6_addr);
  return false;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

SocketAddress SocketAddress::normalised() const noexcept {
  if (!is_v6()) return *this;
  const auto& a = *reinterpret_cast<const sockaddr_in6*>(&storage_);
  if (!is_v4_mapped(a)) return *this;
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage_);
  v4->sin_family = AF_INET;
  // Both fields are in network order, so the port is copied without a swap.
  v4->sin_port = a.sin6_port;
  std::memcpy(&v4->sin_addr, a.sin6_addr.s6_addr + 12, 4);
  return out;
}

SocketAddress SocketAddress::as_v6_mapped() const noexcept {
  if (!is_v4()) return *this;
  const auto& a = *reinterpret_cast<const sockaddr_in*>(&storage_);
  SocketAddress out;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = a.sin_port;
  // Bytes 0 to 9 of a mapped address must be zero; they are not written here and come from the
  // fresh value.
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(v6->sin6_addr.s6_addr + 12, &a.sin_addr, 4);
  return out;
}

bool SocketAddress::same_endpoint(const SocketAddress& other) const noexcept {
  return same_as(other, FlowInfo::ignored);
}

// Stricter than same_endpoint for IPv6, where the flow info must match too; for IPv4 the two
// agree.
bool SocketAddress::same_relay(const SocketAddress& other) const noexcept {
  return same_as(other, FlowInfo::compared);
}

bool SocketAddress::same_as(const SocketAddress& other, FlowInfo flow) const noexcept {
  const SocketAddress a = normalised();
  const SocketAddress b = other.normalised();
  if (a.storage_.ss_family != b.storage_.ss_family) return false;
  if (a.is_v4()) {
    const auto& x = *reinterpret_cast<const sockaddr_in*>(&a.storage_);
    const auto& y = *reinterpret_cast<const sockaddr_in*>(&b.storage_);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.is_v6()) {
    const auto& x = *reinterpret_cast<const sockaddr_in6*>(&a.storage_);
    const auto& y = *reinterpret_cast<const sockaddr_in6*>(&b.storage_);
    // The scope id tells link-local peers on different interfaces apart.
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           (flow == FlowInfo::ignored || x.sin6_flowinfo == y.sin6_flowinfo) &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  // Two addresses of neither family compare unequal, even an unset one with itself.
  return false;
}

socklen_t SocketAddress::length() const noexcept {
  if (is_v4()) return sizeof(sockaddr_in);
  if (is_v6()) return sizeof(sockaddr_in6);
  return 0;
}

// Prints the stored form without normalising, so a mapped address appears as IPv6. Brackets keep
// the port apart from the address's own colons, as in [::1]:80.
std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (is_v6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
    // Appended piece by piece: GCC 12 at -O3 reports `"[" + std::string(...)` as
    // an overlapping copy (a false -Wrestrict).
    std::string text = "[";
    text += buf;
    text += "]:";
    text += std::to_string(port());
    return text;
  }
  return "(none)";
}

}  // namespace tova
