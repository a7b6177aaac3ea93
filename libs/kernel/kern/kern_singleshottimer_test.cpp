/*
 * Tests SingleShotTimer on a manual clock and TimerPriorityQueue. It checks that the timer fires
 * once and is already stopped inside its callback, and that re-arming replaces the pending shot.
 * It checks that the callback may delete or re-arm its timer, that a missing callback and an
 * oversized duration are each reported, and that a throwing callback is put back for the next
 * start.
 */
#include "kern_singleshottimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::SingleShotTimer;

class SingleShotTimerTest : public ::testing::Test {
protected:
    void pass(std::int64_t ms) {
        d_clock.advanceMs(ms);
        d_queue.processTimers();
    }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(SingleShotTimerTest, FiresOnceAndIsStoppedBeforeTheCallback) {
    // Both a zero timer and a 100 ms one are tried; three passes of 100 ms give one call each way.
    for (std::int64_t ms : {0, 100}) {
        SCOPED_TRACE(ms);
        SingleShotTimer timer("ss:1");
        int calls = 0;
        bool runningInside = true;
        timer.d_callback = [&] {
            ++calls;
            runningInside = timer.isRunning();
        };
        timer.start(ms);
        for (int i = 0; i < 3; ++i) pass(100);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(runningInside);
        EXPECT_EQ(d_queue.countTimers(&timer), 0);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SingleShotTimerTest, RestartingReplacesThePendingShot) {
    SingleShotTimer timer("ss:2");
    int calls = 0;
    timer.d_callback = [&] { ++calls; };
    timer.start(100);
    // The restart at 50 moves the shot to 150, so the pass to 100 fires nothing and the pass to
    // 150 fires once.
    pass(50);
    timer.start(100);
    pass(50);
    EXPECT_EQ(calls, 0);
    pass(50);
    EXPECT_EQ(calls, 1);
}

TEST_F(SingleShotTimerTest, CallbackMayDestroyTheTimerOrRearmIt) {
    auto* doomed = new SingleShotTimer("ss:3");
    doomed->d_callback = [doomed] { delete doomed; };
    doomed->start(10);

    SingleShotTimer again("ss:4");
    int calls = 0;
    again.d_callback = [&] {
        // Re-arms from its own callback on calls 1 and 2, giving shots at 10, 20 and 30 over five
        // passes; doomed fires at 10 and deletes itself.
        if (++calls < 3) again.start(10);
    };
    again.start(10);
    for (int i = 0; i < 5; ++i) pass(10);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(d_queue.heapSize(), 0u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(SingleShotTimerTest, MissingCallbackAndHugeDuration) {
    SingleShotTimer timer("ss:5");
    // Reported with name and value and left stopped; start(10) then arms it, and the missing
    // callback gives the second report, with the timer already killed.
    timer.start(std::int64_t{1} << 32);
    timer.start(10);
    pass(10);
    ASSERT_EQ(d_checks.count(), 2u);
    EXPECT_EQ(d_checks.reports()[0].message, "ss:5:4294967296ms");
    EXPECT_EQ(d_checks.reports()[1].message, "ss:5");
    EXPECT_FALSE(timer.isRunning());
}

// A callback that throws: the exception reaches the loop's caller; the callback is back in
// place, so the timer can be started again and fires.
TEST_F(SingleShotTimerTest, ThrowingCallbackIsPutBack) {
    auto timer = std::make_unique<SingleShotTimer>("ss:6");
    int calls = 0;
    timer->d_callback = [&] {
        if (++calls == 1) throw std::runtime_error("first call fails");
    };
    timer->start(10);
    EXPECT_THROW(pass(10), std::runtime_error);
    // The callback is back in its member after the throw, so the next start runs it again.
    EXPECT_TRUE(timer->d_callback);
    timer->start(10);
    pass(10);
    EXPECT_EQ(calls, 2);
    timer.reset();
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
