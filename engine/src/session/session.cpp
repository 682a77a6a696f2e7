#include "engine/src/session/session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tova {

namespace {

std::atomic<std::uint64_t> next_identity{1};

std::string os_error(int err) { return std::strerror(err); }

}  // namespace

Result<std::shared_ptr<Session>> Session::bind(const SessionInit& init) {
  bool dual = init.stack == SocketStack::dual_stack;
  std::optional<SocketAddress> bind_to;
  if (!dual && !init.relay.has_value()) {
    // The lobby session: nothing but its own loopback should ever reach it.
    bind_to = SocketAddress::parse("127.0.0.1", 0);
  } else if (!dual) {
    const SocketAddress relay = init.relay->normalised();
    if (relay.is_v6()) {
      dual = true;
    } else if (relay.is_loopback()) {
      bind_to = SocketAddress::parse("127.0.0.1", 0);
    }
  }
  if (!bind_to.has_value()) bind_to = SocketAddress::parse(dual ? "::" : "0.0.0.0", 0);

  const int fd = ::socket(dual ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  if (dual) {
    int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
  }
  if (::bind(fd, bind_to->raw(), bind_to->length()) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const auto local_address = SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&local), len);
  return std::shared_ptr<Session>(new Session(init, fd, local_address.value_or(SocketAddress{}),
                                              next_identity.fetch_add(1, std::memory_order_relaxed)));
}

Session::Session(const SessionInit& init, int fd, SocketAddress local, std::uint64_t id)
    : name(init.name),
      link(init.clock != nullptr ? *init.clock : system_clock()),
      relay(init.relay),
      generation(init.generation),
      identity(id),
      room_code(init.room_code),
      muted(init.muted),
      fd_(fd),
      local_(local),
      dual_stack_(local.is_v6()) {}

Session::~Session() {
  if (fd_ >= 0) ::close(fd_);
}

bool Session::send_to_relay(Bytes datagram) const noexcept {
  if (!relay.has_value()) return false;
  const SocketAddress to = dual_stack_ ? relay->as_v6_mapped() : relay->normalised();
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, to.raw(), to.length()) ==
         static_cast<ssize_t>(datagram.size());
}

}  // namespace tova
