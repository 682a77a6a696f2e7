// The output callback's taps: recorder rows and their all-or-none rings, the
// broadcast packet, the monitor mix, listening with its timed meters, the tap beep.
// Everything the callback calls runs under the real-time guard.

#include <bit>
#include <cmath>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/audio/tap_beep.h"
#include "engine/src/ear/ear.h"
#include "engine/src/listen/listen_state.h"
#include "engine/src/push/live_push.h"
#include "engine/src/record/record_taps.h"
#include "core/src/rt/realtime_scope.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace output_taps_tests {
namespace {

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// Drains the ring as its consumer: it sizes the vector from what is readable now, then pops
// exactly that much. A second call on the same ring therefore finds nothing, so a test keeps the
// result when it wants to look at several samples.
std::vector<float> pop_all(rt::SpscRing<float>& ring) {
  std::vector<float> v(ring.readable());
  ring.pop(std::span<float>(v));
  return v;
}

// ---- recorder ----

struct RecorderFixture {
  // Holds both ends of a recording: the taps that the callback side writes through, and the rings
  // the test reads back as the recording side. A small ring_capacity lets a test fill a ring with
  // a few samples.
  explicit RecorderFixture(RecordTaps::Takes takes, std::size_t ring_capacity = TrackRings::kDefaultCapacity)
      : shared(std::make_shared<RecordShared>()),
        rings(std::make_shared<TrackRings>(ring_capacity)),
        taps(takes, shared, rings) {}
  // Both pointers must stay declared above taps: members are built in declaration order, and taps
  // is constructed from these two.
  std::shared_ptr<RecordShared> shared;
  std::shared_ptr<TrackRings> rings;
  RecordTaps taps;
};

// Gives each source its own level, so a sample in a wrong row or a gain applied in the wrong place
// shows as a wrong number. Sources enter one block, finish() writes it, and the rows are then
// popped from the rings.
TEST(RecordTaps, RowsCarryTheRightSources) {
  RecorderFixture f({.own = true, .pgm = true, .metronome = true, .mix_own = true});
  // Member 40 routed to slot 2 (claimed), member 41 to slot 3 (not claimed yet),
  // member 42 not recorded.
  f.taps.route(40, 3);
  // The second argument is the slot plus one: 4 routes member 41 to slot 3, just as 3 routed
  // member 40 to slot 2.
  f.taps.route(41, 4);
  // A route alone is not enough. Slot 3 stays unclaimed, so add_member() refuses member 41 below
  // and its row holds silence.
  f.shared->claimed[2].store(1);
  {
    // The writer lives in its own scope, so it is gone before the block is opened and reads the
    // own input.
    auto w = f.taps.own_input().try_writer();
    for (int i = 0; i < 64; ++i) w->push(0.5f, 0.25f);
  }
  const auto a = filled(64, 0.1f);
  const auto b = filled(64, 0.2f);
  const auto click = filled(64, 0.3f);
  {
    // The guard covers opening, filling and finishing the block. The sample vectors are built
    // before it and the rings are popped after it, because both allocate.
    rt_guard::ExpectRealtimeSafe rt;
    auto block = f.taps.open(64);
    ASSERT_TRUE(block);
    // The channel count given here, 1, is what channels[2] reports afterwards. The refused member
    // 41 leaves channels[3] at 0.
    EXPECT_TRUE(block->add_member(40, 1, a, a));
    // The row and the mix are fed separately: row 2 gets the member as passed to add_member(),
    // while the mix gets (0.1, 0.2).
    block->add_to_mix(a, b);  // the member after its fader
    EXPECT_FALSE(block->add_member(41, 2, b, b));
    EXPECT_FALSE(block->add_member(42, 2, b, b));
    // The two gains touch only the mix. Row 12 keeps the click at 0.3 on both sides, while the mix
    // receives 0.3 x 0.5 = 0.15 on the left and 0.3 x 0.25 = 0.075 on the right.
    block->add_metronome(click, 0.5f, 0.25f);
    // Row 11 likewise keeps the plain (0.2, 0.1), and the mix receives 0.2 x 2 = 0.4 and 0.1 x 1 =
    // 0.1.
    block->add_pgm(b, a, 2.0f, 1.0f);
    block->finish();
  }
  EXPECT_EQ(f.taps.frames(), 64u);
  EXPECT_EQ(f.taps.dropped(), 0u);
  EXPECT_EQ(f.shared->channels[2].load(), 1);
  EXPECT_EQ(f.shared->channels[3].load(), 0);
  std::vector<std::vector<float>> rows;
  for (std::size_t r = 0; r < kRecordSlots; ++r) rows.push_back(pop_all(f.rings->ring(r)));
  // A finished block puts 2 x 64 interleaved samples into every ring, with silence where a row had
  // no source. The rows thus stay the same length and a position means the same moment in all of
  // them.
  for (std::size_t r = 0; r < kRecordSlots; ++r) ASSERT_EQ(rows[r].size(), 128u) << r;
  EXPECT_FLOAT_EQ(rows[2][0], 0.1f);
  EXPECT_FLOAT_EQ(rows[3][0], 0.0f);
  EXPECT_FLOAT_EQ(rows[10][0], 0.5f);
  EXPECT_FLOAT_EQ(rows[10][1], 0.25f);
  EXPECT_FLOAT_EQ(rows[11][0], 0.2f);
  EXPECT_FLOAT_EQ(rows[11][1], 0.1f);
  EXPECT_FLOAT_EQ(rows[12][0], 0.3f);
  EXPECT_FLOAT_EQ(rows[12][1], 0.3f);
  // Mix: own (0.5, 0.25) + member (0.1, 0.2) + clicks x (0.5, 0.25) + pgm x (2, 1).
  EXPECT_FLOAT_EQ(rows[13][0], 0.5f + 0.1f + 0.15f + 0.4f);
  EXPECT_FLOAT_EQ(rows[13][1], 0.25f + 0.2f + 0.075f + 0.1f);
}

// Offers own input, metronome and backing track to a recorder that takes none of them. The calls
// are still allowed and the block is still written, but the rows, the mix in row 13 included, hold
// only zeros.
TEST(RecordTaps, TracksNotTakenStayOutOfTheMix) {
  RecorderFixture f({.own = false, .pgm = false, .metronome = false, .mix_own = false});
  {
    auto w = f.taps.own_input().try_writer();
    for (int i = 0; i < 64; ++i) w->push(0.5f, 0.5f);
  }
  const auto a = filled(64, 0.3f);
  auto block = f.taps.open(64);
  ASSERT_TRUE(block);
  block->add_metronome(a, 1, 1);
  block->add_pgm(a, a, 1, 1);
  block->finish();
  for (std::size_t r = 0; r < kRecordSlots; ++r)
    for (const float s : pop_all(f.rings->ring(r))) ASSERT_EQ(s, 0.0f) << r;
}

// A block goes to all rings or to none. Writing just the rings that have room would shift their
// rows against ring 7 from then on.
TEST(RecordTaps, ARingShortOfOneSampleDropsTheWholeBlock) {
  RecorderFixture f({}, 256);
  f.rings->ring(7).push_all(filled(129, 0.0f));  // room for 127 < 2 x 64
  {
    // open() still hands out a block although ring 7 is short. The loss shows in dropped() once
    // finish() has run.
    auto block = f.taps.open(64);
    ASSERT_TRUE(block);
    rt_guard::ExpectRealtimeSafe rt;
    block->finish();
  }
  EXPECT_EQ(f.taps.dropped(), 1u);
  EXPECT_EQ(f.taps.frames(), 0u);
  // Ring 7 keeps the 129 samples it was filled with, and the others stay empty although they had
  // room for the block.
  for (std::size_t r = 0; r < kRecordSlots; ++r) EXPECT_EQ(f.rings->ring(r).readable(), r == 7 ? 129u : 0u);
  // Room for exactly 2m: written.
  f.rings->ring(7).discard(1);
  auto block = f.taps.open(64);
  block->finish();
  EXPECT_EQ(f.taps.frames(), 64u);
}

TEST(RecordTaps, OwnInputBacklogIsTrimmedAndCounted) {
  RecorderFixture f({.own = true});
  // Input block 64, m = 64: bound 64 + 2 x 64 = 192; 197 waiting: 5 skipped.
  {
    // The left value is the frame's index, so the first sample of row 10 tells directly how many
    // frames were skipped.
    auto w = f.taps.own_input().try_writer();
    for (int i = 0; i < 133; ++i) w->push(static_cast<float>(i), 0);
  }
  {
    // A second writer brings the total to 133 + 64 = 197 and makes the latest input block 64
    // frames, the figure the bound of 192 starts from.
    auto w = f.taps.own_input().try_writer();
    for (int i = 133; i < 197; ++i) w->push(static_cast<float>(i), 0);
  }
  auto block = f.taps.open(64);
  block->finish();
  // A trim counts once, however many frames it skips: here five frames make one glitch. The oldest
  // go, so the row starts at frame 5.
  EXPECT_EQ(f.taps.own_glitches(), 1u);
  EXPECT_EQ(pop_all(f.rings->ring(10))[0], 5.0f);
}

TEST(RecordTaps, ClosedFailedOrBusyTapsStayShut) {
  RecorderFixture f({});
  f.shared->failed.store(true);
  EXPECT_FALSE(f.taps.open(64));
  f.shared->failed.store(false);
  {
    // The held block ends with this scope. Otherwise the open() after close() could fail because
    // the taps are busy, and would say nothing about close().
    auto held = f.taps.open(64);
    ASSERT_TRUE(held);
    EXPECT_FALSE(f.taps.open(64));  // busy: skipped, not counted
  }
  f.taps.close();
  EXPECT_FALSE(f.taps.open(64));
  // A refused open() is not a drop. The counter is for blocks that were opened and then found no
  // room.
  EXPECT_EQ(f.taps.dropped(), 0u);
}

// ---- broadcast ----

TEST(PushTap, PacketCarriesOwnTrackFirstThenSourcesWithFlags) {
  // Pins the packet layout the consumer parses: the frame count, the block count, then for each
  // block its id, its flags and the interleaved stereo samples. Here that is 2 + 3 x (2 + 2 x 4) =
  // 32 floats.
  auto ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  PushTap tap(ring);
  // The own track needs an id before it gets a block. Its block comes first, with flags 2, without
  // an add() call for it.
  tap.own_track().set_track_id(77);
  {
    auto w = tap.own_track().try_writer();
    for (int i = 0; i < 4; ++i) w->push(0.5f, -0.5f);
  }
  const std::vector<float> l = {1, 2, 3, 4};
  const std::vector<float> r = {5, 6, 7, 8};
  const std::vector<float> c = {9, 9, 9, 9};
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto p = tap.open(4);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->add(12, PushTap::kFlagDry, l, r));
    // A mono source is written to both sides, so the packet keeps one block size whatever the
    // source.
    EXPECT_TRUE(p->add_mono(3, PushTap::kFlagMetronome | PushTap::kFlagDry, c));
    p->finish();
  }
  const std::vector<float> want = {4, 3,                                        //
                                   77, 2, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f,  //
                                   12, 4, 1, 5, 2, 6, 3, 7, 4, 8,                //
                                   3, 5, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(pop_all(*ring), want);
}

// Without a track id the own block is left out altogether and not sent as silence: the header
// reads 2 frames, 1 block, and member 5 follows at once.
TEST(PushTap, WithoutOwnTrackThePacketStartsWithTheFirstMember) {
  auto ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  PushTap tap(ring);  // no track id
  const std::vector<float> l = {1, 2};
  auto p = tap.open(2);
  p->add(5, 0, l, l);
  p->finish();
  EXPECT_EQ(pop_all(*ring), (std::vector<float>{2, 1, 5, 0, 1, 1, 2, 2}));
}

TEST(PushTap, ThirteenBlocksAtMostAndLargestPacketNeedsNoGrowth) {
  auto ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  PushTap tap(ring);
  tap.own_track().set_track_id(1);
  {
    auto w = tap.own_track().try_writer();
    for (int i = 0; i < 4096; ++i) w->push(0.1f, 0.1f);
  }
  const auto s = filled(4096, 0.2f);
  {
    // The packet reaches its full size inside the guard, so its buffer must already hold 2 + 13 x
    // (2 + 2 x 4096) = 106,524 floats before open().
    rt_guard::ExpectRealtimeSafe rt;
    auto p = tap.open(4096);
    int added = 0;
    for (std::uint16_t id = 10; id < 22; ++id) added += p->add(id, 0, s, s) ? 1 : 0;
    EXPECT_EQ(added, 12);  // own track + 12 members = 13; the metronome is left out
    EXPECT_FALSE(p->add_mono(99, 5, s));
    EXPECT_EQ(p->blocks(), 13u);
    EXPECT_EQ(p->contents().size(), PushTap::kMaxPacket);
    p->finish();
  }
  EXPECT_EQ(ring->readable(), PushTap::kMaxPacket);
}

// One block of 64 frames makes a packet of 2 + 2 + 128 = 132 floats, which cannot fit the ring of
// 20. Nothing of it is written, since half a packet would leave the consumer reading samples as
// headers.
TEST(PushTap, FullRingDropsThePacketAndCountsIt) {
  auto ring = std::make_shared<rt::SpscRing<float>>(20);
  PushTap tap(ring);
  const auto s = filled(64, 0.2f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto p = tap.open(64);
    p->add(1, 0, s, s);
    p->finish();
    // The first packet object is still alive here, so it is finish() and not the destructor that
    // frees the tap. The packet opened on this line is abandoned unfinished, which neither writes
    // nor counts as a drop.
    EXPECT_TRUE(tap.open(64));  // finish() let the lock go
  }
  EXPECT_EQ(tap.dropped(), 1u);
  EXPECT_EQ(ring->readable(), 0u);
}

TEST(PushTap, ConsumerOnAnotherThreadReadsWholePackets) {
  // The "push" thread reads n and m, then waits for the whole packet; the
  // callback's packets of varying size must arrive whole and in order.
  auto ring = std::make_shared<rt::SpscRing<float>>(4096);
  PushTap tap(ring);
  constexpr int kPackets = 5000;
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::vector<float> packet;
    float expected_first = 0.0f;
    int seen = 0;
    while (seen < kPackets) {
      if (ring->readable() < 2) {
        std::this_thread::yield();
        continue;
      }
      // The header is only peeked at. If the rest has not arrived yet, the next pass must find the
      // same two numbers at the front of the ring.
      const auto head = ring->peek(2);
      const std::size_t n = static_cast<std::size_t>(head[0]);
      const std::size_t m = static_cast<std::size_t>(head[1]);
      const std::size_t size = 2 + m * (2 + 2 * n);
      if (ring->readable() < size) continue;
      packet.resize(size);
      ring->pop(std::span<float>(packet));
      // Checks the id and both ends of each block. A block is 2 + 2n floats, so its last sample
      // sits at 1 + 2n: index 3 for n = 1.
      for (std::size_t b = 0; b < m; ++b) {
        const float* block = packet.data() + 2 + b * (2 + 2 * n);
        EXPECT_EQ(block[0], static_cast<float>(b));
        EXPECT_EQ(block[2], expected_first);
        EXPECT_EQ(block[1 + 2 * n], expected_first);
      }
      // Packets carry consecutive values, so one that is lost, repeated or out of order breaks the
      // comparison for those that follow.
      expected_first += 1.0f;
      ++seen;
    }
    done = true;
  });
  std::vector<float> samples(64);
  int sent = 0;
  while (sent < kPackets) {
    // The size runs through 1 to 64 frames and the block count through 1 to 3, so packet
    // boundaries fall at ever different places in the ring. The largest packet is 2 + 3 x 130 =
    // 392 floats, well under its capacity.
    const std::size_t n = 1 + static_cast<std::size_t>(sent % 64);
    std::fill(samples.begin(), samples.end(), static_cast<float>(sent));
    // Read before and after the packet, this counter tells whether it got in. Only a packet that
    // did moves `sent` on, so the consumer sees no gap.
    const std::uint64_t dropped = tap.dropped();
    {
      rt::RealtimeScope rt;
      auto p = tap.open(n);
      for (std::uint16_t b = 0; b < 1 + sent % 3; ++b) p->add(b, 0, std::span<const float>(samples).first(n), samples);
      p->finish();
    }
    if (tap.dropped() == dropped) {
      ++sent;
    } else {
      std::this_thread::yield();  // ring full: this packet was dropped, send it again
    }
  }
  consumer.join();
  EXPECT_TRUE(done);
}

TEST(LivePush, ParkedTapOutlivesTheCellUntilTheNextPublish) {
  LivePush push;
  auto ring = std::make_shared<rt::SpscRing<float>>(64);
  auto tap = std::make_shared<PushTap>(ring);
  std::weak_ptr<PushTap> weak = tap;
  // The pointer is moved in, so the test keeps only a weak one and can see when the last owner
  // lets the tap go.
  push.publish_tap(std::move(tap));
  {
    auto read = push.read_tap();
    ASSERT_TRUE(read);
  }
  // Parking hides the tap from readers but does not destroy it. Its memory goes at the next
  // publish_tap(), which keeps the free away from the moment of parking.
  push.park_tap();
  EXPECT_FALSE(push.read_tap());
  EXPECT_FALSE(weak.expired());
  push.publish_tap(std::make_shared<PushTap>(ring));
  EXPECT_TRUE(weak.expired());
}

// ---- monitor mix ----

TEST(Ear, MonitorMixesOwnTrackAndSourcesThroughItsBus) {
  Ear ear;
  EXPECT_FALSE(ear.open(64));  // switched off
  ear.set_switches(false, true, true);
  EXPECT_FALSE(ear.cdn());  // cdn only together with live
  ear.own_track().set_track_id(8);
  {
    auto w = ear.own_track().try_writer();
    for (int i = 0; i < 64; ++i) w->push(0.1f, 0.1f);
  }
  // Unmutes source 3 and leaves its other fader settings alone. Without this the metronome would
  // stay silent, as source 4 does below.
  ear.apply_mix_change(LiveMixChange{std::nullopt, {FaderChange{3, std::nullopt, std::nullopt, false}}, std::nullopt});
  const auto a = filled(64, 0.2f);
  const auto click = filled(64, 0.05f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    auto render = ear.open(64);
    ASSERT_TRUE(render);
    // open() has already put in the own track, which has an id and samples waiting, before any
    // source is added.
    EXPECT_EQ(render->tracks(), 1u);
    EXPECT_FALSE(render->live());
    EXPECT_TRUE(render->add({20, 0, 0}, a, a));
    EXPECT_TRUE(render->add_mono({3, 1, 1}, click));  // metronome: muted unless the mix says so
    EXPECT_TRUE(render->add_mono({4, 1, 1}, click));  // stays muted
    // The sum is 0.1 own + 0.2 source 20 + 0.05 metronome = 0.35. Source 4 was accepted by
    // add_mono() but is muted in the mix; if heard, it would make 0.40.
    const float peak = render->mix();
    EXPECT_NEAR(peak, 0.35f, 1e-6);
    EXPECT_NEAR(render->output()[0], 0.35f, 1e-6);
    EXPECT_EQ(render->output().size(), 128u);
  }
}

// No own track id is set, so the 13 places all go to sources. The render still in scope holds the
// lock, and a second open() returns empty instead of waiting.
TEST(Ear, ThirteenTracksAtMostAndBusyLockSkips) {
  Ear ear;
  ear.set_switches(true, false, false);
  const auto a = filled(64, 0.01f);
  auto render = ear.open(64);
  ASSERT_TRUE(render);
  EXPECT_TRUE(render->live());
  for (int k = 0; k < 13; ++k) EXPECT_TRUE(render->add({static_cast<std::uint16_t>(k), 0, 0}, a, a));
  EXPECT_FALSE(render->add({99, 0, 0}, a, a));
  EXPECT_FALSE(ear.open(64));  // lock C busy
}

// Sets up every kind of state that reset() must clear, so nothing of one session reaches the next:
// switches, own track id, delay lines and the own entry.
TEST(Ear, ResetSwitchesOffAndDropsDelayLinesAndOwnTrackId) {
  Ear ear;
  ear.set_switches(true, true, true);
  ear.set_listen_server(true);
  ear.own_track().set_track_id(4);
  ear.with_bus([](LiveBus& bus) { bus.set_delay(4, 100); });
  ear.set_own_entry({Ear::OwnInMix::yes, 4, 100});
  ear.reset();
  EXPECT_FALSE(ear.live() || ear.meter() || ear.cdn() || ear.listen_server());
  EXPECT_FALSE(ear.own_track().track_id());
  EXPECT_EQ(ear.with_bus([](LiveBus& bus) { return bus.delay_line_count(); }), 0u);
  EXPECT_EQ(ear.own_entry().in_mix, Ear::OwnInMix::unknown);
}

// set_mix_state() skips a mix equal to the last full one it applied. A single fader change must
// clear that memory: the bus is then at -6 dB, and a repeat of the full mix at -20 dB would
// otherwise be skipped and leave it there.
TEST(Ear, MixChangeForgetsTheLastFullMix) {
  Ear ear;
  const std::vector<Fader> faders = {{5, -20.0f, 0.0f, false}};
  EXPECT_TRUE(ear.set_mix_state(0, faders, 0.0f));
  EXPECT_FALSE(ear.set_mix_state(0, faders, 0.0f));  // equal: skipped
  ear.apply_mix_change(LiveMixChange{std::nullopt, {FaderChange{5, -6.0f, std::nullopt, std::nullopt}}, std::nullopt});
  EXPECT_EQ(ear.with_bus([](LiveBus& bus) { return *bus.mix_state().faders[0].db; }), -6.0f);
  EXPECT_TRUE(ear.set_mix_state(0, faders, 0.0f));  // applied again
  EXPECT_EQ(ear.with_bus([](LiveBus& bus) { return *bus.mix_state().faders[0].db; }), -20.0f);
  ear.reset();
  EXPECT_TRUE(ear.with_bus([](LiveBus& bus) { return bus.mix_state().faders.empty(); }));
  // reset() emptied the bus, so it must forget the last full mix too. The same faders count as new
  // here.
  EXPECT_TRUE(ear.set_mix_state(0, faders, 0.0f));
}

// update_own_entry() returns true when it changes the delay line. The new delay is compared with
// the one the line applies, not with the last entry received.
TEST(Ear, OwnDelayLineFollowsTheSourceAndLargeDelayMoves) {
  Ear ear;
  const auto line = [&ear](std::uint16_t id) { return ear.with_bus([id](LiveBus& bus) { return bus.delay_frames(id); }); };
  EXPECT_TRUE(ear.update_own_entry({Ear::OwnInMix::yes, 4, 1000}));
  EXPECT_EQ(ear.own_track().track_id(), 4);
  EXPECT_FALSE(ear.update_own_entry({Ear::OwnInMix::yes, 4, 1200}));  // within 240 frames of the line
  EXPECT_EQ(line(4), 1000u);
  // 200 from the last entry, but 400 from the 1000 the line applies.
  EXPECT_TRUE(ear.update_own_entry({Ear::OwnInMix::yes, 4, 1400}));
  EXPECT_EQ(line(4), 1400u);
  // The slack is inclusive: 1640 is exactly 240 from 1400 and keeps the line, while 1641 is 241
  // away and moves it.
  EXPECT_FALSE(ear.update_own_entry({Ear::OwnInMix::yes, 4, 1640}));
  EXPECT_TRUE(ear.update_own_entry({Ear::OwnInMix::yes, 4, 1641}));
  EXPECT_EQ(line(4), 1641u);
  EXPECT_TRUE(ear.update_own_entry({Ear::OwnInMix::yes, 6, 1641}));  // new id: the old line goes
  // One number checks two things: the old line contributes 0 frames and the single remaining line
  // contributes 10.
  EXPECT_EQ(ear.with_bus([](LiveBus& bus) { return bus.delay_frames(4) + 10 * bus.delay_line_count(); }), 10u);
  EXPECT_EQ(ear.own_entry().source_id, 6);
}

TEST(Ear, OwnDelayDriftingInSmallStepsNeverLeavesTheLineBehind) {
  // The delay moves by 200 frames a time, up to 3000 and back to 0 (and beyond
  // the 10 s cap): the line never lies more than the slack away from it.
  Ear ear;
  std::vector<std::uint64_t> delays;
  for (std::uint64_t d = 1000; d <= 3000; d += 200) delays.push_back(d);
  // The condition ends the loop after 0 despite the unsigned type: 0 - 200 wraps, and adding 200
  // gives 0 again, which is below 200. A plain d >= 0 would hold forever.
  for (std::uint64_t d = 2800; d + 200 >= 200; d -= 200) delays.push_back(d);
  delays.push_back(LiveBus::kMaxDelayFrames + 5000);
  delays.push_back(LiveBus::kMaxDelayFrames + 5200);
  for (const std::uint64_t d : delays) {
    SCOPED_TRACE(d);
    (void)ear.update_own_entry({Ear::OwnInMix::yes, 4, d});
    // Signed, because the line may lie on either side of the wanted delay: at 1200 it still
    // applies 1000, a difference of -200. At 1400 it moves; compared with the previous entry, each
    // step of 200 would pass and the line would stay at 1000.
    const auto applied = static_cast<std::int64_t>(ear.with_bus([](LiveBus& bus) { return bus.delay_frames(4); }));
    const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(d, LiveBus::kMaxDelayFrames));
    EXPECT_LE(std::abs(applied - wanted), static_cast<std::int64_t>(Ear::kDelaySlack));
  }
}

TEST(LiveBusDelay, ALineBuiltAheadIsSwappedInWithoutAllocatingOrFreeing) {
  LiveBus bus;
  // The lines are allocated here, ahead of the guard, and are declared outside its scope so that
  // whatever they end up holding is also freed after it.
  LiveBus::DelayLine fresh = LiveBus::make_delay_line(4, 480);
  LiveBus::DelayLine other = LiveBus::make_delay_line(9, 48);
  LiveBus::DelayLine replaced = LiveBus::make_delay_line(4, 960);
  {
    rt_guard::ExpectRealtimeSafe rt;  // stands for the owner's lock
    EXPECT_TRUE(bus.swap_delay_line(std::move(fresh)).frames.empty());
    EXPECT_TRUE(bus.swap_delay_line(std::move(other)).frames.empty());
    // The swap returns the line it displaced, 480 frames, and the caller keeps it. `replaced` was
    // just moved from, so assigning to it frees nothing under the guard.
    replaced = bus.swap_delay_line(std::move(replaced));
    EXPECT_EQ(replaced.length(), 480u);
    EXPECT_EQ(bus.delay_frames(4), 960u);
    other = bus.swap_delay_line(LiveBus::DelayLine{9, {}, 0});  // an empty line removes
    EXPECT_EQ(other.length(), 48u);
  }
  EXPECT_EQ(bus.delay_line_count(), 1u);
  EXPECT_EQ(bus.delay_frames(4), 960u);
  EXPECT_EQ(bus.delay_frames(9), 0u);
}

TEST(Ear, ControlThreadsHoldTheMonitorLockOnlyForMoments) {
  // Under lock C the control threads only swap what they built before it: the
  // stretches under C are marked real-time, so an allocation or a free there (a
  // 960,000-float line built under the lock, a mix state copied in it) counts as
  // a violation, whatever the scheduler does. A callback renders meanwhile, and
  // every block it finds C busy for falls to the monitor's repeat.
  if (!rt_guard::allocations_checked()) GTEST_SKIP() << "this build cannot see allocations";
  Ear ear;
  ear.set_switches(true, false, false);
  // The counts are compared as a difference, so violations recorded before this point do not
  // matter.
  const rt_guard::Counts before = rt_guard::violations();
  std::atomic<bool> stop{false};
  std::atomic<int> renders{0};
  std::thread output([&] {
    rt_guard::ExpectRealtimeSafe rt;
    while (!stop.load()) {
      if (auto render = ear.open(64)) renders.fetch_add(1);
    }
  });
  while (renders.load() == 0) std::this_thread::yield();
  // The delay alternates between the maximum and 1000, far beyond the slack, so every pass builds
  // a new line. The id goes from 4 to 6 over the 60 passes, which also exercises removing the line
  // of an old source.
  for (int k = 0; k < 60; ++k) {
    (void)ear.update_own_entry({Ear::OwnInMix::yes, static_cast<std::uint16_t>(4 + k / 20), k % 2 == 0 ? LiveBus::kMaxDelayFrames : 1000});
    ear.apply_mix_change(LiveMixChange{std::nullopt, {FaderChange{static_cast<std::uint16_t>(k % 50), -6.0f, 0.0f, false}}, std::nullopt});
    std::vector<Fader> faders(40, Fader{1, -3.0f, 0.0f, false});
    // Ids run 0 to 39 on even passes and 1 to 40 on odd ones, so successive full mixes differ.
    for (std::size_t i = 0; i < faders.size(); ++i) faders[i].id = static_cast<std::uint16_t>(i + k % 2);
    (void)ear.set_mix_state(10, faders, 0.0f);
  }
  stop = true;
  output.join();
  ear.reset();
  const rt_guard::Counts after = rt_guard::violations();
  EXPECT_EQ(after.allocations - before.allocations, 0u);
  EXPECT_EQ(after.frees - before.frees, 0u);
}

// ---- listening ----

struct ListenFixture {
  ListenFixture() {
    audio = std::make_shared<rt::SpscRing<float>>(4096);
    meters = std::make_shared<rt::SpscRing<MeterSpan>>(ListenTap::kMeterCapacity);
    state.install_tap(ListenTap{audio, meters, 0, nullptr});
  }
  // Levels are stored as the bits of a float in an integer atomic, so they are cast back before
  // comparing.
  float level(std::size_t k) const { return std::bit_cast<float>(state.meter_levels[k].load()); }
  ListenState state;
  std::shared_ptr<rt::SpscRing<float>> audio;
  std::shared_ptr<rt::SpscRing<MeterSpan>> meters;
};

// Builds a span from (id, level) pairs. The count says how many entries are valid; the rest stay
// zero.
MeterSpan span(std::uint64_t start, std::uint64_t end, std::vector<std::pair<std::uint16_t, float>> levels) {
  MeterSpan s{start, end, levels.size(), {}, {}};
  for (std::size_t k = 0; k < levels.size(); ++k) {
    s.ids[k] = levels[k].first;
    s.levels[k] = levels[k].second;
  }
  return s;
}

// Only 100 of the 256 frames asked for are waiting. They are added to what the buffers hold, 0.5 +
// 0.25 and 0.5 - 0.25, and from frame 100 on the buffers are untouched.
TEST(Listening, AddsWhatIsWaitingAndLeavesTheRest) {
  ListenFixture f;
  std::vector<float> pairs(200);
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = 0.25f;
    pairs[2 * i + 1] = -0.25f;
  }
  f.audio->push_all(pairs);
  std::vector<float> left(256, 0.5f);
  std::vector<float> right(256, 0.5f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    mix_listening(f.state, left, right, 256);
  }
  EXPECT_FLOAT_EQ(left[99], 0.75f);
  EXPECT_FLOAT_EQ(right[99], 0.25f);
  EXPECT_FLOAT_EQ(left[100], 0.5f);
  EXPECT_EQ(f.audio->readable(), 0u);
}

TEST(Listening, TimedLevelsPublishAndClearMeters) {
  ListenFixture f;
  f.audio->push_all(filled(2 * 1000, 0.0f));
  f.meters->push(span(0, 50, {{7, 0.5f}, {8, 0.25f}, {9, 0.125f}}));
  f.meters->push(span(50, 120, {{7, 0.75f}, {8, 0.1f}, {9, 0.2f}, {10, 0.3f}, {11, 0.4f}}));
  f.meters->push(span(120, 300, {{7, 0.1f}}));
  f.meters->push(span(300, 400, {{1, 0.9f}}));
  for (std::size_t k = 0; k < kListenMeters; ++k) {
    // Old values in all the meters, so one that is neither published nor cleared is noticed.
    f.state.meter_ids[k].store(99);
    f.state.meter_levels[k].store(std::bit_cast<std::uint32_t>(0.6f));
  }
  std::vector<float> left(256), right(256);
  {
    rt_guard::ExpectRealtimeSafe rt;
    mix_listening(f.state, left, right, 128);  // position 0 -> 128
  }
  // All three spans starting before 128 published; counts 3, 5, 1 clear meters 5..9.
  EXPECT_EQ(f.state.meter_ids[0].load(), 8u);
  // Three spans report this meter in one call: 0.5, 0.75 and 0.1. The highest is shown, not the
  // latest, so a short peak is not lost.
  EXPECT_FLOAT_EQ(f.level(0), 0.75f);
  // Ids are published plus one, 11 as 12, which leaves 0 to mean a cleared meter.
  EXPECT_EQ(f.state.meter_ids[4].load(), 12u);
  EXPECT_FLOAT_EQ(f.level(4), 0.4f);
  for (std::size_t k = 5; k < kListenMeters; ++k) EXPECT_EQ(f.state.meter_ids[k].load(), 0u);
  // The spans that ended are freed; the running one stays.
  EXPECT_EQ(f.meters->readable(), 2u);
  // Next call (128 -> 256): only the running span; meters 1..9 clear.
  mix_listening(f.state, left, right, 128);
  EXPECT_EQ(f.state.meter_ids[0].load(), 8u);
  EXPECT_EQ(f.state.meter_ids[1].load(), 0u);
  // A call that publishes nothing clears all ten.
  f.meters->discard(2);
  mix_listening(f.state, left, right, 128);
  for (std::size_t k = 0; k < kListenMeters; ++k) EXPECT_EQ(f.state.meter_ids[k].load(), 0u);
}

TEST(Listening, NothingWithoutATapOrWithTheLockBusy) {
  ListenState state;
  std::vector<float> left(64, 1.0f), right(64, 1.0f);
  mix_listening(state, left, right, 64);
  EXPECT_EQ(left[0], 1.0f);
  ListenFixture f;
  f.audio->push_all(filled(128, 0.5f));
  // Audio is still waiting in the ring, but once the tap is dropped the mix leaves the buffers as
  // they were.
  f.state.drop_tap();
  mix_listening(f.state, left, right, 64);
  EXPECT_EQ(left[0], 1.0f);
}

// ---- all taps together, as the output callback drives them ----

TEST(OutputTaps, TenThousandBlocksWithEveryTapAllocateAndWaitForNothing) {
  constexpr std::size_t m = 64;
  RecorderFixture rec({.own = true, .pgm = true, .metronome = true, .mix_own = true}, 4096);
  // Ten members get slots while twelve play below, so the recorder's refusal of the last two is
  // part of the load.
  for (std::uint16_t id = 0; id < 10; ++id) {
    rec.taps.route(static_cast<std::uint16_t>(100 + id), static_cast<std::uint8_t>(id + 1));
    rec.shared->claimed[id].store(1);
  }
  auto push_ring = std::make_shared<rt::SpscRing<float>>(PushTap::kRingCapacity);
  LivePush push;
  // This tap gets no own track id, so the twelve members and the metronome make exactly the 13
  // blocks a packet can hold.
  push.publish_tap(std::make_shared<PushTap>(push_ring));
  Ear ear;
  ear.set_switches(true, true, false);
  ear.own_track().set_track_id(1);
  ear.apply_mix_change(LiveMixChange{-3.0f, {FaderChange{100, -6.0f, 0.5f, std::nullopt}}, 30});
  ear.with_bus([](LiveBus& bus) { bus.set_delay(1, 480); });
  ListenFixture listen;
  TapBeep beep;
  std::vector<float> L(m, 0.1f), R(m, -0.1f), C(m, 0.05f), room_l(m), room_r(m), scratch(2 * m);
  std::vector<float> drain(PushTap::kRingCapacity);
  std::uint64_t packets = 0;
  for (int call = 0; call < 10000; ++call) {
    // Producers on the other side (not real-time): the input callback's own
    // signal and the listener's audio.
    for (OwnTrack* t : {&ear.own_track(), &rec.taps.own_input()}) {
      auto w = t->try_writer();
      for (std::size_t i = 0; i < m; ++i) w->push(0.2f, 0.2f);
    }
    listen.audio->push_all(std::span<const float>(scratch));
    {
      rt_guard::ExpectRealtimeSafe rt;
      auto rec_block = rec.taps.open(m);
      auto tap = push.read_tap();
      std::optional<PushTap::Packet> packet = tap ? tap->open(m) : std::nullopt;
      auto render = ear.open(m);
      // Leaves the loop on a shut tap, since the calls below dereference all three.
      if (!rec_block || !packet || !render) {
        ADD_FAILURE() << "a tap stayed shut";
        break;
      }
      for (std::uint16_t k = 0; k < 12; ++k) {
        const std::uint16_t id = static_cast<std::uint16_t>(100 + k);
        packet->add(id, 0, L, R);
        render->add({id, 0, 0}, L, R);
        if (rec_block->add_member(id, 2, L, R)) rec_block->add_to_mix(L, R);
      }
      rec_block->add_metronome(C, 1, 1);
      packet->add_mono(3, PushTap::kFlagMetronome | PushTap::kFlagDry, C);
      render->add_mono({3, 1, 1}, C);
      // A restart every 100 calls is 6400 frames apart, longer than the beep's 1440, so both the
      // playing and the finished state are run through.
      if (call % 100 == 0) beep.restart();
      beep.add(room_l, room_r, m, 1, 1);
      rec_block->add_pgm(L, R, 1, 1);
      packet->finish();
      rec_block->finish();
      mix_listening(listen.state, room_l, room_r, m);
      render->mix();
      // Lets the monitor go explicitly after the mix instead of waiting for the end of the scope.
      render->release();
    }
    // Consumers: "push" and "record" drain their rings.
    packets += push_ring->readable() > 0 ? 1 : 0;
    push_ring->pop(std::span<float>(drain));
    // Emptying the rings on every call keeps room for the next block's 128 samples, so a drop
    // would point at the taps and not at a slow consumer.
    for (std::size_t r = 0; r < kRecordSlots; ++r) rec.rings->ring(r).discard(4096);
  }
  EXPECT_EQ(packets, 10000u);
  EXPECT_EQ(rec.taps.frames(), 10000u * m);
  EXPECT_EQ(rec.taps.dropped(), 0u);
}

// ---- tap beep ----

TEST(TapBeep, PlaysThirtyMillisecondsAcrossCallsThroughTheFaderGains) {
  TapBeep beep;
  std::vector<float> left(1024), right(1024);
  beep.add(left, right, 1024, 1, 1);
  for (const float s : left) ASSERT_EQ(s, 0.0f);  // finished at creation
  beep.restart();
  {
    rt_guard::ExpectRealtimeSafe rt;
    beep.add(left, right, 1024, 1.0f, 0.5f);
  }
  EXPECT_TRUE(beep.playing());
  // Sample 12 is a quarter of the 48-sample period of 1 kHz, where the sine is 1. That leaves the
  // decay and the level: exp(-0.25 / 6) x 0.18, about 0.173.
  const double t = 12.0 / 48000.0;
  EXPECT_NEAR(left[12], std::sin(2 * M_PI * 1000 * t) * std::exp(-t / 0.006) * 0.18, 1e-6);
  EXPECT_NEAR(right[12], left[12] * 0.5f, 1e-7);
  // Cleared because add() sums into the buffers; the first call's samples would otherwise hide
  // where the beep ends.
  std::fill(left.begin(), left.end(), 0.0f);
  beep.add(left, right, 1024, 1, 1);
  EXPECT_FALSE(beep.playing());
  // 30 ms at 48 kHz is 1440 samples. The first call played 1024, so 416 remain and index 415 is
  // the last one.
  EXPECT_NE(left[415], 0.0f);  // sample 1439
  EXPECT_EQ(left[416], 0.0f);
}

}  // namespace
}  // namespace output_taps_tests
}  // namespace tova
