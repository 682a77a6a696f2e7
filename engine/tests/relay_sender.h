#pragma once

// The relay's side of a session for the output callback's tests and benchmark: a
// UDP socket on 127.0.0.1 that seals relay audio datagrams the way the relay does
// (direction byte 1 in the nonce) and sends them to the session's socket. The
// receive tests check the same bytes against the Python relay double; this one is
// in-process so thousands of calls stay fast.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/packet.h"
#include "engine/src/session/session.h"

namespace tova::test {

struct SyntheticFrame {
  std::uint16_t source = 0;
  std::uint32_t counter = 0;
  std::uint8_t codec = 0;  // 0 PCM, 1 Opus
  bool stereo = false;
  std::vector<std::uint8_t> payload;
  bool own = false;  // the member's own stream, as the relay returns it
};

class RelaySender {
 public:
  RelaySender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto any = *SocketAddress::parse("127.0.0.1", 0);
    ::bind(fd_, any.raw(), any.length());
    // Room for a few thousand datagrams queued at the session's socket side.
    int big = 1 << 22;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    address_ = *SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&local), len);
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(0x21 * i + 3);
  }
  ~RelaySender() { ::close(fd_); }
  RelaySender(const RelaySender&) = delete;
  RelaySender& operator=(const RelaySender&) = delete;

  const SocketAddress& address() const { return address_; }
  const Key& key() const { return key_; }
  static constexpr std::uint16_t KEY_ID = 3;

  // A session whose relay is this sender, keyed, its receive buffer enlarged.
  std::shared_ptr<Session> make_session(std::uint64_t generation = 1) {
    SessionInit init;
    init.relay = address_;
    init.generation = generation;
    auto s = Session::bind(init);
    if (!s) return nullptr;
    (*s)->link.install_key(KEY_ID, key_);
    int big = 1 << 22;
    ::setsockopt((*s)->socket(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return *s;
  }

  // One audio datagram carrying `frames`, sent.
  void send(const Session& to, std::uint32_t relay_clock, const std::vector<SyntheticFrame>& frames) {
    send_datagram(to, seal(relay_clock, frames));
  }
  // Sends prepared bytes; allocation-free, so it may run inside a real-time scope.
  void send_datagram(const Session& to, const std::vector<std::uint8_t>& d) noexcept {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(to.local().port());
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  }
  // One sealed audio datagram carrying `frames`.
  std::vector<std::uint8_t> seal(std::uint32_t relay_clock, const std::vector<SyntheticFrame>& frames) {
    std::vector<std::uint8_t> d(HEADER_BYTES + 4);
    wire::put_u32(d.data() + HEADER_BYTES, relay_clock);
    for (const auto& f : frames) {
      std::uint8_t head[MemberFrame::HEAD_BYTES] = {};
      wire::put_u16(head, static_cast<std::uint16_t>(AudioLengthWord::make(f.payload.size(), f.codec, f.stereo ? 2 : 1).bits |
                                                     (f.own ? AudioLengthWord::OWN_STREAM_BIT : 0)));
      wire::put_u32(head + 2, f.counter);
      wire::put_u16(head + 6, f.source);
      d.insert(d.end(), head, head + sizeof head);
      d.insert(d.end(), f.payload.begin(), f.payload.end());
    }
    return seal_kind(PacketKind::Audio, std::move(d));
  }
  // One sealed control datagram carrying the JSON `text`.
  std::vector<std::uint8_t> seal_control(std::string_view text) {
    std::vector<std::uint8_t> d(HEADER_BYTES);
    d.insert(d.end(), text.begin(), text.end());
    return seal_kind(PacketKind::Control, std::move(d));
  }

 private:
  // Seals `d` (room for the header, then the body) as a datagram of `kind`.
  std::vector<std::uint8_t> seal_kind(PacketKind kind, std::vector<std::uint8_t> d) {
    DatagramHeader h;
    h.kind = static_cast<std::uint8_t>(kind);
    h.key_id = KEY_ID;
    h.sequence = seq_++;
    h.write(std::span<std::uint8_t, HEADER_BYTES>(d.data(), HEADER_BYTES));
    d.resize(d.size() + TAG_BYTES);
    const std::size_t body = d.size() - HEADER_BYTES - TAG_BYTES;
    crypto::aead_seal(key_, datagram_nonce(Direction::Relay, h.sequence), Bytes(d.data(), HEADER_BYTES),
                      MutableBytes(d.data() + HEADER_BYTES, body),
                      std::span<std::uint8_t, TAG_BYTES>(d.data() + HEADER_BYTES + body, TAG_BYTES));
    return d;
  }

  int fd_ = -1;
  SocketAddress address_;
  Key key_{};
  std::uint32_t seq_ = 1;
};

// 64 samples of a sine as 16-bit PCM, continuing from `t`.
inline std::vector<std::uint8_t> pcm_sine(double freq, double amplitude, std::uint64_t& t) {
  std::vector<std::uint8_t> out(128);
  for (int i = 0; i < 64; ++i, ++t) {
    const double v = amplitude * std::sin(2.0 * 3.14159265358979323846 * freq * static_cast<double>(t) / 48000.0);
    const auto s = static_cast<std::int16_t>(v * 32767.0);
    wire::put_u16(out.data() + 2 * i, static_cast<std::uint16_t>(s));
  }
  return out;
}

}  // namespace tova::test
