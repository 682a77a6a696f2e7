#include "engine/src/signin/loopback_listener.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tova::signin {

namespace {

std::string system_text(int error) { return std::strerror(error); }

// A connection that was reset or broke while it was queued is gone, not a fault
// of the listener: Linux reports such errors of the pending connection through
// accept (accept(2), "Error handling"), and the next accept goes on as usual. A
// stray client's early reset must not end the member's sign-in.
bool pending_connection_error(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int SocketFd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void SocketFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<LoopbackListener> LoopbackListener::open() {
  const auto bind_failed = [](int error) { return fail("開不了登入用的 port:" + system_text(error)); };
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return bind_failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return bind_failed(errno);
  if (::listen(fd.get(), kBacklog) != 0) return bind_failed(errno);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail(system_text(errno));
  return LoopbackListener(std::move(fd), ntohs(bound.sin_port));
}

Accepted LoopbackListener::accept() {
  while (true) {
    const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return SocketFd(connection);
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || pending_connection_error(error)) return NoConnectionYet{};
    return AcceptFailed{system_text(error)};
  }
}

}  // namespace tova::signin
