/*
 * Tests three entry helpers and the process state they touch. hasDebugWord must find only an
 * exact, case-sensitive argument after the program name. onInvalidParameter must log one CRIT line
 * per call, printing "(null)" for missing texts, without raising a check. runApplication must run
 * the given main with the application name, folder table and failure handler in place, and return
 * its result. ProcessSettingsGuard snapshots the name and folder table first and restores them
 * afterwards, because runApplication changes them for the whole process.
 */
#include "core_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_globals.h"
#include "core_paths.h"
#include "core_testlog.h"

namespace {

using NS_CORE::Assert;
using NS_CORE::testing::LogRecorder;
using ::testing::ElementsAre;

TEST(EntryDebugWordTest, OnlyTheExactWordAfterTheProgramName) {
    struct Case {
        std::vector<std::string> args;
        bool found;
    };
    const Case cases[] = {
        {{"prog"}, false},
        {{"prog", "jitd"}, true},
        {{"prog", "a", "jitd", "b"}, true},
        {{"prog", "a", "b", "jitd"}, true},
        {{"jitd"}, false},  // the program's own name does not count
        {{"prog", "JITD"}, false},
        {{"prog", "jitdx"}, false},
        {{"prog", "xjitd"}, false},
        {{"prog", "jit"}, false},
        {{"prog", "\"jitd\""}, false},
    };
    for (const Case& c : cases) {
        // The copy is needed because c.args is const, and argv needs writable char* pointers into
        // strings that stay put while the call runs.
        std::vector<std::string> words = c.args;
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        EXPECT_EQ(NS_CORE::hasDebugWord(static_cast<int>(argv.size()), argv.data()), c.found)
            << ::testing::PrintToString(c.args);
    }
}

TEST(EntryInvalidParameterTest, LogsOneCritLineAndNoCheck) {
    // Both recorders exist before the calls. The zero count proves that neither call raised a
    // check, and the recorder sees every line with its level label.
    NS_CORE::AssertCapture checks;
    LogRecorder recorder;
    NS_CORE::onInvalidParameter(nullptr, nullptr, nullptr, 0, 0);
    // The wide file name comes back in the log as UTF-8: é becomes the bytes c3 a9.
    NS_CORE::onInvalidParameter(L"len > 0", L"memcpy_s", L"x\u00e9.c", 12, 0);
    EXPECT_THAT(recorder.labelled(),
                ElementsAre("CRIT Invalid parameter detected (exp=(null)) (func=(null)) "
                            "(file=(null):0)",
                            "CRIT Invalid parameter detected (exp=len > 0) (func=memcpy_s) "
                            "(file=x\xc3\xa9.c:12)"));
    EXPECT_EQ(checks.count(), 0u);
}

// runApplication sets the application name and the folder table for the whole process: put both
// back, so that later tests in this program find them as they were.
class ProcessSettingsGuard {
public:
    // rawPath reads the table without checking whether an entry is set, so an unset folder is
    // saved as empty text and no check fires.
    ProcessSettingsGuard() : d_app(NS_CORE::Globals::appName()) {
        for (std::int32_t kind = 0; kind < NS_CORE::Paths::kFolderCount; ++kind)
            d_paths.emplace_back(NS_CORE::Paths::rawPath(kind));
    }
    ~ProcessSettingsGuard() {
        NS_CORE::Globals::setAppName(d_app);
        // The table is cleared and only non-empty entries are set again, so folders unset before
        // the test end up unset again.
        NS_CORE::Paths::clear();
        for (std::int32_t kind = 0; kind < NS_CORE::Paths::kFolderCount; ++kind)
            if (!d_paths[static_cast<std::size_t>(kind)].empty())
                NS_CORE::Paths::setPath(kind, d_paths[static_cast<std::size_t>(kind)]);
    }
    ProcessSettingsGuard(const ProcessSettingsGuard&) = delete;
    ProcessSettingsGuard& operator=(const ProcessSettingsGuard&) = delete;

private:
    std::string d_app;
    std::vector<std::string> d_paths;
};

// What the program's main saw of the state runApplication set up.
struct Seen {
    int argc = 0;
    std::string app;
    std::string dumps;
    NS_CORE::AssertFailureHandler handler = nullptr;
};
// recordingMain is passed as a plain function pointer and cannot capture anything, so it reports
// through this global.
Seen s_seen;

int recordingMain(int argc, char**) {
    s_seen.argc = argc;
    s_seen.app = NS_CORE::Globals::appName();
    s_seen.dumps = NS_CORE::Paths::path(NS_CORE::Dumps);
    s_seen.handler = Assert::failureHandler();
    // A value other than 0 lets the test see that runApplication hands main's result back.
    return 3;
}

TEST(EntryRunApplicationTest, RunsMainInsideTheGlobalsAndFallsBackToThePlainHandler) {
    const ProcessSettingsGuard settings;
    const auto previous = Assert::failureHandler();
    // A known handler is installed before the run. Main should still see it, and afterwards the
    // handler should be failPlain, the one Globals' destructor installs.
    Assert::setFailureHandler(&Assert::failDefault);
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    const int result = NS_CORE::runApplication(1, argv, &recordingMain);
    const auto after = Assert::failureHandler();
    // The earlier handler is restored before any expectation runs, so a failing check here cannot
    // change what later tests get.
    Assert::setFailureHandler(previous);

    EXPECT_EQ(result, 3);
    EXPECT_EQ(s_seen.argc, 1);
    EXPECT_EQ(s_seen.app, "quellmoor");
    // setDefaults stores "work/dumps", and path() puts baseDir() and "/" in front of it, so
    // baseDir() is "." while main runs.
    EXPECT_EQ(s_seen.dumps, "./work/dumps");
    EXPECT_EQ(s_seen.handler, &Assert::failDefault);
    EXPECT_EQ(after, &Assert::failPlain);
}

}  // namespace
