/*
 * Tests the backoff timer on a fixture that owns a manual clock, a captured report list and the
 * timer queue. pass advances the clock and processes the queue. The cases cover repaired settings,
 * the growth of the interval and its cap, the zero-start default, additive mode, jitter and a
 * callback that deletes its own timer.
 */
#include "kutl_exponentialbackofftimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KUTL::ExponentialBackoffTimer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class BackoffTest : public ::testing::Test {
protected:
    void pass(std::int64_t ms) {
        d_clock.advanceMs(ms);
        d_queue.processTimers();
    }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(BackoffTest, ConfigureRepairsBadValuesWithAReport) {
    struct Case {
        double multiplier;
        std::int64_t initial;
        std::int64_t maximum;
        double wantMultiplier;
        std::int64_t wantMaximum;
        std::size_t checks;
    };
    // In the last case both values are bad: two reports, the multiplier becomes 2.0 and the
    // maximum 1000 + 60000 = 61000.
    const Case cases[] = {
        {2.0, 1000, 60000, 2.0, 60000, 0},   {2.0, 1000, 500, 2.0, 61000, 1},
        {2.0, 1000, 1000, 2.0, 61000, 1},    {1.0, 1000, 60000, 2.0, 60000, 1},
        {1.05, 1000, 60000, 1.05, 60000, 0}, {0.5, 1000, 1000, 2.0, 61000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.multiplier << " " << c.initial << " " << c.maximum);
        d_checks.clear();
        ExponentialBackoffTimer timer("backoff:1");
        timer.configure(c.multiplier, c.initial, c.maximum);
        EXPECT_EQ(timer.multiplier(), c.wantMultiplier);
        EXPECT_EQ(timer.maximumMs(), c.wantMaximum);
        EXPECT_EQ(timer.minimumMs(), c.initial);
        EXPECT_EQ(timer.currentMs(), c.initial);
        EXPECT_EQ(d_checks.count(), c.checks);
        for (const auto& report : d_checks.reports()) {
            EXPECT_EQ(report.kind, "CHECKF");
            // Each report comes from the timer's own source, as a CHECKF.
            EXPECT_EQ(report.file, "kutl_exponentialbackofftimer");
        }
    }
}

TEST_F(BackoffTest, ConfiguringAnActiveTimerIsReportedAndStillApplied) {
    ExponentialBackoffTimer timer("backoff:2", 1000, 60000, 2.0);
    timer.d_callback = [] {};
    timer.start();
    // The failed active check is reported with its expression, but the new multiplier and the 500
    // ms interval still apply.
    timer.configure(3.0, 500, 9000);
    const auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "!isActive()");
    EXPECT_EQ(timer.multiplier(), 3.0);
    EXPECT_EQ(timer.currentMs(), 500);
}

// Each start arms one expiry after the current interval: checked on the queue with the manual
// clock, the interval doubles from 1000 and stays at the maximum.
TEST_F(BackoffTest, IntervalsDoubleUpToTheMaximum) {
    ExponentialBackoffTimer timer("backoff:3", 1000, 60000, 2.0);
    int fired = 0;
    timer.d_callback = [&] { ++fired; };
    std::vector<std::int32_t> armed;
    for (int i = 0; i < 9; ++i) {
        timer.start();
        // The handle holds the interval just armed, which is the one before the advance.
        armed.push_back(timer.d_timer.intervalMs);
        EXPECT_EQ(d_queue.countTimers(&timer), 1);
        // One millisecond short of the expiry, the callback must not have run yet.
        pass(armed.back() - 1);
        EXPECT_EQ(fired, i) << "early at " << armed.back();
        pass(1);
        EXPECT_EQ(fired, i + 1);
        EXPECT_FALSE(timer.isActive());  // one start, one expiry
        // A long wait proves that one start gives exactly one expiry.
        pass(100000);
        EXPECT_EQ(fired, i + 1);
    }
    // The seventh start computes 32000 * 2 = 64000, which is capped at 60000 and stays there.
    EXPECT_THAT(armed, ElementsAre(1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000));
    // reset brings the next armed interval back to the 1000 ms minimum.
    timer.reset();
    timer.start();
    EXPECT_EQ(timer.d_timer.intervalMs, 1000);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(BackoffTest, UnconfiguredTimerStartsWithAZeroTimerAndAdvancesTo1000) {
    ExponentialBackoffTimer timer("backoff:4");
    int fired = 0;
    timer.d_callback = [&] { ++fired; };
    timer.start();
    EXPECT_EQ(timer.previousMs(), 0);
    EXPECT_EQ(timer.currentMs(), 1000);
    // The first start arms the previous interval of 0, so the shot is due at once.
    EXPECT_TRUE(d_queue.hasZeroTimers());
    d_queue.processTimers();  // no time passes
    EXPECT_EQ(fired, 1);
    d_queue.processTimers();
    EXPECT_EQ(fired, 1);  // killed before its callback
    timer.start();
    EXPECT_EQ(timer.d_timer.intervalMs, 1000);
    // The armed interval is the 1000 from the jump; the next is 1000 * 2 = 2000.
    EXPECT_EQ(timer.currentMs(), 2000);
}

TEST_F(BackoffTest, AdditiveModeAndJitter) {
    ExponentialBackoffTimer additive("backoff:5", 100, 450, 2.0);
    additive.setMultiplicative(false);
    additive.setStep(150);
    std::vector<std::int64_t> intervals;
    for (int i = 0; i < 5; ++i) {
        additive.start();
        intervals.push_back(additive.previousMs());
    }
    // Steps of 150 give 100, 250 and 400, then 550, which is capped at 450.
    EXPECT_THAT(intervals, ElementsAre(100, 250, 400, 450, 450));

    // Jitter moves the next interval by [-100, 99] but never below the one just used.
    ExponentialBackoffTimer jittery("backoff:6", 1000, 1000000, 1.05);
    jittery.setJitter(100);
    int clamped = 0;
    // Each round arms 1000 ms and computes 1050 ± jitter. Results under 1000 are raised to the
    // armed 1000, so over 200 rounds some land exactly there.
    for (int i = 0; i < 200; ++i) {
        jittery.reset();
        jittery.start();
        EXPECT_GE(jittery.currentMs(), 1000);
        EXPECT_LE(jittery.currentMs(), 1149);
        clamped += jittery.currentMs() == 1000;
    }
    EXPECT_GT(clamped, 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(BackoffTest, ForeignIdMissingCallbackAndSelfDestruction) {
    ExponentialBackoffTimer timer("backoff:7", 10, 100, 2.0);
    // A foreign id is refused and gives the first report.
    EXPECT_FALSE(timer.timerExpired(12345));
    timer.start();
    pass(10);  // no callback assigned
    auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 2u);
    // The second report names the timer whose expiry found no callback.
    EXPECT_EQ(reports[1].message, "backoff:7");
    EXPECT_FALSE(timer.isActive());

    auto* doomed = new ExponentialBackoffTimer("backoff:8", 10, 100, 2.0);
    int calls = 0;
    doomed->d_callback = [&calls, doomed] {
        ++calls;
        delete doomed;
    };
    doomed->start();
    pass(10);
    // After the self-deletion nothing fires again and the queue is empty.
    pass(100);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(d_queue.heapSize(), 0u);
    // Still only the two earlier reports; deleting the timer inside its callback adds none.
    EXPECT_EQ(d_checks.count(), 2u);
}

}  // namespace
