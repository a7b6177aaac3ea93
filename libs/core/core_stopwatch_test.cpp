/*
 * Checks that Stopwatch turns the nanoseconds of a manually driven monotonic clock into whole,
 * truncated milliseconds since the last restart.
 */
#include "core_stopwatch.h"

#include <gtest/gtest.h>

#include "core_time.h"

namespace NS_CORE {
namespace {

TEST(StopwatchTest, ElapsedMillisecondsTruncate) {
    ManualMonotonicClock clock(42000);
    Stopwatch watch;
    watch.restart();
    EXPECT_EQ(watch.elapsedMs(), 0);
    clock.advanceNanos(999999);
    EXPECT_EQ(watch.elapsedMs(), 0);
    clock.advanceNanos(1000000);  // 1999999 ns after the restart
    EXPECT_EQ(watch.elapsedMs(), 1);
    clock.advanceMs(3000);
    // 1999999 ns plus 3000 ms is 3001.999999 ms, truncated to 3001.
    EXPECT_EQ(watch.elapsedMs(), 3001);
    watch.restart();
    EXPECT_EQ(watch.elapsedMs(), 0);
}

TEST(StopwatchTest, NeverRestartedCountsFromTheClockOrigin) {
    ManualMonotonicClock clock(0);
    clock.setNanos(5000000123);
    const Stopwatch watch;
    EXPECT_EQ(Stopwatch::now(), 5000000123);
    // d_start stays 0, so 5000000123 ns divided by 1000000 gives 5000.
    EXPECT_EQ(watch.elapsedMs(), 5000);
    EXPECT_EQ(Stopwatch::ticksPerSecond(), 1000000000);
}

}  // namespace
}  // namespace NS_CORE
