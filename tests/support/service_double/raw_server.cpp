/*
 * Listens on a loopback port and, on one background thread, takes connections one after another:
 * reads a request, records it, sends the fixed reply, then closes the socket or keeps it open. The
 * mutex guards the recorded bytes that callers read meanwhile. The destructor wakes the thread
 * through a pipe and joins it before closing the descriptors.
 */
#include "tests/support/service_double/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tova::test {

RawServer::RawServer(std::string reply, After after) : reply_(std::move(reply)), after_(after) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw server: socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("raw server: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("raw server: pipe");
  // Started last, since run() needs both the listening socket and the pipe.
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  const char byte = 'x';
  // The byte is not read back, so the pipe stays readable: it ends a poll in serve() first and
  // then the one in run().
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  thread_.join();
  // The thread has been joined, so hung_ needs no lock.
  for (int fd : hung_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string RawServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawServer::reading() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

void RawServer::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so stopping wins over a waiting connection.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

// Reads one request: the head up to the blank line, then Content-Length bytes.
void RawServer::serve(int fd) {
  std::string got;
  char buf[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Five seconds without data, or the wake-up, ends the reading. What arrived is still recorded
    // and the reply is still attempted.
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      reading_ = got;
    }
    if (need == std::string::npos) {
      const auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      const auto cl = got.find("\r\nContent-Length:");
      // 17 is the length of the searched text, CRLF included; strtoul skips the space after it.
      // Requiring `cl < end` keeps a match in the body from counting.
      if (cl != std::string::npos && cl < end) length = std::strtoul(got.c_str() + cl + 17, nullptr, 10);
      // With the blank line found at 60 and a length of 5, need is 69.
      need = end + 4 + length;
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before replying, so a client that has its reply can find its request here.
    requests_.push_back(got);
  }
  std::size_t sent = 0;
  while (sent < reply_.size()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (after_ == After::Hang) {
    hung_.push_back(fd);
  } else {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace tova::test
