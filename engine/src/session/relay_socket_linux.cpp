#include "engine/src/session/relay_socket.h"
#include "engine/src/session/received_from.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tova {

namespace {

tl::unexpected<Error> os_failure(int err) { return fail(std::strerror(err)); }

// Binds, makes non-blocking and reads back the local address.
Result<BoundSocket> bind_udp(const SocketAddress& at, bool dual_stack) {
  const int domain = at.is_v6() ? AF_INET6 : AF_INET;
  UdpSocket socket(::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return os_failure(errno);
  if (at.is_v6()) {
    // Set both ways on purpose: the system default (net.ipv6.bindv6only) may
    // be either.
    const int v6_only = dual_stack ? 0 : 1;
    if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) return os_failure(errno);
  }
  if (::bind(socket.fd(), at.raw(), at.length()) != 0) return os_failure(errno);
  int on = 1;
  if (::ioctl(socket.fd(), FIONBIO, &on) != 0) return os_failure(errno);
  // Arrival stamps let a reader that comes late (the session thread while no
  // output callback runs) time a message by its arrival, not by its reading.
  // A system that refuses them leaves the reading time: no reason to fail.
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return os_failure(errno);
  const auto local_address = SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&local), length);
  return BoundSocket{std::move(socket), local_address.value_or(SocketAddress{}), dual_stack};
}

}  // namespace

namespace {

// The system's arrival stamp among a received message's control data.
std::optional<std::int64_t> arrival_stamp_of(msghdr& m) noexcept {
  std::optional<std::int64_t> stamp;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at{};
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    stamp = static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  }
  return stamp;
}

}  // namespace

std::optional<ReceivedFrom> receive_from(int fd, std::span<std::uint8_t> buffer) noexcept {
  ReceivedFrom r;
  iovec data{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = &r.from;
  m.msg_namelen = sizeof r.from;
  m.msg_iov = &data;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &m, MSG_DONTWAIT);
  if (got < 0) return std::nullopt;
  r.length = static_cast<std::size_t>(got);
  r.from_length = m.msg_namelen;
  r.arrived_unix_ns = arrival_stamp_of(m);
  return r;
}

std::size_t ReceiveBatch::receive(int fd, std::size_t max) noexcept {
  const std::size_t want = std::min(max, CAPACITY);
  if (want == 0) return 0;
  for (std::size_t i = 0; i < want; ++i) {
    // The system rewrites the lengths it is given: every read sets them afresh.
    from_[i] = ReceivedFrom{};
    iov_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
    msghdr& m = headers_[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &from_[i].from;
    m.msg_namelen = sizeof from_[i].from;
    m.msg_iov = &iov_[i];
    m.msg_iovlen = 1;
    m.msg_control = control_[i].bytes;
    m.msg_controllen = sizeof control_[i].bytes;
    headers_[i].msg_len = 0;
  }
  const int got = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  const auto count = static_cast<std::size_t>(got);
  for (std::size_t i = 0; i < count; ++i) {
    from_[i].length = headers_[i].msg_len;
    from_[i].from_length = headers_[i].msg_hdr.msg_namelen;
    from_[i].arrived_unix_ns = arrival_stamp_of(headers_[i].msg_hdr);
  }
  return count;
}

void UdpSocket::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

BindFamily bind_family_for(const std::optional<SocketAddress>& relay) noexcept {
  if (!relay.has_value()) return BindFamily::loopback_v4;
  const SocketAddress r = relay->normalised();
  if (r.is_v6()) return r.is_loopback() ? BindFamily::loopback_v6 : BindFamily::dual_stack;
  return r.is_loopback() ? BindFamily::loopback_v4 : BindFamily::any_v4;
}

Result<BoundSocket> open_relay_socket(BindFamily family) {
  switch (family) {
    case BindFamily::loopback_v4:
      return bind_udp(*SocketAddress::parse("127.0.0.1", 0), false);
    case BindFamily::loopback_v6:
      return bind_udp(*SocketAddress::parse("::1", 0), false);
    case BindFamily::dual_stack:
      return bind_udp(*SocketAddress::parse("::", 0), true);
    case BindFamily::any_v4:
      break;
  }
  return bind_udp(*SocketAddress::parse("0.0.0.0", 0), false);
}

Result<BoundSocket> open_follower_socket() {
  auto dual = bind_udp(*SocketAddress::parse("::", 0), true);
  if (dual.has_value()) return dual;
  // No IPv6 on this machine (the family unsupported, or disabled): IPv4 alone.
  return bind_udp(*SocketAddress::parse("0.0.0.0", 0), false);
}

std::optional<Error> mark_voice_priority(const BoundSocket& bound) {
  const int fd = bound.socket.fd();
  const int value = VOICE_TRAFFIC_CLASS;
  if (bound.local.is_v6() &&
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) != 0) {
    return Error(std::strerror(errno));
  }
  // A dual-stack socket's IPv4 datagrams carry the IPv4 byte, which Linux
  // lets an IPv6 socket set.
  if ((!bound.local.is_v6() || bound.dual_stack) &&
      ::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value) != 0) {
    return Error(std::strerror(errno));
  }
  return std::nullopt;
}

}  // namespace tova
