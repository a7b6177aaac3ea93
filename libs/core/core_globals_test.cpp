/*
 * Tests Globals' ownership of the log back-end. While a Globals lives, its back-end receives the
 * log lines. Destroying the Globals deletes the back-end, silences logging and leaves failed
 * checks with failPlain, which writes to standard error. A null back-end installs the default one
 * and deletes the back-end installed before it. CountingImpl reports through pointers to the
 * test's own locals, so its line count and its destruction can still be read after the object is
 * gone.
 */
#include "core_globals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_testcapture.h"

namespace NS_CORE {
namespace {

// A back-end that counts its lines and notes its own destruction.
class CountingImpl : public LogImpl {
public:
    CountingImpl(int* lines, bool* destroyed) : d_lines(lines), d_destroyed(destroyed) {}
    ~CountingImpl() override { *d_destroyed = true; }
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*,
             std::int32_t) override {
        ++*d_lines;
    }

private:
    int* d_lines;
    bool* d_destroyed;
};

bool recordingHandler(const char*, const char*, int, int, const std::string&) { return false; }

TEST(GlobalsTest, OwnsTheBackEndWhileAliveAndHandsChecksToTheStandardErrorHandlerAfter) {
    int lines = 0;
    bool destroyed = false;
    // This handler is set before the scope opens, so the test can see the destructor replace it
    // with failPlain.
    Assert::setFailureHandler(&recordingHandler);
    {
        DefaultGlobals globals(new CountingImpl(&lines, &destroyed));
        NS_LOG_RAW(LOG_CRIT, "while alive");
        EXPECT_EQ(lines, 1);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(Assert::failureHandler(), &Assert::failPlain);
    NS_LOG_RAW(LOG_CRIT, "after");
    // The count stays 1: after destruction the "after" line reaches no back-end, not even the
    // deleted counter.
    EXPECT_EQ(lines, 1);

    // Standard error is captured because failPlain writes failed checks there, naming the file
    // stem and the message.
    NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
    CHECKF("late check");
    const std::string err = capture.text();
    EXPECT_NE(err.find("GASSERT failed at core_globals_test:"), std::string::npos) << err;
    EXPECT_NE(err.find("(late check)"), std::string::npos) << err;
}

TEST(GlobalsTest, NullBackEndInstallsTheDefaultOne) {
    int lines = 0;
    bool destroyed = false;
    MasterLogger::instance().setImpl(new CountingImpl(&lines, &destroyed));
    {
        Globals globals(nullptr);
        // The constructor's setImpl has already deleted the counter, before any line is logged.
        EXPECT_TRUE(destroyed);  // the one installed before went
        NS_LOG_RAW(LOG_CRIT, "nowhere");
    }
    // The "nowhere" line went to the default back-end, so the deleted counter saw nothing.
    EXPECT_EQ(lines, 0);
}

TEST(GlobalsTest, AppNameIsEmptyUntilSet) {
    EXPECT_EQ(Globals::appName(), "");
    Globals::setAppName("quellmoor");
    EXPECT_EQ(Globals::appName(), "quellmoor");
    // The name is reset to empty so that later tests find it as this test did.
    Globals::setAppName("");
}

}  // namespace
}  // namespace NS_CORE
