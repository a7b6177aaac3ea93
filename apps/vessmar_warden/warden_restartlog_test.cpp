#include "warden_restartlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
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
    ASSERT_EQ(lines.size(), 13u);
    // The two ends held back are counted before the series ends.
    EXPECT_EQ(lines[10], "Run: 'vessmar' failed [2 times in 120 seconds]");
    EXPECT_EQ(lines[11], "Run: 'vessmar' failed");
    EXPECT_EQ(lines[12], "Run: 'vessmar' failed");
}

// The supervisor's loop on the test's clock: each run is started, told how long it has run every
// 100 ms while it runs, and ends with a line that names it; the next starts 5 s later.
class Runs {
public:
    explicit Runs(NS_CORE::ManualMonotonicClock& clock) : d_clock(clock) {}

    // Returns the pid of the run.
    int run(std::int64_t ranMs) {
        const int pid = d_nextPid++;
        d_restarts.started(pid);
        std::int64_t ran = 0;
        for (; ran + 100 <= ranMs; ran += 100) {
            d_clock.advanceMs(100);
            d_restarts.running(ran + 100);
        }
        d_clock.advanceMs(ranMs - ran);
        d_restarts.ended(ranMs, endLine(pid));
        d_clock.advanceMs(5000);
        return pid;
    }
    static std::string endLine(int pid) { return "end of pid " + std::to_string(pid); }

private:
    NS_CORE::ManualMonotonicClock& d_clock;
    RestartLog d_restarts{"vessmar"};
    int d_nextPid = 100;
};

// How many ends a "Run" line stands for: 1, or the count of a summary; 0 for any other line.
std::int64_t endsTold(const std::string& text) {
    const std::string run = "Run: 'vessmar' failed";
    if (text == run) return 1;
    if (text.rfind(run + " [", 0) != 0) return 0;
    return std::stoll(text.substr(run.size() + 2));
}

// Whether the line is the start line of the pid: the words of the line written at each start,
// followed by nothing or by more words.
bool isStartLine(const std::string& text, int pid) {
    const std::string start = "'vessmar' started (pid " + std::to_string(pid) + ")";
    return text.rfind(start, 0) == 0 && (text.size() == start.size() || text[start.size()] == ' ');
}

// However quick ends and lasting runs follow each other, every end is written or counted, each
// "Run" line comes after how an end came (each end told once at most, in order), and every run
// that lasts has its start line, once, before its end.
TEST(RestartLog, EveryEndIsToldOrCountedAndEveryLastingRunItsStart) {
    constexpr std::int64_t kQuick = 10;
    constexpr std::int64_t kLong = RestartLog::kHealthyRunMs + 1000;
    const auto quick = [&](int n) { return std::vector<std::int64_t>(n, kQuick); };
    const auto join = [](std::initializer_list<std::vector<std::int64_t>> parts) {
        std::vector<std::int64_t> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<std::int64_t> runs;  // how long each run lasts
    };
    const std::vector<Case> cases = {
        {"a lasting run right after ends held back", join({quick(12), {kLong}, quick(1)})},
        {"28 quick ends, then a lasting run", join({quick(28), {kLong}, quick(2)})},
        {"ends held back after a summary, then a lasting run", join({quick(24), {kLong}})},
        {"a lasting run among the first ten", join({quick(5), {kLong}, quick(1)})},
        {"a run that ends just short of lasting, then one that lasts",
         join({quick(12), {RestartLog::kHealthyRunMs - 100, kLong}, quick(1)})},
        {"a run that ends as it comes to last", join({quick(12), {RestartLog::kHealthyRunMs}})},
        {"two long series, each ended by a lasting run",
         join({quick(15), {kLong}, quick(15), {kLong + 9000}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NS_CORE::ManualMonotonicClock clock(1000000);
        NS_CORE::testing::LogRecorder log;
        Runs runs(clock);
        std::vector<int> pids;
        for (const std::int64_t ran : c.runs) pids.push_back(runs.run(ran));
        const std::vector<NS_CORE::testing::LogRecorder::Line> lines = log.lines();

        std::int64_t told = 0;
        int lastEnded = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::int64_t ends = endsTold(lines[i].text);
            if (ends == 0) continue;
            told += ends;
            ASSERT_GT(i, 0u);
            const std::string& before = lines[i - 1].text;
            ASSERT_EQ(before.rfind("end of pid ", 0), 0u) << before;
            const int pid = std::stoi(before.substr(11));
            EXPECT_GT(pid, lastEnded) << "an end told twice or out of order";
            lastEnded = pid;
        }
        EXPECT_EQ(told, static_cast<std::int64_t>(c.runs.size()));

        for (std::size_t r = 0; r < pids.size(); ++r) {
            std::vector<std::size_t> at;
            std::size_t endAt = lines.size();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (isStartLine(lines[i].text, pids[r])) at.push_back(i);
                if (lines[i].text == Runs::endLine(pids[r])) endAt = i;
            }
            EXPECT_LE(at.size(), 1u) << "pid " << pids[r];
            if (c.runs[r] >= RestartLog::kHealthyRunMs) {
                ASSERT_EQ(at.size(), 1u) << "pid " << pids[r];
                EXPECT_EQ(lines[at[0]].type, NS_CORE::LOG_INFO);
                EXPECT_LT(at[0], endAt);
            }
        }
    }
}

// The start line of a run that comes to last after its start was held back: late, after the
// count of the ends held back before it, and in the words of the start line.
TEST(RestartLog, AHeldBackStartIsWrittenOnceTheRunLasts) {
    NS_CORE::ManualMonotonicClock clock(1000000);
    Runs runs(clock);
    for (int i = 0; i < 12; ++i) runs.run(10);
    NS_CORE::testing::LogRecorder log;
    // The 10th end was told 75 s before this run comes to last.
    const int pid = runs.run(RestartLog::kHealthyRunMs + 500);
    EXPECT_EQ(log.labelled(),
              (std::vector<std::string>{
                  "WARN end of pid 111",
                  "WARN Run: 'vessmar' failed [2 times in 75 seconds]",
                  "INFO 'vessmar' started (pid " + std::to_string(pid) +
                      ") 60 seconds ago (its start line was held back among quick ends)",
                  "WARN end of pid " + std::to_string(pid),
                  "WARN Run: 'vessmar' failed",
              }));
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
