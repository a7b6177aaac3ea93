#include "core_ratelimitedcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "core_testlog.h"
#include "core_time.h"

namespace {

using NS_CORE::RateLimitedCheck;
using ::testing::ElementsAre;

// A failure handler that behaves as a logging handler should: it counts every report and
// writes its CRIT line unless the line is held back.
class LoggingHandler {
public:
    LoggingHandler() : d_previous(NS_CORE::Assert::failureHandler()) {
        s_self = this;
        NS_CORE::Assert::setFailureHandler(&LoggingHandler::handle);
    }
    ~LoggingHandler() {
        NS_CORE::Assert::setFailureHandler(d_previous);
        s_self = nullptr;
    }
    int reports() const { return d_reports.load(); }
    int quiet() const { return d_quiet.load(); }

private:
    static bool handle(const char* kind, const char* file, int line, int, const std::string& m) {
        ++s_self->d_reports;
        if (RateLimitedCheck::lineSuppressed()) {
            ++s_self->d_quiet;
            return false;
        }
        NS_LOG_RAW(NS_CORE::LOG_CRIT, "GASSERT failed at %s:%d (%s) (%s)", file, line, kind, m);
        return false;
    }
    static inline LoggingHandler* s_self = nullptr;
    NS_CORE::AssertFailureHandler d_previous;
    std::atomic<int> d_reports{0};
    std::atomic<int> d_quiet{0};
};

class RateLimitedCheckTest : public ::testing::Test {
protected:
    void SetUp() override { RateLimitedCheck::resetAll(); }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::testing::LogRecorder d_log;
    LoggingHandler d_handler;
};

// A burst of lines, then reports without lines; the first occurrence after the window writes
// one summary with the count held back and opens a new window with a new burst.
TEST_F(RateLimitedCheckTest, BurstThenOneSummaryWithTheCount) {
    RateLimitedCheck site("crypt_example", 42);
    for (int i = 0; i < 12; ++i) site.check("CHECKF", 0, "bad marker");
    EXPECT_EQ(d_handler.reports(), 12);
    EXPECT_EQ(d_handler.quiet(), 7);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT,
                          "GASSERT failed at crypt_example:42 (CHECKF) (bad "
                          "marker)"),
              5);

    d_clock.advanceMs(59999);
    site.check("CHECKF", 0, "bad marker");  // still the same window
    EXPECT_EQ(d_log.texts(NS_CORE::LOG_CRIT).size(), 5u);

    d_clock.advanceMs(1);
    d_log.clear();
    for (int i = 0; i < 6; ++i) site.check("CHECKF", 0, "bad marker");
    EXPECT_THAT(d_log.texts(NS_CORE::LOG_CRIT),
                ElementsAre("GASSERT failed at crypt_example:42 (CHECKF) [8 more times in 60 "
                            "seconds]",
                            "GASSERT failed at crypt_example:42 (CHECKF) (bad marker)",
                            "GASSERT failed at crypt_example:42 (CHECKF) (bad marker)",
                            "GASSERT failed at crypt_example:42 (CHECKF) (bad marker)",
                            "GASSERT failed at crypt_example:42 (CHECKF) (bad marker)",
                            "GASSERT failed at crypt_example:42 (CHECKF) (bad marker)"));
    EXPECT_EQ(d_handler.reports(), 19);
    EXPECT_FALSE(RateLimitedCheck::lineSuppressed());
}

// A flood that stops is summed up by the log's flush tick once the window has ended, naming the
// kind of the last report.
TEST_F(RateLimitedCheckTest, TheFlushTickSumsUpAFloodThatStopped) {
    RateLimitedCheck site("crypt_example", 42);
    for (int i = 0; i < 9; ++i) site.check("!isDone()", 1, "");
    d_clock.advanceMs(RateLimitedCheck::kWindowSeconds * 1000);
    d_log.clear();
    NS_CORE::SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    EXPECT_THAT(d_log.texts(NS_CORE::LOG_CRIT),
                ElementsAre("GASSERT failed at crypt_example:42 (!isDone()) [4 more times in 60 "
                            "seconds]"));
}

// A window that held nothing back ends without a summary; sites count apart.
TEST_F(RateLimitedCheckTest, QuietWindowsWriteNoSummaryAndSitesCountApart) {
    RateLimitedCheck a("file_a", 1);
    RateLimitedCheck b("file_b", 2);
    for (int i = 0; i < RateLimitedCheck::kBurst; ++i) {
        a.check("CHECKF", 0, "a");
        b.check("CHECKF", 0, "b");
    }
    d_clock.advanceMs(61000);
    a.check("CHECKF", 0, "a");
    EXPECT_EQ(d_handler.quiet(), 0);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "more times"), 0);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(a)"), 6);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(b)"), 5);
}

// The examples of the header's opening comment.
TEST_F(RateLimitedCheckTest, UsageExamples) {
    auto invalidPolicy = [] {
        CHECKF_RATELIMITED("invalid cipher policy");
        return false;
    };
    auto noMatch = [](const std::string& dump) {
        static NS_CORE::RateLimitedCheck s_site(NS_FILE_STEM, __LINE__);
        const bool loud = s_site.admit();
        if (loud) NS_LOG(NS_CORE::LOG_CRIT, "%s", dump);
        s_site.report(loud, "CHECKF", 0, "no cipher match");
        return false;
    };
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(invalidPolicy());
        EXPECT_FALSE(noMatch("00 21 13 32"));
    }
    EXPECT_EQ(d_handler.reports(), 16);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(CHECKF) (invalid cipher policy)"), 5);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "00 21 13 32"), 5);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(CHECKF) (no cipher match)"), 5);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "GASSERT failed at core_ratelimitedcheck_test:"), 10);
}

// One site hit from several threads: every occurrence is reported, exactly one burst logs.
TEST_F(RateLimitedCheckTest, ThreadsShareTheSiteLimit) {
    RateLimitedCheck site("threaded", 7);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&site] {
            for (int i = 0; i < 100; ++i) site.check("CHECKF", 0, "x");
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(d_handler.reports(), 400);
    EXPECT_EQ(d_handler.quiet(), 400 - RateLimitedCheck::kBurst);
}

// The site of the macro is a function static that every thread reaching the line shares, as
// the SDK's receive threads and the kernel's thread do for a peer-caused check.
void failFromAPeer() { CHECKF_RATELIMITED("from a peer"); }

// Threads released together on one macro site: one burst of lines in the window, and the first
// occurrence after it writes one summary that counts every line held back by every thread.
TEST_F(RateLimitedCheckTest, MacroSiteHoldsItsLimitWhenThreadsHitItTogether) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    constexpr int kTotal = kThreads * kEach;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) failFromAPeer();
        });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(d_handler.reports(), kTotal);
    EXPECT_EQ(d_handler.quiet(), kTotal - RateLimitedCheck::kBurst);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(CHECKF) (from a peer)"), RateLimitedCheck::kBurst);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "more times"), 0);

    d_clock.advanceMs(RateLimitedCheck::kWindowSeconds * 1000);
    failFromAPeer();
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT,
                          "(CHECKF) [" + std::to_string(kTotal - RateLimitedCheck::kBurst) +
                              " more times in " + std::to_string(RateLimitedCheck::kWindowSeconds) +
                              " seconds]"),
              1);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, "(CHECKF) (from a peer)"),
              RateLimitedCheck::kBurst + 1);
}

// Threads report two kinds at one site while the flush tick sums up its windows: the site's one
// lock keeps the kind its summary names whole, and every report still reaches the handler.
TEST_F(RateLimitedCheckTest, TheSummaryNamesAKindReportedWhileThreadsChangeIt) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    RateLimitedCheck site("threaded", 9);
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        for (std::int64_t now = 0; !done.load(); now += RateLimitedCheck::kWindowSeconds)
            NS_CORE::SiteLimit::writeDueSummaries(now);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&site, t] {
            for (int i = 0; i < kEach; ++i)
                site.check((i + t) % 2 ? "CHECKF" : "!isDone()", 0, "x");
        });
    for (std::thread& t : threads) t.join();
    done = true;
    sweeper.join();
    EXPECT_EQ(d_handler.reports(), kThreads * kEach);
    // One more window held back on its own, so that at least one summary is there to read.
    for (int i = 0; i <= 2 * RateLimitedCheck::kBurst; ++i) site.check("!isDone()", 0, "x");
    NS_CORE::SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds +
                                          RateLimitedCheck::kWindowSeconds);
    const std::regex summary(
        "GASSERT failed at threaded:9 \\((CHECKF|!isDone\\(\\))\\) \\[[0-9]+ more times in [0-9]+ "
        "seconds\\]");
    int summaries = 0;
    for (const std::string& line : d_log.texts(NS_CORE::LOG_CRIT)) {
        if (line.find("more times") == std::string::npos) continue;
        ++summaries;
        EXPECT_TRUE(std::regex_match(line, summary)) << line;
    }
    EXPECT_GT(summaries, 0);
}

}  // namespace
