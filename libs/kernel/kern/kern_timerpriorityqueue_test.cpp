/*
 * Tests for the timer queue, driven by a manual monotonic clock and an assert capture, with Probe
 * as the timer owner. Probes arm and kill timers through their own setTimer, killTimer and
 * restartTimer, and the fixture's queue receives them, so the tests drive expiry only with
 * processTimers and processZeroTimers. Each test advances the clock by hand between passes, then
 * checks fire counts, queue sizes, dead-entry counts and reports. Most tests finish by asserting
 * that no report was captured.
 */
#include "kern_timerpriorityqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_timerinterface.h"

namespace {

using NS_KERN::TimerId;
using NS_KERN::TimerPriorityQueue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The comma expression calls instance() during static initialisation, so the master logger exists
// before any test runs; the stored bool is always true.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// A timer owner whose expiry runs a test-supplied function (default: handled).
class Probe : public NS_KERN::TimerInterface {
public:
    explicit Probe(const char* name = "probe") : d_name(name) {}
    const char* name() const override { return d_name; }
    // Counts the call and records the id before running the handler, so fired() and d_ids are
    // right even when the handler deletes this probe; with no handler the timer counts as handled.
    bool timerExpired(TimerId id) override {
        ++d_fired;
        d_ids.push_back(id);
        return d_on_expired ? d_on_expired(id) : true;
    }
    int fired() const { return d_fired; }
    // Left empty it answers true; tests also use "no handler" to tell the zero-timer probes apart
    // from the heap ones.
    std::function<bool(TimerId)> d_on_expired;
    std::vector<TimerId> d_ids;

private:
    const char* d_name;
    int d_fired = 0;
};

// Truncates to whole milliseconds: {3, 500000000} gives 3000 + 500 = 3500.
std::int64_t toMs(const NS_CORE::TimeValue& t) {
    return t.seconds * 1000 + t.nanoseconds / 1000000;
}

// Members are built in declaration order, so the clock and the assert capture exist before the
// queue and outlive it.
class TimerQueueTest : public ::testing::Test {
protected:
    NS_CORE::ManualMonotonicClock d_clock{1000000};
    NS_CORE::AssertCapture d_checks;
    TimerPriorityQueue d_queue;

    // Just the message texts, in the order the reports were captured.
    std::vector<std::string> checkMessages() const {
        std::vector<std::string> out;
        for (const auto& r : d_checks.reports()) out.push_back(r.message);
        return out;
    }
};

// A periodic timer that is served late fires at most twice in one pass (only when exactly a
// whole period late) and is then re-armed from the pass time, never to catch up.
TEST_F(TimerQueueTest, LateRepeatingTimerFiresOnceAndIsRearmedFromNow) {
    struct Case {
        std::int64_t lateMs;
        int fires;
        std::int64_t nextInMs;  // from the pass time
    };
    // The clock keeps running across cases, and each case arms a fresh probe from the current
    // time. With 50 late, the pass runs at 150 and the next expiry stays at 200, 50 away. With
    // exactly 100 late, the pass at 200 also meets the 200 slot, so the probe fires twice and the
    // next expiry is 300. With 250 late it fires once and is re-armed to pass time plus 100.
    const Case cases[] = {{0, 1, 100}, {50, 1, 50}, {100, 2, 100}, {250, 1, 100}, {5000, 1, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateMs);
        Probe probe;
        probe.setTimer(100);
        d_clock.advanceMs(100 + c.lateMs);
        d_queue.processTimers();
        EXPECT_EQ(probe.fired(), c.fires);
        auto next = d_queue.nextTimeout();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(toMs(*next), c.nextInMs);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

// At 99 ms the timer is not yet due; at exactly 100 it fires. The second expiry comes 100 later,
// so the period is kept from the first.
TEST_F(TimerQueueTest, HeapTimerWaitsForItsTimeAndKeepsItsPeriod) {
    Probe probe;
    probe.setTimer(100);
    d_clock.advanceMs(99);
    d_queue.processTimers();
    EXPECT_EQ(probe.fired(), 0);
    d_clock.advanceMs(1);
    d_queue.processTimers();
    d_clock.advanceMs(100);
    d_queue.processTimers();
    EXPECT_EQ(probe.fired(), 2);
}

TEST_F(TimerQueueTest, ZeroTimersFireNewestFirstAndThoseAddedDuringAPassWait) {
    std::vector<std::string> order;
    Probe a("a"), b("b"), c("c"), d("d");
    // Captures the probe by reference and the tag by value; each handler kills its own timer,
    // because a zero timer otherwise fires again on every pass.
    auto killing = [&](Probe& p, const char* tag) {
        p.d_on_expired = [&, tag](TimerId id) {
            order.push_back(tag);
            p.killTimer(id);
            return true;
        };
    };
    killing(a, "a");
    killing(c, "c");
    killing(d, "d");
    // b arms d from inside the pass; d must not fire until the next pass.
    b.d_on_expired = [&](TimerId id) {
        order.push_back("b");
        b.killTimer(id);
        d.setTimer(0);
        return true;
    };
    a.setTimer(0);
    b.setTimer(0);
    c.setTimer(0);

    // The pass walks a, b and c newest first. The three kills leave dead entries that are dropped
    // once the pass ends, which is why only d is left.
    d_queue.processZeroTimers();
    EXPECT_THAT(order, ElementsAre("c", "b", "a"));
    EXPECT_EQ(d_queue.zeroSize(), 1u);  // the dead entries are gone, d waits
    order.clear();
    d_queue.processZeroTimers();
    EXPECT_THAT(order, ElementsAre("d"));
    EXPECT_FALSE(d_queue.hasZeroTimers());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TimerQueueTest, ZeroTimerFiresOnEveryPassUntilKilled) {
    Probe probe;
    const TimerId id = probe.setTimer(0);
    d_queue.processZeroTimers();
    d_queue.processTimers();  // the full pass includes the zero timers
    EXPECT_EQ(probe.fired(), 2);
    probe.killTimer(id);
    d_queue.processTimers();
    EXPECT_EQ(probe.fired(), 2);
    EXPECT_FALSE(d_queue.hasZeroTimers());
}

// self, due at 50, fires first and kills both itself and victim. victim is due at 100 in the same
// pass, so it is found dead when it is reached and must not fire.
TEST_F(TimerQueueTest, KillInsideCallbacksStopsTimersWithoutReports) {
    Probe self, victim;
    const TimerId victimId = victim.setTimer(100);
    self.setTimer(50);
    self.d_on_expired = [&](TimerId id) {
        self.killTimer(id);
        victim.killTimer(victimId);  // due in the same pass, later in the heap
        return true;
    };
    d_clock.advanceMs(500);
    d_queue.processTimers();
    EXPECT_EQ(self.fired(), 1);
    EXPECT_EQ(victim.fired(), 0);
    d_clock.advanceMs(500);
    d_queue.processTimers();
    EXPECT_EQ(self.fired(), 1);
    EXPECT_EQ(d_queue.countTimers(&self), 0);
    EXPECT_EQ(d_queue.countTimers(&victim), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

// An owner that answers false is reported once and the timer never fires again.
TEST_F(TimerQueueTest, UnhandledTimerIsReportedOnceAndRemoved) {
    // Runs once for a zero timer and once for a heap timer; d_checks is cleared so each case
    // counts only its own report.
    for (std::int32_t ms : {0, 100}) {
        SCOPED_TRACE(ms);
        d_checks.clear();
        Probe probe("refuser");
        probe.d_on_expired = [](TimerId) { return false; };
        probe.setTimer(ms);
        for (int pass = 0; pass < 3; ++pass) {
            d_clock.advanceMs(100);
            d_queue.processTimers();
        }
        EXPECT_EQ(probe.fired(), 1);
        EXPECT_EQ(d_queue.countTimers(&probe), 0);
        ASSERT_EQ(d_checks.count(), 1u);
        EXPECT_THAT(d_checks.reports()[0].message, HasSubstr("unhandled timer"));
        EXPECT_THAT(d_checks.reports()[0].message, HasSubstr(":refuser ("));
        // The report is attributed to kern_servermanagers, not to the queue's own source.
        EXPECT_EQ(d_checks.reports()[0].file, "kern_servermanagers");
    }
}

// An owner destroyed inside its own callback is never touched again, whatever it answers;
// the address sanitizer build catches any later read.
TEST_F(TimerQueueTest, OwnerDestroyedInItsCallbackIsNotTouchedAgain) {
    // Each case is zero or heap timer crossed with the owner's answer; only a false answer
    // produces a report.
    struct Case {
        std::int32_t ms;
        bool answer;
        std::size_t reports;
    };
    for (const Case& c :
         {Case{0, true, 0}, Case{0, false, 1}, Case{100, true, 0}, Case{100, false, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.ms << " " << c.answer);
        d_checks.clear();
        auto* probe = new Probe("doomed");
        const bool answer = c.answer;
        probe->d_on_expired = [probe, answer](TimerId) {
            // Deleting the probe destroys d_on_expired, which is the very closure running here, so
            // the captured answer must be copied to a local first.
            const bool result = answer;  // the closure goes with the probe
            delete probe;
            return result;
        };
        probe->setTimer(c.ms);
        d_clock.advanceMs(100);
        d_queue.processTimers();
        d_clock.advanceMs(100);
        d_queue.processTimers();  // nothing left to fire
        ASSERT_EQ(d_checks.count(), c.reports);
        if (c.reports != 0) {
            EXPECT_THAT(d_checks.reports()[0].message, HasSubstr("unhandled timer"));
            // The report must not use the deleted owner's name, which would read freed memory.
            EXPECT_THAT(d_checks.reports()[0].message, ::testing::Not(HasSubstr("doomed")));
        }
        EXPECT_EQ(d_queue.heapSize(), 0u);
        EXPECT_FALSE(d_queue.hasZeroTimers());
    }
}

TEST_F(TimerQueueTest, DestroyedOwnerLeavesOnlyDeadEntriesUntilPoppedOrCompacted) {
    auto owner = std::make_unique<Probe>();
    Probe other;
    owner->setTimer(0);
    // Twelve heap timers plus one zero timer for owner; other adds a thirteenth heap entry.
    for (int i = 0; i < 12; ++i) owner->setTimer(1000 + i);
    other.setTimer(10);
    // Destroying the owner leaves its 12 heap entries dead in place, so the heap still holds 13.
    owner.reset();
    EXPECT_EQ(d_checks.count(), 0u);  // removed count matched the active count
    EXPECT_EQ(d_queue.deadCount(), 12);
    EXPECT_EQ(d_queue.heapSize(), 13u);
    EXPECT_TRUE(d_queue.checkIntegrity());

    d_clock.advanceMs(10);
    // Twelve dead entries exceed kCompactAbove (10), so the pass ends with a compaction and only
    // other's re-armed entry remains.
    d_queue.processTimers();  // more than 10 dead after the pass: compacted
    EXPECT_EQ(d_queue.deadCount(), 0);
    EXPECT_EQ(d_queue.heapSize(), 1u);
    EXPECT_FALSE(d_queue.hasZeroTimers());
    EXPECT_EQ(other.fired(), 1);
}

// One dead entry is under the compaction threshold, so it leaves only when its expiry at 100 ms
// pops it, without firing a.
TEST_F(TimerQueueTest, FewDeadEntriesStayUntilTheyArePopped) {
    Probe a, b;
    const TimerId id = a.setTimer(100);
    b.setTimer(200);
    a.killTimer(id);
    EXPECT_EQ(d_queue.deadCount(), 1);
    d_clock.advanceMs(100);
    d_queue.processTimers();
    EXPECT_EQ(d_queue.deadCount(), 0);
    EXPECT_EQ(d_queue.heapSize(), 1u);
    EXPECT_EQ(a.fired(), 0);
}

// A known id with the wrong owner gives a report with an empty message, while an unknown id names
// the id and the caller; the owner's two timers survive all three calls.
TEST_F(TimerQueueTest, RemoveReportsForeignOwnerAndUnknownId) {
    Probe owner("owner"), stranger("stranger");
    const TimerId zero = owner.setTimer(0);
    const TimerId heap = owner.setTimer(100);
    d_queue.removeTimer(zero, &stranger);
    d_queue.removeTimer(heap, &stranger);
    d_queue.removeTimer(999, &stranger);
    EXPECT_THAT(checkMessages(), ElementsAre("", "", "timer does not exist (999:stranger)"));
    EXPECT_EQ(d_queue.countTimers(&owner), 2);
}

// No timers gives no value; a 3500 ms heap timer gives {3, 500000000}; a due timer gives zero.
TEST_F(TimerQueueTest, NextTimeout) {
    EXPECT_FALSE(d_queue.nextTimeout().has_value());
    Probe probe;
    probe.setTimer(3500);
    EXPECT_EQ(d_queue.nextTimeout(), (NS_CORE::TimeValue{3, 500000000}));
    d_clock.advanceMs(3500);
    EXPECT_EQ(d_queue.nextTimeout(), NS_CORE::TimeValue{});
    // Moving the clock back makes the heap timer no longer due, so the zero result that follows
    // comes only from the pending zero timer.
    d_clock.advanceMs(-3000);
    const TimerId zero = probe.setTimer(0);
    EXPECT_EQ(d_queue.nextTimeout(), NS_CORE::TimeValue{});
    probe.killTimer(zero);
}

// Filling the heap exactly to kMaxHeapEntries is accepted without a report.
TEST_F(TimerQueueTest, HeapCapAcceptsTenThousandAndTrimsWhenEnoughAreDead) {
    Probe owner;
    std::vector<TimerId> ids;
    for (std::size_t i = 0; i < TimerPriorityQueue::kMaxHeapEntries; ++i)
        ids.push_back(owner.setTimer(1000));
    EXPECT_EQ(d_queue.heapSize(), TimerPriorityQueue::kMaxHeapEntries);
    for (int i = 0; i < TimerPriorityQueue::kTrimDeadMinimum; ++i)
        owner.killTimer(ids[static_cast<std::size_t>(i)]);
    NS_CORE::testing::LogRecorder log;
    // The next insert hits the cap with exactly kTrimDeadMinimum (1000) dead entries, so both
    // critical lines are logged, the dead are trimmed and the new entry is added: 10000 - 1000 + 1
    // = 9001.
    EXPECT_GT(owner.setTimer(1000), 0);
    EXPECT_EQ(d_queue.heapSize(), TimerPriorityQueue::kMaxHeapEntries - 1000 + 1);
    EXPECT_EQ(d_queue.deadCount(), 0);
    EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT, "MAX TIMERS REACHED").size(), 1u);
    EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT, "1000 of 10000 are empty, trimming heap").size(), 1u);
    EXPECT_EQ(d_checks.count(), 0u);
}

// Kills find their entry among many, in any order, in the zero list and in the heap, and
// leave the others firing in expiry order.
TEST_F(TimerQueueTest, KillsFindTheirEntryAmongMany) {
    // One zero timer follows every kHeap / kZero = 5th heap timer, at i = 0, 5, … 2995, which
    // gives 600 zero timers among 3600 entries in all.
    constexpr int kHeap = 3000, kZero = 600;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<int> fireOrder;  // periods of the heap timers in the order they fired
    std::vector<std::pair<Probe*, TimerId>> all;
    std::vector<int> periods;
    // Periods 1..kHeap inserted in a scrambled order, zero timers in between.
    for (int i = 0; i < kHeap; ++i) periods.push_back(1 + (i * 1237) % kHeap);
    for (int i = 0; i < kHeap; ++i) {
        auto p = std::make_unique<Probe>();
        const int period = periods[static_cast<std::size_t>(i)];
        p->d_on_expired = [&fireOrder, period](TimerId) {
            fireOrder.push_back(period);
            return true;
        };
        all.emplace_back(p.get(), p->setTimer(period));
        probes.push_back(std::move(p));
        if (i % (kHeap / kZero) == 0) {
            auto z = std::make_unique<Probe>();
            all.emplace_back(z.get(), z->setTimer(0));
            probes.push_back(std::move(z));
        }
    }
    // Every third timer killed, visiting them in a scrambled order.
    std::vector<bool> killed(all.size(), false);
    for (std::size_t k = 0; k < all.size(); ++k) {
        // The index is scrambled by multiplying by a constant modulo the count; only indices
        // divisible by 3 are killed.
        const std::size_t i = (k * 7919) % all.size();
        if (i % 3 != 0) continue;
        all[i].first->killTimer(all[i].second);
        killed[i] = true;
    }
    EXPECT_EQ(d_checks.count(), 0u);
    EXPECT_TRUE(d_queue.checkIntegrity());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(d_queue.countTimers(all[i].first), killed[i] ? 0 : 1) << i;

    // Advancing by kHeap ms makes the longest period due, so the single pass fires every live
    // timer once.
    d_clock.advanceMs(kHeap);
    d_queue.processTimers();
    std::vector<int> expected;
    for (std::size_t i = 0, h = 0; i < all.size(); ++i) {
        // h walks periods only for the heap probes, since zero probes took no slot in it. The heap
        // fires in expiry order, so the sorted live periods are the expected firing order.
        const bool zero = all[i].first->d_on_expired == nullptr;
        EXPECT_EQ(all[i].first->fired(), killed[i] ? 0 : 1) << i;
        if (!zero && !killed[i]) expected.push_back(periods[h]);
        h += zero ? 0 : 1;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fireOrder, expected);
    EXPECT_TRUE(d_queue.checkIntegrity());
    EXPECT_EQ(d_checks.count(), 0u);
}

// One owner restarting its zero timer and its heap timer 100,000 times each in one pass: every
// restart kills the previous entry, and each timer fires once afterwards.
TEST_F(TimerQueueTest, RestartingATimerManyTimesInOnePass) {
    Probe zero("zero"), heap("heap");
    NS_KERN::TimerHandle zeroHandle, heapHandle;
    NS_CORE::testing::LogRecorder log;
    // Each restart kills the previous entry. zeroSize of 1 afterwards shows the killed zero entry
    // was removed at once, not left dead in the list.
    for (int i = 0; i < 100000; ++i) {
        zero.restartTimer(zeroHandle, 0);
        heap.restartTimer(heapHandle, 1000);
    }
    EXPECT_EQ(d_queue.countTimers(&zero), 1);
    EXPECT_EQ(d_queue.countTimers(&heap), 1);
    EXPECT_EQ(d_queue.zeroSize(), 1u);  // each restart took the newest entry away
    EXPECT_TRUE(d_queue.checkIntegrity());

    // The same from inside a zero pass: the entries the pass walks stay in place (dead) until
    // it is over; the restarted one fires on the next pass, once.
    Probe inside("inside");
    NS_KERN::TimerHandle insideHandle;
    // Inside the pass, the entry being walked is killed and rearmed, and inside is restarted two
    // thousand times with a kill in between. Entries the pass walks must stay in place until it
    // ends, and anything added during the pass must wait.
    zero.d_on_expired = [&](TimerId) {
        zero.killTimer(zeroHandle);
        for (int i = 0; i < 1000; ++i) inside.restartTimer(insideHandle, 0);
        inside.killTimer(insideHandle);
        zero.restartTimer(zeroHandle, 0);
        for (int i = 0; i < 1000; ++i) inside.restartTimer(insideHandle, 0);
        return true;
    };
    d_queue.processZeroTimers();
    EXPECT_EQ(zero.fired(), 1);
    EXPECT_EQ(inside.fired(), 0);
    // Left after the pass: zero's new entry and inside's last one.
    EXPECT_EQ(d_queue.zeroSize(), 2u);  // the dead one is gone after the pass
    EXPECT_TRUE(d_queue.checkIntegrity());
    const TimerId insideId = insideHandle.id;
    zero.d_on_expired = [&](TimerId) {
        zero.killTimer(zeroHandle);
        return true;
    };
    inside.d_on_expired = [&](TimerId) {
        inside.killTimer(insideHandle);
        return true;
    };
    d_queue.processZeroTimers();
    EXPECT_EQ(zero.fired(), 2);
    EXPECT_EQ(inside.fired(), 1);
    // Only the newest of inside's ids fires; none of the killed ones reach it.
    EXPECT_EQ(inside.d_ids, std::vector<TimerId>{insideId});
    EXPECT_EQ(d_queue.zeroSize(), 0u);
    d_clock.advanceMs(1000);
    d_queue.processTimers();
    // The heap timer restarted 100,000 times fires once, under its last id, with no dead entries
    // left behind.
    EXPECT_EQ(heap.fired(), 1);
    EXPECT_EQ(heap.d_ids, std::vector<TimerId>{heapHandle.id});
    EXPECT_EQ(d_queue.deadCount(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST(TimerQueueDeathTest, HeapCapWithFewDeadEntriesAborts) {
    // The threadsafe style re-executes the test binary for the death statement; the empty pattern
    // accepts any message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One insert past kMaxHeapEntries with no dead entries to trim must abort the process.
    EXPECT_DEATH(
        {
            TimerPriorityQueue queue;
            Probe owner;
            for (std::size_t i = 0; i <= TimerPriorityQueue::kMaxHeapEntries; ++i)
                owner.setTimer(1000);
        },
        "");
}

TEST_F(TimerQueueTest, SummaryAndDisplayLines) {
    // Ids follow insertion order: a's timers get 1 and 2, b's dead timer 3, b's zero timer 4.
    Probe a("kutl_tcplisten:76"), b("NS_KERN::DeleteLater");
    a.setTimer(100);
    a.setTimer(100);
    const TimerId dead = b.setTimer(2500);
    b.setTimer(0);
    b.killTimer(dead);
    NS_CORE::testing::LogRecorder log;
    d_queue.printQSummary();
    std::vector<std::string> texts;
    for (const auto& line : log.lines()) texts.push_back(line.text);
    // Three live timers against a heap size of three, which counts the dead entry; the two 100 ms
    // timers of a are grouped into one line.
    EXPECT_THAT(
        texts, ElementsAre(HasSubstr("3 timers (heap size = 3)"), " - 1 x KERN::DeleteLater:<ZERO>",
                           " - 2 x kutl_tcplisten:76:100ms"));
    log.clear();
    d_queue.display(NS_CORE::LOG_INFO);
    EXPECT_EQ(
        log.matching(NS_CORE::LOG_INFO,
                     "  STD_TIMER(kutl_tcplisten:76) id=1, timeout=100ms, next=1000:100000000")
            .size(),
        1u);
    // The dead entry shows its owner as null and id 0.
    EXPECT_EQ(log.matching(NS_CORE::LOG_INFO, "  STD_TIMER(null) id=0").size(), 1u);
    EXPECT_EQ(log.matching(NS_CORE::LOG_INFO, "  ZERO_TIMER(KERN::DeleteLater) id=4").size(), 1u);
}

TEST(TimerQueueShortNameTest, Table) {
    struct Case {
        const char* name;
        const char* shortName;
    };
    const Case cases[] = {
        {"kutl_tcplisten:76", "kutl_tcplisten:76"},
        {"C:\\src\\kern\\kern_deletelater.h:20", "kern_deletelater.h:20"},
        {"libs/kernel/kern_x", "kern_x"},
        {"NS_KERN::DeleteLater", "KERN::DeleteLater"},
        {"class NS_12Thing", "::Thing"},
        {"plain", "plain"},
    };
    // shortName takes the probe's own name() text; a null owner gives "null".
    for (const Case& c : cases) {
        Probe probe(c.name);
        EXPECT_EQ(TimerPriorityQueue::shortName(&probe), c.shortName) << c.name;
    }
    EXPECT_EQ(TimerPriorityQueue::shortName(nullptr), "null");
}

}  // namespace

namespace {

TEST_F(TimerQueueTest, HtmlReportOfKnownTimers) {
    Probe z1("z<1>"), z2("NS_KERN::DeleteLater"), a("a"), b("b<script>");
    z1.setTimer(0);
    z2.setTimer(0);
    a.setTimer(100);
    a.setTimer(100);
    b.setTimer(100);
    a.setTimer(5000);
    // Arms a timer and kills it in the same statement.
    b.killTimer(b.setTimer(2500));  // a dead entry: counted in the heap size, not listed

    std::string before;
    d_queue.htmlDisplay(before);
    // No whole second and no pass yet.
    EXPECT_THAT(before, HasSubstr("<tr><td>Zero</td><td>2</td><td>2</td><td>0</td><td>?</td>"
                                  "<td>?</td></tr>"));

    d_clock.advanceMs(2000);
    // Both zero timers fire once, and only the three 100 ms heap timers are due at 2000 ms, each
    // firing once.
    d_queue.processTimers();
    std::string out = "prefix:";
    d_queue.htmlDisplay(out);
    // Heap max and added are 5 because the dead entry counted, giving 3 calls / 2 s = 1.5. The
    // second owner of the 100 ms group shows an empty timeout cell, 5000 ms prints as 5.00s, and
    // owner names are HTML-escaped.
    EXPECT_EQ(out,
              "prefix:"
              "<table bgcolor='#f0f0f0'><tr bgcolor='#c8b8a1'><th>TimerPriorityQueue</th>"
              "<th>Max</th><th>Added</th><th>Calls</th><th>Calls/sec</th><th>Calls/proc</th></tr>"
              "<tr><td>Zero</td><td>2</td><td>2</td><td>2</td><td>1.0</td><td>2</td></tr>"
              "<tr><td>Heap</td><td>5</td><td>5</td><td>3</td><td>1.5</td><td>3</td></tr>"
              "</table><BR>\n"
              "<table bgcolor='#f0f0f0'><tr bgcolor='#c8b8a1'><th colspan='2'>Zero timers (2)</th>"
              "</tr><tr bgcolor='#c8b8a1'><th>Id</th><th>Class</th></tr>"
              "<tr><td>1</td><td>z&lt;1&gt;</td></tr><tr><td>2</td><td>KERN::DeleteLater</td></tr>"
              "</table><BR>\n"
              "<table bgcolor='#f0f0f0'><tr bgcolor='#c8b8a1'><th colspan='3'>Heap timers (5)</th>"
              "</tr><tr bgcolor='#c8b8a1'><th>Timeout</th><th>Class</th><th>Count</th></tr>"
              "<tr><td>100ms</td><td>a</td><td>2</td></tr>"
              "<tr><td></td><td>b&lt;script&gt;</td><td>1</td></tr>"
              "<tr><td>5.00s</td><td>a</td><td>1</td></tr></table>");
    EXPECT_EQ(d_checks.count(), 0u);
}

// Calls per second: 3 decimals below 0.1 per second, 2 below 1, 1 from there on.
TEST(TimerQueueHtmlTest, CallsPerSecondPrecision) {
    const struct {
        int calls;
        std::int64_t seconds;
        const char* text;
    } cases[] = {{1, 20, "0.050"}, {1, 2, "0.50"}, {3, 2, "1.5"}, {250, 1, "250.0"}};
    for (const auto& c : cases) {
        // A fresh clock and queue per case, so calls and elapsed time start from zero.
        NS_CORE::ManualMonotonicClock clock(5000000);
        TimerPriorityQueue queue;
        Probe zero("z");
        zero.setTimer(0);
        // The zero timer is never killed, so it fires once on each of the c.calls passes.
        for (int i = 0; i < c.calls; ++i) queue.processZeroTimers();
        // The extra 999 ms must not count: the rate divides by whole seconds only.
        clock.advanceMs(c.seconds * 1000 + 999);  // whole seconds only
        std::string out;
        queue.htmlDisplay(out);
        EXPECT_THAT(out, HasSubstr("<tr><td>Zero</td><td>1</td><td>1</td><td>" +
                                   std::to_string(c.calls) + "</td><td>" + c.text + "</td><td>1"))
            << c.calls << " calls in " << c.seconds << " s";
    }
}

}  // namespace
