// The retry delay: doubling, the 30 s cap, reset and the ±20 % spread.

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/src/session/backoff.h"

namespace tova {
namespace {

using namespace std::chrono_literals;

std::vector<Backoff::Duration> draws(Backoff& b, int n) {
  std::vector<Backoff::Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(backoff_next(b));
  return out;
}

TEST(Backoff, DoublesUpToThirtySeconds) {
  using V = std::vector<Backoff::Duration>;
  Backoff twenty(20s, BackoffSpread::off);
  EXPECT_EQ(draws(twenty, 3), (V{20s, 30s, 30s}));
  EXPECT_EQ(twenty.current(), 30s);

  Backoff one(1s, BackoffSpread::off);
  EXPECT_EQ(draws(one, 7), (V{1s, 2s, 4s, 8s, 16s, 30s, 30s}));

  Backoff huge(std::chrono::hours(24 * 365 * 100), BackoffSpread::off);  // no overflow on doubling
  EXPECT_EQ(backoff_next(huge), std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(backoff_next(huge), 30s);
}

TEST(Backoff, ResetReturnsToInitialCappedAtThirtySeconds) {
  Backoff b(5s, BackoffSpread::off);
  (void)draws(b, 4);
  EXPECT_EQ(b.current(), 30s);
  b.reset();
  EXPECT_EQ(b.current(), 5s);
  EXPECT_EQ(backoff_next(b), 5s);

  Backoff big(45s, BackoffSpread::off);
  EXPECT_EQ(big.current(), 45s);  // the first use is not capped
  big.reset();
  EXPECT_EQ(big.current(), 30s);
}

TEST(Backoff, SpreadStaysWithinTwentyPercentAndReachesBothEnds) {
  Backoff b(2s, BackoffSpread::on);
  int low = 0;
  int high = 0;
  for (int i = 0; i < 10'000; ++i) {
    b.reset();
    const Backoff::Duration d = backoff_next(b);
    ASSERT_GE(d, 1600ms);
    ASSERT_LT(d, 2400ms);
    if (d < 1700ms) ++low;
    if (d > 2300ms) ++high;
  }
  // Each end holds an eighth of the range: about 1,250 draws each.
  EXPECT_GT(low, 0);
  EXPECT_GT(high, 0);
  EXPECT_EQ(b.current(), 4s);  // spread varies the delay returned, never the doubling
}

TEST(Backoff, SpreadOfTheExtremeRandomValues) {
  EXPECT_EQ(spread_delay(10s, 0), 8s);
  EXPECT_LT(spread_delay(10s, UINT64_MAX), 12s);
  EXPECT_GT(spread_delay(10s, UINT64_MAX), 11999ms);
  EXPECT_EQ(spread_delay(10s, std::uint64_t{1} << 63), 10s);  // u = 1/2
  EXPECT_LT(spread_delay(20s, UINT64_MAX), 24s);
}

}  // namespace
}  // namespace tova
