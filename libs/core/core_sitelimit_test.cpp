#include "core_sitelimit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core_testlog.h"
#include "core_time.h"

// A macro site (outside the unnamed namespace, so that its log context is plain).
void acceptFailed(int port) {
    NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d", port);
}

namespace {

using NS_CORE::SiteLimit;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SiteLimitTest : public ::testing::Test {
protected:
    void SetUp() override { SiteLimit::resetAll(); }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::testing::LogRecorder d_log;
};

// What admit(now) answers along a run of occurrences: a burst, then counting only; the first
// occurrence after the window hands over the count of its window and opens a new burst.
TEST_F(SiteLimitTest, AdmitAnswersTheBurstAndTheCountOfTheWindowItEnds) {
    struct Step {
        std::int64_t now;
        bool write;
        std::int64_t heldBack;
        std::int64_t seconds;
    };
    const Step steps[] = {
        {100, true, 0, 0},  {100, true, 0, 0},  {101, true, 0, 0},  // the burst of three
        {101, false, 0, 0}, {159, false, 0, 0},                     // held back, same window
        {160, true, 2, 60}, {160, true, 0, 0},  {160, true, 0, 0},  // a new window and burst
        {161, false, 0, 0}, {230, true, 1, 70},                     // a late end counts its time
        {290, true, 0, 0},                                          // nothing held back: 0
        {200, true, 0, 0},  {200, true, 0, 0},  {200, true, 0, 0},  // a clock that went back
        {200, false, 0, 0}, {199, true, 1, 0},
    };
    SiteLimit site(3, 60, NS_CORE::LOG_WARN, "site");
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        const SiteLimit::Admission a = site.admit(step.now);
        EXPECT_EQ(a.write, step.write);
        EXPECT_EQ(a.heldBack, step.heldBack);
        EXPECT_EQ(a.seconds, step.seconds);
    }
    EXPECT_THAT(d_log.texts(), IsEmpty());  // admit(now) itself writes nothing
}

// A flood that stops is summed up when its window ends, by the log's flush tick, without a
// further occurrence; in the form of each kind of site, on the site's type.
TEST_F(SiteLimitTest, TheFlushTickSumsUpAFloodThatStopped) {
    SiteLimit lines(2, 60, NS_CORE::LOG_WARN, "Wrapper::handlePayload - Unexpected payload type");
    SiteLimit check(2, 60, NS_CORE::LOG_CRIT, "GASSERT failed at crypt_example:42 (CHECKF)",
                    SiteLimit::Form::MoreTimes);
    SiteLimit quiet(2, 60, NS_CORE::LOG_WARN, "quiet");
    for (int i = 0; i < 9; ++i) {
        lines.admit();
        check.admit();
    }
    quiet.admit();
    EXPECT_EQ(lines.heldBack(), 7);
    d_clock.advanceMs(59999);
    SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    EXPECT_THAT(d_log.texts(), IsEmpty());  // not before the window ends

    d_clock.advanceMs(1);
    SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    EXPECT_THAT(d_log.labelled(),
                ::testing::UnorderedElementsAre(
                    "WARN Wrapper::handlePayload - Unexpected payload type (lines held back) [7 "
                    "times in 60 seconds]",
                    "CRIT GASSERT failed at crypt_example:42 (CHECKF) [7 more times in 60 "
                    "seconds]"));
    // Written once; the next occurrence opens a new window with a full burst and no summary.
    d_log.clear();
    SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds + 120);
    EXPECT_EQ(lines.heldBack(), 0);
    EXPECT_TRUE(lines.admit());
    EXPECT_TRUE(lines.admit());
    EXPECT_FALSE(lines.admit());
    EXPECT_THAT(d_log.texts(), IsEmpty());
}

// An occurrence that ends the window writes the summary itself, before its own line, when the
// tick has not come first; the head may change between windows.
TEST_F(SiteLimitTest, AnOccurrenceAfterTheWindowWritesTheSummaryFirst) {
    SiteLimit site(1, 60, NS_CORE::LOG_CRIT, "GASSERT failed at f:1 (CHECKF)",
                   SiteLimit::Form::MoreTimes);
    EXPECT_TRUE(site.admit());
    EXPECT_FALSE(site.admit());
    site.setHead("GASSERT failed at f:1 (x > 0)");
    d_clock.advanceMs(61000);
    EXPECT_TRUE(site.admit());
    EXPECT_THAT(d_log.texts(), ElementsAre("GASSERT failed at f:1 (x > 0) [1 more times in 61 "
                                           "seconds]"));
}

// A disabled type writes no summary, but its window is closed all the same.
TEST_F(SiteLimitTest, ADisabledTypeWritesNothing) {
    SiteLimit site(1, 60, NS_CORE::LOG_NORM, "norm");
    site.admit();
    site.admit();
    d_clock.advanceMs(60000);
    SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    EXPECT_THAT(d_log.texts(), IsEmpty());
    EXPECT_EQ(site.heldBack(), 0);
}

// Threads flood one site while the flush tick sweeps: every occurrence is either written or
// counted in exactly one summary (none lost, none counted twice).
TEST_F(SiteLimitTest, EveryOccurrenceIsWrittenOrCountedOnceUnderThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    SiteLimit site(3, 2, NS_CORE::LOG_WARN, "site");
    std::atomic<std::int64_t> written{0};
    std::atomic<std::int64_t> handedOver{0};  // held back, as admit(now) answered
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        for (std::int64_t now = 0; !done.load(); now = (now + 1) % 200)
            SiteLimit::writeDueSummaries(now);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const SiteLimit::Admission a = site.admit(i / 100);
                if (a.write) ++written;
                handedOver += a.heldBack;
            }
        });
    for (std::thread& t : threads) t.join();
    done = true;
    sweeper.join();
    SiteLimit::writeDueSummaries(1000000);
    std::int64_t summed = 0;
    const std::regex count("\\(lines held back\\) \\[([0-9]+) times in [0-9]+ seconds\\]$");
    for (const std::string& line : d_log.texts()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, count)) << line;
        summed += std::stoll(m[1]);
    }
    EXPECT_EQ(written.load() + handedOver.load() + summed, kThreads * kEach);
    EXPECT_EQ(site.heldBack(), 0);
}

// ---- the limit of a log line's site and the macros

using NS_CORE::RateLimitedLine;
// The same set-up: every site afresh, a manual clock, the lines recorded.
using RateLimitedLineTest = SiteLimitTest;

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
        ElementsAre("WARN Log at core_sitelimit_test:" + std::to_string(site_line) +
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
    EXPECT_THAT(summary[0], ::testing::MatchesRegex("WARN Log at core_sitelimit_test:[0-9]+ "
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
