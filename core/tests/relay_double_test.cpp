// The link's datagrams against the relay double: an independent reading of the
// format and its crypto (Python's struct and cryptography), run as a child process.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/join.h"
#include "core/src/link.h"
#include "core/src/opus.h"
#include "core/src/packet.h"
#include "core/tests/wire_test_support.h"
#include "core/src/control.h"
#include "tests/support/relay_double/relay_double.h"

namespace tova {
namespace relay_double_tests {
namespace {

using nlohmann::json;
using test::from_hex;
using test::to_hex;

// One child process serves the whole suite, because relay_ is static: it is started before the
// first test and stopped after the last. What the double remembers therefore carries over from
// test to test, and only keys drawn fresh keep the tests apart.
class RelayDoubleTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new test::RelayDouble; }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  json call(const json& request) { return relay_->call(request); }
  // Asks the double for a datagram it builds or seals itself. A refused request is recorded as a
  // test failure but does not stop the test, and a reply without a datagram gives an empty vector.
  std::vector<std::uint8_t> datagram(const json& request) {
    const json reply = call(request);
    EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
    return from_hex(reply.value("datagram", ""));
  }
  json relay_open(const Key& key, Bytes d) { return call({{"cmd", "open"}, {"key", to_hex(key)}, {"datagram", to_hex(d)}}); }

  // Fresh keys for every test: the double remembers what it opened under each key.
  static Key fresh_key() {
    Key k;
    crypto::random_bytes(k);
    return k;
  }

  static test::RelayDouble* relay_;
};
test::RelayDouble* RelayDoubleTest::relay_ = nullptr;

// Follows one connection from the first join to traffic both ways, with the double reading what
// the app seals and sealing the relay's side. The steps depend on each other: the key id from the
// acceptance goes into the Link, and the sequence numbers expected later count what was sealed
// before.
TEST_F(RelayDoubleTest, JoinThenAcceptedKeyCarriesAudioAndControlBothWays) {
  const Key connection = fresh_key();
  const auto ticket = test::bytes_of("ticket: room 7, seat 3");
  const std::string presence = R"({"type":"ping","instrument":"cello"})";

  JoinSealer sealer;
  const auto join = join_datagram(0, sealer.seal_join(connection, ticket, presence).value());
  json opened = call({{"cmd", "open_join"}, {"key", to_hex(connection)}, {"datagram", to_hex(join)}});
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(opened["json"], presence);
  EXPECT_EQ(opened["ticket"], to_hex(ticket));
  EXPECT_EQ(opened["cookie"], 0);

  // The relay answers with a cookie; the join goes again with it and the same body.
  auto cookie = datagram({{"cmd", "cookie"}, {"cookie", 0x0123456789ABCDEFull}});
  const auto c = parse_cookie(cookie);
  ASSERT_EQ(c, 0x0123456789ABCDEFull);
  // seal_join is not given the cookie; join_datagram adds it outside the sealed part, so key,
  // ticket and presence are the same as before.
  const auto again = join_datagram(*c, sealer.seal_join(connection, ticket, presence).value());
  opened = call({{"cmd", "open_join"}, {"key", to_hex(connection)}, {"datagram", to_hex(again)}});
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(opened["cookie"], 0x0123456789ABCDEFull);

  // A control message under the connection key may come before the acceptance.
  auto early = datagram({{"cmd", "seal"}, {"key", to_hex(connection)}, {"key_id", 0}, {"seq", 1}, {"kind", 1},
                         {"body", to_hex(test::bytes_of(R"({"type":"state"})"))}});
  const auto early_len = open_with_key(connection, early);
  ASSERT_EQ(early_len, 16u);

  auto accepted = datagram({{"cmd", "join_accepted"}, {"key", to_hex(connection)}, {"key_id", 0x0A0B}});
  ASSERT_EQ(accepted.size(), 28u);
  const auto key_id = open_join_accepted(connection, accepted);
  ASSERT_EQ(key_id, 0x0A0B);

  Link link;
  // The acceptance supplies just the id; the key stays the one the join was sealed with.
  link.install_key(*key_id, connection);
  const auto ack = datagram({{"cmd", "key_ack"}, {"key_id", 0x0A0B}});
  EXPECT_EQ(parse_key_ack(ack), link.send_key_id());

  // Audio from us.
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  const std::vector<std::uint8_t> payload = {1, 0, 2, 0, 3, 0, 4, 0};
  const std::size_t n = seal_audio(link, 77, 123456, 0, 2, payload, out);
  ASSERT_EQ(n, 44u);
  opened = relay_open(connection, Bytes(out).first(n));
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(opened["kind"], 0);
  EXPECT_EQ(opened["key_id"], 0x0A0B);
  EXPECT_EQ(opened["seq"], 1);
  EXPECT_EQ(opened["codec"], 0);
  EXPECT_EQ(opened["stereo"], true);
  EXPECT_EQ(opened["length"], 8);
  EXPECT_EQ(opened["frame_counter"], 77);
  EXPECT_EQ(opened["sender_clock"], 123456);
  EXPECT_EQ(opened["payload"], to_hex(payload));

  // Control from us, on the same sequence.
  Ping ping_message;
  ping_message.t = 99;
  const std::string ping = R"({"type":"ping","t":99})";
  // This overload takes a typed message. The text must match exactly, so fields of Ping that were
  // not set have to be left out of it.
  const auto control = seal_control(link, Control(ping_message));
  ASSERT_TRUE(control);
  opened = relay_open(connection, *control);
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(opened["seq"], 2);
  EXPECT_EQ(opened["json"], ping);
  // The very same bytes under a number already seen count as a replay. New bytes under a used
  // number give "nonce reused" instead, as a later test shows.
  EXPECT_EQ(relay_open(connection, *control)["error"], "replay");

  // Control from the relay.
  const std::string pong = R"({"type":"pong","t":99,"hold_us":5})";
  // The relay counts from 1 as well. That does not clash with the app's own number 1 under the
  // same key, because the direction is part of the nonce.
  auto reply = datagram({{"cmd", "seal"}, {"key", to_hex(connection)}, {"key_id", 0x0A0B}, {"seq", 1}, {"kind", 1},
                         {"body", to_hex(test::bytes_of(pong))}});
  const auto got = link.open(reply, reply.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, PacketKind::Control);
  EXPECT_EQ(std::string(got->body.begin(), got->body.end()), pong);

  // The relay's notice is not for the link.
  auto notice = datagram({{"cmd", "notice"}, {"kind", 9}});
  EXPECT_TRUE(is_relay_notice(notice));
  EXPECT_FALSE(link.open(notice, notice.size()));
}

// Checks two filters in turn: the link decides whether a datagram opens at all, by key and
// sequence, and RelayAudioReader then decides which of its frames come through. Sources 2, 3 and 4
// are invalid, so 1, 5 and 6 is the full answer.
TEST_F(RelayDoubleTest, RelayAudioWithMalformedFramesReplaysAndReorders) {
  const Key key = fresh_key();
  Link link;
  link.install_key(3, key);
  const auto opus = [](std::uint16_t len, bool stereo) { return AudioLengthWord::make(len, 1, stereo ? 2 : 1).bits; };
  const json frames = json::array({
      {{"word", opus(4, true)}, {"counter", 10}, {"source", 1}, {"payload", "01020304"}},
      {{"word", 0}, {"source", 2}},                                                                     // length 0
      {{"word", AudioLengthWord::make(2, 2, 1).bits}, {"source", 3}, {"payload", "0102"}},              // codec 2
      {{"word", AudioLengthWord::make(6, 0, 2).bits}, {"source", 4}, {"payload", "010203040506"}},      // pcm stereo 6
      {{"word", AudioLengthWord::make(4, 0, 2).bits | AudioLengthWord::OWN_STREAM_BIT},
       {"counter", 11}, {"source", 5}, {"payload", "0a0b0c0d"}},
      {{"word", opus(3, false)}, {"source", 6}, {"payload", "aabbcc"}},  // cut short below
  });
  // A datagram the link refuses gives a lone -1, which keeps it apart from one that opens but has
  // no valid frames, an empty list.
  auto sources = [&](std::vector<std::uint8_t> d) {
    std::vector<int> ids;
    const auto opened = link.open(d, d.size());
    if (!opened) return std::vector<int>{-1};
    EXPECT_EQ(opened->kind, PacketKind::Audio);
    RelayAudioReader r(opened->body);
    EXPECT_TRUE(r.has_clock());
    EXPECT_EQ(r.relay_clock(), 5000u);
    while (auto f = r.next()) ids.push_back(f->source_id);
    return ids;
  };
  // `cut` drops bytes before the double seals, since the shortened datagram still opens. With cut
  // 1 the last frame has 2 of its 3 bytes and is left out, while the earlier ones stand.
  auto audio = [&](std::uint32_t seq, int cut = 0) {
    return datagram({{"cmd", "relay_audio"}, {"key", to_hex(key)}, {"key_id", 3}, {"seq", seq}, {"clock", 5000},
                     {"frames", frames}, {"cut", cut}});
  };
  // Numbers may arrive out of order: after 5, both 3 and 4 are still new and open once each. After
  // the jump to 2000 the link looks back 1024 numbers, so 976 (2000 - 1024) opens and 975 does
  // not, though neither was seen before.
  EXPECT_EQ(sources(audio(5)), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(sources(audio(3, 1)), (std::vector<int>{1, 5})) << "the last frame runs past the end";
  EXPECT_EQ(sources(audio(4)), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(sources(audio(4)), (std::vector<int>{-1})) << "replay";
  EXPECT_EQ(sources(audio(2000)), (std::vector<int>{1, 5, 6}));
  EXPECT_EQ(sources(audio(976)), (std::vector<int>{1, 5, 6})) << "d = 1024";
  EXPECT_EQ(sources(audio(975)), (std::vector<int>{-1})) << "d = 1025";
  // Late arrivals must not pull the highest number down, or the window would slide back and admit
  // old datagrams.
  EXPECT_EQ(link.highest_seq(), 2000u);

  // A relay audio body too short for the clock opens but holds no frames.
  auto tiny = datagram({{"cmd", "seal"}, {"key", to_hex(key)}, {"key_id", 3}, {"seq", 2001}, {"kind", 0},
                        {"body", "0102"}});
  // Two bytes cannot hold the 4-byte clock. The datagram is authentic, so the link opens it, and
  // the reader has to cope with the short body.
  const auto opened = link.open(tiny, tiny.size());
  ASSERT_TRUE(opened);
  RelayAudioReader r(opened->body);
  EXPECT_FALSE(r.has_clock());
  EXPECT_FALSE(r.next());
}

TEST_F(RelayDoubleTest, ChildJoinAndChildKeyAgreeWithTheRelay) {
  const Key parent = fresh_key();
  ChildId id;
  crypto::random_bytes(id);
  // Both sides work the key out from the parent key, the child id and the kind, so it need not be
  // sent. Each input must match, or the child join cannot be opened.
  const Key child = derive_child_key(parent, id, 3);
  const json derived = call({{"cmd", "derive_child_key"}, {"parent_key", to_hex(parent)}, {"child_id", to_hex(id)},
                             {"child_kind", 3}});
  EXPECT_EQ(derived["key"], to_hex(child));

  const std::string ping = R"({"type":"ping","pgm":{"track":"click","of":4}})";
  // The body is sealed once, outside the loop, and used with and without a cookie. That works
  // because the cookie is in the prefix and is not an input to the sealing.
  const auto body = seal_child_join(child, 0x0A0B, 3, id, ping);
  for (const std::optional<std::uint64_t> cookie : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{42}}) {
    const auto d = child_join_prefix_with_cookie(cookie, 0x0A0B, 3, id, body);
    const json opened = call({{"cmd", "open_child_join"}, {"parent_key", to_hex(parent)}, {"datagram", to_hex(d)}});
    ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    EXPECT_EQ(opened["cookie"], cookie.value_or(0));
    EXPECT_EQ(opened["parent_key_id"], 0x0A0B);
    EXPECT_EQ(opened["child_kind"], 3);
    EXPECT_EQ(opened["child_id"], to_hex(id));
    EXPECT_EQ(opened["json"], ping);
  }

  // The relay accepts the child with a key id; the child link carries audio.
  auto accepted = datagram({{"cmd", "join_accepted"}, {"key", to_hex(child)}, {"key_id", 0x0C0D}});
  const auto key_id = open_join_accepted(child, accepted);
  ASSERT_EQ(key_id, 0x0C0D);
  EXPECT_FALSE(open_join_accepted(parent, accepted)) << "sealed with the child key, not the parent's";
  Link link;
  link.install_key(*key_id, child);
  auto enc = OpusEncoder::create(64, 1);
  ASSERT_TRUE(enc);
  std::vector<float> click(64, 0.25f);
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  const std::size_t n = encode_and_seal_audio(&*enc, link, 1, 2, click, 1, out);
  ASSERT_GT(n, 0u);
  const json opened = relay_open(child, Bytes(out).first(n));
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  EXPECT_EQ(opened["codec"], 1);
  EXPECT_EQ(opened["stereo"], false);
  EXPECT_LE(opened["length"].get<int>(), 16);
}

// Mended faults, seen from the relay: no nonce is ever used twice under one key.
TEST_F(RelayDoubleTest, ReinstallingAKeyAndRejoiningNeverReuseANonce) {
  const Key connection = fresh_key();
  Link link;
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  // Each call sends three datagrams with its own fill byte. If the link repeated a number from the
  // earlier call, the double would see different contents under one nonce and could tell it from a
  // plain replay.
  auto send_three = [&](std::uint8_t fill) {
    for (int i = 0; i < 3; ++i) {
      const std::vector<std::uint8_t> payload(10, fill);
      const std::size_t n = seal_audio(link, 0, 0, 1, 1, payload, out);
      ASSERT_GT(n, 0u);
      const json opened = relay_open(connection, Bytes(out).first(n));
      EXPECT_TRUE(opened["ok"].get<bool>()) << opened.dump();
    }
  };
  link.install_key(1, connection);
  send_three(0xA1);
  link.clear_keys();
  // The new key id does not help, as it is not in the nonce: the link must go on counting.
  // Starting over at 1 would repeat the nonces of the first three datagrams.
  link.install_key(2, connection);  // the same key from a later ticket
  send_three(0xA2);

  JoinSealer sealer;
  const auto first = join_datagram(0, sealer.seal_join(connection, test::bytes_of("t1"), R"({"type":"ping"})").value());
  const auto second =
      join_datagram(0, sealer.seal_join(connection, test::bytes_of("t2"), R"({"type":"ping","muted":true})").value());
  for (const auto& d : {first, second}) {
    const json opened = call({{"cmd", "open_join"}, {"key", to_hex(connection)}, {"datagram", to_hex(d)}});
    EXPECT_TRUE(opened["ok"].get<bool>()) << opened.dump();
  }

  // What the double reports when a nonce does repeat: the fault the mends prevent.
  Link naive;
  // A second Link knows nothing of what the first one sent and starts at 1, a number already used
  // with fill 0xA1. One key must therefore stay with one Link for sending.
  naive.install_key(1, connection);
  const std::vector<std::uint8_t> payload(10, 0xB0);
  const std::size_t n = seal_audio(naive, 0, 0, 1, 1, payload, out);
  EXPECT_EQ(relay_open(connection, Bytes(out).first(n))["error"], "nonce reused");
}

// ----------------------------------------------------------------------------
// The double as a room's relay on its own socket, with members of a test's own.

// One member of a running room: a loopback socket of its own, joined with a
// ticket the double minted, reading the relay's controls through a Link.
class RoomMember {
 public:
  // Leaves the member joined: it mints a ticket, sends one join with cookie 0 and takes the first
  // datagram that comes back as the acceptance. A failed expectation is recorded and not thrown.
  // If no key id arrives, the link stays without a key and say() fails at its assertion.
  RoomMember(test::RelayDouble& relay, std::uint16_t port, const json& ticket_request,
             std::string_view presence = R"({"type":"ping"})") {
    const json minted = relay.call(ticket_request);
    EXPECT_TRUE(minted["ok"].get<bool>()) << minted.dump();
    const auto key_bytes = from_hex(minted["key"].get<std::string>());
    std::copy(key_bytes.begin(), key_bytes.end(), key_.begin());
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a datagram socket sends nothing. It fixes the peer, so send and recv need no
    // address and datagrams from elsewhere are not delivered.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    JoinSealer sealer;
    const auto ticket = from_hex(minted["ticket"].get<std::string>());
    send(join_datagram(0, sealer.seal_join(key_, ticket, presence).value()));
    auto answer = receive();
    const auto key_id = open_join_accepted(key_, answer);
    EXPECT_TRUE(key_id) << "no acceptance";
    if (key_id) link_.install_key(*key_id, key_);
  }
  ~RoomMember() { ::close(fd_); }
  RoomMember(const RoomMember&) = delete;
  RoomMember& operator=(const RoomMember&) = delete;

  void say(std::string_view text) {
    const auto sealed = seal_control(link_, text);
    ASSERT_TRUE(sealed);
    send(*sealed);
  }
  // The next control the relay sent of `type`, the others passed by; null when
  // none came within a few seconds.
  json next(std::string_view type) {
    for (;;) {
      // The wait of receive() starts afresh with each datagram, so a steady flow of other messages
      // can keep this loop going longer than one timeout. What it passes over is gone, so a later
      // call cannot find it.
      auto d = receive();
      if (d.empty()) return nullptr;
      const auto opened = link_.open(d, d.size());
      if (!opened || opened->kind != PacketKind::Control) continue;
      json message = json::parse(opened->body.begin(), opened->body.end());
      if (message["type"] == type) return message;
    }
  }
  // The next control of any type, its text; "" when none came.
  std::string next_text() {
    // Nothing is skipped here, so this can show that a message was not sent: had it been, it would
    // come first. A datagram that does not open gives its own text, so it is not taken for
    // silence.
    auto d = receive();
    if (d.empty()) return {};
    const auto opened = link_.open(d, d.size());
    return opened ? std::string(opened->body.begin(), opened->body.end()) : std::string("(unreadable)");
  }

 private:
  void send(const std::vector<std::uint8_t>& d) { EXPECT_EQ(::send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size())); }
  std::vector<std::uint8_t> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::vector<std::uint8_t> d(2048);
    const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
    // recv takes one datagram at a time; a failure is negative and must not become a huge size.
    d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return d;
  }

  int fd_ = -1;
  Key key_{};
  Link link_;
};

// Here the double is an ordinary member and not static, so each test has its own process and its
// own room, with member ids counted from 1.
class RelayDoubleRoom : public testing::Test {
 protected:
  void SetUp() override {
    // Both commands come before the first join: the port is needed to connect, and RoomMember's
    // constructor waits for an answer that no call asks for.
    port_ = relay_.call({{"cmd", "udp_open"}})["port"].get<std::uint16_t>();
    relay_.call({{"cmd", "auto"}});
  }
  std::unique_ptr<RoomMember> join(const std::string& name, bool host = false,
                                   std::string_view presence = R"({"type":"ping"})") {
    const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
        (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch());
    return std::make_unique<RoomMember>(relay_, port_,
                                        json{{"cmd", "mint_ticket"}, {"expires_ms", expires.count()}, {"code", "MOVE22"},
                                             {"room", "MOVE22"}, {"name", name}, {"host", host}},
                                        presence);
  }

  test::RelayDouble relay_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayDoubleRoom, AMembersMoveReachesTheOthersAsMovedAndStaysInLaterStates) {
  auto ann = join("Ann", true);
  // Each join sends a new state to the members, and the test reads them off at once. One left in
  // the queue would be what next_text() returns later.
  ASSERT_EQ(ann->next("state")["members"], json::parse(R"([{"id":1}])"));
  auto bo = join("Bo");
  ASSERT_EQ(bo->next("state")["members"], json::parse(R"([{"id":1},{"id":2}])"));
  ASSERT_EQ(ann->next("state")["members"], json::parse(R"([{"id":1},{"id":2}])"));

  ann->say(R"({"type":"move","at":{"x":3,"y":4,"d":"left"}})");
  EXPECT_EQ(bo->next_text(), R"({"type":"moved","id":1,"at":{"x":3,"y":4,"d":"left"}})");
  // Not back to the mover: its next word from the relay is the pong.
  ann->say(R"({"type":"ping","t":7,"roster_seen":2})");
  EXPECT_EQ(ann->next_text(), R"({"type":"pong","t":7,"hold_us":0,"members":[]})");

  // What is not a place in a room is dropped: Bo's next "moved" is the good one behind them.
  for (const char* bad : {R"({"x":256,"y":4,"d":"up"})", R"({"x":3,"y":-1,"d":"up"})", R"({"x":3.5,"y":4,"d":"up"})",
                          R"({"x":true,"y":4,"d":"up"})", R"({"x":3,"y":4,"d":"north"})", R"({"x":3,"y":4})",
                          R"("3,4")", "null"}) {
    // The eight bad places cover a coordinate over 255, one below 0, a fraction, a boolean, an
    // unknown direction, a missing one, a string and null. None may reach Bo.
    ann->say(std::string(R"({"type":"move","at":)") + bad + "}");
  }
  // 0 and 255 are the ends of the allowed range and must both pass.
  bo->say(R"({"type":"move","at":{"x":0,"y":255,"d":"down"}})");
  ann->say(R"({"type":"move","at":{"x":5,"y":6,"d":"right"}})");
  EXPECT_EQ(bo->next("moved"), json::parse(R"({"type":"moved","id":1,"at":{"x":5,"y":6,"d":"right"}})"));
  EXPECT_EQ(ann->next("moved"), json::parse(R"({"type":"moved","id":2,"at":{"x":0,"y":255,"d":"down"}})"));

  // A later member's state, and the others' new one, carry the places, also
  // the one a presence gave (Bo's ping, Cy's join), which nobody was told of.
  bo->say(R"({"type":"ping","t":8,"roster_seen":2,"at":{"x":1,"y":2,"d":"up"}})");
  // Waiting for the pong settles the order: Bo's place is stored before Cy joins, so Cy's first
  // state must hold it.
  EXPECT_EQ(bo->next("pong")["t"], 8);
  const json placed = json::parse(
      R"([{"id":1,"at":{"x":5,"y":6,"d":"right"}},{"id":2,"at":{"x":1,"y":2,"d":"up"}},{"id":3,"at":{"x":9,"y":9,"d":"left"}}])");
  auto cy = join("Cy", false, R"({"type":"ping","at":{"x":9,"y":9,"d":"left"}})");
  EXPECT_EQ(cy->next("state")["members"], placed);
  EXPECT_EQ(ann->next("state")["members"], placed);
  const json members = relay_.call({{"cmd", "members"}})["members"];
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0]["at"], placed[0]["at"]);
  auto dee = join("Dee");
  EXPECT_EQ(relay_.call({{"cmd", "members"}})["members"][3]["at"], nullptr);
}

TEST_F(RelayDoubleRoom, AMembersEmoteReachesTheOthersOnceAsEmotedAndNeverTheSender) {
  auto ann = join("Ann", true);
  ASSERT_EQ(ann->next("state")["members"], json::parse(R"([{"id":1}])"));
  auto bo = join("Bo");
  ASSERT_EQ(bo->next("state")["members"], json::parse(R"([{"id":1},{"id":2}])"));
  ASSERT_EQ(ann->next("state")["members"], json::parse(R"([{"id":1},{"id":2}])"));
  auto cy = join("Cy");
  // After Cy's join all three queues are emptied, since the checks that follow read the very next
  // message of each member.
  ASSERT_EQ(cy->next("state")["members"], json::parse(R"([{"id":1},{"id":2},{"id":3}])"));
  ASSERT_EQ(ann->next("state")["members"].size(), 3u);
  ASSERT_EQ(bo->next("state")["members"].size(), 3u);

  ann->say(R"({"type":"emote","kind":"stick"})");
  EXPECT_EQ(bo->next_text(), R"({"type":"emoted","id":1,"kind":"stick"})");
  EXPECT_EQ(cy->next_text(), R"({"type":"emoted","id":1,"kind":"stick"})");
  // Not back to the sender: its next word from the relay is the pong.
  ann->say(R"({"type":"ping","t":7,"roster_seen":3})");
  EXPECT_EQ(ann->next_text(), R"({"type":"pong","t":7,"hold_us":0,"members":[]})");

  // A kind that is no text is dropped; an unknown text goes on, for the engines to ignore.
  ann->say(R"({"type":"emote","kind":5})");
  ann->say(R"({"type":"emote"})");
  bo->say(R"({"type":"emote","kind":"dance"})");
  bo->say(R"({"type":"emote","kind":"clap"})");
  EXPECT_EQ(ann->next("emoted"), json::parse(R"({"type":"emoted","id":2,"kind":"dance"})"));
  EXPECT_EQ(ann->next("emoted"), json::parse(R"({"type":"emoted","id":2,"kind":"clap"})"));
  // Cy is the one who would have seen Ann's two dropped emotes, ahead of Bo's; Ann gets no copy of
  // her own either way.
  EXPECT_EQ(cy->next("emoted"), json::parse(R"({"type":"emoted","id":2,"kind":"dance"})"));
  // Bo's two, once each: Cy's next word after them is its pong.
  EXPECT_EQ(cy->next("emoted"), json::parse(R"({"type":"emoted","id":2,"kind":"clap"})"));
  cy->say(R"({"type":"ping","t":9,"roster_seen":3})");
  EXPECT_EQ(cy->next_text(), R"({"type":"pong","t":9,"hold_us":0,"members":[]})");
}

}  // namespace
}  // namespace relay_double_tests
}  // namespace tova
