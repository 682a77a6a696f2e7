#pragma once

// Reading one datagram from a relay socket together with the system's stamp of
// its arrival (the sockets of relay_socket.h ask for stamps when they are bound).

#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/src/packet.h"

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

// Up to CAPACITY datagrams read in one system call (recvmmsg), each with its
// sender and arrival stamp, into buffers of BUFFER_BYTES that live in the object:
// a reader that meets several waiting datagrams pays one call for all of them.
// Reading allocates nothing.
class ReceiveBatch {
 public:
  static constexpr std::size_t CAPACITY = 16;
  static constexpr std::size_t BUFFER_BYTES = RECEIVE_BUFFER_BYTES;

  // [audio-thread] One non-blocking read of at most min(max, CAPACITY)
  // datagrams; how many came (0 when none waits, or on any error). Fewer than
  // asked for means the socket had no more at that moment.
  [[nodiscard]] std::size_t receive(int fd, std::size_t max) noexcept;

  const ReceivedFrom& from(std::size_t i) const noexcept { return from_[i]; }
  std::span<std::uint8_t, BUFFER_BYTES> buffer(std::size_t i) noexcept { return buffers_[i]; }

 private:
  alignas(16) std::array<std::array<std::uint8_t, BUFFER_BYTES>, CAPACITY> buffers_{};
  std::array<ReceivedFrom, CAPACITY> from_{};
  struct alignas(cmsghdr) Control {
    std::uint8_t bytes[CMSG_SPACE(sizeof(timespec))];
  };
  std::array<Control, CAPACITY> control_{};
  std::array<iovec, CAPACITY> iov_{};
  std::array<mmsghdr, CAPACITY> headers_{};
};

}  // namespace tova
