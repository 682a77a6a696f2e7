#pragma once

// The TCP listener of the browser sign-in: 127.0.0.1 with a port the system
// picks, non-blocking so that the waiting thread can poll it, and close-on-exec
// on the listener and on every connection it accepts. The shell starts the
// browser from this process; an inherited listener would stay open in the
// browser after the sign-in ended, and a redirect to a finished sign-in's port
// would then hang instead of being refused.

#include <cstdint>
#include <string>
#include <variant>

#include "core/src/error.h"

namespace tova::signin {

// An owned socket descriptor, closed on destruction.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) noexcept : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// What one accept gave.
struct NoConnectionYet {};
struct AcceptFailed {
  std::string why;  // the system's text
};
using Accepted = std::variant<SocketFd, NoConnectionYet, AcceptFailed>;

class LoopbackListener {
 public:
  // Backlog of the listen call: the system's usual maximum. A browser opens one
  // or two connections (the redirect, perhaps an icon), so this only keeps a
  // burst of strays from being refused while one connection is served.
  static constexpr int kBacklog = 128;

  // [any-thread] Binds 127.0.0.1:0 and listens. Fails with
  // "開不了登入用的 port:{system text}" when the socket cannot be made, bound or
  // listened on, and with the system text alone when the bound port cannot be
  // read.
  [[nodiscard]] static Result<LoopbackListener> open();

  // [the owning thread] Accepts one connection without waiting; an accept cut
  // short by a signal is repeated at once.
  [[nodiscard]] Accepted accept();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // Closes the listener now; a later connection to the port is refused.
  void close() noexcept { fd_.reset(); }

 private:
  LoopbackListener(SocketFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  SocketFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace tova::signin
