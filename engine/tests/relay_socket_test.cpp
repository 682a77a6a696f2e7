// The relay sockets: where a session binds by the relay's family, the sub-links'
// socket that follows a relay of either family, and the voice marking as a
// receiver on loopback reads it.

#include "engine/src/session/relay_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/pgm/pgm_sender.h"
#include "engine/src/session/connect_sockets.h"
#include "engine/src/session/received_from.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using test::code_of;

TEST(BindFamily, FollowsTheRelaysFamily) {
  const struct {
    const char* relay;
    BindFamily family;
    const char* local;
  } cases[] = {
      {nullptr, BindFamily::loopback_v4, "127.0.0.1"},
      {"127.0.0.1", BindFamily::loopback_v4, "127.0.0.1"},
      {"127.9.8.7", BindFamily::loopback_v4, "127.0.0.1"},
      {"::ffff:127.0.0.1", BindFamily::loopback_v4, "127.0.0.1"},
      {"::1", BindFamily::loopback_v6, "[::1]"},
      {"2001:db8::7", BindFamily::dual_stack, "[::]"},
      {"fe80::1", BindFamily::dual_stack, "[::]"},
      {"203.0.113.5", BindFamily::any_v4, "0.0.0.0"},
      {"::ffff:203.0.113.5", BindFamily::any_v4, "0.0.0.0"},
  };
  const bool v6 = test::has_ipv6_loopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay != nullptr ? c.relay : "no relay");
    // Stays empty for the first row, which stands for a session without a relay. The port given
    // below plays no part, as nothing is sent.
    std::optional<SocketAddress> relay;
    if (c.relay != nullptr) relay = SocketAddress::parse(c.relay, 7000);
    EXPECT_EQ(bind_family_for(relay), c.family);
    // Placed after the check of the choice, so the IPv6 rows still test bind_family_for on a
    // machine that could not bind them.
    if (!v6 && (c.family == BindFamily::loopback_v6 || c.family == BindFamily::dual_stack)) continue;
    SessionInit init;
    init.relay = relay;
    const auto session = Session::bind(init);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    const std::string local = (*session)->local().text();
    // The port is picked at bind time, so it is cut off before comparing. The cut is at the last
    // colon because an IPv6 host has colons of its own: "[::1]:50000" leaves "[::1]".
    EXPECT_EQ(local.substr(0, local.rfind(':')), c.local);
  }
}

// A session whose relay is `relay`, for send_from's destination.
std::shared_ptr<Session> aimed_at(const SocketAddress& relay) {
  // The session binds a socket of its own, but the tests send through the descriptor they hand to
  // send_from, so what counts here is the relay it holds.
  SessionInit init;
  init.relay = relay;
  return *Session::bind(init);
}

TEST(FollowerSocket, ReachesARelayOfEitherFamily) {
  auto socket = open_follower_socket();
  ASSERT_TRUE(socket.has_value()) << socket.error().message;
  std::vector<std::string> hosts{"127.0.0.1"};
  if (test::has_ipv6_loopback()) {
    EXPECT_TRUE(socket->dual_stack);
    hosts.emplace_back("::1");
  }
  const std::vector<std::uint8_t> datagram{'T', 'V', 6, 1, 0, 0, 9, 9, 9, 9};
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    test::FamilyRelay& relay = test::shared_family_relay(host);
    // The shared_ptr from aimed_at lives until the end of this full expression, so the session
    // outlasts the call that refers to it.
    ASSERT_TRUE(send_from(socket->socket.fd(), *aimed_at(relay.address), datagram));
    EXPECT_EQ(relay.receive(), datagram);
  }
  // Comes last so that the IPv4 half has already run; the test is then reported as skipped instead
  // of passing with half its hosts.
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine: only the IPv4 relay was reached";
}

// A loopback receiver that reads the traffic class of what arrives.
class ClassReceiver {
 public:
  // Binds to port 0, so the kernel picks a free port, then reads the real address back for senders
  // to use. The class option is set before the bind, so no datagram can arrive without it in
  // force.
  explicit ClassReceiver(bool v6) : v6_(v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
      address_ = *SocketAddress::parse("::1", 0);
    } else {
      ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
      address_ = *SocketAddress::parse("127.0.0.1", 0);
    }
    timeval wait{10, 0};  // generous: only a lost datagram waits this long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(::bind(fd_, address_.raw(), address_.length()), 0);
    sockaddr_storage bound{};
    // The length goes in as the room available and comes out as the size of the address written,
    // which is what from_raw needs to tell the families apart.
    socklen_t len = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    address_ = *SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&bound), len);
  }
  ~ClassReceiver() { ::close(fd_); }

  const SocketAddress& address() const { return address_; }

  // The class byte of the next datagram, or nothing when none came.
  std::optional<int> next_class() {
    std::uint8_t data[64];
    // Ancillary data is read through cmsghdr pointers, so the byte array has to be aligned for
    // that type.
    alignas(cmsghdr) std::uint8_t control[128];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Also taken when the ten-second receive timeout runs out, so a lost datagram fails the
    // comparison instead of hanging the test.
    if (::recvmsg(fd_, &msg, 0) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      // IPv4 delivers the class as a single byte, while IPv6 below delivers an int, so the two
      // payloads are read differently.
      if (!v6_ && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) return *CMSG_DATA(c);
      if (v6_ && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int value = 0;
        std::memcpy(&value, CMSG_DATA(c), sizeof value);
        return value;
      }
    }
    // No class byte can be -1, so a missing control message is told apart from a datagram that
    // arrived with class 0.
    return -1;  // arrived without the class
  }

 private:
  bool v6_;
  int fd_ = -1;
  SocketAddress address_;
};

// Reads of a batch one after another, each meeting another number of datagrams
// (more than it holds, one, none, a few) from two senders, give every datagram
// its own bytes, length, sender and arrival stamp; a copy of the batch reads into
// its own buffers and leaves the original's as they were.
TEST(ReceiveBatch, EveryReadGivesEachDatagramItsBytesSenderAndStamp) {
  auto receiver = open_relay_socket(BindFamily::loopback_v4);
  auto first = open_relay_socket(BindFamily::loopback_v4);
  auto second = open_relay_socket(BindFamily::loopback_v4);
  ASSERT_TRUE(receiver && first && second);
  const int fd = receiver->socket.fd();
  const BoundSocket* senders[2] = {&*first, &*second};
  // Runs on across calls of send, so later rounds differ from earlier ones. The length follows
  // from it: 1 gives 2 bytes, 39 gives 40, and 40 wraps to 1.
  std::uint8_t next_byte = 1;
  struct Sent {
    std::string bytes;
    std::uint16_t port;
  };
  const auto send = [&](std::size_t count) {
    std::vector<Sent> sent;
    for (std::size_t i = 0; i < count; ++i) {
      const BoundSocket& from = *senders[i % 2];
      // Lengths differ from one datagram to the next, so a length or a buffer
      // left from an earlier read shows.
      const std::string bytes(1 + (next_byte % 40), static_cast<char>(next_byte));
      ++next_byte;
      EXPECT_EQ(::sendto(from.socket.fd(), bytes.data(), bytes.size(), 0, receiver->local.raw(),
                         receiver->local.length()),
                static_cast<ssize_t>(bytes.size()));
      sent.push_back({bytes, from.local.port()});
    }
    return sent;
  };
  // The last argument is how many datagrams of this round were read before, so slot i of the batch
  // is compared with sent[from + i]. Senders alternate, which makes a sender address left in the
  // wrong slot show up as a wrong port.
  const auto check = [](ReceiveBatch& batch, std::size_t got, const std::vector<Sent>& sent, std::size_t from) {
    for (std::size_t i = 0; i < got; ++i) {
      const Sent& want = sent[from + i];
      const ReceivedFrom& r = batch.from(i);
      ASSERT_EQ(r.length, want.bytes.size()) << "datagram " << from + i;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch.buffer(i).data()), r.length), want.bytes);
      const auto sender = SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&r.from), r.from_length);
      ASSERT_TRUE(sender.has_value()) << "datagram " << from + i;
      EXPECT_EQ(sender->port(), want.port) << "datagram " << from + i;
      EXPECT_TRUE(r.arrived_unix_ns.has_value()) << "datagram " << from + i;
    }
  };

  auto batch = std::make_unique<ReceiveBatch>();
  // The first round exceeds one batch and so takes at least two reads, the second of which starts
  // at a nonzero offset into sent.
  for (const std::size_t waiting : {ReceiveBatch::CAPACITY + 3, std::size_t{1}, std::size_t{0}, std::size_t{5}}) {
    const auto sent = send(waiting);
    std::size_t read = 0;
    while (read < waiting) {
      const std::size_t got = batch->receive(fd, ReceiveBatch::CAPACITY);
      // A read of nothing would leave the loop turning forever, so it ends the test.
      ASSERT_GT(got, 0u) << read << " of " << waiting << " read";
      check(*batch, got, sent, read);
      read += got;
    }
    // Checks that an empty socket gives zero without blocking and that the round left nothing
    // behind. For the round of zero datagrams this is the sole read.
    EXPECT_EQ(batch->receive(fd, ReceiveBatch::CAPACITY), 0u) << "after " << waiting;
  }

  const std::string kept(reinterpret_cast<const char*>(batch->buffer(0).data()), batch->from(0).length);
  auto copy = std::make_unique<ReceiveBatch>(*batch);
  const auto sent = send(2);
  ASSERT_EQ(copy->receive(fd, ReceiveBatch::CAPACITY), 2u);
  check(*copy, 2, sent, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(batch->buffer(0).data()), kept.size()), kept);
}

// Both accounts carry early-access, so the mark is tied to voice-priority and not to having some
// flag.
TEST(VoicePriority, TheSessionsDatagramsCarryExpeditedForwardingOnlyForAccountsThatAskForIt) {
  const std::uint8_t datagram[] = {'T', 'V', 6, 1};
  for (const bool v6 : {false, true}) {
    if (v6 && !test::has_ipv6_loopback()) continue;
    for (const bool flagged : {true, false}) {
      SCOPED_TRACE(std::string(v6 ? "::1" : "127.0.0.1") + (flagged ? " voice-priority" : " no flag"));
      // A new receiver per case, so a datagram of an earlier case cannot be read here.
      ClassReceiver relay(v6);
      auto ctx = test::lobby_context();
      ctx->api = test::offline_api(flagged ? std::vector<std::string>{"early-access", "voice-priority"}
                                           : std::vector<std::string>{"early-access"});
      ASSERT_TRUE(connect_sockets(*ctx, code_of("RMAA22"), relay.address(), "Ann", std::nullopt, false));
      ASSERT_TRUE(ctx->session.load()->send_to_relay(datagram));
      // Zero, not -1 or nothing: the unflagged datagram must arrive and report an unmarked class.
      EXPECT_EQ(relay.next_class(), flagged ? VOICE_TRAFFIC_CLASS : 0);
    }
  }
}

TEST(VoicePriority, ADualStackSocketMarksItsDatagramsToEitherFamily) {
  if (!test::has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine: no dual-stack socket to mark";
  auto socket = open_follower_socket();
  ASSERT_TRUE(socket.has_value());
  // An empty result means the marking succeeded. It is done once, before both sends, because IPv4
  // and IPv6 take the class from separate socket options and one call has to cover the two.
  ASSERT_EQ(mark_voice_priority(*socket), std::nullopt);
  const std::uint8_t datagram[] = {'T', 'V', 6, 1};
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "to ::1" : "to 127.0.0.1");
    ClassReceiver relay(v6);
    ASSERT_TRUE(send_from(socket->socket.fd(), *aimed_at(relay.address()), datagram));
    EXPECT_EQ(relay.next_class(), VOICE_TRAFFIC_CLASS);
  }
}

}  // namespace
}  // namespace tova
