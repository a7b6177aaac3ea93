#include "utl_ratelimitedline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_time.h"

namespace {

using NS_UTL::RateLimitedLine;

// What a site writes for a run of occurrences: one entry per written line, its summary.
std::vector<std::string> written(RateLimitedLine& site, int occurrences) {
    std::vector<std::string> out;
    for (int i = 0; i < occurrences; ++i) {
        std::string summary;
        if (site.admit(summary)) out.push_back(summary);
    }
    return out;
}

TEST(RateLimitedLine, BurstThenOneSummaryPerWindow) {
    NS_CORE::ManualMonotonicClock clock;
    RateLimitedLine site;
    // A flood of 10,000 in one window: the burst only.
    EXPECT_EQ(written(site, 10000), std::vector<std::string>(RateLimitedLine::kBurst, ""));
    EXPECT_EQ(site.heldBack(), 10000 - RateLimitedLine::kBurst);
    // Still inside the window: nothing.
    clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000 - 1000);
    EXPECT_TRUE(written(site, 3).empty());
    // The first occurrence after the window stands for everything held back and itself; a new
    // burst follows.
    clock.advanceMs(1000);
    const std::string summary =
        " [" + std::to_string(10000 - RateLimitedLine::kBurst + 3 + 1) + " times in 60 seconds]";
    std::vector<std::string> expected{summary};
    expected.resize(RateLimitedLine::kBurst, "");
    EXPECT_EQ(written(site, 100), expected);
    // A window without lines held back ends without a summary.
    clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000);
    RateLimitedLine quiet;
    EXPECT_EQ(written(quiet, 2), std::vector<std::string>(2, ""));
    clock.advanceMs(RateLimitedLine::kWindowSeconds * 1000);
    EXPECT_EQ(written(quiet, 1), std::vector<std::string>(1, ""));
}

TEST(RateLimitedLine, SitesCountApartAndResetAllStartsThemAfresh) {
    NS_CORE::ManualMonotonicClock clock;
    RateLimitedLine a, b;
    EXPECT_EQ(written(a, 50).size(), static_cast<std::size_t>(RateLimitedLine::kBurst));
    EXPECT_EQ(written(b, 1).size(), 1u);
    RateLimitedLine::resetAll();
    EXPECT_EQ(a.heldBack(), 0);
    EXPECT_EQ(written(a, 50), std::vector<std::string>(RateLimitedLine::kBurst, ""));
}

}  // namespace
