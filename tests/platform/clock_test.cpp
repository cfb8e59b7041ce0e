/*
 * Drives MonotonicMs from a manual clock, then puts the earlier clock back and checks that real
 * time returns.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, InstalledClockReplacesTheSystemsUntilRemoved) {
  platform::ManualClock manual(5);
  platform::Clock* prev = platform::SetClock(&manual);
  EXPECT_EQ(platform::MonotonicMs(), 5u);
  manual.Advance(10);
  EXPECT_EQ(platform::MonotonicMs(), 15u);
  manual.Set(1ull << 40);
  EXPECT_EQ(platform::MonotonicMs(), 1ull << 40);
  EXPECT_EQ(platform::SetClock(prev), &manual);

  // Read before b, so a cannot exceed b on one monotonic clock.
  uint64_t a = platform::MonotonicMs();
  uint64_t b = platform::SystemClock().NowMs();
  EXPECT_LE(a, b);
  EXPECT_LT(b - a, 1000u);
}

}  // namespace
