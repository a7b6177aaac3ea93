/*
 * Exercises the default check and alert handlers against a real test interface built per test from
 * a settings folder, with reports arriving as datagrams at one local receiver and log requests at
 * a second. The fixture pins the wall clock, puts failDefault in the check slot and installs its
 * own interface through TestInterface::Replace; TearDown undoes these in reverse order. Each test
 * compares the CRIT lines a LogRecorder caught with the report fields cut out of the datagram.
 * Later tests install a log back-end that fails a check itself, to drive the recursion guards and,
 * from two threads, the lock order between the log hub and the test interface.
 */
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_testinterface.h"
#include "core_testlog.h"
#include "core_testsupport.h"
#include "core_time.h"
#include "core_testcapture.h"

namespace {

using NS_CORE::Assert;
using NS_CORE::MasterLogger;
using NS_CORE::TestInterface;
using NS_CORE::testing::LogRecorder;
using NS_CORE::testing::TempDir;
using NS_CORE::testing::UdpReceiver;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Handed to setWallClockSource as a function pointer, so every clock read during a fixture test
// yields the same second, and an exclusion line carrying that day's date is in force.
NS_CORE::TimeValue fixedNoon() {
    // 2024-05-10 12:00 UTC: the exclusion dates below are "today".
    return NS_CORE::TimeValue{absl::ToUnixSeconds(absl::FromCivil(
                                  absl::CivilSecond(2024, 5, 10, 12, 0, 0), absl::UTCTimeZone())),
                              0};
}

// Runs outside the fixture, so nothing here has replaced the slot; fixture tests put back the
// handler they found in TearDown.
TEST(DefaultHandlerSlotTest, SlotHoldsTheDefaultHandlerFromTheStart) {
    EXPECT_EQ(Assert::failureHandler(), &Assert::failDefault);
}

// The handler in the slot, with a test interface of this test that sends to two receivers.
class DefaultHandlerTest : public ::testing::Test {
protected:
    // The clock is swapped before the interface is made, so any date it reads is the fixed noon;
    // the settings files must exist before the TestInterface is built from their folder.
    void SetUp() override {
        d_previousClock = NS_CORE::setWallClockSource(&fixedNoon);
        d_previousHandler = Assert::failureHandler();
        Assert::setFailureHandler(&Assert::failDefault);
        d_dir.write("settings/testing.ini", "[general]\nsend_address 127.0.0.1\nsend_port " +
                                                std::to_string(d_collector.port()) +
                                                "\n[assert]\nsend true\n[alert]\nsend true\n");
        d_dir.write("settings/assert.exclude", "core_ex 20 2024-05-10\n");
        // The second port receives log requests, one per reported site, which the tests count on
        // d_logSender.
        d_ti = std::make_unique<TestInterface>(
            TestInterface::Setup{d_dir.prefix(), d_logSender.port()});
        // While this object lives the test's interface stands in for the process one.
        d_replace = std::make_unique<TestInterface::Replace>(*d_ti);
    }
    void TearDown() override {
        // Reverse of SetUp: the interface is withdrawn first, then the handler and the clock are
        // restored.
        d_replace.reset();
        Assert::setFailureHandler(d_previousHandler);
        NS_CORE::setWallClockSource(d_previousClock);
    }
    // The report datagram's type and file, or "" when nothing was sent.
    std::string takeReport() {
        // An empty result means no datagram was waiting, and the answer is then "".
        const auto datagram = d_collector.take();
        if (!datagram) return {};
        const auto field = [&](const std::string& tag) {
            // Adds the tag's length plus 2 for the angle brackets: for "<line>12</line>" the value
            // starts 4 + 2 characters after the opening tag and ends where "</line>" begins.
            const std::size_t start = datagram->find("<" + tag + ">") + tag.size() + 2;
            return datagram->substr(start, datagram->find("</" + tag + ">") - start);
        };
        // The fields are joined with single spaces, so an empty message leaves a trailing space,
        // as in "ASSERT core_x:13 a == b ".
        return field("type") + " " + field("file") + ":" + field("line") + " " +
               field("condition") + " " + field("message");
    }

    TempDir d_dir;
    UdpReceiver d_collector;
    UdpReceiver d_logSender;
    std::unique_ptr<TestInterface> d_ti;
    std::unique_ptr<TestInterface::Replace> d_replace;
    NS_CORE::WallClockSource d_previousClock = nullptr;
    NS_CORE::AssertFailureHandler d_previousHandler = nullptr;
};

// False tells the caller to go on; the report is also followed by one log request at d_logSender.
TEST_F(DefaultHandlerTest, FailedCheckIsLoggedOnCritAndReported) {
    LogRecorder recorder;
    EXPECT_FALSE(Assert::failDefault("CHECKF", "core_x", 12, 0, "bad value"));
    EXPECT_THAT(recorder.labelled(),
                ElementsAre("CRIT GASSERT failed at core_x:12 (CHECKF) (bad value)"));
    EXPECT_EQ(takeReport(), "ASSERT core_x:12 CHECKF bad value");
    EXPECT_TRUE(d_logSender.take());
}

// A condition text as kind with no message: the GASSERT line keeps "()", unlike the
// EXCLUDED_ASSERT and GALERT lines, which drop it.
TEST_F(DefaultHandlerTest, ConditionCheckWithoutMessageKeepsTheEmptyParentheses) {
    LogRecorder recorder;
    EXPECT_FALSE(Assert::failDefault("a == b", "core_x", 13, 1, ""));
    EXPECT_THAT(recorder.labelled(), ElementsAre("CRIT GASSERT failed at core_x:13 (a == b) ()"));
    EXPECT_EQ(takeReport(), "ASSERT core_x:13 a == b ");
}

// CHECKF calls whatever the slot holds; the file it reports is this source's base name without
// extension, and the line is matched loosely because it is the macro's own.
TEST_F(DefaultHandlerTest, CheckSitesReachItThroughTheSlot) {
    LogRecorder recorder;
    CHECKF("through the slot");
    const auto lines = recorder.texts(NS_CORE::LOG_CRIT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex("GASSERT failed at core_defaultfailurehandler_test:"
                                        "[0-9]+ \\(CHECKF\\) \\(through the slot\\)"));
    EXPECT_THAT(takeReport(), HasSubstr("ASSERT core_defaultfailurehandler_test:"));
}

// A site a peer can trigger at will: every occurrence is counted, only a burst is logged.
TEST_F(DefaultHandlerTest, RateLimitedSiteLogsABurstButCountsEveryFailure) {
    // Counters are shared across tests, so they are cleared before the burst starts and again at
    // the end so later tests begin fresh.
    NS_CORE::RateLimitedCheck::resetAll();
    LogRecorder recorder;
    int line = 0;
    // kBurst + 7 failures at one site: the first kBurst are logged, the last 7 are held back by
    // lineSuppressed yet still reported.
    for (int i = 0; i < NS_CORE::RateLimitedCheck::kBurst + 7; ++i) {
        // Set just before the macro, so it holds the macro's line, which the site lookup needs.
        line = __LINE__ + 1;
        CHECKF_RATELIMITED("peer-made failure");
    }
    EXPECT_EQ(recorder.texts(NS_CORE::LOG_CRIT).size(),
              static_cast<std::size_t>(NS_CORE::RateLimitedCheck::kBurst));
    // The site counts all kBurst + 7 failures, because a quiet site only skips its log line, never
    // its report.
    const auto site = d_ti->site("core_defaultfailurehandler_test", line);
    ASSERT_TRUE(site);
    EXPECT_EQ(site->count, NS_CORE::RateLimitedCheck::kBurst + 7);
    NS_CORE::RateLimitedCheck::resetAll();
}

TEST_F(DefaultHandlerTest, CritDisabledStillReports) {
    LogRecorder recorder;
    // CRIT is switched back on at once so no later code runs with it off; the report is sent
    // regardless.
    MasterLogger::instance().setEnabled(NS_CORE::LOG_CRIT, false);
    const bool stop = Assert::failDefault("CHECKF", "core_x", 14, 0, "quiet");
    MasterLogger::instance().setEnabled(NS_CORE::LOG_CRIT, true);
    EXPECT_FALSE(stop);
    EXPECT_THAT(recorder.labelled(), IsEmpty());
    EXPECT_EQ(takeReport(), "ASSERT core_x:14 CHECKF quiet");
}

// Exclusion needs both the exact file and the exact line: core_ex:21 and core_exx:20 are reported
// normally, while an excluded site logs EXCLUDED_ASSERT, sends nothing and drops "()" for an empty
// message.
TEST_F(DefaultHandlerTest, ExclusionTable) {
    struct Case {
        const char* file;
        int line;
        const char* message;
        const char* logged;
        const char* report;
    };
    const Case cases[] = {
        {"core_ex", 20, "msg", "CRIT EXCLUDED_ASSERT failed at core_ex:20 (CHECKF) (msg)", ""},
        {"core_ex", 20, "", "CRIT EXCLUDED_ASSERT failed at core_ex:20 (CHECKF)", ""},
        {"core_ex", 21, "m", "CRIT GASSERT failed at core_ex:21 (CHECKF) (m)",
         "ASSERT core_ex:21 CHECKF m"},
        {"core_exx", 20, "m", "CRIT GASSERT failed at core_exx:20 (CHECKF) (m)",
         "ASSERT core_exx:20 CHECKF m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
        LogRecorder recorder;
        EXPECT_FALSE(Assert::failDefault("CHECKF", c.file, c.line, 0, c.message));
        EXPECT_THAT(recorder.labelled(), ElementsAre(c.logged));
        EXPECT_EQ(takeReport(), c.report);
    }
    // The excluded site never reaches the interface's site table.
    EXPECT_FALSE(d_ti->site("core_ex", 20));
    // One log request for each of the two reported sites.
    EXPECT_TRUE(d_logSender.take());
    EXPECT_TRUE(d_logSender.take());
    EXPECT_FALSE(d_logSender.take());
}

// A null kind is handled ahead of the recursion guard and the interface: one ERROR line, no
// report, no log request and no site.
TEST_F(DefaultHandlerTest, NullKindOnlyLogsTheErrorLine) {
    LogRecorder recorder;
    EXPECT_FALSE(Assert::failDefault(nullptr, "core_x", 7, 0, "unused"));
    EXPECT_THAT(recorder.labelled(), ElementsAre("CRIT ERROR!! ASSERT failed at core_x:7"));
    EXPECT_EQ(takeReport(), "");
    EXPECT_FALSE(d_logSender.take());
    EXPECT_FALSE(d_ti->site("core_x", 7));
}

// A back-end that fails a check when it is handed the outer failure's line.
class CheckingBackEnd : public NS_CORE::LogImpl {
public:
    // Must stay equal to the line of the CHECKF in log(); adding or removing a line between here
    // and there shifts it.
    static constexpr int kCheckLine = __LINE__ + 7;  // the CHECKF in log()
    explicit CheckingBackEnd(std::shared_ptr<std::atomic<int>> lines) : d_lines(std::move(lines)) {}
    // Only lines containing "trigger" fail a check; the inner failure's own CRIT line carries
    // "inner", so it does not fire the back-end again.
    void log(std::uint32_t, std::uint32_t, const NS_CORE::LogTypeEntry*, std::uint8_t,
             const char* text, std::int32_t length) override {
        const std::string line(text, static_cast<std::size_t>(length));
        if (line.find("trigger") != std::string::npos) {
            // The counter is shared so the test can read it after handing the back-end to setImpl,
            // which the test never deletes itself.
            ++*d_lines;
            CHECKF("inner");
        }
    }

private:
    std::shared_ptr<std::atomic<int>> d_lines;
};

// Path: the outer failure logs its "trigger" line, the back-end's CHECKF comes back through the
// slot into failDefault on the same thread, finds t_failing set, writes one standard-error note
// and returns false; the outer call then finishes its report.
TEST_F(DefaultHandlerTest, FailureInsideAFailureIsNotedOnceAndTheOuterCompletes) {
    auto lines = std::make_shared<std::atomic<int>>(0);
    MasterLogger::instance().setImpl(new CheckingBackEnd(lines));
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    const bool stop = Assert::failDefault("CHECKF", "core_outer", 3, 0, "trigger");
    const std::string err = capture.text();
    // The back-end is removed before the checks so a failing expectation cannot leave it
    // installed.
    MasterLogger::instance().setImpl(nullptr);
    EXPECT_FALSE(stop);
    EXPECT_EQ(*lines, 1);
    EXPECT_EQ(err, "Assert:failDefault - recursive call\n");
    EXPECT_EQ(takeReport(), "ASSERT core_outer:3 CHECKF trigger");
    // Only the outer datagram arrived.
    EXPECT_EQ(takeReport(), "");  // the inner failure was neither logged nor reported
}

// Both calls answer false, before and after clearAssertAbort.
TEST_F(DefaultHandlerTest, AnswerIsFalseBeforeAndAfterClearingAbort) {
    EXPECT_FALSE(Assert::failDefault("CHECKF", "core_x", 30, 0, ""));
    d_ti->clearAssertAbort();
    EXPECT_FALSE(Assert::failDefault("CHECKF", "core_x", 31, 0, ""));
}

// core_ex:20 is excluded for checks, yet the alert is logged and reported: alertDefault consults
// no exclusions.
TEST_F(DefaultHandlerTest, AlertsAreLoggedAndReportedWithoutExclusions) {
    LogRecorder recorder;
    EXPECT_FALSE(Assert::alertDefault("cond", "core_ex", 20, 1, ""));
    EXPECT_FALSE(Assert::alertDefault("cond", "core_al", 4, 1, "note"));
    EXPECT_THAT(recorder.labelled(), ElementsAre("CRIT GALERT at core_ex:20 (cond)",
                                                 "CRIT GALERT at core_al:4 (cond) (note)"));
    EXPECT_EQ(takeReport(), "ALERT core_ex:20 cond ");
    EXPECT_EQ(takeReport(), "ALERT core_al:4 cond note");
}

// Puts alertDefault in the check slot, so the back-end's CHECKF comes back into alertDefault
// rather than failDefault; TearDown restores the slot.
bool alertingHandler(const char* kind, const char* file, int line, int level,
                     const std::string& message) {
    return Assert::alertDefault(kind, file, line, level, message);
}

TEST_F(DefaultHandlerTest, AlertInsideAnAlertIsNotedOnce) {
    Assert::setFailureHandler(&alertingHandler);
    auto lines = std::make_shared<std::atomic<int>>(0);
    MasterLogger::instance().setImpl(new CheckingBackEnd(lines));
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    // The "trigger" line reaches the back-end, whose check re-enters alertDefault on this thread
    // while t_alerting is set.
    const bool stop = Assert::alertDefault("k", "core_al", 5, 1, "trigger");
    const std::string err = capture.text();
    MasterLogger::instance().setImpl(nullptr);
    EXPECT_FALSE(stop);
    EXPECT_EQ(err, "Assert:alertDefault - recursive call\n");
    EXPECT_EQ(takeReport(), "ALERT core_al:5 k trigger");
}

// A check failing inside a log back-end runs under the log hub's lock and needs the test
// interface's lock; the test interface must never wait for the hub while it holds its own.
// Under the thread sanitizer a lock-order inversion between the two is reported here.
TEST(DefaultHandlerLockOrderTest, CheckInsideABackEndNeitherDeadlocksNorRecurses) {
    // Builds its own folder and interface instead of using the fixture.
    TempDir dir;
    UdpReceiver logSender;
    // A collector address that cannot be used makes every send log a WARN line.
    dir.write("settings/testing.ini",
              "[general]\nsend_address not.an.address\n[assert]\nsend true\n");
    TestInterface ti(TestInterface::Setup{dir.prefix(), logSender.port()});
    TestInterface::Replace replace(ti);
    const auto previous = Assert::failureHandler();
    Assert::setFailureHandler(&Assert::failDefault);
    auto lines = std::make_shared<std::atomic<int>>(0);
    MasterLogger::instance().setImpl(new CheckingBackEnd(lines));

    // The failing thread takes the interface's side; the logging thread's "trigger" lines make the
    // back-end fail a check under the hub's lock.
    constexpr int kRounds = 200;
    std::thread failing([] {
        // i % 5 spreads the 200 failures over sites 0 to 4, 40 each.
        for (int i = 0; i < kRounds; ++i) Assert::failDefault("CHECKF", "core_lo", i % 5, 0, "x");
    });
    std::thread logging([] {
        for (int i = 0; i < kRounds; ++i) NS_LOG_RAW(NS_CORE::LOG_WARN, "trigger %d", i);
    });
    failing.join();
    logging.join();
    MasterLogger::instance().setImpl(nullptr);
    Assert::setFailureHandler(previous);

    // Only the logging thread's lines contain "trigger"; the failing thread's lines carry "(x)".
    EXPECT_EQ(*lines, kRounds);  // each line reached the back-end once: no recursion
    std::int64_t total = 0;
    for (int line = 0; line < 5; ++line) {
        const auto site = ti.site("core_lo", line);
        ASSERT_TRUE(site);
        total += site->count;
    }
    EXPECT_EQ(total, kRounds);
    // The back-end's own check reached the test interface once per line.
    const auto inner = ti.site("core_defaultfailurehandler_test", CheckingBackEnd::kCheckLine);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->count, kRounds);
    EXPECT_EQ(inner->message, "inner");
}

}  // namespace
