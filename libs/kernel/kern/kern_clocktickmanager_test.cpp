/*
 * Tests ClockTickManager and ClockTick against a TimerPriorityQueue driven by a manual clock. Each
 * loop step is one clock advance followed by processTimers. The tests check that an interval's
 * listeners share one timer and are called newest first, that listeners may leave, be destroyed or
 * join during a tick, that an emptied tick is dropped on the next zero-timer pass, and that
 * leftover listeners are logged and reported. Further tests cover the per-thread slot and the tick
 * services that StdKernel builds and tears down.
 */
#include "kern_clocktickmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_stdkernel.h"
#include "kern_timerpriorityqueue.h"
#include "kern_videoclockmanager.h"

namespace {

using NS_KERN::ClockTick;
using NS_KERN::ClockTickManager;
using NS_KERN::TimerId;
using ::testing::ElementsAre;

// Calls MasterLogger::instance() during static initialization, so the logger exists before any
// test body runs.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// A listener that records its calls into a shared journal and answers what the test says.
class Listener : public NS_KERN::ClockTickInterface {
public:
    Listener(std::string name, std::vector<std::string>* journal)
        : d_name(std::move(name)), d_journal(journal) {}
    const char* name() const override { return d_name.c_str(); }
    // Each call appends "name@interval", such as "b@100". The answer comes from d_on_tick: with
    // none set the listener stays, and false asks the tick to drop it.
    bool tick(TimerId, std::int32_t intervalMs) override {
        d_journal->push_back(d_name + "@" + std::to_string(intervalMs));
        return d_on_tick ? d_on_tick() : true;
    }
    std::function<bool()> d_on_tick;

private:
    std::string d_name;
    std::vector<std::string>* d_journal;
};

// Members are built in declaration order and destroyed in reverse, so the manager goes before the
// queue that holds its timers, and the assert capture outlives both.
class ClockTickTest : public ::testing::Test {
protected:
    // One pass of the loop at the current clock reading.
    void advance(std::int64_t ms) {
        // Only timers due at the new reading fire, so advance(100) followed by advance(50) reaches
        // 150 ms past the start and fires a 100 ms timer once.
        d_clock.advanceMs(ms);
        d_queue.processTimers();
    }

    NS_CORE::ManualMonotonicClock d_clock{1000000};
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
    ClockTickManager d_manager;
    std::vector<std::string> d_journal;
};

TEST_F(ClockTickTest, ListenersOfOneIntervalShareATimerAndAreCalledLastFirst) {
    Listener a("a", &d_journal), b("b", &d_journal), c("c", &d_journal);
    ASSERT_TRUE(d_manager.addListener(&a, 100));
    ASSERT_TRUE(d_manager.addListener(&b, 100));
    ASSERT_TRUE(d_manager.addListener(&c, 250));
    EXPECT_EQ(d_manager.tickCount(), 2u);
    EXPECT_EQ(d_queue.heapSize(), 2u);  // one timer per interval
    advance(100);
    // b was added after a at the same interval, so b is called first; the 250 ms tick is not yet
    // due.
    EXPECT_THAT(d_journal, ElementsAre("b@100", "a@100"));
    d_journal.clear();
    advance(100);
    advance(50);
    EXPECT_THAT(d_journal, ElementsAre("b@100", "a@100", "c@250"));
    EXPECT_EQ(d_manager.clockTick(100)->tickCount(), 4u);
    // A listener registered twice at one interval is refused.
    EXPECT_FALSE(d_manager.addListener(&a, 100));
    EXPECT_EQ(d_checks.count(), 1u);
}

TEST_F(ClockTickTest, OnlyListenerAnsweringFalseKillsTheTimerInTheSameTick) {
    Listener a("a", &d_journal);
    // The only listener asks to leave at its first call, which empties the tick inside its own
    // timerExpired.
    a.d_on_tick = [] { return false; };
    d_manager.addListener(&a, 40);
    ClockTick* tick = d_manager.clockTick(40);
    ASSERT_NE(tick, nullptr);
    advance(40);
    EXPECT_THAT(d_journal, ElementsAre("a@40"));
    EXPECT_FALSE(tick->isRunning());
    // The queue holds no timer for this tick object any more, so nothing can fire into it before
    // it is destroyed.
    EXPECT_EQ(d_queue.countTimers(tick), 0);
    // The emptied tick goes on the next pass, and the interval can be used again.
    d_queue.processZeroTimers();
    EXPECT_EQ(d_manager.clockTick(40), nullptr);
    a.d_on_tick = nullptr;
    d_manager.addListener(&a, 40);
    advance(40);
    advance(40);
    EXPECT_THAT(d_journal, ElementsAre("a@40", "a@40", "a@40"));
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ClockTickTest, ListenersLeaveAndJoinDuringATick) {
    // b lives in a unique_ptr so that c's callback can destroy it before b's turn.
    auto b = std::make_unique<Listener>("b", &d_journal);
    Listener a("a", &d_journal), c("c", &d_journal), late("late", &d_journal);
    d_manager.addListener(&a, 100);
    d_manager.addListener(b.get(), 100);
    d_manager.addListener(&c, 100);
    // c runs first: it destroys b (not yet called) and adds a listener.
    c.d_on_tick = [&] {
        b.reset();
        d_manager.addListener(&late, 100);
        return true;
    };
    advance(100);
    // The order is c, then no call for b because its destructor left the tick, then a. late joined
    // during the tick, so it is not called until the next one.
    EXPECT_THAT(d_journal, ElementsAre("c@100", "a@100"));
    c.d_on_tick = nullptr;
    d_journal.clear();
    advance(100);
    EXPECT_THAT(d_journal, ElementsAre("late@100", "c@100", "a@100"));
    EXPECT_EQ(d_manager.clockTick(100)->listenerCount(), 3u);
    // A listener that leaves outside a tick is gone at once.
    EXPECT_TRUE(d_manager.removeListener(&a));
    EXPECT_FALSE(d_manager.removeListener(&a));
    // Outside a tick the entry is erased at once, so the count drops to 2 straight away; the
    // second removal finds nothing.
    EXPECT_EQ(d_manager.clockTick(100)->listenerCount(), 2u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ClockTickTest, DestroyingATickWithListenersLogsAndReportsOnce) {
    Listener a("first", &d_journal), b("second", &d_journal);
    NS_CORE::testing::LogRecorder log;
    {
        // A tick built alone with no manager. Its destructor runs at the closing brace while both
        // listeners are still registered.
        ClockTick tick(nullptr, 40);
        tick.addListener(&a);
        tick.addListener(&b);
    }
    EXPECT_THAT(log.texts(NS_CORE::LOG_CRIT),
                ElementsAre("KERN::ClockTick::~ClockTick - ticks still running (40ms)"));
    ASSERT_EQ(d_checks.count(), 1u);
    // There is one log line and one report even though two listeners remain. The report text holds
    // the interval and only the name of the listener added first.
    EXPECT_EQ(d_checks.reports()[0].message, "40ms:first");
    EXPECT_EQ(d_checks.reports()[0].file, "kern_clocktickmanager");
    // The heap may keep entries marked dead; subtracting them shows that no live timer of the
    // destroyed tick is left.
    EXPECT_EQ(d_queue.heapSize() - static_cast<std::size_t>(d_queue.deadCount()), 0u);
}

TEST(ClockTickManagerSlotTest, SecondManagerIsReportedAndTakesTheSlot) {
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    EXPECT_EQ(ClockTickManager::manager(), nullptr);
    auto first = std::make_unique<ClockTickManager>();
    EXPECT_EQ(ClockTickManager::manager(), first.get());
    {
        ClockTickManager second;
        EXPECT_EQ(ClockTickManager::manager(), &second);
    }
    // Destroying the second manager clears the slot instead of handing it back to the first, so
    // the first later finds a slot that is not its own.
    EXPECT_EQ(ClockTickManager::manager(), nullptr);
    first.reset();
    std::vector<std::string> kinds;
    for (const auto& r : checks.reports()) kinds.push_back(r.kind);
    EXPECT_THAT(kinds, ElementsAre("s_singleton == nullptr", "s_singleton == this"));
}

TEST(ClockTickKernelTest, KernelOwnsTheTickServicesAndRemovesTheirTimersFromALiveQueue) {
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    std::vector<std::string> journal;
    // Declared before the kernel, so it is still registered when the kernel and its tick services
    // are destroyed.
    Listener stays("stays", &journal);
    {
        NS_KERN::StdKernel kernel(0, nullptr);
        ASSERT_NE(ClockTickManager::manager(), nullptr);
        ASSERT_NE(NS_KERN::VideoClockManager::singleton(), nullptr);
        ClockTickManager::manager()->addListener(&stays, 30);
        NS_KERN::VideoClockManager::singleton()->start(30);
        // The video clock and the 30 ms tick keep separate timers in the kernel's queue, even at
        // the same interval.
        EXPECT_EQ(kernel.timerQueue().heapSize(), 2u);
    }
    EXPECT_EQ(ClockTickManager::manager(), nullptr);
    EXPECT_EQ(NS_KERN::VideoClockManager::singleton(), nullptr);
    // The listener outlived the kernel: its tick said so once.
    EXPECT_EQ(log.count(NS_CORE::LOG_CRIT, "ticks still running (30ms)"), 1);
    ASSERT_EQ(checks.count(), 1u);
    EXPECT_EQ(checks.reports()[0].message, "30ms:stays");
}

}  // namespace
