// The receive path over real loopback UDP: the relay double seals relay audio and
// control datagrams and sends them from its own socket to a session's socket; the
// Receiver drains that socket into the member slots and the control ring.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/src/audio/receive.h"
#include <random>
#include <thread>

#include "engine/tests/audio_test_support.h"
#include "engine/tests/output_rig.h"
#include "engine/tests/relay_sender.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

using test::opus_frame;

class ReceiveTest : public ::testing::Test {
 protected:
  ReceiveTest() : ring_(make_control_ring()), receiver_(std::move(ring_.producer)) {}

  void drain(std::uint64_t now_us = 1'000'000, bool hear_self = false) {
    rt_guard::ExpectRealtimeSafe guard;
    receiver_.drain(*link_.session, {now_us, 42}, hear_self, slots_, counters_, std::nullopt);
  }
  void start() { receiver_.check_session(*link_.session, slots_, counters_); }

  test::RelayLink link_;
  EngineCounters counters_;
  MemberSlots slots_ = *MemberSlots::create(JitterConfig{});
  ControlRing ring_;
  Receiver receiver_;
};

TEST_F(ReceiveTest, OpusGapOfOneIsConcealedAndAGapOfTenResetsTheDecoder) {
  start();
  test::ToneEncoder enc(1);
  for (std::uint32_t c : {7u, 8u, 10u}) link_.send_audio({opus_frame(3, c, enc.next())});
  drain();
  const MemberSlot* slot = slots_.find(3);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->lost_frames(), 1u);
  // 7, 8, the concealed 9 and 10.
  EXPECT_EQ(slot->left().write_pos(), 4u * 64);
  EXPECT_EQ(slot->right().write_pos(), 4u * 64);
  EXPECT_EQ(slot->last_codec(), 1);
  EXPECT_EQ(counters_.received.load(), 3u);
  EXPECT_EQ(counters_.lost.load(), 1u);
  EXPECT_EQ(counters_.link_lost.load(), 1u);
  EXPECT_EQ(counters_.link_packets.load(), 3u);

  // 10 then 20: nothing concealed across a gap of ten; nine lost.
  link_.send_audio({opus_frame(3, 20, enc.next())});
  drain();
  EXPECT_EQ(slot->lost_frames(), 10u);
  EXPECT_EQ(slot->left().write_pos(), 5u * 64);
  EXPECT_EQ(counters_.rejected.load(), 0u);
}

TEST_F(ReceiveTest, MonoToStereoSwitchDecodesWithoutAllocating) {
  start();
  test::ToneEncoder mono(1), stereo(2);
  const auto first = stereo.next();
  const auto third = stereo.next();
  link_.send_audio({opus_frame(4, 1, first, true)});
  link_.send_audio({opus_frame(4, 2, mono.next())});
  link_.send_audio({opus_frame(4, 3, third, true)});
  drain();  // under the real-time guard: the decoders are reset, never re-created
  const MemberSlot* slot = slots_.find(4);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->channels(), 2);
  EXPECT_EQ(slot->left().write_pos(), 3u * 64);
  // The stereo decoder was reset before frame 3: what it produced equals a fresh
  // decoder's output, not that of a decoder still holding frame 1.
  const std::vector<float> got(slot->last_decoded().begin(), slot->last_decoded().end());
  auto fresh = *OpusDecoder::create(64, 2);
  auto continued = *OpusDecoder::create(64, 2);
  std::vector<float> want(128), other(128);
  ASSERT_EQ(continued.decode(first, other), 64);
  ASSERT_EQ(fresh.decode(third, want), 64);
  ASSERT_EQ(continued.decode(third, other), 64);
  EXPECT_EQ(got, want);
  EXPECT_NE(got, other);
  EXPECT_EQ(slot->right().write_pos(), 3u * 64);
  EXPECT_EQ(counters_.rejected.load(), 0u);
}

TEST_F(ReceiveTest, PcmStereoFrameSplitsIntoBothSides) {
  start();
  std::vector<std::uint8_t> payload(256);
  nlohmann::json f = {{"word", test::length_word(256, 0, true)}, {"counter", 1}, {"source", 9},
                      {"payload", test::to_hex(payload)}};
  link_.send_audio(std::vector<nlohmann::json>{f});
  drain();
  const MemberSlot* slot = slots_.find(9);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->left().write_pos(), 64u);
  EXPECT_EQ(slot->right().write_pos(), 64u);
  EXPECT_EQ(slot->last_codec(), 0);
}

TEST_F(ReceiveTest, AStrangersDatagramIsRejectedAndCounted) {
  start();
  // A stranger sends a well-formed cookie, which would otherwise reach the session
  // thread as the next join's cookie.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> cookie = {'T', 'V', 6, 4, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const SocketAddress to = *SocketAddress::parse("127.0.0.1", link_.session->local().port());
  ASSERT_EQ(::sendto(fd, cookie.data(), cookie.size(), 0, to.raw(), to.length()), 18);
  ::close(fd);
  drain();
  EXPECT_EQ(counters_.rejected.load(), 1u);
  EXPECT_FALSE(ring_.consumer.pop().has_value());

  // The same bytes from the relay go through raw.
  link_.send_raw(cookie);
  drain();
  auto entry = ring_.consumer.pop();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->opened, 0);
  EXPECT_EQ(entry->length, 18u);
  EXPECT_EQ(entry->generation, link_.session->generation);
  EXPECT_EQ(entry->received, 42u);
}

TEST(ReceiveDualStack, AnIpv4RelaySeenAsMappedIpv6IsAccepted) {
  test::RelayLink link(SocketStack::dual_stack);
  ASSERT_TRUE(link.session->local().is_v6());
  EngineCounters counters;
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  ControlRing ring = make_control_ring();
  Receiver receiver(std::move(ring.producer));
  receiver.check_session(*link.session, slots, counters);
  link.send_sealed(1, {'{', '}'});
  receiver.drain(*link.session, {1000, 0}, false, slots, counters, std::nullopt);
  EXPECT_EQ(counters.rejected.load(), 0u);
  auto entry = ring.consumer.pop();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->opened, 1);
  EXPECT_EQ(std::string(entry->data.begin(), entry->data.begin() + 2), "{}");
}

TEST(SessionTest, SendsToItsRelayFromEitherSocketKind) {
  const int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
  const auto any = *SocketAddress::parse("127.0.0.1", 0);
  ASSERT_EQ(::bind(relay, any.raw(), any.length()), 0);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&bound), &len);
  const auto relay_address = *SocketAddress::from_raw(reinterpret_cast<sockaddr*>(&bound), len);
  for (SocketStack stack : {SocketStack::automatic, SocketStack::dual_stack}) {
    SessionInit init;
    init.relay = relay_address;
    init.stack = stack;
    auto session = *Session::bind(init);
    EXPECT_EQ(session->local().is_v6(), stack == SocketStack::dual_stack);
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_TRUE(session->send_to_relay(bytes));
    std::uint8_t got[8] = {};
    EXPECT_EQ(::recv(relay, got, sizeof got, 0), 3);
    EXPECT_EQ(got[2], 3);
  }
  auto lobby = *Session::bind(SessionInit{});
  const std::uint8_t one[1] = {1};
  EXPECT_FALSE(lobby->send_to_relay(one));  // no relay: fails quietly
  EXPECT_TRUE(lobby->local().is_loopback());
  ::close(relay);
}

TEST_F(ReceiveTest, ControlBodiesRawDatagramsAndTheirLimits) {
  start();
  link_.send_sealed(1, std::vector<std::uint8_t>(1226, ' '));   // fits exactly
  link_.send_sealed(1, std::vector<std::uint8_t>(1227, ' '));   // one byte too long: dropped, counted
  link_.send_raw({'T', 'V', 0xFF, 7, 0, 0});                      // a relay notice, raw
  std::vector<std::uint8_t> long_other(1227, 0);                   // not ours and too long for an entry
  link_.send_raw(long_other);
  std::vector<std::uint8_t> short_other(1226, 0);
  link_.send_raw(short_other);
  link_.send_sealed(0, {1, 2});  // audio body shorter than the relay clock
  drain();
  EXPECT_EQ(counters_.rejected.load(), 2u);
  auto a = ring_.consumer.pop();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->opened, 1);
  EXPECT_EQ(a->length, 1226u);
  auto b = ring_.consumer.pop();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->opened, 0);
  EXPECT_EQ(b->length, 6u);
  auto c = ring_.consumer.pop();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->length, 1226u);
  EXPECT_FALSE(ring_.consumer.pop().has_value());
}

TEST_F(ReceiveTest, AFullRingDropsNewEntries) {
  start();
  for (int i = 0; i < 18; ++i) link_.send_raw({'x', static_cast<std::uint8_t>(i)});
  drain();
  EXPECT_EQ(ring_.consumer.readable(), ControlRingStorage::CAPACITY);
  EXPECT_EQ(receiver_.ring_full_drops(), 2u);
  EXPECT_EQ(ring_.consumer.pop()->data[1], 0);  // the oldest kept
}

TEST_F(ReceiveTest, ARestartedSenderIsFollowedAtOnce) {
  start();
  test::ToneEncoder enc(1);
  link_.send_audio({opus_frame(5, 50'000, enc.next())});
  link_.send_audio({opus_frame(5, 50'001, enc.next())});
  link_.send_audio({opus_frame(5, 49'999, enc.next())});  // just late: dropped
  link_.send_audio({opus_frame(5, 0, enc.next())});       // restarted stream
  link_.send_audio({opus_frame(5, 1, enc.next())});
  drain();
  const MemberSlot* slot = slots_.find(5);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->late_frames(), 1u);
  EXPECT_EQ(slot->restarts(), 1u);
  EXPECT_EQ(slot->lost_frames(), 0u);
  EXPECT_EQ(counters_.received.load(), 4u);
  EXPECT_EQ(counters_.link_lost.load(), 0u);
  // The link statistics follow the new counters too.
  bool found = false;
  for (const auto& s : receiver_.link_stats().sources()) {
    if (s.present && s.id == 5) {
      EXPECT_EQ(s.next, 2u);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(ReceiveTest, OwnStreamFramesOnlyWithHearSelfAndNeverInTheLinkTotals) {
  start();
  test::ToneEncoder enc(1);
  link_.send_audio({opus_frame(6, 1, enc.next(), false, true)});
  drain(1'000'000, false);
  EXPECT_EQ(slots_.find(6), nullptr);
  link_.send_audio({opus_frame(6, 2, enc.next(), false, true)});
  drain(1'000'000, true);
  ASSERT_NE(slots_.find(6), nullptr);
  EXPECT_TRUE(slots_.find(6)->own_stream());
  EXPECT_EQ(counters_.link_packets.load(), 0u);
}

TEST_F(ReceiveTest, ANewSessionFreesTheSlotsAndZeroesTheLinkTotals) {
  start();
  test::ToneEncoder enc(1);
  link_.send_audio({opus_frame(8, 1, enc.next())});
  drain();
  ASSERT_NE(slots_.find(8), nullptr);
  EXPECT_EQ(counters_.link_packets.load(), 1u);
  auto next = link_.make_session(SocketStack::automatic, 2);
  EXPECT_TRUE(receiver_.check_session(*next, slots_, counters_));
  EXPECT_FALSE(receiver_.check_session(*next, slots_, counters_));
  EXPECT_EQ(slots_.find(8), nullptr);
  EXPECT_FALSE(slots_[0].remembers(8));
  EXPECT_EQ(counters_.link_packets.load(), 0u);
}

TEST(ReceiveRandom, RandomAndMutatedDatagramsFromTheRelayNeverBreakTheLoop) {
  test::RelaySender relay;
  auto session = relay.make_session();
  EngineCounters counters;
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  ControlRing ring = make_control_ring();
  Receiver receiver(std::move(ring.producer));
  receiver.check_session(*session, slots, counters);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> pcm(128);
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 50; ++i) {
      std::vector<std::uint8_t> d;
      if (i % 2 == 0) {
        // A valid sealed audio datagram with one byte flipped (or none).
        d = relay.seal(0, {{1, static_cast<std::uint32_t>(round * 50 + i), 0, false, pcm}});
        if (i % 4 == 0) d[rng() % d.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      } else {
        d.resize(rng() % 2048);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        if (d.size() >= 10 && i % 3 == 0) {
          d[0] = 'T';
          d[1] = 'V';
          d[2] = 6;
          d[3] = static_cast<std::uint8_t>(rng() % 2);
        }
      }
      relay.send_datagram(*session, d);
    }
    rt_guard::ExpectRealtimeSafe guard;
    receiver.drain(*session, {static_cast<std::uint64_t>(round) * 1000, 0}, true, slots, counters, std::nullopt);
    while (ring.consumer.pop()) {
    }
  }
  EXPECT_GT(counters.rejected.load(), 0u);
  EXPECT_GT(counters.received.load(), 0u);
}

// The bounds of one call's receiving, over the in-process relay sender (thousands
// of datagrams stay fast).
struct ReceiveBounds : ::testing::Test {
  test::RelaySender relay;
  std::shared_ptr<Session> session = relay.make_session();
  EngineCounters counters;
  MemberSlots slots = *MemberSlots::create(JitterConfig{});
  ControlRing ring = make_control_ring();
  Receiver receiver{std::move(ring.producer)};
  std::uint64_t now_us = 1'000'000;

  ReceiveBounds() { receiver.check_session(*session, slots, counters); }

  // One output call's receive step; returns the frames the slots decoded,
  // concealed or appended (each adds 64 samples to a left buffer, or drops them
  // when its ring is full).
  std::uint64_t call(std::size_t engine_frames = 64) {
    const std::uint64_t before = frames_handled();
    {
      rt_guard::ExpectRealtimeSafe guard;
      receiver.drain(*session, {now_us, 0, engine_frames}, false, slots, counters, std::nullopt);
    }
    now_us += 1333;
    return frames_handled() - before;
  }
  std::uint64_t frames_handled() const {
    std::uint64_t samples = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) samples += slots[k].left().write_pos() + slots[k].left().dropped();
    return samples / 64;
  }
  // One datagram with a frame of each of `members` sources (1, 2, ...), as a healthy relay sends.
  void send_room(std::uint32_t counter, std::uint16_t members = 10) {
    std::vector<test::SyntheticFrame> frames;
    for (std::uint16_t s = 1; s <= members; ++s) frames.push_back({s, counter, 0, false, std::vector<std::uint8_t>(128)});
    relay.send(*session, counter * 1333, frames);
  }
};

// Crafted Opus frames (found by a search over random 24-byte packets) decode to
// peaks of 1.6 x 10^6 (mono) and 3.1 x 10^6 (stereo); what reaches the jitter
// buffers is clamped to +-2 and the frame counted. A real tone is left alone.
TEST_F(ReceiveBounds, ABrokenOpusFrameIsClampedAndCounted) {
  struct Case {
    bool stereo;
    std::vector<std::uint8_t> packet;
  };
  const Case cases[] = {
      {false, {0x82, 0x75, 0xDB, 0x18, 0xD4, 0xB3, 0xC0, 0x19, 0xCA, 0xD5, 0xCB, 0xD8,
               0xA8, 0x7C, 0xDC, 0xB8, 0x0D, 0xF3, 0x63, 0xA2, 0x6C, 0xC9, 0x07, 0x5B}},
      {true, {0x44, 0x7F, 0x92, 0xC6, 0x4C, 0x49, 0x7A, 0x5D, 0x81, 0xB7, 0xC1, 0xEB,
              0x0E, 0x19, 0xFD, 0x9D, 0xA8, 0x62, 0x48, 0x34, 0x62, 0xD2, 0x36, 0x1C}},
  };
  std::uint16_t source = 20;
  for (const Case& k : cases) {
    ++source;
    relay.send(*session, 0, {{source, 1, 1, k.stereo, k.packet}});
    call();
    const MemberSlot* slot = slots.find(source);
    ASSERT_NE(slot, nullptr);
    float peak = 0.0f;
    for (const float x : slot->last_decoded()) peak = std::max(peak, std::fabs(x));
    EXPECT_EQ(peak, DECODED_LIMIT) << (k.stereo ? "stereo" : "mono");
    EXPECT_EQ(slot->clamped_frames(), 1u);
  }
  EXPECT_EQ(counters.clamped.load(), 2u);

  test::ToneEncoder tone(1);
  relay.send(*session, 0, {{30, 1, 1, false, tone.next()}});
  call();
  EXPECT_EQ(counters.clamped.load(), 2u);
  EXPECT_EQ(slots.find(30)->clamped_frames(), 0u);
}

// 134 three-byte stereo frames whose counters step by 9 (as many as a datagram
// holds) ask for 1206 decodes and concealments: the call does its budget, twenty,
// counts the rest, and leaves the ordinary datagram behind it to the next call.
TEST_F(ReceiveBounds, AHostileDatagramCostsAtMostTheCallsBudget) {
  std::vector<test::SyntheticFrame> hostile;
  for (std::uint32_t f = 0; f < 134; ++f) hostile.push_back({10, 1 + 9 * f, 1, true, {0x44, 0x7F, 0x92}});
  relay.send(*session, 0, hostile);
  send_room(1, 9);
  const std::uint64_t first = call();
  EXPECT_LE(first, 2 * MemberSlots::COUNT) << "decodes and concealments in the hostile datagram's call";
  // At most three of the frames fit twenty units; every one left undone is
  // counted (a dropped frame leaves the next to a fresh decoder, no concealment).
  EXPECT_GE(counters.over_budget.load(), 134u - 3u);
  EXPECT_EQ(counters.receive_deferred.load(), 1u);
  EXPECT_FALSE(receiver.backlog()) << "one ordinary datagram behind a costly one is the next call's, no backlog";
  // The next call reads the ordinary datagram: every member is heard.
  EXPECT_EQ(call(), 9u);
  for (std::uint16_t s = 1; s <= 9; ++s) {
    ASSERT_NE(slots.find(s), nullptr) << s;
    EXPECT_EQ(slots.find(s)->left().write_pos(), 64u) << s;
  }
}

// A relay catching up after a stall delivers a backlog of healthy datagrams at
// once: it is played off within the budget, a few calls later, with nothing cut.
TEST_F(ReceiveBounds, AHealthyBacklogIsDeferredNotCut) {
  std::uint32_t counter = 1;
  for (; counter <= 14; ++counter) send_room(counter);
  std::uint64_t largest = 0;
  std::vector<bool> backlog;
  for (int c = 0; c < 20; ++c) {
    send_room(counter++);
    largest = std::max(largest, call());
    backlog.push_back(receiver.backlog());
  }
  // Two datagrams a call against one arriving: the calls say a backlog waits
  // until it is read, and no longer.
  EXPECT_TRUE(backlog.front());
  EXPECT_FALSE(backlog.back());
  EXPECT_LE(largest, 2 * MemberSlots::COUNT);
  EXPECT_EQ(counters.over_budget.load(), 0u);
  EXPECT_GT(counters.receive_deferred.load(), 0u);
  for (std::uint16_t s = 1; s <= 10; ++s) EXPECT_EQ(slots.find(s)->left().write_pos(), 34u * 64) << s;
}

// A stranger keeping the port fed: each call reads at most 64 datagrams (twice
// its room frames for a long call) and leaves the rest, counted, to the next.
TEST_F(ReceiveBounds, AFloodIsReadInBoundedSlices) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  const SocketAddress to = *SocketAddress::parse("127.0.0.1", session->local().port());
  const std::uint8_t junk[16] = {'T', 'V'};
  const auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(::sendto(fd, junk, sizeof junk, 0, to.raw(), to.length()), 16);
  };
  flood(200);
  std::vector<std::uint64_t> rejected;
  for (int c = 0; c < 5; ++c) {
    call();
    rejected.push_back(counters.rejected.load());
  }
  EXPECT_EQ(rejected, (std::vector<std::uint64_t>{64, 128, 192, 200, 200}));
  EXPECT_EQ(counters.receive_deferred.load(), 3u);

  // A call of 4096 engine frames (64 room frames) may read 128.
  flood(200);
  call(4096);
  EXPECT_EQ(counters.rejected.load(), 200u + 128u);
  ::close(fd);
}

TEST(ControlRingTest, EntriesCrossThreadsWholeAndInOrder) {
  ControlRing ring = make_control_ring();
  constexpr std::uint64_t N = 20'000;
  std::thread producer([&] {
    std::array<std::uint8_t, 64> body{};
    for (std::uint64_t i = 0; i < N;) {
      const auto len = static_cast<std::size_t>(1 + i % 64);
      std::fill_n(body.begin(), len, static_cast<std::uint8_t>(i));
      if (ring.producer.push(i, static_cast<std::uint32_t>(i), std::span<const std::uint8_t>(body.data(), len), 1)) ++i;
    }
  });
  std::uint64_t next = 0;
  while (next < N) {
    const auto e = ring.consumer.pop();
    if (!e) continue;
    ASSERT_EQ(e->generation, next);
    ASSERT_EQ(e->length, 1 + next % 64);
    for (std::size_t k = 0; k < e->length; ++k) ASSERT_EQ(e->data[k], static_cast<std::uint8_t>(next));
    ASSERT_EQ(e->data[e->length], 0);  // bytes past the length are zero
    ++next;
  }
  producer.join();
}

// Slot life without sockets.
struct SlotLife : ::testing::Test {
  EngineCounters counters;
  MemberSlots slots = *MemberSlots::create(JitterConfig{}, 10);
  std::vector<std::uint8_t> pcm = std::vector<std::uint8_t>(128);
  void frame(std::uint16_t source, std::uint32_t counter, std::uint64_t now) {
    slots.receive(ReceivedFrame{0, false, false, counter, source, pcm}, now, counters, std::nullopt);
  }
};

TEST_F(SlotLife, IdleAfter200msFreedAfter2sAndRememberedOnReturn) {
  frame(1, 1, 0);
  frame(1, 2, 0);
  slots.age(200'000);
  EXPECT_FALSE(slots[0].idle());
  slots.age(200'001);
  EXPECT_TRUE(slots[0].idle());
  EXPECT_EQ(slots[0].silences(), 1u);
  slots.age(300'000);
  EXPECT_EQ(slots[0].silences(), 1u);  // once
  frame(1, 10, 300'000);
  EXPECT_FALSE(slots[0].idle());
  EXPECT_EQ(slots[0].lost_frames(), 0u);  // the expected counter was forgotten with the silence
  slots.age(2'300'001);
  EXPECT_FALSE(slots[0].in_use());
  EXPECT_TRUE(slots[0].remembers(1));
  frame(2, 1, 2'400'000);  // another source takes the first free slot: slot 0
  EXPECT_EQ(slots[0].source(), 2);
  EXPECT_EQ(slots[0].silences(), 0u);
  frame(1, 11, 2'400'000);
  EXPECT_EQ(slots[1].source(), 1);
}

// A member whose packets stall for 300 ms (the slot goes idle and its buffers
// are reset) and then arrive all at once: the backlog must not become delay. On a
// manual timeline of 64-sample calls, within one retarget period (2 s) the level
// is back within a frame of the target.
TEST_F(SlotLife, ABurstAfterAStallLongEnoughToGoIdleIsNotKeptAsDelay) {
  std::uint32_t counter = 1;
  std::uint64_t now = 0;
  const auto call = [&](bool send) {
    if (send) frame(1, counter++, now);
    slots.age(now);
    slots[0].playout(64);
    now += 1333;
  };
  for (int c = 0; c < 1500; ++c) call(true);  // two seconds of a steady stream
  for (int c = 0; c < 225; ++c) call(false);  // the stall: 300 ms
  ASSERT_TRUE(slots[0].idle());
  for (int f = 0; f < 599; ++f) frame(1, counter++, now);  // the held-up frames, and this call's
  call(true);
  double worst_after_2s = 0.0;
  for (int c = 0; c < 3000; ++c) {
    call(true);
    if (c >= 1500) worst_after_2s = std::max(worst_after_2s, std::fabs(slots[0].left().level() - slots[0].left().target()));
  }
  EXPECT_LE(worst_after_2s, 64.0) << "level " << slots[0].left().level() << " target " << slots[0].left().target();
}

// The same stall and burst through the whole output callback and the real
// receive path: one datagram per frame over loopback UDP, 64-frame calls on a
// manual clock. The call's receive budget opens about eleven frames a call, so
// the burst reaches the slot over some fifty calls; it must still count as one
// burst, played from the target once it is all in, not as the delay of
// everything that came after the first eleven.
TEST(BurstThroughTheReceiveBudget, ABurstSpreadOverCallsIsNotKeptAsDelay) {
  test::OutputRig rig;
  constexpr std::uint16_t SOURCE = 1;
  constexpr int STEADY = 1500;  // 2 s
  constexpr int STALL = 225;    // 300 ms: the slot goes idle
  constexpr int BURST = 600;    // the held-up frames with this call's
  constexpr int AFTER = 3000;   // 4 s
  constexpr int TWO_SECONDS = 1500;

  // Sealed ahead, in the order they go out: inside the guard the test only sends
  // and calls.
  std::uint32_t counter = 1;
  std::uint64_t phase = 0;
  const auto seal_next = [&] {
    return rig.relay.seal(counter * 1333, {{SOURCE, counter++, 0, false, test::pcm_sine(1000.0, 0.3, phase)}});
  };
  std::vector<std::vector<std::vector<std::uint8_t>>> sends(STEADY + STALL + AFTER);
  for (int c = 0; c < STEADY; ++c) sends[c].push_back(seal_next());
  for (int f = 0; f < BURST; ++f) sends[STEADY + STALL].push_back(seal_next());
  for (int c = STEADY + STALL + 1; c < STEADY + STALL + AFTER; ++c) sends[c].push_back(seal_next());

  std::vector<float> out(64 * 2);
  std::vector<double> off_target;  // level - target after each call from the burst on
  off_target.reserve(AFTER);
  bool went_idle = false;
  {
    rt_guard::ExpectRealtimeSafe guard;
    for (int c = 0; c < STEADY + STALL + AFTER; ++c) {
      for (const auto& d : sends[c]) rig.relay.send_datagram(*rig.session, d);
      // The arrival stamps are the system's: each call's real-time clock is a
      // period past the sending.
      rig.clock.set_wall(std::chrono::system_clock::now());
      rig.clock.advance(std::chrono::nanoseconds(1'333'333));  // 64 frames at 48 kHz
      rig.cb->call(out, std::nullopt);
      const MemberSlot* slot = rig.cb->slots().find(SOURCE);
      if (slot == nullptr) continue;
      if (c == STEADY + STALL - 1) went_idle = slot->idle();
      if (c >= STEADY + STALL) off_target.push_back(slot->left().level() - slot->left().target());
    }
  }
  ASSERT_TRUE(went_idle);
  ASSERT_EQ(off_target.size(), static_cast<std::size_t>(AFTER));
  EXPECT_GT(rig.ctx->counters->receive_deferred.load(), 10u) << "the budget spread the burst over calls";
  EXPECT_EQ(rig.ctx->counters->over_budget.load(), 0u);

  // The last call that ended more than a frame off the target.
  int last_off = -1;
  for (int c = 0; c < AFTER; ++c) {
    if (std::fabs(off_target[c]) > 64.0) last_off = c;
  }
  EXPECT_LT(last_off, TWO_SECONDS) << "late by " << off_target[TWO_SECONDS - 1] / 48.0 << " ms 2 s after the burst, "
                                   << off_target[AFTER - 1] / 48.0 << " ms after 4 s; last off target at call "
                                   << last_off;
}

TEST_F(SlotLife, AnEleventhSourceIsDroppedUntilASlotFrees) {
  for (std::uint16_t s = 0; s < 10; ++s) frame(s, 1, 0);
  frame(99, 1, 0);
  EXPECT_EQ(slots.find(99), nullptr);
  for (std::uint16_t s = 1; s < 10; ++s) frame(s, 2, 1'900'000);
  slots.age(2'000'001);
  frame(99, 2, 2'000'001);
  ASSERT_NE(slots.find(99), nullptr);
  EXPECT_EQ(&slots[0], slots.find(99));
}

TEST_F(SlotLife, TestGlitchDropsTheFirst25msOfEveryInterval) {
  const std::optional<std::uint64_t> every_100ms = 100'000;
  slots.receive(ReceivedFrame{0, false, false, 1, 1, pcm}, 124'999, counters, every_100ms);  // dropped
  EXPECT_EQ(slots[0].left().write_pos(), 0u);
  slots.receive(ReceivedFrame{0, false, false, 2, 1, pcm}, 125'000, counters, every_100ms);
  EXPECT_EQ(slots[0].left().write_pos(), 64u);
  EXPECT_EQ(counters.received.load(), 2u);  // counted before the drop
}

TEST_F(SlotLife, PublishedStatistics) {
  frame(5, 1, 0);
  frame(5, 3, 0);
  slots.publish(counters);
  EXPECT_EQ(counters.slots[0][SlotWord::present].load(), 1u);
  EXPECT_EQ(counters.slots[0][SlotWord::source_id].load(), 5u);
  EXPECT_EQ(counters.slots[0][SlotWord::lost].load(), 1u);
  EXPECT_EQ(counters.slots[0][SlotWord::rate_ppm].load(), 1'000'000u);
  EXPECT_EQ(counters.slots[0][SlotWord::level_max].load(), 128u);
  EXPECT_EQ(counters.slots[0][SlotWord::codec_frame].load(), 0u);
  EXPECT_EQ(counters.slots[1][SlotWord::present].load(), 0u);
}

// Link statistics from constructed bodies.
std::vector<std::uint8_t> body(std::uint32_t clock, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> frames) {
  std::vector<std::uint8_t> b(4);
  wire::put_u32(b.data(), clock);
  for (auto [source, counter] : frames) {
    std::uint8_t head[12] = {};
    wire::put_u16(head, test::length_word(2, 0, false));
    wire::put_u32(head + 2, counter);
    wire::put_u16(head + 6, source);
    b.insert(b.end(), head, head + 12);
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}

TEST(LinkStatsTest, LatenessAgainstTheThirtySecondFloor) {
  EngineCounters c;
  LinkStats stats;
  stats.on_audio(body(0, {{1, 1}}), 10'000'000, c);          // baseline transit
  stats.on_audio(body(0, {{1, 2}}), 10'025'000, c);          // 25,000 us above: not late
  EXPECT_EQ(c.link_late.load(), 0u);
  stats.on_audio(body(0, {{1, 3}, {2, 1}}), 10'025'001, c);  // 25,001 us above: late, two frames
  EXPECT_EQ(c.link_late.load(), 2u);
  EXPECT_EQ(c.link_packets.load(), 4u);
  EXPECT_EQ(c.link_jitter_count.load(), 2u);
  EXPECT_EQ(c.link_jitter_sum_us.load(), 25'001u);
}

TEST(LinkStatsTest, LossesPerSourceAndTheSeventeenthSourceReplacesEntryOne) {
  EngineCounters c;
  LinkStats stats;
  stats.on_audio(body(0, {{1, 5}, {1, 5}}), 1000, c);  // same counter twice: no loss
  stats.on_audio(body(0, {{1, 9}}), 2000, c);
  EXPECT_EQ(c.link_lost.load(), 3u);
  for (std::uint16_t s = 2; s <= 17; ++s) stats.on_audio(body(0, {{s, 1}}), 3000, c);
  EXPECT_EQ(stats.sources()[1].id, 17);
  EXPECT_EQ(stats.sources()[0].id, 1);
}

}  // namespace
}  // namespace tova

namespace tova {
namespace {

TEST(SocketAddressTest, SenderComparisonNormalisesMappedAddresses) {
  const auto v4 = *SocketAddress::parse("127.0.0.1", 4000);
  struct Case {
    const char* host;
    std::uint16_t port;
    bool same;
  } cases[] = {
      {"127.0.0.1", 4000, true}, {"::ffff:127.0.0.1", 4000, true}, {"::ffff:127.0.0.1", 4001, false},
      {"127.0.0.2", 4000, false}, {"::1", 4000, false},            {"::ffff:127.0.0.2", 4000, false},
  };
  for (const auto& c : cases) {
    const auto other = *SocketAddress::parse(c.host, c.port);
    EXPECT_EQ(v4.same_endpoint(other), c.same) << c.host << " " << c.port;
    EXPECT_EQ(other.same_endpoint(v4), c.same) << c.host << " " << c.port;
  }
  EXPECT_TRUE(v4.as_v6_mapped().same_endpoint(v4));
  EXPECT_TRUE(SocketAddress::parse("::ffff:127.0.0.1", 1)->is_loopback());
}

// A ticket's relay and the connection's: the flow information counts as well,
// after a v4-mapped address became plain IPv4.
TEST(SocketAddressTest, RelayComparisonAlsoWeighsFlowInformation) {
  const auto v6 = [](const char* host, std::uint16_t port, std::uint32_t flow = 0, std::uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, host, &a.sin6_addr), 1) << host;
    a.sin6_port = htons(port);
    a.sin6_flowinfo = htonl(flow);
    a.sin6_scope_id = scope;
    return *SocketAddress::from_raw(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  };
  const auto v4 = [](const char* host, std::uint16_t port) { return *SocketAddress::parse(host, port); };
  struct Case {
    SocketAddress a, b;
    bool relay, endpoint;
    const char* what;
  } cases[] = {
      {v4("10.0.0.1", 4000), v4("10.0.0.1", 4000), true, true, "same IPv4"},
      {v4("10.0.0.1", 4000), v4("10.0.0.1", 4001), false, false, "other port"},
      {v4("10.0.0.1", 4000), v4("10.0.0.2", 4000), false, false, "other address"},
      {v4("10.0.0.1", 4000), v6("::ffff:10.0.0.1", 4000), true, true, "mapped"},
      {v4("10.0.0.1", 4000), v6("::ffff:10.0.0.1", 4000, 9, 2), true, true, "mapped, flow and scope carry nothing"},
      {v4("10.0.0.1", 4000), v6("::ffff:10.0.0.1", 4001), false, false, "mapped, other port"},
      {v6("2001:db8::1", 4000), v6("2001:db8::1", 4000), true, true, "same IPv6"},
      {v6("2001:db8::1", 4000, 0), v6("2001:db8::1", 4000, 7), false, true, "other flow"},
      {v6("fe80::1", 4000, 0, 2), v6("fe80::1", 4000, 0, 3), false, false, "other scope"},
      {v6("2001:db8::1", 4000), v6("2001:db8::2", 4000), false, false, "other IPv6 address"},
      {v6("::1", 4000), v4("127.0.0.1", 4000), false, false, "other family"},
      {SocketAddress{}, SocketAddress{}, false, false, "no address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.same_relay(c.b), c.relay) << c.what;
    EXPECT_EQ(c.b.same_relay(c.a), c.relay) << c.what;
    EXPECT_EQ(c.a.same_endpoint(c.b), c.endpoint) << c.what;
  }
}

}  // namespace
}  // namespace tova
