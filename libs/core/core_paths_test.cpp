/*
 * Checks the Paths table through its defaults, kinds outside the table and unset entries, with an
 * AssertCapture collecting the check reports each call raises. Each test starts from a cleared
 * table, so an entry is unset until setDefaults or setPath fills it.
 */
#include "core_paths.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core_assert.h"

namespace NS_CORE {
namespace {

class PathsTest : public ::testing::Test {
protected:
    // Clearing before and after keeps a table filled by one test from hiding the unset-entry
    // report another test expects.
    void SetUp() override { Paths::clear(); }
    void TearDown() override { Paths::clear(); }
};

TEST_F(PathsTest, DefaultsGiveTheFolderTableRelativeToTheWorkingDirectory) {
    Paths::setDefaults();
    struct Row {
        std::int32_t kind;
        const char* path;
        const char* name;
    };
    const Row rows[] = {
        {Assets, "./assets", "Assets"}, {Settings, "./settings", "Settings"},
        {Work, "./work", "Work"},       {Temp, "./work/tmp", "Temp"},
        {Logs, "./work/logs", "Logs"},  {Dumps, "./work/dumps", "Dumps"},
    };
    AssertCapture capture;
    for (const Row& row : rows) {
        EXPECT_EQ(Paths::path(row.kind), row.path) << row.name;
        EXPECT_EQ(Paths::folderName(row.kind), row.name);
    }
    // No read of a default entry or name raises a check.
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(PathsTest, KindOutsideTheTableThrowsForPathsAndGivesQuestionMarkForNames) {
    Paths::setDefaults();
    // 6 is one past Dumps; -1 tests the lower bound.
    for (std::int32_t kind : {6, 7, 1000, -1}) {
        EXPECT_THROW(Paths::path(kind), std::out_of_range) << kind;
        EXPECT_THROW(Paths::setPath(kind, "x"), std::out_of_range) << kind;
        AssertCapture capture;
        EXPECT_EQ(Paths::folderName(kind), "?");
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.reports()[0].kind, "CHECKF");
        EXPECT_EQ(capture.reports()[0].file, "core_paths");
        EXPECT_EQ(capture.reports()[0].message, "");
    }
}

TEST_F(PathsTest, UnsetEntryIsReportedWithTheFolderNameAndReadsEmpty) {
    // The unset report is raised at level 1, so the test needs that level to start with.
    ASSERT_EQ(Assert::level(), 1);
    AssertCapture capture;
    // An unset entry reads as empty, leaving only the "./" prefix.
    EXPECT_EQ(Paths::path(Logs), "./");
    ASSERT_EQ(capture.count(), 1u);
    const auto report = capture.reports()[0];
    EXPECT_EQ(report.kind, "pi.is_set");
    EXPECT_EQ(report.file, "core_paths");
    EXPECT_EQ(report.level, 1);
    EXPECT_EQ(report.message, "Logs");

    // At level 0 the same read is silent.
    Assert::setLevel(0);
    EXPECT_EQ(Paths::path(Settings), "./");
    // Level 1 is restored so later tests start where this one did.
    Assert::setLevel(1);
    EXPECT_EQ(capture.count(), 1u);
}

TEST_F(PathsTest, SetPathReplacesOneEntryOnly) {
    Paths::setDefaults();
    Paths::setPath(Dumps, "elsewhere/d");
    EXPECT_EQ(Paths::path(Dumps), "./elsewhere/d");
    EXPECT_EQ(Paths::path(Logs), "./work/logs");
}

}  // namespace
}  // namespace NS_CORE
