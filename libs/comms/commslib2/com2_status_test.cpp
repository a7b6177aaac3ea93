/*
 * Checks that statusText maps each listed code to its text and gives the shared unhandled text for
 * any other code. It also checks that returned references keep one address across calls, and that
 * two threads racing for the first call get the same references.
 */
#include "com2_status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using NS_COM2::statusText;

TEST(StatusTextTest, EveryCodeHasItsTextAndOthersAreUnhandled) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {200, "OK"},
        {204, "No content"},
        {206, "Part"},
        {400, "Bad request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not found"},
        {408, "Request timeout"},
        {495, "Certificate error"},
        {500, "Internal server error"},
        {900, "Link down"},
        {901, "Link timeout"},
        {902, "Corrupt"},
        {0, "Unhandled status"},
        {-1, "Unhandled status"},
        {201, "Unhandled status"},
        {903, "Unhandled status"},
        {-900, "Unhandled status"},
    };
    // The code is streamed into the failure message to name the failing case.
    for (const auto& [code, text] : cases) EXPECT_EQ(statusText(code), text) << code;
}

TEST(StatusTextTest, TextsStayAtOnePlace) {
    const std::string* before = &statusText(900);
    statusText(902);
    statusText(12345);
    EXPECT_EQ(&statusText(900), before);
    // Both unknown codes return the one shared unhandled string.
    EXPECT_EQ(&statusText(1), &statusText(2));
}

// Run alone (as CTest runs each test), this makes two threads race for the first use of the
// table; the thread sanitizer build watches the race.
TEST(StatusTextTest, ThreadsRacingForTheFirstCallSeeTheSameTexts) {
    const std::int32_t codes[] = {200, 400, 495, 900, 901, 902, 7};
    std::vector<const std::string*> seen[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // t is copied into each thread and each thread writes only its own vector, so the threads
        // share nothing but statusText.
        threads[t] = std::thread([&, t] {
            for (std::int32_t code : codes) seen[t].push_back(&statusText(code));
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(seen[0].size(), seen[1].size());
    for (std::size_t i = 0; i < seen[0].size(); ++i) {
        EXPECT_EQ(seen[0][i], seen[1][i]);
        // The texts are compared by value as well as by address.
        EXPECT_EQ(*seen[0][i], statusText(codes[i]));
    }
}

}  // namespace
