// The sub-links' registration with the relay (the backing track's and the
// metronome's): join timing, acceptance and the ping once a second, re-joining
// under a new main key, the relay's cookie, a stranger's datagrams, a failing
// entropy source, answers that must not take, the watchdog after the relay's key
// acknowledgement and the sequence limits; checked against the relay double's own
// reading of the format.

#include "engine/src/pgm/child_link.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/packet.h"
#include "engine/src/session/relay_socket.h"
#include "engine/tests/session_test_support.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t CHILD_KEY_ID = 0x0201;

std::string hex_of(const Key& k) { return test::to_hex(std::vector<std::uint8_t>(k.begin(), k.end())); }

class ChildLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = &test::shared_family_relay("127.0.0.1");
    parent_.install_key(test::KEY_ID, test::session_key());
    socket_ = std::move(*open_follower_socket());
  }

  std::int64_t ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count(); }
  void pump(bool active = true) {
    pump_pgm_link(child_, ChildLinkPass{socket_.socket.fd(), &parent_, relay_->address, 9, active}, clock_.now());
  }
  std::uint32_t sends() const {
    auto p = const_cast<ChildLink&>(child_).pending.get();
    return p.has_value() ? p->sends : 0;
  }
  // Sends `datagram` to the child socket from the relay's own address.
  void from_relay(const std::vector<std::uint8_t>& datagram) {
    auto r = relay_->relay.call({{"cmd", "send"}, {"datagram", test::to_hex(datagram)},
                                 {"port", socket_.local.port()}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  }
  // The relay's reading of the next child join it received.
  nlohmann::json next_join(const Key& parent_key = test::session_key()) {
    auto d = relay_->receive();
    EXPECT_TRUE(d.has_value());
    if (!d) return nullptr;
    return relay_->relay.call({{"cmd", "open_child_join"}, {"parent_key", hex_of(parent_key)},
                               {"datagram", test::to_hex(*d)}});
  }
  void drain_relay() {
    while (relay_->receive(50)) {
    }
  }
  // Waits (real time, generous) until a datagram waits on the child's socket, so
  // the next pump reads it.
  void wait_delivered() {
    pollfd p{socket_.socket.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing reached the child socket";
  }
  // A datagram the relay would seal, from the relay's address.
  void sealed_from_relay(const std::string& key_hex, std::uint8_t kind, std::uint16_t key_id, std::uint32_t seq,
                         const std::vector<std::uint8_t>& body) {
    auto d = relay_->relay.call({{"cmd", "seal"}, {"key", key_hex}, {"kind", kind}, {"key_id", key_id},
                                 {"seq", seq}, {"body", test::to_hex(body)}});
    ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
    from_relay(test::from_hex(d["datagram"]));
    wait_delivered();
  }
  // Joins and is accepted under CHILD_KEY_ID; the child key in hex.
  std::string key_child() {
    pump();
    const nlohmann::json join = next_join();
    drain_relay();
    const std::string key = join["child_key"];
    const auto accepted = relay_->relay.call({{"cmd", "join_accepted"}, {"key", key}, {"key_id", CHILD_KEY_ID}});
    from_relay(test::from_hex(accepted["datagram"]));
    wait_delivered();
    pump();
    EXPECT_TRUE(link_.has_key());
    drain_relay();
    return key;
  }

  ManualClock clock_;
  Instant start_ = clock_.now();
  test::FamilyRelay* relay_ = nullptr;
  Link parent_{clock_};
  Link link_{clock_};
  ChildLink child_{link_, CHILD_KIND_CLICK};
  BoundSocket socket_;
};

TEST_F(ChildLinkTest, JoinsAt0To1750msThenEverySecondAndOnceAcceptedPingsOnceASecond) {
  std::vector<std::int64_t> sent_at;
  for (int i = 0; i <= 70; ++i) {  // 3.5 s in 50 ms passes
    const std::uint32_t before = sends();
    pump();
    if (sends() != before) sent_at.push_back(ms());
    clock_.advance(50ms);
  }
  EXPECT_EQ(sent_at, (std::vector<std::int64_t>{0, 250, 500, 750, 1000, 1250, 1500, 1750, 2750}));

  // Every join carries the same body; the relay reads the metronome's ping from it.
  const nlohmann::json join = next_join();
  ASSERT_TRUE(join["ok"].get<bool>()) << join.dump();
  EXPECT_EQ(join["child_kind"], CHILD_KIND_CLICK);
  EXPECT_EQ(join["parent_key_id"], test::KEY_ID);
  EXPECT_EQ(nlohmann::json::parse(join["json"].get<std::string>()),
            nlohmann::json::parse(R"({"type":"ping","metronome":true})"));
  drain_relay();

  // Accepted: the key is installed and a ping goes out in the same pass.
  auto accepted = relay_->relay.call({{"cmd", "join_accepted"}, {"key", join["child_key"]}, {"key_id", CHILD_KEY_ID}});
  from_relay(test::from_hex(accepted["datagram"]));
  std::vector<std::int64_t> pings;
  start_ = clock_.now();
  for (int i = 0; i <= 50; ++i) {  // 2.5 s
    const auto before = child_.pinged_at.get();
    pump();
    if (i == 0) {
      ASSERT_TRUE(link_.has_key());
    }
    if (child_.pinged_at.get() != before) pings.push_back(ms());
    clock_.advance(50ms);
  }
  EXPECT_EQ(pings, (std::vector<std::int64_t>{0, 1000, 2000}));
  auto ping = relay_->receive();
  ASSERT_TRUE(ping.has_value());
  auto opened = relay_->relay.call({{"cmd", "open"}, {"key", join["child_key"]}, {"datagram", test::to_hex(*ping)}});
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(nlohmann::json::parse(opened["json"].get<std::string>()),
            nlohmann::json::parse(R"({"type":"ping","metronome":true})"));
  drain_relay();

  // The main link re-keys: the child drops its key and joins under the new one.
  Key other = test::session_key();
  other[0] ^= 0xFF;
  parent_.install_key(test::KEY_ID + 1, other);
  pump();
  EXPECT_FALSE(link_.has_key());
  EXPECT_EQ(sends(), 1u);
  const nlohmann::json rejoin = next_join(other);
  ASSERT_TRUE(rejoin["ok"].get<bool>()) << rejoin.dump();
  EXPECT_EQ(rejoin["parent_key_id"], test::KEY_ID + 1);
  drain_relay();

  // Switched off: the registration is let go.
  pump(false);
  EXPECT_FALSE(child_.pending.get().has_value());
}

TEST_F(ChildLinkTest, OnlyTheRelaysCookieCountsAndIsEchoedAtOnce) {
  pump();
  ASSERT_EQ(sends(), 1u);
  drain_relay();
  clock_.advance(50ms);

  // A stranger on another port plants a cookie and a key acknowledgement.
  const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(stranger, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(socket_.local.port());
  auto cookie = test::from_hex(relay_->relay.call({{"cmd", "cookie"}, {"cookie", 77}})["datagram"]);
  ASSERT_EQ(::sendto(stranger, cookie.data(), cookie.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(cookie.size()));
  ::close(stranger);
  wait_delivered();
  pump();
  EXPECT_FALSE(child_.cookie.get().has_value());
  EXPECT_EQ(sends(), 1u);  // not due yet, and nothing forced it

  // The relay's cookie: kept, and the join goes again at once carrying it.
  from_relay(test::from_hex(relay_->relay.call({{"cmd", "cookie"}, {"cookie", 0x1122334455667788}})["datagram"]));
  wait_delivered();
  pump();
  EXPECT_EQ(child_.cookie.get(), std::optional<std::uint64_t>(0x1122334455667788));
  EXPECT_EQ(sends(), 2u);
  const nlohmann::json join = next_join();
  ASSERT_TRUE(join["ok"].get<bool>()) << join.dump();
  EXPECT_EQ(join["cookie"].get<std::uint64_t>(), 0x1122334455667788u);
}

TEST_F(ChildLinkTest, WithoutAMainKeyOrEntropyNoJoinIsLeftHalfMade) {
  Link keyless{clock_};
  pump_pgm_link(child_, ChildLinkPass{socket_.socket.fd(), &keyless, relay_->address, 9, true}, clock_.now());
  EXPECT_FALSE(child_.pending.get().has_value());

  child_.entropy = [](MutableBytes) { return false; };
  ::testing::internal::CaptureStderr();
  pump();
  clock_.advance(1s);
  pump();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "讀不到系統亂數\n");
  EXPECT_FALSE(child_.pending.get().has_value());

  child_.entropy = &system_entropy;
  pump();
  EXPECT_EQ(sends(), 1u);
  drain_relay();

  // No relay: nothing is sent, yet the join's count and time go on.
  clock_.advance(250ms);
  pump_pgm_link(child_, ChildLinkPass{socket_.socket.fd(), &parent_, std::nullopt, 9, true}, clock_.now());
  EXPECT_EQ(sends(), 2u);
  EXPECT_FALSE(relay_->receive(100).has_value());
}

TEST_F(ChildLinkTest, AnswersThatDoNotFitThePendingJoinInstallNoKeyAndAMisSizedCookieClearsIt) {
  pump();
  const nlohmann::json join = next_join();
  ASSERT_TRUE(join["ok"].get<bool>()) << join.dump();
  drain_relay();
  const std::string child_key = join["child_key"];
  const auto id_body = [](std::uint16_t id) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
  };
  struct Case {
    const char* what;
    std::string key;
    std::uint16_t header_id;
    std::uint32_t seq;
    std::vector<std::uint8_t> body;
  };
  const Case cases[] = {
      {"key id 0", child_key, 0, 0, id_body(0)},
      {"sequence 1", child_key, CHILD_KEY_ID, 1, id_body(CHILD_KEY_ID)},
      {"29 bytes", child_key, CHILD_KEY_ID, 0, {0x01, 0x02, 0x00}},
      {"body names another key id", child_key, CHILD_KEY_ID, 0, id_body(CHILD_KEY_ID + 1)},
      {"sealed with the main key", test::key_hex(), CHILD_KEY_ID, 0, id_body(CHILD_KEY_ID)},
  };
  for (const Case& c : cases) {
    sealed_from_relay(c.key, 3, c.header_id, c.seq, c.body);
    pump();
    EXPECT_FALSE(link_.has_key()) << c.what;
    EXPECT_TRUE(child_.pending.get().has_value()) << c.what;
  }

  // A cookie of 18 bytes is kept; one byte less or more clears it.
  const auto cookie = test::from_hex(relay_->relay.call({{"cmd", "cookie"}, {"cookie", 99}})["datagram"]);
  for (const int change : {-1, +1}) {
    from_relay(cookie);
    wait_delivered();
    pump();
    ASSERT_EQ(child_.cookie.get(), std::optional<std::uint64_t>(99));
    std::vector<std::uint8_t> odd = cookie;
    odd.resize(odd.size() + change, 0x42);
    from_relay(odd);
    wait_delivered();
    pump();
    EXPECT_FALSE(child_.cookie.get().has_value()) << odd.size() << " bytes";
  }
  drain_relay();

  // The fitting answer still takes.
  sealed_from_relay(child_key, 3, CHILD_KEY_ID, 0, id_body(CHILD_KEY_ID));
  pump();
  EXPECT_TRUE(link_.has_key());
  EXPECT_EQ(link_.send_key_id(), std::optional<std::uint16_t>(CHILD_KEY_ID));
}

TEST_F(ChildLinkTest, AfterTheRelaysKeyAcknowledgementTwoSilentSecondsMakeItJoinAgainAndTrafficCallsItOff) {
  const std::string child_key = key_child();
  const auto ack = [&](std::uint16_t id) {
    from_relay(test::from_hex(relay_->relay.call({{"cmd", "key_ack"}, {"key_id", id}})["datagram"]));
    wait_delivered();
    pump();
  };

  // Another key's acknowledgement does not count.
  clock_.advance(100ms);
  ack(CHILD_KEY_ID + 1);
  EXPECT_FALSE(child_.acked_at.get().has_value());

  // The current key's: noted once; a second one does not move it.
  ack(CHILD_KEY_ID);
  const std::optional<Instant> acked = child_.acked_at.get();
  ASSERT_TRUE(acked.has_value());
  clock_.advance(1s);
  ack(CHILD_KEY_ID);
  EXPECT_EQ(child_.acked_at.get(), acked);
  clock_.advance(999ms);
  pump();
  EXPECT_TRUE(link_.has_key());  // one whole second and a bit: not yet
  drain_relay();
  clock_.advance(1ms);
  pump();
  EXPECT_FALSE(link_.has_key());
  EXPECT_FALSE(child_.acked_at.get().has_value());
  EXPECT_EQ(sends(), 1u);  // and the join goes out again in the same pass
  const nlohmann::json rejoin = next_join();
  ASSERT_TRUE(rejoin["ok"].get<bool>()) << rejoin.dump();
  EXPECT_NE(rejoin["child_key"], child_key);  // a fresh id, a fresh key
  drain_relay();

  // Keyed again: after the acknowledgement the relay forwards the room, and the
  // watchdog lets go.
  const std::string again = rejoin["child_key"];
  sealed_from_relay(again, 3, CHILD_KEY_ID, 0, {static_cast<std::uint8_t>(CHILD_KEY_ID), CHILD_KEY_ID >> 8});
  pump();
  ASSERT_TRUE(link_.has_key());
  clock_.advance(100ms);
  ack(CHILD_KEY_ID);
  ASSERT_TRUE(child_.acked_at.get().has_value());
  clock_.advance(100ms);
  sealed_from_relay(again, 1, CHILD_KEY_ID, 1, std::vector<std::uint8_t>{'{', '}'});
  pump();
  EXPECT_FALSE(child_.acked_at.get().has_value());
  clock_.advance(5s);
  pump();
  EXPECT_TRUE(link_.has_key());
}

TEST_F(ChildLinkTest, PastHalfTheSequenceSpaceEitherWayTheLinkJoinsAgain) {
  struct Case {
    const char* what;
    bool relay_side;  // the relay's sequence, else the child's own
    std::uint32_t seq;
    bool rejoins;
  };
  const Case cases[] = {
      {"own at the half", false, 0x80000000u, false},
      {"own past the half", false, 0x80000001u, true},
      {"relay's at the half", true, 0x80000000u, false},
      {"relay's past the half", true, 0x80000001u, true},
  };
  for (const Case& c : cases) {
    reset_pgm_link(child_);  // each case from a fresh registration
    const std::string child_key = key_child();
    clock_.advance(1s);
    if (c.relay_side) {
      sealed_from_relay(child_key, 1, CHILD_KEY_ID, c.seq, std::vector<std::uint8_t>{'{', '}'});
      ASSERT_EQ(link_.highest_seq(), std::uint64_t{0}) << c.what;  // not opened yet
    } else {
      link_.force_send_seq(c.seq);
    }
    pump();
    EXPECT_EQ(link_.has_key(), !c.rejoins) << c.what;
    EXPECT_EQ(sends(), c.rejoins ? 1u : 0u) << c.what;
    if (c.relay_side) {
      EXPECT_EQ(link_.highest_seq(), std::uint64_t{c.seq}) << c.what;
    }
    drain_relay();
  }
}

}  // namespace
}  // namespace tova
