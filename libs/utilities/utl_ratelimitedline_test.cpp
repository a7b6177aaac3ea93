#include "utl_ratelimitedline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_testlog.h"
#include "core_time.h"

// A macro site (outside the unnamed namespace, so that its log context is plain).
void acceptFailed(int port) {
    NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d", port);
}

namespace {

using NS_UTL::RateLimitedLine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RateLimitedLineTest : public ::testing::Test {
protected:
    void SetUp() override { RateLimitedLine::resetAll(); }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::testing::LogRecorder d_log;
};

// How many of a run of occurrences a site lets through.
int written(RateLimitedLine& site, int occurrences) {
    int n = 0;
    for (int i = 0; i < occurrences; ++i)
        if (site.admit()) ++n;
    return n;
}

TEST_F(RateLimitedLineTest, BurstThenOneSummaryLinePerWindow) {
    const int site_line = __LINE__ + 1;
    RateLimitedLine site;
    // A flood of 10,000 in one window: the burst only.
    EXPECT_EQ(written(site, 10000), RateLimitedLine::kBurst);
    EXPECT_EQ(site.heldBack(), 10000 - RateLimitedLine::kBurst);
    // Still inside the window: nothing.
    d_clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000 - 1000);
    EXPECT_EQ(written(site, 3), 0);
    EXPECT_THAT(d_log.texts(), IsEmpty());
    // The first occurrence after the window writes the count, on WARN, naming the site where it
    // is declared; a new burst follows.
    d_clock.advanceMs(1000);
    EXPECT_EQ(written(site, 100), RateLimitedLine::kBurst);
    EXPECT_THAT(
        d_log.labelled(),
        ElementsAre("WARN Log at utl_ratelimitedline_test:" + std::to_string(site_line) +
                    " ({anonymous}::RateLimitedLineTest_BurstThenOneSummaryLinePerWindow_"
                    "Test::TestBody) (lines held back) [" +
                    std::to_string(10000 - RateLimitedLine::kBurst + 3) + " times in 60 seconds]"));
    // A window without lines held back ends without a summary.
    d_log.clear();
    d_clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000);
    RateLimitedLine quiet(NS_CORE::LOG_INFO);
    EXPECT_EQ(written(quiet, 2), 2);
    d_clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000);
    EXPECT_EQ(written(quiet, 1), 1);
    EXPECT_THAT(d_log.texts(), IsEmpty());
}

// A macro site writes its burst unchanged; the flush tick sums up the rest once the window has
// ended, with no further occurrence, under the site's file, line and context.
TEST_F(RateLimitedLineTest, AMacroSiteIsSummedUpWhenItsWindowEnds) {
    for (int port = 1; port <= 8; ++port) acceptFailed(port);
    EXPECT_THAT(d_log.texts(NS_CORE::LOG_WARN),
                ElementsAre("acceptFailed - error accepting socket on port 1",
                            "acceptFailed - error accepting socket on port 2",
                            "acceptFailed - error accepting socket on port 3",
                            "acceptFailed - error accepting socket on port 4",
                            "acceptFailed - error accepting socket on port 5"));
    d_log.clear();
    d_clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000);
    NS_CORE::SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    const std::vector<std::string> summary = d_log.labelled();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_THAT(summary[0], ::testing::MatchesRegex("WARN Log at utl_ratelimitedline_test:[0-9]+ "
                                                    "[(]acceptFailed[)] [(]lines held back[)] "
                                                    "\\[3 times in 60 seconds\\]"));
}

TEST_F(RateLimitedLineTest, SitesCountApartAndResetAllStartsThemAfresh) {
    RateLimitedLine a, b;
    EXPECT_EQ(written(a, 50), RateLimitedLine::kBurst);
    EXPECT_EQ(written(b, 1), 1);
    RateLimitedLine::resetAll();
    EXPECT_EQ(a.heldBack(), 0);
    EXPECT_EQ(written(a, 50), RateLimitedLine::kBurst);
}

}  // namespace
