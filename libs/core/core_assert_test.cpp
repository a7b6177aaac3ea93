/*
 * Tests the check machinery: level clamping, GCHECK evaluating its condition only at level 1,
 * CHECKF reporting at every level, the messages the shared entry points build, failPlain's
 * standard-error text, and the abort that follows a handler's true answer. Tests on the AssertTest
 * fixture never reach the process handler, because the fixture's AssertCapture records every
 * report. The AssertPlainTest tests save and restore the slot themselves. The death tests install
 * a stopping handler only inside the child process that EXPECT_EXIT runs.
 */
#include "core_assert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <string>
#include "core_testcapture.h"

namespace {

using NS_CORE::Assert;
using NS_CORE::AssertCapture;

// Keeps the process check level as the test found it.
class AssertTest : public ::testing::Test {
protected:
    // A test that sets level 0 would otherwise leave the GCHECKs of later tests unevaluated.
    void TearDown() override { Assert::setLevel(1); }
    // Built before each test body and destroyed after TearDown, restoring the handler it replaced.
    // Its answer stays false, so no check here stops the process.
    AssertCapture d_capture;
};

TEST_F(AssertTest, SetLevelClampsToZeroOrOne) {
    const struct {
        int given;
        int stored;
    } cases[] = {{3, 1}, {2, 1}, {1, 1}, {0, 0}, {-1, 0}, {INT_MIN, 0}, {INT_MAX, 1}};
    for (const auto& c : cases) {
        Assert::setLevel(c.given);
        EXPECT_EQ(Assert::level(), c.stored) << "given " << c.given;
    }
}

TEST_F(AssertTest, ConditionCheckAtLevelZeroIsNotEvaluated) {
    Assert::setLevel(0);
    int evaluated = 0;
    // At level 0 the macro's `level() < 1` is true, so the || short-circuits: cond never runs,
    // evaluated stays 0 and the result is true.
    const bool held = GCHECK(++evaluated == 99);
    EXPECT_TRUE(held);
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(d_capture.count(), 0u);
}

TEST_F(AssertTest, FailedConditionReportsItsSourceTextAtLevelOne) {
    int evaluated = 0;
    // At level 1 cond runs once (evaluated becomes 1, and 1 != 99). The stringized condition
    // becomes the report's kind and the file is the stem of __FILE__.
    const bool held = GCHECK(++evaluated == 99);
    EXPECT_FALSE(held);
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(d_capture.count(), 1u);
    const auto report = d_capture.reports()[0];
    EXPECT_EQ(report.kind, "++evaluated == 99");
    EXPECT_EQ(report.file, "core_assert_test");
    EXPECT_EQ(report.level, 1);
    EXPECT_EQ(report.message, "");
    EXPECT_GT(report.line, 0);

    // msg sits only in the failing branch of the ?:, so the holding check never builds its string.
    // The failing one sees evaluated == 1 and reports "count=1".
    EXPECT_TRUE(GCHECK_MSG(evaluated == 1, std::string("unused")));
    EXPECT_FALSE(GCHECK_MSG(evaluated == 2, std::string("count=") + std::to_string(evaluated)));
    ASSERT_EQ(d_capture.count(), 2u);
    EXPECT_EQ(d_capture.reports()[1].message, "count=1");
}

TEST_F(AssertTest, CheckfReachesTheHandlerAtEveryLevel) {
    for (int level : {0, 1}) {
        d_capture.clear();
        Assert::setLevel(level);
        CHECKF("plain text");
        CHECKF(std::string("built ") + std::to_string(level));
        // nullptr takes the const char* overload of messageText and becomes "".
        CHECKF(nullptr);
        const auto reports = d_capture.reports();
        ASSERT_EQ(reports.size(), 3u) << "level " << level;
        for (const auto& r : reports) {
            EXPECT_EQ(r.kind, "CHECKF");
            EXPECT_EQ(r.file, "core_assert_test");
            EXPECT_EQ(r.level, 0);
        }
        EXPECT_EQ(reports[0].message, "plain text");
        EXPECT_EQ(reports[1].message, "built " + std::to_string(level));
        EXPECT_EQ(reports[2].message, "");
    }
}

TEST_F(AssertTest, SharedEntryPointsBuildTheirMessages) {
    // reportCheckInt formats -5 as "-5". reportCheckfInt always passes level 0 and formats
    // UINT_MAX as unsigned, giving "4294967295". A null message becomes "".
    NS_CORE::reportCheckInt("kind", "somefile", 12, 1, -5);
    NS_CORE::reportCheckfInt("CHECKF", "otherfile", 13, UINT_MAX);
    NS_CORE::reportCheck("k", "f", 14, 1, nullptr);
    Assert::setLevel(0);
    // reportCheckMessage returns on 1 > 0 before the handler is fetched, so three reports remain.
    NS_CORE::reportCheckInt("skipped", "f", 15, 1, 7);  // level 1 above the check level: no call
    const auto reports = d_capture.reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "-5");
    EXPECT_EQ(reports[0].level, 1);
    EXPECT_EQ(reports[0].line, 12);
    EXPECT_EQ(reports[1].message, "4294967295");
    EXPECT_EQ(reports[1].level, 0);
    EXPECT_EQ(reports[1].file, "otherfile");
    EXPECT_EQ(reports[2].message, "");
}

// A site whose handler answers false returns its own failure value and the process goes on.
int parsePositive(int value) {
    if (value <= 0) {
        // The capture answers false, so reportCheckMessage returns and control reaches the failure
        // value.
        CHECKF(std::to_string(value));
        return -1;
    }
    return value;
}

TEST_F(AssertTest, FalseAnswerLetsTheSiteReturnItsFailureValue) {
    // Only -3 reports; 4 passes straight through, hence a count of 1.
    EXPECT_EQ(parsePositive(-3), -1);
    EXPECT_EQ(parsePositive(4), 4);
    EXPECT_EQ(d_capture.count(), 1u);
}

TEST(AssertPlainTest, WritesFileLineAndMessageToStandardError) {
    const struct {
        const char* file;
        int line;
        const char* message;
        const char* expected;
    } cases[] = {
        {"kutl_tcplisten", 76, "bad socket", "GASSERT failed at kutl_tcplisten:76 (bad socket)\n"},
        {"core_varargs", 64, "", "GASSERT failed at core_varargs:64 ()\n"},
    };
    for (const auto& c : cases) {
        NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
        // failPlain ignores kind, so the expected text holds only the file, the line and the
        // message. The parentheses appear even when the message is empty.
        const bool stop = Assert::failPlain("CHECKF", c.file, c.line, 0, c.message);
        EXPECT_EQ(capture.text(), c.expected);
        EXPECT_FALSE(stop);
    }
}

TEST(AssertPlainTest, PlainHandlerInTheSlotReportsAndContinues) {
    const auto previous = Assert::failureHandler();
    // The test has no fixture, so it swaps the slot itself and puts the old handler back before
    // its expectation.
    Assert::setFailureHandler(&Assert::failPlain);
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    EXPECT_EQ(parsePositive(0), -1);
    const std::string err = capture.text();
    Assert::setFailureHandler(previous);
    EXPECT_THAT(err,
                ::testing::MatchesRegex("GASSERT failed at core_assert_test:[0-9]+ \\(0\\)\n"));
}

TEST(AssertPlainTest, EmptyHandlerFallsBackToThePlainOne) {
    const auto previous = Assert::failureHandler();
    // setFailureHandler stores failPlain in place of null, so reportCheckMessage can call the slot
    // without testing it.
    Assert::setFailureHandler(nullptr);
    EXPECT_EQ(Assert::failureHandler(), &Assert::failPlain);
    Assert::setFailureHandler(previous);
}

bool answerStop(const char*, const char*, int, int, const std::string&) { return true; }

// A handler that asks to stop must end the process with a failure status, never with 0.
TEST(AssertDeathTest, StopAnswerAbortsTheProcess) {
    // The true answer makes reportCheckMessage call std::abort, so the child dies by SIGABRT. If
    // the stop were ignored, exit(0) would be a normal exit and KilledBySignal would fail.
    EXPECT_EXIT(
        {
            Assert::setFailureHandler(&answerStop);
            CHECKF("fatal");
            std::exit(0);  // reached only if the stop was ignored
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(AssertDeathTest, StopAnswerFromConditionCheckAbortsToo) {
    // setAnswer(true) makes record answer true. With the check level at 1 the failed GCHECK
    // reports, and the child aborts.
    EXPECT_EXIT(
        {
            AssertCapture capture;
            capture.setAnswer(true);
            const int zero = 0;
            (void)GCHECK(zero == 1);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
