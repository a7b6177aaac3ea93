#include "warden_restartlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_testlog.h"
#include "core_time.h"

using NS_CORE::LOG_WARN;

namespace {

TEST(RestartLog, QuickEndsAreLoggedUpToTheLimitThenOncePerInterval) {
    NS_CORE::ManualMonotonicClock clock(1000000);
    NS_CORE::testing::LogRecorder log;
    RestartLog restarts("vessmar");
    // A crash loop: one end every 5 s for five minutes.
    int startsLogged = 0;
    for (int i = 0; i < 60; ++i) {
        if (restarts.logsNextStart()) ++startsLogged;
        restarts.ended(10);
        clock.advanceMs(5000);
    }
    std::vector<std::string> expected(RestartLog::kEveryLineLimit, "Run: 'vessmar' failed");
    // The 10th end was at 45 s; the 22nd at 105 s is the first 60 s later, and so on.
    expected.push_back("Run: 'vessmar' failed [12 times in 60 seconds]");
    expected.push_back("Run: 'vessmar' failed [12 times in 60 seconds]");
    expected.push_back("Run: 'vessmar' failed [12 times in 60 seconds]");
    expected.push_back("Run: 'vessmar' failed [12 times in 60 seconds]");
    EXPECT_EQ(log.texts(LOG_WARN), expected);
    EXPECT_EQ(startsLogged, 14);  // the start before each of the 14 lines
}

TEST(RestartLog, AHealthyRunStartsANewSeries) {
    NS_CORE::ManualMonotonicClock clock(1000000);
    NS_CORE::testing::LogRecorder log;
    RestartLog restarts("vessmar");
    for (int i = 0; i < 12; ++i) restarts.ended(10);
    EXPECT_EQ(log.texts(LOG_WARN).size(), 10u);
    clock.advanceMs(120000);
    restarts.ended(RestartLog::kHealthyRunMs);
    restarts.ended(10);
    const std::vector<std::string> lines = log.texts(LOG_WARN);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[10], "Run: 'vessmar' failed");
    EXPECT_EQ(lines[11], "Run: 'vessmar' failed");
}

TEST(RestartLog, HowItEndedComesBeforeEachLineWritten) {
    NS_CORE::ManualMonotonicClock clock(1000000);
    NS_CORE::testing::LogRecorder log;
    RestartLog restarts("vessmar");
    for (int i = 0; i < RestartLog::kEveryLineLimit + 2; ++i)
        restarts.ended(10, "end " + std::to_string(i));
    clock.advanceMs(RestartLog::kIntervalSeconds * 1000);
    restarts.ended(10, "end last");
    std::vector<std::string> expected;
    for (int i = 0; i < RestartLog::kEveryLineLimit; ++i) {
        expected.push_back("end " + std::to_string(i));
        expected.push_back("Run: 'vessmar' failed");
    }
    // The two ends past the limit are counted, not told; the summary tells the last one.
    expected.push_back("end last");
    expected.push_back("Run: 'vessmar' failed [3 times in 60 seconds]");
    EXPECT_EQ(log.texts(LOG_WARN), expected);
}

}  // namespace

namespace {

TEST(RestartLog, HowItEndedKeepsItsOwnLevel) {
    NS_CORE::ManualMonotonicClock clock(1000000);
    NS_CORE::testing::LogRecorder log;
    RestartLog restarts("vessmar");
    restarts.ended(10, "crashed", NS_CORE::LOG_CRIT);
    restarts.ended(10, "stopped from outside");
    EXPECT_EQ(log.labelled(), (std::vector<std::string>{
                                  "CRIT crashed", "WARN Run: 'vessmar' failed",
                                  "WARN stopped from outside", "WARN Run: 'vessmar' failed"}));
}

}  // namespace
