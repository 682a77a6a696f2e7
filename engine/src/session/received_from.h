#pragma once

// Reading one datagram from a relay socket together with the system's stamp of
// its arrival (the sockets of relay_socket.h ask for stamps when they are bound).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tova {

// One datagram as the system delivered it.
struct ReceivedFrom {
  std::size_t length = 0;  // bytes written into the buffer (a longer datagram is cut)
  sockaddr_storage from{};
  socklen_t from_length = 0;
  // When the system received it, on the real-time clock (nanoseconds since the
  // Unix epoch); none when the socket gave no stamp.
  std::optional<std::int64_t> arrived_unix_ns;
};

// [any-thread, audio-thread] One non-blocking read of `fd` into `buffer`; nothing
// when it would block or fails. Allocates nothing.
[[nodiscard]] std::optional<ReceivedFrom> receive_from(int fd, std::span<std::uint8_t> buffer) noexcept;

}  // namespace tova
