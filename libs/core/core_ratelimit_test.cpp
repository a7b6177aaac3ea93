/*
 * Tests the default limiter's policy table, counting and timing, and the RateLimit entry point,
 * against a manual monotonic clock and a recorder of every written line. Most tests drive a local
 * DefaultLogRImpl, so only those through logR use the process-wide limiter that SetUp and TearDown
 * reset. The clock moves only by hand, so each seconds figure in an expected line follows from the
 * steps taken.
 */
#include "core_ratelimit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "core_testlog.h"
#include "core_time.h"

namespace NS_CORE {
namespace {

class RateLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        RateLimit::setImpl(nullptr);  // fresh counters for each test
    }
    void TearDown() override {
        RateLimit::setImpl(nullptr);
        // Tests that enable LOG_NORM leave it as the others expect to find it: disabled, level 0.
        MasterLogger::instance().setEnabled(LOG_NORM, false);
        MasterLogger::instance().setLevel(LOG_NORM, 0);
    }
    static LogRImpl::Producer text(const char* t) {
        return [t] { return std::string(t); };
    }

    // A zero start would look like lastTime's "none yet" mark.
    ManualMonotonicClock d_clock{5000000};  // 5000 s: a non-zero monotonic time
    NS_CORE::testing::LogRecorder d_log;    // records every line, for the whole test
};

using V = std::vector<std::string>;

TEST_F(RateLimitTest, PolicyTable) {
    const struct {
        int policy;
        int everyN;
        int everyT;
    } policies[] = {
        {1, 10, -1},     {2, 50, -1},     {3, 100, -1}, {4, 500, -1},  {5, 1000, -1},
        {6, -1, 60},     {7, -1, 300},    {8, -1, 900}, {9, -1, 1800}, {10, -1, 3600},
        {11, -1, 21600}, {12, -1, 86400}, {0, -1, -1},  {13, -1, -1},  {-1, -1, -1},
    };
    for (const auto& p : policies) {
        // A fresh limiter per policy, so no count carries over.
        DefaultLogRImpl limiter;
        d_log.clear();
        // Count policies: 2N+1 occurrences at one instant; time policies: 13 occurrences T/6
        // apart; unlimited ones: 3 occurrences 1 s apart.
        const int occurrences = p.everyN > 0 ? 2 * p.everyN + 1 : p.everyT > 0 ? 13 : 3;
        const int step = p.everyN > 0 ? 0 : p.everyT > 0 ? p.everyT / 6 : 1;
        for (int i = 0; i < occurrences; ++i) {
            limiter.log(p.policy, LOG_WARN, 0, "site", text("m"));
            d_clock.advanceMs(std::int64_t{step} * 1000);
        }
        V expected;
        if (p.everyN > 0) {
            // Policy 1: lines at occurrences 1, 11 and 21; each later one stands for the 10 since
            // the last.
            expected = {"m [1 times in 0 seconds]", format("m [%d times in 0 seconds]", p.everyN),
                        format("m [%d times in 0 seconds]", p.everyN)};
        } else if (p.everyT > 0) {
            // Policy 6: steps of 10 s; lines at 0 s, at 60 s (occurrence 7, 6 since the first) and
            // at 120 s (occurrence 13).
            expected = {"m [1 times in 0 seconds]", format("m [6 times in %d seconds]", p.everyT),
                        format("m [6 times in %d seconds]", p.everyT)};
        } else {
            // Unlimited: every occurrence is its own line, 1 s after the last.
            expected = {"m [1 times in 0 seconds]", "m [1 times in 1 seconds]",
                        "m [1 times in 1 seconds]"};
        }
        EXPECT_EQ(d_log.texts(), expected) << "policy " << p.policy;
    }
}

TEST_F(RateLimitTest, TimePolicyCountsOccurrencesSinceThePreviousLine) {
    // Policy 6, one occurrence a second for two minutes.
    DefaultLogRImpl limiter;
    for (int s = 0; s <= 120; ++s) {
        limiter.log(6, LOG_WARN, 0, "tick", text("tick"));
        d_clock.advanceMs(1000);
    }
    // 121 occurrences: lines at 0, 60 and 120 s; at 60 s the count is 61, 60 past the first line's
    // mark.
    EXPECT_EQ(d_log.texts(), (V{"tick [1 times in 0 seconds]", "tick [60 times in 60 seconds]",
                                "tick [60 times in 60 seconds]"}));
    // The lines go out on their own type, without context.
    for (const auto& l : d_log.lines()) EXPECT_EQ(l.type, LOG_WARN);
}

TEST_F(RateLimitTest, ProducerRunsOnlyForWrittenLines) {
    DefaultLogRImpl limiter;
    int produced = 0;
    const LogRImpl::Producer producer = [&produced] {
        ++produced;
        return std::string("p");
    };
    for (int i = 0; i < 11; ++i) limiter.log(1, LOG_WARN, 0, "k", producer);
    // 11 occurrences under policy 1: lines at the 1st and 11th only.
    EXPECT_EQ(produced, 2);
}

TEST_F(RateLimitTest, SitesAreKeyedByTextAndType) {
    DefaultLogRImpl limiter;
    for (int i = 0; i < 2; ++i) {
        limiter.log(1, LOG_WARN, 0, "same", text("w"));
        limiter.log(1, LOG_INFO, 0, "same", text("i"));
        limiter.log(1, LOG_WARN, 0, "other", text("o"));
        limiter.log(2, LOG_WARN, 0, "same", text("p2"));  // another policy, another counter
    }
    // Two calls per site stay below 10, so only each site's first call writes.
    EXPECT_EQ(d_log.texts(), (V{"w [1 times in 0 seconds]", "i [1 times in 0 seconds]",
                                "o [1 times in 0 seconds]", "p2 [1 times in 0 seconds]"}));
}

TEST_F(RateLimitTest, DisabledTypeCountsAndMarksTimeButWritesNothing) {
    DefaultLogRImpl limiter;
    for (int i = 0; i < 5; ++i) limiter.log(1, LOG_NORM, 0, "n", text("n"));
    EXPECT_TRUE(d_log.lines().empty());
    MasterLogger::instance().setLevel(LOG_NORM, 4);
    MasterLogger::instance().setEnabled(LOG_NORM, true);
    d_clock.advanceMs(7000);
    for (int i = 0; i < 6; ++i) limiter.log(1, LOG_NORM, 0, "n", text("n"));
    // The first disabled call marked count 1 at 5000 s; the sixth enabled call brings the count to
    // 11, 10 since the mark, 7 s later.
    EXPECT_EQ(d_log.texts(), (V{"n [10 times in 7 seconds]"}));
}

TEST_F(RateLimitTest, SiteKeptByTheCaller) {
    RateSiteState site;
    site.count = 1;
    // Count 1 against countAtLast 0 and no lastTime gives "1 times in 0 seconds".
    DefaultLogRImpl::writeSummary(LOG_WARN, site, "s");
    d_clock.advanceMs(3000);
    site.count += 4;
    DefaultLogRImpl::writeSummary(LOG_WARN, site, "s");
    // Second line: 5 - 1 = 4 occurrences over the 3 s advanced.
    EXPECT_EQ(d_log.texts(), (V{"s [1 times in 0 seconds]", "s [4 times in 3 seconds]"}));
    EXPECT_EQ(site.countAtLast, 5);
}

TEST_F(RateLimitTest, LogRTextIsItsOwnKey) {
    for (int i = 0; i < 11; ++i) RateLimit::logR(1, LOG_WARN, "registry failure");
    RateLimit::logR(1, LOG_WARN, "another text");
    // Lines at the 1st and 11th call; the other text has its own counter.
    EXPECT_EQ(d_log.texts(), (V{"registry failure [1 times in 0 seconds]",
                                "registry failure [10 times in 0 seconds]",
                                "another text [1 times in 0 seconds]"}));
}

TEST_F(RateLimitTest, LogRPolicyZeroLogsPlainly) {
    RateLimit::logR(0, LOG_WARN, "plain");
    RateLimit::logR(0, LOG_WARN, "plain");
    EXPECT_EQ(d_log.texts(), (V{"plain", "plain"}));
}

TEST_F(RateLimitTest, LogROnADisabledTypeDoesNotCount) {
    for (int i = 0; i < 5; ++i) RateLimit::logR(1, LOG_NORM, "quiet");
    MasterLogger::instance().setLevel(LOG_NORM, 4);
    MasterLogger::instance().setEnabled(LOG_NORM, true);
    RateLimit::logR(1, LOG_NORM, "quiet");
    // The five disabled calls never reached the limiter, so the enabled one is a first occurrence.
    EXPECT_EQ(d_log.texts(), (V{"quiet [1 times in 0 seconds]"}));
}

TEST_F(RateLimitTest, InstalledLimiterReceivesTheCall) {
    struct Spy : LogRImpl {
        int* calls;
        std::string* key;
        explicit Spy(int* c, std::string* k) : calls(c), key(k) {}
        void log(int policy, LogType type, std::uint32_t, const char* k,
                 const Producer& producer) override {
            ++*calls;
            *key = k;
            EXPECT_EQ(policy, 10);
            EXPECT_EQ(type, LOG_WARN);
            EXPECT_EQ(producer(), k);
        }
    };
    int calls = 0;
    std::string key;
    auto previous = RateLimit::setImpl(std::make_unique<Spy>(&calls, &key));
    // SetUp installed a default limiter, which setImpl hands back.
    EXPECT_NE(previous, nullptr);
    // Length 3 cuts the key at "abc"; the spy stays installed until TearDown.
    RateLimit::logR(10, LOG_WARN, std::string("abc\0def", 7).data(), 3);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(key, "abc");
}

TEST_F(RateLimitTest, ConcurrentCallersShareOneCounter) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) RateLimit::logR(1, LOG_WARN, "busy");
        });
    }
    for (auto& t : threads) t.join();
    // 1000 occurrences: the first, then one line per 10 more, whatever the interleaving.
    const auto all = d_log.texts();
    // Lines at counts 1, 11, ..., 991: 1 + 999 / 10 = 100; the mutex keeps each count and mark in
    // step.
    ASSERT_EQ(all.size(), 1u + (kThreads * kCalls - 1) / 10);
    EXPECT_EQ(all.front(), "busy [1 times in 0 seconds]");
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], "busy [10 times in 0 seconds]");
}

}  // namespace
}  // namespace NS_CORE
