/*
 * Tests DeleteLater with a TimerPriorityQueue, where each processZeroTimers call is one loop pass.
 * Queued objects die together from a single zero timer, in the order added. Objects queued later
 * in a pass, or queued while a batch is being deleted, wait for the following pass. Destroying a
 * pending DeleteLater deletes everything at once, and a null object or a foreign timer id is
 * reported.
 */
#include "kern_deletelater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::DeleteLater;
using ::testing::ElementsAre;

// Records its destruction; its destructor may run extra work.
struct Tracked {
    Tracked(std::vector<std::string>* log, std::string name)
        : d_log(log), d_name(std::move(name)) {}
    // Logs the name before running d_on_destroy, so the journal shows a parent before anything its
    // destructor queues.
    virtual ~Tracked() {
        d_log->push_back(d_name);
        if (d_on_destroy) d_on_destroy();
    }
    std::vector<std::string>* d_log;
    std::string d_name;
    std::function<void()> d_on_destroy;
};

// Used to delete through a base pointer, which reaches the right destructor only because Tracked's
// destructor is virtual.
struct Derived : Tracked {
    using Tracked::Tracked;
};

class DeleteLaterTest : public ::testing::Test {
protected:
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
    std::vector<std::string> d_log;
};

TEST_F(DeleteLaterTest, ObjectsGoOnTheNextPassInTheOrderAddedWithOneZeroTimer) {
    DeleteLater later;
    later.add(new Tracked(&d_log, "a"));
    later.add(static_cast<Tracked*>(new Derived(&d_log, "b")));  // through the virtual destructor
    later.add(new Derived(&d_log, "c"));
    // Three adds arm a single zero timer, because append arms one only when none is pending.
    EXPECT_EQ(d_queue.zeroSize(), 1u);
    EXPECT_TRUE(d_log.empty());
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("a", "b", "c"));
    EXPECT_FALSE(later.pending());
    d_queue.processZeroTimers();
    EXPECT_FALSE(d_queue.hasZeroTimers());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(DeleteLaterTest, AddingAfterTheTimerFiredInThisPassWaitsForTheNextPass) {
    DeleteLater later;
    struct Other : NS_KERN::TimerInterface {
        std::function<void()> d_work;
        bool timerExpired(NS_KERN::TimerId id) override {
            // Killing its own timer first makes each setTimer(0) fire only once.
            killTimer(id);
            d_work();
            return true;
        }
    } other;
    // Zero timers fire newest first: other's timer, set after later's, runs first.
    later.add(new Tracked(&d_log, "first"));
    other.setTimer(0);
    other.d_work = [&] { d_log.push_back("pass1-before"); };
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("pass1-before", "first"));

    // Now later's timer is the newer one and runs first; then other's work queues an object.
    d_log.clear();
    other.setTimer(0);
    later.add(new Tracked(&d_log, "second"));
    other.d_work = [&] { later.add(new Tracked(&d_log, "third")); };
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("second"));
    // "third" was queued after later's timer had already fired in this pass. append armed a new
    // zero timer, which this pass does not run.
    EXPECT_TRUE(later.pending());
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("second", "third"));
}

// An object queued from the destructor of an object being deleted is deleted on the next
// pass: neither lost nor deleted twice (the address sanitizer build checks both).
TEST_F(DeleteLaterTest, ObjectQueuedWhileABatchIsDeletedGoesOnTheNextPass) {
    DeleteLater later;
    auto* parent = new Tracked(&d_log, "parent");
    parent->d_on_destroy = [&] { later.add(new Tracked(&d_log, "child")); };
    later.add(parent);
    later.add(new Tracked(&d_log, "sibling"));
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("parent", "sibling"));
    // The child went into the emptied list after the timer was killed, so a fresh zero timer is
    // pending for that one item.
    EXPECT_TRUE(later.pending());
    EXPECT_EQ(later.queued(), 1u);
    d_queue.processZeroTimers();
    EXPECT_THAT(d_log, ElementsAre("parent", "sibling", "child"));
    EXPECT_FALSE(later.pending());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(DeleteLaterTest, DestroyingAPendingDeleteLaterDeletesAtOnceAndLeavesNoTimer) {
    {
        DeleteLater later;
        auto* parent = new Tracked(&d_log, "a");
        // Runs inside later's destructor, whose loop picks the new item up in a second round; that
        // is why "queued-late" comes last.
        parent->d_on_destroy = [&] { later.add(new Tracked(&d_log, "queued-late")); };
        later.add(parent);
        later.add(new Tracked(&d_log, "b"));
    }
    EXPECT_THAT(d_log, ElementsAre("a", "b", "queued-late"));
    d_queue.processZeroTimers();
    EXPECT_FALSE(d_queue.hasZeroTimers());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(DeleteLaterTest, NullIsReportedAndArmsNothing) {
    DeleteLater later;
    later.add(static_cast<Tracked*>(nullptr));
    EXPECT_FALSE(later.pending());
    EXPECT_FALSE(d_queue.hasZeroTimers());
    ASSERT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].file, "kern_deletelater");
}

TEST_F(DeleteLaterTest, ForeignTimerIdIsUnhandled) {
    DeleteLater later;
    later.add(new Tracked(&d_log, "x"));
    // 12345 is not later's timer id, so nothing is deleted. x stays queued and goes when later is
    // destroyed at the end of the test.
    EXPECT_FALSE(later.timerExpired(12345));
    EXPECT_TRUE(d_log.empty());
    EXPECT_EQ(d_checks.count(), 1u);
}

}  // namespace
