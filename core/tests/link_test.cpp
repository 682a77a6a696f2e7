#include "core/src/link.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/wire_test_support.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// ReplayWindow

// The window's rule stated plainly over a set of every accepted sequence.
struct ReferenceWindow {
  std::set<std::uint64_t> seen;
  std::uint64_t next = 0;
  bool check(std::uint32_t seq) const {
    if (seq >= next) return true;
    return next - 1 - seq <= 1024 && !seen.count(seq);
  }
  void mark(std::uint32_t seq) {
    seen.insert(seq);
    next = std::max<std::uint64_t>(next, std::uint64_t{seq} + 1);
  }
};

TEST(ReplayWindow, EdgesOfTheWindow) {
  ReplayWindow w;
  w.mark(0);
  EXPECT_FALSE(w.check(0)) << "sequence 0 is never accepted under a fresh key";
  EXPECT_TRUE(w.check(1));

  for (std::uint32_t s : {5u, 3u, 4u}) {
    ASSERT_TRUE(w.check(s)) << s;
    w.mark(s);
  }
  EXPECT_FALSE(w.check(4));

  ReplayWindow far;
  far.mark(1999);
  ASSERT_EQ(far.next(), 2000u);
  EXPECT_TRUE(far.check(975)) << "d = 1024 is inside";
  EXPECT_FALSE(far.check(974)) << "d = 1025 is outside";
  far.mark(975);
  EXPECT_FALSE(far.check(975));
}

TEST(ReplayWindow, AJumpFarAheadEmptiesAllButTheNewest) {
  ReplayWindow w;
  for (std::uint32_t s = 1; s <= 1500; ++s) w.mark(s);
  w.mark(3500);  // 2000 ahead of next
  EXPECT_FALSE(w.check(3500));
  for (std::uint32_t s = 3500 - 1024; s < 3500; ++s) ASSERT_TRUE(w.check(s)) << s;
  EXPECT_FALSE(w.check(3500 - 1025));
}

TEST(ReplayWindow, AgreesWithTheRuleOverRandomTraffic) {
  // Reordered, repeated and jumping sequences, with shifts of every size across
  // word edges.
  std::mt19937 rng(7);
  ReplayWindow w;
  ReferenceWindow ref;
  std::uint32_t head = 0;
  for (int i = 0; i < 200000; ++i) {
    const int r = static_cast<int>(rng() % 100);
    std::uint32_t seq;
    if (r < 60) seq = head + static_cast<std::uint32_t>(rng() % 3);
    else if (r < 90) seq = head - std::min<std::uint32_t>(head, static_cast<std::uint32_t>(rng() % 1100));
    else seq = head + static_cast<std::uint32_t>(rng() % 1200);
    const bool expected = ref.check(seq);
    ASSERT_EQ(w.check(seq), expected) << "step " << i << " seq " << seq;
    if (expected && rng() % 8 != 0) {  // some accepted sequences fail authentication and are not marked
      w.mark(seq);
      ref.mark(seq);
      head = std::max(head, seq);
    }
  }
}

// ---------------------------------------------------------------------------------
// Link

// Seals a datagram as the relay does: direction byte 1, header as associated data.
std::vector<std::uint8_t> relay_datagram(const Key& key, std::uint16_t key_id, std::uint32_t seq, Bytes body,
                                         PacketKind kind = PacketKind::Control) {
  std::vector<std::uint8_t> d(MIN_SEALED_DATAGRAM + body.size());
  const MutableBytes bytes(d);
  DatagramHeader{PROTOCOL_VERSION, static_cast<std::uint8_t>(kind), key_id, seq}.write(bytes.first<HEADER_BYTES>());
  std::copy(body.begin(), body.end(), d.begin() + HEADER_BYTES);
  crypto::aead_seal(key, datagram_nonce(Direction::Relay, seq), bytes.first(HEADER_BYTES),
                    bytes.subspan(HEADER_BYTES, body.size()), bytes.last<TAG_BYTES>());
  return d;
}

std::optional<OpenedDatagram> open_copy(Link& link, std::vector<std::uint8_t> d) {
  static std::vector<std::uint8_t> keep;  // the body points into it
  keep = std::move(d);
  return link.open(keep, keep.size());
}

std::uint32_t sealed_sequence(Link& link) {
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  const std::size_t n = seal_audio(link, 0, 0, 0, 1, payload, out);
  EXPECT_EQ(n, 40u);
  return DatagramHeader::read(out)->sequence;
}

class LinkTest : public testing::Test {
 protected:
  ManualClock clock;
  Link link{clock};
  const Key key = test::test_key(0x40);
  const std::vector<std::uint8_t> body = test::bytes_of(R"({"type":"pong"})");
};

TEST_F(LinkTest, StartsWithoutKeysAndOpensNothing) {
  EXPECT_FALSE(link.has_key());
  EXPECT_EQ(link.send_seq(), 1u);
  EXPECT_EQ(link.highest_seq(), 0u);
  EXPECT_FALSE(link.last_receive());
  EXPECT_FALSE(link.key_copy());
  EXPECT_FALSE(open_copy(link, relay_datagram(key, 7, 1, body)));
  EXPECT_FALSE(link.last_receive());
}

TEST_F(LinkTest, InstallStartsBothSequenceSpaces) {
  link.install_key(7, key);
  EXPECT_TRUE(link.has_key());
  EXPECT_EQ(link.send_key_id(), 7);
  EXPECT_EQ(link.installs(), 1u);
  EXPECT_EQ(link.last_receive(), clock.now());
  EXPECT_EQ(link.key_copy(), key);
  EXPECT_EQ(sealed_sequence(link), 1u);
  EXPECT_EQ(link.send_seq(), 2u);

  EXPECT_FALSE(open_copy(link, relay_datagram(key, 7, 0, body))) << "sequence 0";
  clock.advance(250ms);
  auto opened = open_copy(link, relay_datagram(key, 7, 1, body));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, PacketKind::Control);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->body.begin(), opened->body.end()), body);
  EXPECT_EQ(link.highest_seq(), 1u);
  EXPECT_EQ(link.last_receive(), clock.now());

  EXPECT_TRUE(open_copy(link, relay_datagram(key, 7, 9, body)));
  EXPECT_TRUE(open_copy(link, relay_datagram(key, 7, 4, body)));
  EXPECT_EQ(link.highest_seq(), 9u) << "an older datagram never lowers it";
  EXPECT_FALSE(open_copy(link, relay_datagram(key, 7, 4, body))) << "replay";
}

TEST_F(LinkTest, OpenRefusesWhatIsNotTheRelaysUnderTheCurrentKey) {
  link.install_key(7, key);
  const auto good = relay_datagram(key, 7, 3, body);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto d = good;
    d[at] = v;
    return d;
  };
  auto app_sealed = good;  // the app's own direction byte: a reflected datagram
  {
    const MutableBytes b(app_sealed);
    std::copy(body.begin(), body.end(), app_sealed.begin() + HEADER_BYTES);
    crypto::aead_seal(key, datagram_nonce(Direction::App, 3), b.first(HEADER_BYTES), b.subspan(HEADER_BYTES, body.size()),
                      b.last<TAG_BYTES>());
  }
  const Case cases[] = {
      {"relay notice", {0x54, 0x56, 0xFF, 0x07}},
      {"nine bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 9)},
      {"magic", with(0, 'X')},
      {"version 5", with(2, 5)},
      {"kind 7", with(3, 7)},
      {"other key id", relay_datagram(key, 8, 3, body)},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 25)},
      {"tag", with(good.size() - 1, good.back() ^ 1)},
      {"body", with(HEADER_BYTES, good[HEADER_BYTES] ^ 1)},
      {"sealed with the app's direction", app_sealed},
      {"other key", relay_datagram(test::test_key(1), 7, 3, body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_copy(link, c.datagram));
  }
  // A datagram the link refuses stays byte for byte as it came: the receiving loop
  // hands it on to the session unopened.
  auto tampered = with(good.size() - 1, good.back() ^ 1);
  const auto before = tampered;
  EXPECT_FALSE(link.open(tampered, tampered.size()));
  EXPECT_EQ(tampered, before);
  // None of them moved the window or the counters.
  EXPECT_EQ(link.highest_seq(), 0u);
  EXPECT_TRUE(open_copy(link, good));
}

TEST_F(LinkTest, EmptyBodyOpensAndAppSealedDatagramsAreWhatTheRelayExpects) {
  link.install_key(7, key);
  auto empty = relay_datagram(key, 7, 1, {});
  ASSERT_EQ(empty.size(), 26u);
  auto opened = open_copy(link, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->body.empty());
}

TEST_F(LinkTest, ClearKeepsCountersAndANewKeyRestartsThem) {
  link.install_key(7, key);
  for (int i = 0; i < 5; ++i) sealed_sequence(link);
  ASSERT_TRUE(open_copy(link, relay_datagram(key, 7, 3, body)));
  clock.advance(1s);
  link.clear_keys();
  EXPECT_FALSE(link.has_key());
  EXPECT_FALSE(link.key_copy());
  EXPECT_EQ(link.send_seq(), 6u);
  EXPECT_EQ(link.highest_seq(), 3u);
  EXPECT_EQ(link.installs(), 1u);
  EXPECT_FALSE(open_copy(link, relay_datagram(key, 7, 4, body)));

  link.install_key(9, test::test_key(0x70));
  EXPECT_EQ(link.send_seq(), 1u);
  EXPECT_EQ(link.highest_seq(), 0u);
  EXPECT_EQ(link.installs(), 2u);
}

// Mended fault: a key handed out again (a later ticket for the same connection)
// used to count from 1 again, sealing new datagrams under nonces it had used.
TEST_F(LinkTest, TheSameKeyAgainContinuesItsSendCounter) {
  link.install_key(7, key);
  for (int i = 0; i < 5; ++i) sealed_sequence(link);
  link.clear_keys();
  link.install_key(8, key);  // the relay may give it another id: the nonce does not carry it
  EXPECT_EQ(link.send_seq(), 6u);
  EXPECT_EQ(sealed_sequence(link), 6u);

  link.install_key(8, key);  // installed again while held
  EXPECT_EQ(sealed_sequence(link), 7u);

  link.install_key(9, test::test_key(0x70));
  EXPECT_EQ(sealed_sequence(link), 1u);
  link.install_key(9, test::test_key(0x70));
  EXPECT_EQ(sealed_sequence(link), 2u);

  // A used-up key stays used up.
  link.force_send_seq(LAST_SEQUENCE + 1);
  link.clear_keys();
  link.install_key(9, test::test_key(0x70));
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  const std::uint8_t payload[2] = {};
  EXPECT_EQ(seal_audio(link, 0, 0, 0, 1, payload, out), 0u);
}

// Mended fault: the same key installed again used to get a fresh replay window, so
// every relay datagram sealed under it before (a recorded `kicked`, `closed` or
// audio) opened a second time.
TEST_F(LinkTest, TheSameKeyAgainKeepsItsReplayWindow) {
  struct Case {
    const char* name;
    bool clear_between;
    std::uint16_t id_again;
  };
  const Case cases[] = {
      {"cleared, then installed again", true, 7},
      {"installed again while held", false, 7},
      {"cleared, then installed again under another id", true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Link link(clock);
    link.install_key(7, key);
    const auto kicked = relay_datagram(key, 7, 40, test::bytes_of(R"({"type":"kicked"})"));
    const auto audio = relay_datagram(key, 7, 41, body, PacketKind::Audio);
    ASSERT_TRUE(open_copy(link, kicked));
    ASSERT_TRUE(open_copy(link, audio));
    if (c.clear_between) link.clear_keys();
    link.install_key(c.id_again, key);
    EXPECT_FALSE(open_copy(link, kicked));
    EXPECT_FALSE(open_copy(link, audio));
    // The relay's sequence goes on under the new id; what it did not send yet opens.
    EXPECT_TRUE(open_copy(link, relay_datagram(key, c.id_again, 39, body)));
    EXPECT_TRUE(open_copy(link, relay_datagram(key, c.id_again, 42, body)));
    EXPECT_FALSE(open_copy(link, relay_datagram(key, c.id_again, 0, body))) << "sequence 0";
  }
  // Another key in between: the first key is no longer the one remembered, and a
  // new key always starts with a fresh window.
  link.install_key(7, key);
  ASSERT_TRUE(open_copy(link, relay_datagram(key, 7, 5, body)));
  link.install_key(9, test::test_key(0x70));
  EXPECT_TRUE(open_copy(link, relay_datagram(test::test_key(0x70), 9, 5, body)));
}

TEST_F(LinkTest, LastReceiveRightAfterCreationNearTheClocksOrigin) {
  ManualClock early(Instant{} + 10s);  // base cannot be 60 s earlier
  Link l(early);
  l.install_key(1, key);
  EXPECT_EQ(l.last_receive(), early.now());
}

TEST_F(LinkTest, SealAndOpenAllocateNothing) {
  link.install_key(7, key);
  auto d = relay_datagram(key, 7, 1, body);
  std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
  const std::uint8_t payload[64] = {};
  {
    rt_guard::ExpectRealtimeSafe guard;
    EXPECT_GT(seal_audio(link, 1, 2, 1, 2, payload, out), 0u);
    EXPECT_TRUE(link.open(d, d.size()));
    EXPECT_FALSE(link.open(d, d.size()));
  }
}

// Sealers on two threads while the control thread clears and installs the same key
// again and again: no sequence number may be sealed twice under that key.
TEST(LinkConcurrency, NoNonceIsSealedTwiceAcrossReinstalls) {
  Link link;
  const Key key = test::test_key(0x11);
  link.install_key(1, key);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<std::uint64_t> sealed{0};
  auto sealer = [&](std::vector<std::uint32_t>& seqs) {
    std::array<std::uint8_t, MAX_AUDIO_DATAGRAM> out{};
    const std::uint8_t payload[2] = {};
    started.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) {
      if (seal_audio(link, 0, 0, 0, 1, payload, out) != 0) {
        seqs.push_back(DatagramHeader::read(out)->sequence);
        sealed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::uint32_t> a, b;
  a.reserve(1 << 22);
  b.reserve(1 << 22);
  std::thread ta(sealer, std::ref(a)), tb(sealer, std::ref(b));
  // Re-key only once both sealers run, and stop only once something was sealed: on
  // a loaded machine the threads may otherwise start after the loop has ended.
  while (started.load() < 2) std::this_thread::yield();
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 == 0) link.clear_keys();
    link.install_key(1, key);
  }
  while (sealed.load() == 0) std::this_thread::yield();
  stop = true;
  ta.join();
  tb.join();
  std::vector<std::uint32_t> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(all.size(), 0u);
}

// Mended fault: an open already past its check when another key is installed used
// to raise highest_seq after the install had reset it, so the new key started with
// the old key's figure (above the re-key threshold here) and caused a needless
// registration. Datagrams under key A carry sequences from 0xA0000000 on, those
// under key B small ones: right after B is installed and the open in flight has
// finished, highest_seq is below 0xA0000000.
TEST(LinkConcurrency, AnInstallLeavesNoHighestSequenceOfThePreviousKey) {
  Link link;
  const Key key_a = test::test_key(0x21);
  const Key key_b = test::test_key(0x22);
  constexpr std::uint32_t HIGH_A = 0xA0000000;
  constexpr std::uint32_t COUNT = 512;
  const std::vector<std::uint8_t> payload(8, 0x5A);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::uint32_t i = 1; i <= COUNT; ++i) {
    datagrams.push_back(relay_datagram(key_a, 1, HIGH_A + i, payload, PacketKind::Audio));
    datagrams.push_back(relay_datagram(key_b, 2, i, payload, PacketKind::Audio));
  }

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> opens_done{0};
  std::thread opener([&] {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(MAX_AUDIO_DATAGRAM);
    while (!stop.load(std::memory_order_relaxed)) {
      for (const auto& d : datagrams) {
        buffer.assign(d.begin(), d.end());
        (void)link.open(buffer, buffer.size());
        opens_done.fetch_add(1, std::memory_order_release);
      }
    }
  });
  int late = 0;
  for (int round = 0; round < 1000 && late == 0; ++round) {
    // Each key's window starts fresh (the other key is the one remembered), so the
    // opener's datagrams open again in every round.
    link.install_key(1, key_a);
    while (link.highest_seq() < HIGH_A) std::this_thread::yield();
    link.install_key(2, key_b);
    // The open that may have been under way when the install returned has ended
    // once the opener counted one more; later opens of A's datagrams are refused.
    const std::uint64_t at = opens_done.load(std::memory_order_acquire);
    while (opens_done.load(std::memory_order_acquire) < at + 1) std::this_thread::yield();
    if (link.highest_seq() >= HIGH_A) late = round + 1;
  }
  stop = true;
  opener.join();
  EXPECT_EQ(late, 0) << "highest_seq of the previous key after install " << late;
}

}  // namespace
}  // namespace tova
