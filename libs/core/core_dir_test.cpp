/*
 * Tests Dir against the real executable and against names set through the platform's module-name
 * override; TearDown clears the override and restores the starting working directory, even after a
 * failed expectation.
 */
#include "core_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "core_assert.h"
#include "core_log.h"
#include "core_testlog.h"
#include "platform_module.h"

namespace NS_CORE {
namespace {

// Empty when getcwd fails.
std::string currentDir() {
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

class DirTest : public ::testing::Test {
protected:
    void SetUp() override { d_start = currentDir(); }
    void TearDown() override {
        NS_PLATFORM::setModuleFileNameOverride(std::nullopt);
        ASSERT_EQ(::chdir(d_start.c_str()), 0);
    }
    std::string d_start;
};

TEST_F(DirTest, ModuleNameIsTheRunningProgram) {
    std::string name;
    ASSERT_TRUE(Dir::getModuleFilename(name));
    EXPECT_EQ(std::filesystem::path(name), std::filesystem::canonical("/proc/self/exe"));
    std::string dir;
    ASSERT_TRUE(Dir::getModuleDir(dir));
    EXPECT_EQ(dir + "/" + std::filesystem::path(name).filename().string(), name);
}

TEST_F(DirTest, ModuleNameLimitsAndFolderCuts) {
    // With this folder the names below come to 1023, 1024 and 1025 characters, the three sides of
    // the buffer limit.
    const std::string longDir = "/" + std::string(1012, 'd');  // 1013 characters
    struct Row {
        std::string name;
        bool fileOk;
        std::string dir;   // expected folder; empty when getModuleDir fails
        const char* warn;  // WARN expected from each call, or null
        bool checkf;       // getModuleDir reports a failed check
    };
    // Covers a deep path, a program in the root ("/"), the buffer boundary and a name with no
    // separator.
    const Row rows[] = {
        {"/opt/q/bin/vessmar", true, "/opt/q/bin", nullptr, false},
        {"/vessmar", true, "/", nullptr, false},
        {longDir + "/123456789" /* 1023 */, true, longDir, nullptr, false},
        {longDir + "/1234567890" /* 1024 */, false, "", "buffer to small", false},
        {longDir + "/12345678901" /* 1025 */, false, "", "buffer to small", false},
        {"vessmar", true, "", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.size());
        NS_PLATFORM::setModuleFileNameOverride(row.name);
        testing::LogRecorder log;
        AssertCapture capture;
        // The "unchanged" sentinels prove that a failed call leaves its output alone.
        std::string name = "unchanged";
        EXPECT_EQ(Dir::getModuleFilename(name), row.fileOk);
        EXPECT_EQ(name, row.fileOk ? row.name : "unchanged");
        std::string dir = "unchanged";
        EXPECT_EQ(Dir::getModuleDir(dir), !row.dir.empty());
        EXPECT_EQ(dir, row.dir.empty() ? "unchanged" : row.dir);
        if (row.warn) {
            // Two WARN lines: getModuleFilename is called once directly and once more inside
            // getModuleDir.
            EXPECT_EQ(log.count(LOG_WARN, "CORE::Dir::getModuleFilename - buffer to small"), 2);
        } else {
            EXPECT_EQ(log.texts(LOG_WARN).size(), 0u);
        }
        if (row.checkf) {
            ASSERT_EQ(capture.count(), 1u);
            EXPECT_EQ(capture.reports()[0].kind, "CHECKF");
            // The check reports its file as the source's base name without extension.
            EXPECT_EQ(capture.reports()[0].file, "core_dir");
            EXPECT_EQ(capture.reports()[0].message, row.name);
        } else {
            EXPECT_EQ(capture.count(), 0u);
        }
    }
}

TEST_F(DirTest, WorkingDirectoryThatCannotBeSetIsLoggedAndLeftUnchanged) {
    testing::LogRecorder log;
    // A folder under the starting directory that is not there, so chdir fails with "No such file
    // or directory".
    const std::string missing = d_start + "/no-such-folder-here";
    EXPECT_FALSE(Dir::setCurrentDir(missing));
    EXPECT_EQ(currentDir(), d_start);
    EXPECT_EQ(log.texts(LOG_WARN),
              std::vector<std::string>{"Dir::setCurrentDir: Failed to set working to '" + missing +
                                       "': No such file or directory"});
}

TEST_F(DirTest, WorkingDirectoryMovesToTheProgramFolder) {
    // Moves to "/" first so the move to the program folder is a real change.
    ASSERT_TRUE(Dir::setCurrentDir("/"));
    ASSERT_TRUE(Dir::setCurrentDirToModuleDir());
    EXPECT_EQ(std::filesystem::path(currentDir()),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST_F(DirTest, ProgramFolderThatCannotBeFoundLeavesATraceLine) {
    // 2000 characters exceed the buffer, so getModuleDir fails and setCurrentDirToModuleDir adds
    // exactly one "Log at core_dir:" trace line.
    NS_PLATFORM::setModuleFileNameOverride(std::string(2000, 'x'));
    testing::LogRecorder log;
    EXPECT_FALSE(Dir::setCurrentDirToModuleDir());
    EXPECT_EQ(currentDir(), d_start);
    EXPECT_EQ(log.count(LOG_WARN, "Log at core_dir:"), 1);
}

TEST(DirSeparatorsTest, SlashIsAlreadyNative) {
    EXPECT_EQ(Dir::toNativeSeparators("./work/dumps"), "./work/dumps");
    EXPECT_EQ(Dir::toNativeSeparators(""), "");
    // A backslash is an ordinary name character here, not a separator.
    EXPECT_EQ(Dir::toNativeSeparators("a\\b/c"), "a\\b/c");
}

}  // namespace
}  // namespace NS_CORE
