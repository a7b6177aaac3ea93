/*
 * Tests TimerInterface with and without a TimerPriorityQueue in scope. The cases cover reports
 * when no manager exists or when it is already gone, misuse reports, handles and zero timers, id
 * numbering and the NS_KERN_TIMER_NAME text. messages() joins each captured report as file, ":"
 * and message.
 */
#include "kern_timerinterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_time.h"
#include "kern_timerpriorityqueue.h"

namespace {

using NS_KERN::TimerHandle;
using NS_KERN::TimerId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Owner : public NS_KERN::TimerInterface {
public:
    bool timerExpired(TimerId) override { return true; }
};

std::vector<std::string> messages(const NS_CORE::AssertCapture& checks) {
    std::vector<std::string> out;
    for (const auto& r : checks.reports()) out.push_back(r.file + ":" + r.message);
    return out;
}

TEST(TimerInterfaceTest, WithoutManagerEverythingIsReportedAndNothingHappens) {
    NS_CORE::AssertCapture checks;
    Owner owner;
    TimerHandle handle;
    EXPECT_EQ(owner.setTimer(10), 0);
    EXPECT_EQ(owner.restartTimer(handle, 10), 0);
    EXPECT_TRUE(handle.empty());
    EXPECT_EQ(owner.numActiveTimers(), 0);
    // Two reports, from setTimer and from the setTimer inside restartTimer; the kill of the empty
    // handle does nothing.
    ASSERT_EQ(checks.count(), 2u);
    EXPECT_THAT(checks.reports()[0].message, HasSubstr("called without manager in "));
    // name() gives the run-time type name, which ends in Owner here.
    EXPECT_THAT(checks.reports()[0].message, HasSubstr("Owner (too early or late)"));
}

TEST(TimerInterfaceTest, KillAfterTheManagerIsGoneIsReportedAndClearsTheHandle) {
    NS_CORE::AssertCapture checks;
    Owner owner;
    TimerHandle handle;
    {
        NS_KERN::TimerPriorityQueue queue;
        owner.startTimer(handle, 100);
        ASSERT_FALSE(handle.empty());
    }
    owner.killTimer(handle);
    // The handle is cleared even though the kill itself was reported.
    EXPECT_TRUE(handle.empty());
    EXPECT_THAT(messages(checks), ElementsAre(HasSubstr("killTimer called too late in ")));
}

class TimerInterfaceQueueTest : public ::testing::Test {
protected:
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_KERN::TimerPriorityQueue d_queue;
};

TEST_F(TimerInterfaceQueueTest, MisuseIsReportedAndLeavesTimersAlone) {
    Owner owner;
    EXPECT_EQ(owner.setTimer(-5), 0);
    // Id 0 is reported with an empty message, as the second report below shows.
    owner.killTimer(TimerId{0});
    TimerHandle handle;
    owner.startTimer(handle, 100);
    const TimerId first = handle.id;
    owner.startTimer(handle, 200);  // reported, restarted anyway
    EXPECT_NE(handle.id, first);
    EXPECT_EQ(handle.intervalMs, 200);
    // Only the second timer remains, because startTimer killed the first before arming the new
    // one.
    EXPECT_EQ(owner.numActiveTimers(), 1);
    EXPECT_EQ(d_queue.countTimers(&owner), 1);
    const auto reports = messages(d_checks);
    ASSERT_EQ(reports.size(), 3u);
    // From setTimer's own check of ms, made before any manager is asked.
    EXPECT_EQ(reports[0], "kern_timerinterface:-5");
    EXPECT_EQ(reports[1], "kern_timerinterface:");
    EXPECT_THAT(reports[2], HasSubstr("timer already set for '"));
}

TEST_F(TimerInterfaceQueueTest, HandlesAndZeroTimers) {
    Owner owner;
    TimerHandle handle;
    EXPECT_TRUE(owner.setZeroTimer(handle));
    EXPECT_EQ(handle.intervalMs, 0);
    EXPECT_TRUE(d_queue.hasZeroTimers());
    const TimerId id = handle.id;
    EXPECT_FALSE(owner.setZeroTimer(handle));  // already set: nothing changes
    EXPECT_EQ(handle.id, id);
    owner.killTimer(handle);
    EXPECT_TRUE(handle.empty());
    EXPECT_EQ(handle.intervalMs, 0);
    owner.killTimer(handle);  // empty handle: nothing, no report
    EXPECT_EQ(owner.numActiveTimers(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TimerInterfaceQueueTest, IdsStartAtOneAndIncrease) {
    Owner owner;
    // Zero and periodic timers draw from one id counter.
    EXPECT_EQ(owner.setTimer(0), 1);
    EXPECT_EQ(owner.setTimer(5), 2);
    EXPECT_EQ(owner.setTimer(0), 3);
}

TEST(TimerNameTest, NamedAfterTheDeclaringFileAndLine) {
    const char* name = NS_KERN_TIMER_NAME;
    // __LINE__ - 1 is the line where the macro was used above.
    EXPECT_EQ(std::string(name), "kern_timerinterface_test:" + std::to_string(__LINE__ - 1));
}

}  // namespace
