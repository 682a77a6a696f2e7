#pragma once

// For tests of a reply that has already arrived when something else happens on
// the "api" thread: the thread held while the reply's bytes land in the socket,
// and a look at those bytes without taking them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace tova::test {

// This process's end of the TCP connection from `local_port` to `peer_port` on
// the loopback, or -1.
inline int loopback_socket(int local_port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

// Waits until the bytes waiting unread in `fd` end with `tail`, without taking
// them; false after 10 s (a guard against a hanging test).
inline bool wait_buffered(int fd, std::string_view tail) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen(64 * 1024, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) < 0) return false;
    const ssize_t n = ::recv(fd, seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && std::string_view(seen.data(), static_cast<std::size_t>(n)).ends_with(tail)) return true;
  }
  return false;
}

// Holds the thread that runs `io` from construction until open(): whatever is
// posted meanwhile, and whatever the socket readiness it finds afterwards
// completes, queues behind the hold in the order it came.
class HeldThread {
 public:
  explicit HeldThread(asio::io_context& io) {
    std::promise<void> entered;
    auto held = entered.get_future();
    asio::post(io, [&entered, wait = gate_.get_future().share()] {
      entered.set_value();
      wait.wait();
    });
    held.wait();
  }
  ~HeldThread() { open(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  void open() {
    if (!opened_) gate_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> gate_;
  bool opened_ = false;
};

}  // namespace tova::test
