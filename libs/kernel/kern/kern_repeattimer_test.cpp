/*
 * Tests RepeatTimer on a TimerPriorityQueue that runs off a manual clock, where each pass advances
 * the clock and then processes due timers. The cases cover stopping on a false answer, zero timers
 * and durations that do not fit 32 bits. They cover callbacks that delete or restart their own
 * timer, a missing callback, a foreign id and a throwing callback. d_checks captures check reports
 * so each case can count them and read their messages.
 */
#include "kern_repeattimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::RepeatTimer;
using ::testing::HasSubstr;

class RepeatTimerTest : public ::testing::Test {
protected:
    // The clock moves before processing, so a 100 ms timer fires on every pass(100).
    void pass(std::int64_t ms) {
        d_clock.advanceMs(ms);
        d_queue.processTimers();
    }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(RepeatTimerTest, RunsWhileTheCallbackAnswersTrue) {
    RepeatTimer timer("rt:1");
    int calls = 0;
    // The callback answers true on calls 1 and 2 and false on call 3, so six passes give exactly
    // three calls and then no entry.
    timer.d_callback = [&] { return ++calls < 3; };
    timer.start(100);
    for (int i = 0; i < 6; ++i) pass(100);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(timer.isRunning());
    EXPECT_EQ(d_queue.countTimers(&timer), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(RepeatTimerTest, StartZeroMakesAZeroTimer) {
    RepeatTimer timer("rt:2");
    int calls = 0;
    timer.d_callback = [&] { return ++calls < 2; };
    timer.start(0);
    EXPECT_TRUE(d_queue.hasZeroTimers());
    // Zero timers run through processZeroTimers with no clock movement: true then false, so the
    // third call finds nothing and calls stays 2.
    d_queue.processZeroTimers();
    d_queue.processZeroTimers();
    d_queue.processZeroTimers();
    EXPECT_EQ(calls, 2);
}

TEST_F(RepeatTimerTest, DurationsOutsideThirtyTwoBitsLeaveTheTimerStopped) {
    struct Case {
        std::int64_t ms;
        const char* message;
    };
    // Only the first value is caught by start's own 2^32 check, whose message carries the name and
    // value; the other three pass that check and are reported further along the start path with
    // the texts shown.
    const Case cases[] = {
        {std::int64_t{1} << 32, "rt:3:4294967296ms"},
        {(std::int64_t{1} << 31) + 5, "-2147483643"},
        {-7, "-7"},
        {-(std::int64_t{1} << 40), "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        d_checks.clear();
        RepeatTimer timer("rt:3");
        timer.d_callback = [] { return true; };
        // Arming at 50 first shows that a bad duration also stops a timer already running.
        timer.start(50);
        timer.start(c.ms);
        EXPECT_FALSE(timer.isRunning());
        EXPECT_EQ(d_queue.countTimers(&timer), 0);
        // d_checks is cleared at the top of each iteration, so exactly one report belongs to this
        // case.
        ASSERT_EQ(d_checks.count(), 1u);
        EXPECT_EQ(d_checks.reports()[0].message, c.message);
    }
}

// The callback destroys the timer: whatever it answers, the timer is not read afterwards
// (the address sanitizer build fails on any such read) and nothing fires again.
TEST_F(RepeatTimerTest, CallbackThatDestroysTheTimer) {
    for (bool answer : {true, false}) {
        for (std::int64_t ms : {0, 100}) {
            SCOPED_TRACE(::testing::Message() << answer << " " << ms);
            // The timer is allocated with new because its own callback deletes it; every pairing
            // of answer and period is tried.
            auto* timer = new RepeatTimer("rt:4");
            timer->d_callback = [timer, answer] {
                delete timer;
                return answer;
            };
            timer->start(ms);
            pass(100);
            pass(100);
            // The destructor removed the entry, so nothing is left queued in either form and
            // nothing fires on the second pass.
            EXPECT_EQ(d_queue.heapSize(), 0u);
            EXPECT_FALSE(d_queue.hasZeroTimers());
        }
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(RepeatTimerTest, RestartedInsideAFalseCallbackKeepsTheNewTimer) {
    RepeatTimer timer("rt:5");
    timer.d_callback = [&] {
        // The restart gives id 2 while the expiring id was 1, so the false answer takes the
        // restarted branch: the 300 ms timer is kept and one report names both ids.
        timer.start(300);
        return false;
    };
    timer.start(100);
    pass(100);
    EXPECT_TRUE(timer.isRunning());
    EXPECT_EQ(timer.d_timer.intervalMs, 300);
    ASSERT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].kind, "d_timer.timerId().empty()");
    EXPECT_THAT(d_checks.reports()[0].message,
                HasSubstr("trying to stop timer restarted underneath us 'rt:5' (1,2)"));
}

TEST_F(RepeatTimerTest, MissingCallbackIsReportedAndTheTimerKeepsRunning) {
    RepeatTimer timer("rt:6");
    // No callback is assigned, so each firing is reported but answered true: two passes give two
    // reports and the timer still runs.
    timer.start(100);
    pass(100);
    pass(100);
    EXPECT_TRUE(timer.isRunning());
    ASSERT_EQ(d_checks.count(), 2u);
    EXPECT_EQ(d_checks.reports()[0].message, "rt:6");
}

TEST_F(RepeatTimerTest, ForeignIdIsUnhandled) {
    RepeatTimer timer("rt:7");
    timer.d_callback = [] { return true; };
    timer.start(100);
    // An id 100 above the current one is foreign: the call answers false with one report and the
    // callback is not called.
    EXPECT_FALSE(timer.timerExpired(timer.d_timer.id + 100));
    EXPECT_EQ(d_checks.count(), 1u);
}

// A callback that throws: the exception reaches the loop's caller, and the timer stays whole
// (armed, its callback in place), so it fires again on the next period; destroying it later
// writes through no stale flag (the address sanitizer build checks that).
TEST_F(RepeatTimerTest, ThrowingCallbackKeepsTheTimerAndItsCallback) {
    // Both a zero timer and a periodic one are tried.
    for (std::int64_t ms : {0, 100}) {
        SCOPED_TRACE(ms);
        auto timer = std::make_unique<RepeatTimer>("rt:8");
        int calls = 0;
        timer->d_callback = [&] {
            if (++calls == 1) throw std::runtime_error("first call fails");
            return true;
        };
        timer->start(ms);
        // The exception goes out through processTimers and pass to the caller.
        EXPECT_THROW(pass(100), std::runtime_error);
        EXPECT_TRUE(timer->isRunning());
        EXPECT_TRUE(timer->d_callback);
        pass(100);
        pass(100);
        // Three calls are the throwing first one plus one on each later pass, showing the timer
        // stayed armed.
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(d_queue.countTimers(timer.get()), 1);
        EXPECT_TRUE(d_queue.checkIntegrity());
        timer.reset();
        EXPECT_EQ(d_queue.countTimers(nullptr), 0);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
