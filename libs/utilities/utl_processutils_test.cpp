/*
 * Tests ProcessUtils against real shell commands. It checks the exit code start stores for a clean
 * exit, an explicit code and a signal. It checks the WARN line and the untouched code when the
 * program is missing, silence when logging is turned off, and a child from create that the test
 * waits on and releases itself.
 */
#include "utl_processutils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_testlog.h"

using NS_CORE::LOG_WARN;
using NS_UTL::ProcessUtils;

namespace {

TEST(ProcessUtils, StartWaitsAndStoresTheExitCode) {
    struct Case {
        const char* line;
        NS_PLATFORM::DWORD code;
    };
    // A shell that sends itself SIGTERM (15) is expected to report 128 + 15 = 143 as its exit
    // code.
    const std::vector<Case> cases = {
        {"/bin/sh -c \"exit 0\"", 0},
        {"/bin/sh -c \"exit 42\"", 42},
        {"/bin/sh -c \"kill -TERM $$\"", 128 + 15},
    };
    for (const Case& c : cases) {
        // This sentinel matches no case, so a code that start never stored shows up as a mismatch.
        NS_PLATFORM::DWORD code = 12345;
        EXPECT_EQ(ProcessUtils::start(c.line, code), ProcessUtils::Ran) << c.line;
        EXPECT_EQ(code, c.code) << c.line;
    }
}

TEST(ProcessUtils, MissingProgramIsLoggedWithTheSystemText) {
    NS_CORE::testing::LogRecorder log;
    NS_PLATFORM::DWORD code = 12345;
    EXPECT_EQ(ProcessUtils::start("no_such_program_here", code), ProcessUtils::NotCreated);
    // NotCreated returns before any exit code is read, so the sentinel must survive.
    EXPECT_EQ(code, 12345u);
    EXPECT_EQ(log.texts(LOG_WARN),
              std::vector<std::string>{
                  "UTL::ProcessUtils - failed to start 'no_such_program_here': File not found"});
}

TEST(ProcessUtils, FailureLineCanBeLeftOut) {
    NS_CORE::testing::LogRecorder log;
    NS_PLATFORM::PROCESS_INFORMATION info{};
    EXPECT_FALSE(ProcessUtils::create("no_such_program_here", info, false));
    EXPECT_TRUE(log.texts().empty());
}

TEST(ProcessUtils, CreateHandsBackARunningChild) {
    NS_PLATFORM::PROCESS_INFORMATION info{};
    ASSERT_TRUE(ProcessUtils::create("/bin/sh -c \"exit 5\"", info));
    EXPECT_EQ(NS_PLATFORM::WaitForSingleObject(info.hProcess, NS_PLATFORM::INFINITE),
              NS_PLATFORM::WAIT_OBJECT_0);
    NS_PLATFORM::DWORD code = 0;
    EXPECT_TRUE(NS_PLATFORM::GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 5u);
    ProcessUtils::closeHandles(info);
    EXPECT_EQ(info.hProcess, nullptr);
}

}  // namespace
