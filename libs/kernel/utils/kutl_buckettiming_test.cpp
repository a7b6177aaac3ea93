#include "kutl_buckettiming.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_testlog.h"
#include "core_threadlogger.h"
#include "core_time.h"
#include "core_varargs.h"

namespace {

using NS_KUTL::BucketTiming;

TEST(BucketTimingTest, AddWeighsTheAmountIntoTheCurrentBucket) {
    BucketTiming timing(100, 10, 3);
    EXPECT_EQ(timing.add(5), 15u);
    EXPECT_EQ(timing.add(1), 3u);
    EXPECT_EQ(timing.currentBucket(), 18u);
    EXPECT_EQ(timing.windowRate(), 0u);  // no tick yet
    EXPECT_EQ(timing.globalRate(), 0u);
    EXPECT_TRUE(timing.handleClockTick());
    EXPECT_EQ(timing.currentBucket(), 0u);
    EXPECT_EQ(timing.lastBucket(), 18u);
}

// Each case: the period, the window, the amount added before each tick, and the rates after
// the last tick.
TEST(BucketTimingTest, WindowAndGlobalRates) {
    const struct {
        const char* name;
        std::int32_t tickMs;
        std::int32_t buckets;
        std::vector<std::uint64_t> amounts;
        std::uint64_t windowTotal;
        std::uint32_t windowRate;
        std::uint32_t globalRate;
    } cases[] = {
        // Window full after 10 ticks: the rate over the last 10 buckets.
        {"ten equal buckets", 100, 10, std::vector<std::uint64_t>(10, 10), 100, 100, 100},
        // A partly filled window divides by the buckets it holds.
        {"partial window", 250, 4, {1, 2, 3}, 6, 8, 8},
        {"four buckets", 250, 4, {1, 2, 3, 4}, 10, 8, 10},
        // Once full, each tick drops an average bucket: 100 decays 90 81 73 66 60 54 49 45 41 37.
        {"decay after a burst",
         100,
         10,
         {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         37,
         30,
         50},
        // A window and a period below 1 are taken as 1: the window holds the last bucket only.
        {"clamped window", 0, 0, {7, 9}, 9, 9000, 8000},
    };
    for (const auto& c : cases) {
        BucketTiming timing(c.tickMs, c.buckets);
        for (const std::uint64_t amount : c.amounts) {
            timing.add(amount);
            timing.handleClockTick();
        }
        EXPECT_EQ(timing.windowTotal(), c.windowTotal) << c.name;
        EXPECT_EQ(timing.windowRate(), c.windowRate) << c.name;
        EXPECT_EQ(timing.globalRate(), c.globalRate) << c.name;
        EXPECT_LE(timing.bucketIndex(), timing.bucketCount()) << c.name;
    }
}

TEST(BucketTimingTest, GlobalRateStaysRightPastTenThousandTicks) {
    BucketTiming timing(1, 10);
    for (int i = 0; i < 9999; ++i) {
        timing.add(2);
        timing.handleClockTick();
    }
    EXPECT_EQ(timing.globalRate(), 2000u);
    timing.add(2);
    timing.handleClockTick();
    EXPECT_EQ(timing.tickCount(), 10000);
    EXPECT_EQ(timing.globalTotal(), 20000u);
    EXPECT_EQ(timing.globalRate(), 2000u);  // divided by whole seconds from here on
}

NS_CORE::TimeValue fixedWall() { return NS_CORE::TimeValue{1234567, 89000000}; }

TEST(BucketTimingTest, EachTickIsLoggedOnItsLogType) {
    NS_CORE::testing::LogRecorder log;
    const auto previous = NS_CORE::setWallClockSource(&fixedWall);
    BucketTiming timing(500, 2, 1, NS_CORE::LOG_INFO);
    timing.add(40);
    timing.handleClockTick();
    BucketTiming silent(500, 2);
    silent.add(1);
    silent.handleClockTick();
    NS_CORE::setWallClockSource(previous);

    const std::string expected = NS_CORE::format(
        "KUTL::BucketTiming::handleClockTick(%p):tick t=67.089, bucket=40, "
        "rate=80, global_rate=80",
        static_cast<const void*>(&timing));
    EXPECT_EQ(log.texts(NS_CORE::LOG_INFO), std::vector<std::string>{expected});
}

}  // namespace
