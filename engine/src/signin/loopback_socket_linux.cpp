/*
 * Gathers a request piece by piece under one deadline and hands the text to the parser, and writes
 * an answer in a single send. Neither function closes the descriptor it is given.
 */
#include "engine/src/signin/loopback_socket.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace tova::signin {

LoopbackRequest read_loopback_request(int fd, std::uint16_t port, std::chrono::milliseconds limit) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + limit;

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval receive_limit{};
  // A limit of 2500 ms becomes 2 s and 500000 µs; tv_usec has to stay below one million.
  receive_limit.tv_sec = static_cast<time_t>(limit.count() / 1000);
  receive_limit.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);

  std::string buffer;
  char piece[kReceivePiece];
  while (!request_complete(buffer)) {
    // Rounded up: a remainder of 0.4 ms cut down to 0 would end the read before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means that the peer has closed its sending side.
    if (got <= 0) break;
    buffer.append(piece, static_cast<std::size_t>(got));
  }
  return parse_loopback_request(buffer, port);
}

void send_answer(int fd, std::string_view answer) noexcept {
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace tova::signin
