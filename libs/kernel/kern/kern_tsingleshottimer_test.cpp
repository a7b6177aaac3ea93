/*
 * Tests the single-shot timer against a manual clock and a captured report list. They cover a
 * detach and attach across threads, refused calls, oversized durations and a callback that throws.
 */
#include "kern_tsingleshottimer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::TSingleShotTimer;

TEST(TSingleShotTimerTest, DetachedWhileArmedFiresAFullIntervalAfterTheAttach) {
    NS_CORE::ManualMonotonicClock clock;
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    TSingleShotTimer timer("ts:1");
    int calls = 0;
    timer.d_callback = [&] { ++calls; };
    timer.start(5000);
    clock.advanceMs(3000);
    // Detached 3000 ms into a 5000 ms shot; after the attach it fires a full 5000 ms later, not
    // after the remaining 2000.
    timer.detach();
    EXPECT_TRUE(timer.isDetached());
    EXPECT_EQ(queue.countTimers(&timer), 0);

    // Detached: every use is refused.
    timer.start(10);
    timer.stop();
    timer.detach();
    // start, stop and detach each fail usable() once, giving three reports.
    EXPECT_EQ(checks.count(), 3u);
    checks.clear();

    std::thread other([&] {
        NS_KERN::TimerPriorityQueue otherQueue;
        timer.attach();
        clock.advanceMs(4999);
        otherQueue.processTimers();
        EXPECT_EQ(calls, 0);
        clock.advanceMs(1);
        otherQueue.processTimers();
        EXPECT_EQ(calls, 1);
    });
    other.join();
    EXPECT_EQ(checks.count(), 0u);
    // Now owned by the other thread: this one may not use it.
    timer.start(10);
    EXPECT_EQ(checks.count(), 1u);
}

TEST(TSingleShotTimerTest, DetachedWhileIdleStaysIdleAndAttachTwiceIsReported) {
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    TSingleShotTimer timer("ts:2");
    timer.d_callback = [] {};
    timer.detach();
    timer.attach();
    EXPECT_FALSE(timer.isRunning());
    // The first attach cleared the detach record, so the second finds none and reports.
    timer.attach();
    EXPECT_EQ(checks.count(), 1u);
}

TEST(TSingleShotTimerTest, HugeDurationIsReportedAndStops) {
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    TSingleShotTimer timer("ts:3");
    timer.start(100);
    // 1 << 33 is past the 2^32 limit, so the pending 100 ms shot is stopped as well.
    timer.start(std::int64_t{1} << 33);
    EXPECT_FALSE(timer.isRunning());
    ASSERT_EQ(checks.count(), 1u);
    EXPECT_EQ(checks.reports()[0].message, "8589934592");
}

TEST(TSingleShotTimerTest, ThrowingCallbackIsPutBack) {
    NS_CORE::ManualMonotonicClock clock;
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    auto timer = std::make_unique<TSingleShotTimer>("ts:4");
    int calls = 0;
    timer->d_callback = [&] {
        if (++calls == 1) throw std::runtime_error("first call fails");
    };
    timer->start(10);
    clock.advanceMs(10);
    EXPECT_THROW(queue.processTimers(), std::runtime_error);
    // The exception leaves processTimers, yet the callback is still assigned and the timer can be
    // started again.
    EXPECT_TRUE(timer->d_callback);
    timer->start(10);
    clock.advanceMs(10);
    queue.processTimers();
    EXPECT_EQ(calls, 2);
    timer.reset();
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
