/*
 * Tests RegularTimer on a TimerPriorityQueue that runs off a manual clock. The fixture advances
 * the clock one millisecond per loop pass and lets the queue fire whatever is due, and a Recorder
 * subclass logs the millisecond at which each tick ran. The cases compare the plain and
 * drift-compensated modes with slow callbacks and with a stalled loop. They check that start
 * replaces a running interval and may be called, or the timer stopped, from inside a tick. They
 * check that the kernel loop resets the process-wide compensation mode. Every case also expects no
 * check report.
 */
#include "kern_regulartimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core_assert.h"
#include "core_time.h"
#include "core_v2masterlogger.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::RegularTimer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The comma expression calls MasterLogger::instance() during static initialisation, so the logger
// exists before any test runs; the flag itself is not read.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// Records the clock reading (ms since the test's start) of every tick.
class Recorder : public RegularTimer {
public:
    explicit Recorder(const NS_CORE::ManualMonotonicClock& clock, std::int64_t originNs)
        : d_clock(clock), d_origin(originNs) {}
    void tick() override {
        // Nanoseconds since the origin divided by 1000000 and truncated, so a tick at origin + 40
        // ms records 40.
        d_times.push_back((d_clock.nanos() - d_origin) / 1000000);
        // The hook runs after the time is recorded, so a hook that reads d_times.size() counts the
        // current tick, and one that advances the clock acts like a slow callback.
        if (d_on_tick) d_on_tick();
    }
    std::vector<std::int64_t> d_times;
    std::function<void()> d_on_tick;

private:
    const NS_CORE::ManualMonotonicClock& d_clock;
    std::int64_t d_origin;
};

class RegularTimerTest : public ::testing::Test {
protected:
    // The compensation mode is static, so each test resets it to 0 on teardown to keep a
    // compensated setting from reaching the next test.
    ~RegularTimerTest() override { RegularTimer::setDriftCompensation(0); }

    // Runs a loop pass every millisecond up to endMs after the start, skipping the passes
    // inside [stallFrom, stallTo) (a loop held up elsewhere).
    void runUntil(std::int64_t endMs, std::int64_t stallFrom = -1, std::int64_t stallTo = -1) {
        // The clock moves before each pass, so passes run at 1, 2, ... up to and including endMs;
        // runUntil(125) still serves a timer due at 120.
        while (now() < endMs) {
            d_clock.advanceMs(1);
            // A stalled pass still advances the clock but skips processTimers; the defaults of -1
            // give an empty range, because now() < -1 never holds.
            if (now() >= stallFrom && now() < stallTo) continue;
            d_queue.processTimers();
        }
    }
    std::int64_t now() const { return (d_clock.nanos() - d_origin) / 1000000; }

    NS_CORE::ManualMonotonicClock d_clock{1000000};
    std::int64_t d_origin = d_clock.nanos();
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(RegularTimerTest, DriftCompensatedTimerWithSlowCallbacksKeepsItsSchedule) {
    // Set before start, so the armed timer takes the compensated mode, as the next check confirms.
    RegularTimer::setDriftCompensation(RegularTimer::kDriftCompensated);
    Recorder timer(d_clock, d_origin);
    // Each tick ends 10 ms late (40 ends at 50), yet the next ones come at 80 and 120, not 40 ms
    // after the late end.
    timer.d_on_tick = [&] { d_clock.advanceMs(10); };  // each callback takes 10 ms
    // A positive TimerId means the interval was armed.
    EXPECT_GT(timer.start(40), 0);
    EXPECT_EQ(timer.timer()->mode(), RegularTimer::kDriftCompensated);
    runUntil(125);
    EXPECT_THAT(timer.d_times, ElementsAre(40, 80, 120));
    EXPECT_EQ(d_checks.count(), 0u);
}

// A loop stalled past a whole period: the plain timer fires once and restarts its period from
// the late pass; the compensated one fires at once again and returns to start + k x 40.
TEST_F(RegularTimerTest, StalledLoopPlainAgainstCompensated) {
    const struct {
        std::int32_t mode;
        std::vector<std::int64_t> times;
    } cases[] = {
        {0, {40, 130, 170, 210}},
        {RegularTimer::kDriftCompensated, {40, 130, 131, 160, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The clock keeps running across cases, so each case re-bases the origin to read its ticks
        // from 0.
        d_origin = d_clock.nanos();
        RegularTimer::setDriftCompensation(c.mode);
        // A fresh timer per case, destroyed at the end of the iteration so no entry reaches the
        // next case.
        Recorder timer(d_clock, d_origin);
        timer.start(40);
        // Passes 41 to 129 are skipped, so the ticks due at 80 and 120 are missed and the first
        // pass back is at 130.
        runUntil(215, 41, 130);
        EXPECT_THAT(timer.d_times, ElementsAreArray(c.times));
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(RegularTimerTest, StartReplacesAndTheOwnerMayStopOrRestartInsideItsTick) {
    Recorder timer(d_clock, d_origin);
    timer.start(50);
    const NS_KERN::TimerId id = timer.start(20);  // the 50 ms interval goes
    EXPECT_GT(id, 0);
    EXPECT_EQ(timer.timer()->timerId(), id);
    // Live entries are the heap size minus the dead ones, so exactly one means the 50 ms interval
    // was removed rather than left beside the new one.
    EXPECT_EQ(d_queue.heapSize() - static_cast<std::size_t>(d_queue.deadCount()), 1u);
    int restarts = 0;
    timer.d_on_tick = [&] {
        // Size 2 is the tick at 40, so restarting with 30 ms gives ticks at 70 and 100; size 4 is
        // the tick at 100, where the timer is stopped.
        if (timer.d_times.size() == 2) {
            ++restarts;
            timer.start(30);  // destroys the expiring Timer
        } else if (timer.d_times.size() == 4) {
            timer.stopTimer();
        }
    };
    runUntil(200);
    // 20 and 40 come from the first interval and 70 and 100 from the restarted one; nothing fires
    // between 100 and 200 after the stop.
    EXPECT_THAT(timer.d_times, ElementsAre(20, 40, 70, 100));
    EXPECT_EQ(restarts, 1);
    // After stopTimer no Timer object remains and the queue holds no live entry.
    EXPECT_EQ(timer.timer(), nullptr);
    EXPECT_EQ(d_queue.heapSize() - static_cast<std::size_t>(d_queue.deadCount()), 0u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST(RegularTimerKernelTest, KernelLoopResetsDriftCompensation) {
    NS_CORE::AssertCapture checks;
    NS_KERN::StdKernel kernel(0, nullptr);
    // exec installs signal handlers only when this flag is set, so the test process keeps its own.
    kernel.setInstallSignals(false);
    RegularTimer::setDriftCompensation(RegularTimer::kDriftCompensated);
    std::int32_t seenInLoop = -1;
    NS_KERN::SingleShotTimer stop("stop");
    stop.d_callback = [&] {
        seenInLoop = RegularTimer::driftCompensation();
        kernel.setStillRunning(false);
    };
    // A 0 ms shot fires on the loop's first pass, reads the mode exec has reset and asks the loop
    // to end, so run() returns.
    stop.start(0);
    kernel.run();
    EXPECT_EQ(seenInLoop, 0);
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
