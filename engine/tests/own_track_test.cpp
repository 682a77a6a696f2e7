// The own track between the input and the output callback: backlog trimming,
// zero-filled shortfalls, overflow counting once per writer call, no track id.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/own_track/own_track.h"
#include "tests/support/rt_guard/rt_guard.h"

namespace tova {
namespace {

void write_frames(OwnTrack& t, std::size_t frames, float start = 0.0f) {
  auto w = t.try_writer();
  ASSERT_TRUE(w);
  for (std::size_t i = 0; i < frames; ++i) w->push(start + static_cast<float>(i), -(start + static_cast<float>(i)));
}

TEST(OwnTrack, BacklogBeyondTheBoundIsSkipped) {
  OwnTrack t;
  t.set_track_id(321);
  // 500 frames stored by writer calls of 64 frames (the last call sets the block).
  write_frames(t, 436);
  write_frames(t, 64, 436.0f);
  ASSERT_EQ(t.writer_block(), 64u);
  std::vector<float> dest(128, -1.0f);
  {
    rt_guard::ExpectRealtimeSafe rt;
    const auto id = t.read(64, dest);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 321);
  }
  // 500 - 192 = 308 frames skipped: delivery starts at frame 308.
  EXPECT_EQ(dest[0], 308.0f);
  EXPECT_EQ(dest[1], -308.0f);
  EXPECT_EQ(dest[126], 371.0f);
  EXPECT_EQ(t.glitches(), 1u);
  EXPECT_EQ(t.frames_waiting(), 128u);
}

TEST(OwnTrack, ShortfallIsZeroFilled) {
  OwnTrack t;
  t.set_track_id(1);
  write_frames(t, 100, 1.0f);
  std::vector<float> dest(256, -1.0f);
  ASSERT_TRUE(t.read(128, dest));
  EXPECT_EQ(dest[198], 100.0f);
  for (std::size_t i = 200; i < 256; ++i) EXPECT_EQ(dest[i], 0.0f) << i;
  EXPECT_EQ(t.glitches(), 1u);
}

TEST(OwnTrack, WithoutTrackIdTheRingIsEmptiedAndNothingDelivered) {
  OwnTrack t;
  write_frames(t, 50);
  std::vector<float> dest(128, -1.0f);
  EXPECT_FALSE(t.read(64, dest));
  EXPECT_EQ(dest[0], -1.0f);
  EXPECT_EQ(t.frames_waiting(), 0u);
  EXPECT_EQ(t.glitches(), 0u);
}

TEST(OwnTrack, FullRingDropsPairsAndCountsOncePerWriterCall) {
  OwnTrack t(16);  // 8 frames
  t.set_track_id(2);
  write_frames(t, 12);
  EXPECT_EQ(t.glitches(), 1u);
  EXPECT_EQ(t.writer_block(), 8u);
  write_frames(t, 3);
  EXPECT_EQ(t.glitches(), 2u);
  EXPECT_EQ(t.writer_block(), 0u);
  std::vector<float> dest(16);
  ASSERT_TRUE(t.read(8, dest));
  EXPECT_EQ(dest[14], 7.0f);  // the first 8 pairs survive
}

TEST(OwnTrack, WriterSideIsHeldForTheWholeCall) {
  OwnTrack t;
  t.set_track_id(2);
  auto w = t.try_writer();
  ASSERT_TRUE(w);
  EXPECT_FALSE(t.try_writer());  // the writer side is held for the whole call
}

TEST(OwnTrack, TwoThreadsKeepFramesInOrder) {
  OwnTrack t;
  t.set_track_id(5);
  constexpr int kCalls = 2000;
  std::thread writer([&] {
    float v = 0.0f;
    for (int c = 0; c < kCalls; ++c) {
      if (auto w = t.try_writer()) {
        for (int i = 0; i < 64; ++i, v += 1.0f) w->push(v, v);
      }
      std::this_thread::yield();
    }
  });
  float last = -1.0f;
  std::vector<float> dest(128);
  for (int c = 0; c < kCalls; ++c) {
    if (t.read(64, dest)) {
      for (std::size_t i = 0; i < 128; i += 2) {
        if (dest[i] == 0.0f && dest[i + 1] == 0.0f) continue;  // zero fill (or the very first frame)
        ASSERT_GT(dest[i], last);
        ASSERT_EQ(dest[i], dest[i + 1]);
        last = dest[i];
      }
    }
    std::this_thread::yield();
  }
  writer.join();
}

}  // namespace
}  // namespace tova
