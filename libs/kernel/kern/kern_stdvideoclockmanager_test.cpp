/*
 * Drives StdVideoClockManager with a hand-advanced clock and a test-owned timer queue. Each
 * listener call is logged in a journal as name:frameCount/frameValue, so frame order, frame count
 * and frame value can be checked together.
 */
#include "kern_stdvideoclockmanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_time.h"
#include "core_v2masterlogger.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::StdVideoClockManager;
using NS_KERN::VideoClockManager;
using ::testing::ElementsAre;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

class Frames : public NS_KERN::VideoClockListener {
public:
    Frames(std::string name, std::vector<std::string>* journal)
        : d_name(std::move(name)), d_journal(journal) {}
    void tick(std::int32_t frameCount, std::int32_t frameValue) override {
        d_journal->push_back(d_name + ":" + std::to_string(frameCount) + "/" +
                             std::to_string(frameValue));
        if (d_on_tick) d_on_tick();
    }
    std::function<void()> d_on_tick;

private:
    std::string d_name;
    std::vector<std::string>* d_journal;
};

class VideoClockTest : public ::testing::Test {
protected:
    // The frame value belongs to the class and outlives the fixture, so it is put back to -1 for
    // the next test; -1 is what a frame carries before any setFrameValue.
    ~VideoClockTest() override { VideoClockManager::setFrameValue(-1); }
    // The clock moves first, then the queue fires whatever timers that move made due.
    void advance(std::int64_t ms) {
        d_clock.advanceMs(ms);
        d_queue.processTimers();
    }

    NS_CORE::ManualMonotonicClock d_clock{1000000};
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
    StdVideoClockManager d_video;
    std::vector<std::string> d_journal;
};

TEST_F(VideoClockTest, RunsOnlyBetweenStartAndStop) {
    EXPECT_EQ(VideoClockManager::singleton(), &d_video);
    Frames a("a", &d_journal);
    d_video.addListener(&a);
    advance(100);
    EXPECT_TRUE(d_journal.empty());  // idle until started
    d_video.start(40);
    EXPECT_TRUE(d_video.isRunning());
    advance(40);
    VideoClockManager::setFrameValue(7);
    advance(40);
    d_video.stop();
    EXPECT_FALSE(d_video.isRunning());
    advance(200);
    // Each 40 ms advance after start(40) gives one frame. The second frame carries the value set
    // between the two advances. The 200 ms after stop add no frame.
    EXPECT_THAT(d_journal, ElementsAre("a:1/-1", "a:2/7"));
    EXPECT_EQ(d_video.frameCount(), 2);
    // Live timers are the heap size minus its dead entries; stopping must leave none live.
    EXPECT_EQ(d_queue.heapSize() - static_cast<std::size_t>(d_queue.deadCount()), 0u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(VideoClockTest, ListenersLeaveAndJoinDuringAFrame) {
    Frames a("a", &d_journal), c("c", &d_journal), added("added", &d_journal);
    auto b = std::make_unique<Frames>("b", &d_journal);
    d_video.addListener(&c);
    d_video.addListener(b.get());
    d_video.addListener(&a);  // called a, b, c
    // a removes itself and destroys b, the next one; it also adds a listener.
    a.d_on_tick = [&] {
        d_video.removeListener(&a);
        b.reset();
        d_video.addListener(&added);
    };
    d_video.start(10);
    advance(10);
    advance(10);
    // b is skipped once destroyed, while c still runs in frame 1. added first hears frame 2, so a
    // listener that joins during a frame is called from the next frame on.
    EXPECT_THAT(d_journal, ElementsAre("a:1/-1", "c:1/-1", "added:2/-1", "c:2/-1"));
    EXPECT_EQ(d_video.listenerCount(), 2u);
    EXPECT_FALSE(d_video.addListener(&c));  // already there
    // The rejected duplicate add is the one check report.
    EXPECT_EQ(d_checks.count(), 1u);
}

TEST(VideoClockSlotTest, ClockLeavesItsSlotAndListenersOutliveIt) {
    NS_CORE::AssertCapture checks;
    NS_KERN::TimerPriorityQueue queue;
    std::vector<std::string> journal;
    Frames survivor("s", &journal);
    {
        StdVideoClockManager clock;
        clock.addListener(&survivor);
        clock.start(25);
        EXPECT_EQ(queue.heapSize(), 1u);
    }
    // Destroying the clock clears the singleton and leaves no live timer; the listener it held
    // stays usable.
    EXPECT_EQ(VideoClockManager::singleton(), nullptr);
    EXPECT_EQ(queue.heapSize() - static_cast<std::size_t>(queue.deadCount()), 0u);
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
