// The first code a stranger's datagram meets: the output callback's receive step
// (Receiver::drain) over a real loopback UDP socket. Datagrams come from the
// session's relay or from a stranger's socket, as the input says, raw or sealed by
// the target with the session's link key; the receiver classifies them (sender
// check, quick header test, raw forwarding of what it does not open, Link::open,
// control bodies to the ring, audio bodies to the link statistics and the member
// slots).
//
// Input: up to 16 datagrams, each
//
//   u8 flags     bit 0 from a stranger, bit 1 sealed here (else raw bytes),
//                bit 2 the sealed kind is control (else audio)
//   [u32]        sealed: the sequence
//   u16          length (raw: of the datagram, up to 2100 so that the receive
//                buffer's cut at 2048 is reached; sealed: of the body)
//   bytes
//
// Checked: everything sent is read within 16 calls (nothing blocks or is left
// behind for good); a stranger's datagram is counted as rejected and never
// reaches the ring; an opened body holds at most 1226 bytes, and a raw entry is
// exactly a datagram the relay sent (a sealed control of at most 1252).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/fuzz/fuzz_support.h"
#include "engine/src/audio/control_ring.h"
#include "engine/src/audio/member_slot.h"
#include "engine/src/audio/receive.h"
#include "engine/src/session/session.h"
#include "engine/src/stats/engine_counters.h"

using namespace tova;

namespace {

constexpr std::size_t MAX_RAW = 2100;

// A UDP socket on 127.0.0.1 that sends to the session's port.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    TOVA_FUZZ_CHECK(fd_ >= 0);
    const auto any = *SocketAddress::parse("127.0.0.1", 0);
    TOVA_FUZZ_CHECK(::bind(fd_, any.raw(), any.length()) == 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    address_ = *SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&local), len);
  }
  const SocketAddress& address() const { return address_; }
  void send(const Session& to, const std::vector<std::uint8_t>& d) const {
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(to.local().port());
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TOVA_FUZZ_CHECK(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) ==
                    static_cast<ssize_t>(d.size()));
  }

 private:
  int fd_ = -1;
  SocketAddress address_;
};

struct World {
  Peer relay;
  Peer stranger;
  ControlRing ring = make_control_ring();
  Receiver receiver{std::move(ring.producer)};
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  EngineCounters counters;
  std::uint64_t generation = 0;
};

World& world() {
  static World* w = new World;  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // A fresh session (socket, keyed link) per input; check_session then clears the
  // statistics and frees the slots, so inputs do not depend on each other.
  SessionInit init;
  init.relay = w.relay.address();
  init.generation = ++w.generation;
  auto session = Session::bind(init);
  TOVA_FUZZ_CHECK(session.has_value());
  (*session)->link.install_key(fuzz::LINK_KEY_ID, fuzz::link_key());
  w.receiver.check_session(**session, w.slots, w.counters);
  const std::uint64_t rejected_before = w.counters.rejected.load();

  fuzz::InputReader in(data, size);
  std::vector<std::vector<std::uint8_t>> from_relay;
  std::size_t from_stranger = 0;
  for (int n = 0; n < 16 && !in.empty(); ++n) {
    const std::uint8_t flags = in.u8();
    std::vector<std::uint8_t> d;
    if (flags & 0x02) {
      const std::uint32_t seq = in.u32();
      const std::vector<std::uint8_t> body = in.bytes(std::min<std::size_t>(in.u16(), RECEIVE_BUFFER_BYTES - 26));
      const auto kind = static_cast<std::uint8_t>((flags & 0x04) ? PacketKind::Control : PacketKind::Audio);
      d = fuzz::seal_datagram(fuzz::link_key(), Direction::Relay, PROTOCOL_VERSION, kind, fuzz::LINK_KEY_ID, seq,
                              body);
    } else {
      d = in.bytes(std::min<std::size_t>(in.u16(), MAX_RAW));
    }
    if (flags & 0x01) {
      w.stranger.send(**session, d);
      ++from_stranger;
    } else {
      w.relay.send(**session, d);
      from_relay.push_back(std::move(d));
    }
  }

  // A call reads at least one datagram while any is queued (its budget starts
  // above a healthy datagram's need), so 16 calls read all 16.
  for (int call = 0; call < 16; ++call) {
    w.receiver.drain(**session, {1'000'000, 42}, /*hear_self=*/false, w.slots, w.counters, std::nullopt);
  }

  // Everything was read: the socket has nothing left.
  std::uint8_t probe[1];
  TOVA_FUZZ_CHECK(::recv((*session)->socket(), probe, sizeof probe, MSG_DONTWAIT) < 0);
  TOVA_FUZZ_CHECK(w.counters.rejected.load() - rejected_before >= from_stranger);

  while (const auto entry = w.ring.consumer.pop()) {
    TOVA_FUZZ_CHECK(entry->length <= CONTROL_RING_ENTRY_BYTES);
    TOVA_FUZZ_CHECK(entry->generation == w.generation);
    if (entry->opened != 0) {
      TOVA_FUZZ_CHECK(entry->length <= MAX_CONTROL_BODY);
      continue;
    }
    bool sent = false;
    for (const auto& d : from_relay) {
      if (std::equal(d.begin(), d.end(), entry->bytes().begin(), entry->bytes().end())) sent = true;
    }
    TOVA_FUZZ_CHECK(sent);
  }
  return 0;
}
