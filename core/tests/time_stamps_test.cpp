// Unix millisecond stamps and the ten-second staleness test.

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/src/rt/time_stamps.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

TEST(TimeStamps, UnixMillisecondsTruncateAndClampBefore1970) {
  struct Case {
    WallTime::duration since_epoch;
    std::uint64_t ms;
  };
  // Only the -86'400s row needs the clamp: truncation alone gives -86'400'000 ms, which would wrap
  // to a huge unsigned value, while -1ns already truncates to 0.
  const Case cases[] = {
      {0ns, 0},
      {999'999ns, 0},
      {1'000'000ns, 1},
      {1'800'000'000s + 123'456'789ns, 1'800'000'000'123},
      {-1ns, 0},
      {-86'400s, 0},  // a clock set to 1969
  };
  for (const Case& c : cases) EXPECT_EQ(unix_time_ms(WallTime(c.since_epoch)), c.ms);
  const std::uint64_t now = unix_time_ms();
  EXPECT_GT(now, 1'600'000'000'000u);  // the real clock reads after 2020
}

TEST(TimeStamps, OlderThan9sNeedsTenWholeSeconds) {
  // Starting an hour past the clock's zero keeps then + gap positive even for the -20s row.
  const Instant then = Instant{} + 1h;
  struct Case {
    Instant::duration gap;
    bool older;
  };
  // 10s - 1ns exceeds nine seconds yet expects false, as it holds only 9 whole seconds; negative
  // gaps put now before then.
  const Case cases[] = {
      {0s, false}, {9999ms, false}, {10s - 1ns, false}, {10s, true}, {1h, true}, {-1ns, false}, {-20s, false},
  };
  for (const Case& c : cases) EXPECT_EQ(older_than_9s(then, then + c.gap), c.older) << c.gap.count();
}

}  // namespace
}  // namespace tova
