// The sub-links' registration with the relay (the backing track's and the
// metronome's): join timing, acceptance and the ping once a second, re-joining
// under a new main key, the relay's cookie, a stranger's datagrams and a failing
// entropy source; checked against the relay double's own reading of the format.

#include "engine/src/pgm/child_link.h"

#include <netinet/in.h>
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
  std::this_thread::sleep_for(20ms);  // loopback delivery
  pump();
  EXPECT_FALSE(child_.cookie.get().has_value());
  EXPECT_EQ(sends(), 1u);  // not due yet, and nothing forced it

  // The relay's cookie: kept, and the join goes again at once carrying it.
  from_relay(test::from_hex(relay_->relay.call({{"cmd", "cookie"}, {"cookie", 0x1122334455667788}})["datagram"]));
  std::this_thread::sleep_for(20ms);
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
  testing::internal::CaptureStderr();
  pump();
  clock_.advance(1s);
  pump();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "讀不到系統亂數\n");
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

}  // namespace
}  // namespace tova
