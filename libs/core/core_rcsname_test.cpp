/*
 * Checks how the release name is read from the version-control name keyword, and counts with
 * AssertCapture the CHECKF reports raised by keywords not in the expected form.
 */
#include "core_rcsname.h"

#include <gtest/gtest.h>

#include "core_assert.h"

namespace {

TEST(ReleaseNameTest, StoredKeywordGivesTheTag) {
    NS_CORE::AssertCapture checks;
    EXPECT_EQ(NS_CORE::rcsKeyword(), "$Name: tag_moorquell_1_1_final_0 $");
    EXPECT_EQ(NS_CORE::releaseName(), "tag_moorquell_1_1_final_0");
    // Equal addresses show that releaseName computes its string once and returns the same static
    // on every call.
    EXPECT_EQ(&NS_CORE::releaseName(), &NS_CORE::releaseName());
    EXPECT_EQ(checks.count(), 0u);
}

TEST(ReleaseNameTest, KeywordRules) {
    const struct {
        const char* keyword;
        const char* release;  // releaseNameFromKeyword
        const char* name;     // nameFromKeyword
        bool reported;
    } cases[] = {
        {"$Name: release_2_0 $", "2_0", "release_2_0", false},
        {"$Name: tag_x $", "tag_x", "tag_x", false},
        {"$Name:  $", "", "", false},  // expanded with an empty tag
        {"$Name: release_ $", "", "release_", false},
        {"$Name$", "$Name$", "$Name$", true},        // never expanded
        {"$Name: $", "$Name: $", "$Name: $", true},  // marker and end overlap
        {"$Name: tag", "$Name: tag", "$Name: tag", true},
        {"", "", "", true},
    };
    for (const auto& c : cases) {
        NS_CORE::AssertCapture checks;
        EXPECT_EQ(NS_CORE::releaseNameFromKeyword(c.keyword), c.release) << c.keyword;
        EXPECT_EQ(NS_CORE::nameFromKeyword(c.keyword), c.name) << c.keyword;
        const auto reports = checks.reports();
        // A malformed keyword gives two reports. releaseNameFromKeyword falls through to
        // nameFromKeyword, which reports once, and the direct nameFromKeyword call reports again;
        // a well-formed keyword gives none.
        ASSERT_EQ(reports.size(), c.reported ? 2u : 0u) << c.keyword;
        for (const auto& r : reports) {
            EXPECT_EQ(r.kind, "CHECKF");
            EXPECT_EQ(r.file, "core_rcsname");
            EXPECT_EQ(r.message, c.keyword);
        }
    }
}

}  // namespace
