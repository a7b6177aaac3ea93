#include "vessmar_sourcebudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using NS_VESSMAR::SourceBudget;

// The budget, then back-offs that double with each further charge after one ends; the count is
// kept across a block, and a charge while blocked does not lengthen the block.
TEST(SourceBudgetTest, BackOffsDoubleAndTheCountOutlastsTheBlock) {
    SourceBudget budget;
    std::int64_t t = 0;
    const std::string a = "127.0.4.1";
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t), 0);
    EXPECT_FALSE(budget.blocked(a, t));
    EXPECT_EQ(budget.charge(a, t), SourceBudget::kBackoffMs);
    EXPECT_TRUE(budget.blocked(a, t + SourceBudget::kBackoffMs - 1));
    EXPECT_EQ(budget.charge(a, t + 10), 0);  // a connection held from before ends meanwhile
    EXPECT_FALSE(budget.blocked(a, t + SourceBudget::kBackoffMs));
    std::int64_t expected = SourceBudget::kBackoffMs;
    for (int i = 0; i < 8; ++i) {
        t += expected;
        expected = std::min(expected * 2, SourceBudget::kBackoffMaxMs);
        // Within the window one charge is enough for the next, longer block.
        if (t < SourceBudget::kWindowMs)
            EXPECT_EQ(budget.charge(a, t), expected) << i;
        else
            break;
    }
}

// An address that fails once after each block ends is blocked again for twice as long, up to
// the largest back-off, even once a block outlasts the window; only a quiet spell as long as
// the largest back-off after a block starts it again from its full budget and the first back-off.
TEST(SourceBudgetTest, TheBackOffKeepsDoublingToItsLargest) {
    SourceBudget budget;
    const std::string a = "127.0.4.3";
    std::int64_t t = 0;
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t), 0);
    std::vector<std::int64_t> series{budget.charge(a, t)};
    while (series.size() < 9) {
        t += series.back();
        EXPECT_FALSE(budget.blocked(a, t));
        EXPECT_TRUE(budget.spent(a, t));
        series.push_back(budget.charge(a, t));
    }
    EXPECT_EQ(series, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                                 60000}));
    // Quiet for as long as the largest back-off after the block ends: a fresh start.
    t += series.back() + SourceBudget::kBackoffMaxMs;
    EXPECT_TRUE(budget.spent(a, t));
    t += 1;
    EXPECT_FALSE(budget.spent(a, t));
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t), 0);
    EXPECT_EQ(budget.charge(a, t), SourceBudget::kBackoffMs);
}

// The window is longer than the handshake time-out: three places held to their time-out and a
// turned-away fourth, every 10 s, block the address.
TEST(SourceBudgetTest, HeldPlacesThatTimeOutCountAcrossTheTimeOut) {
    SourceBudget budget;
    const std::string a = "127.0.4.2";
    EXPECT_EQ(budget.charge(a, 0), 0);
    EXPECT_EQ(budget.charge(a, 10000), 0);
    EXPECT_EQ(budget.charge(a, 20000), 0);
    EXPECT_GT(budget.charge(a, 29999), 0);
}

// A proven address is forgiven and never closed at accept; at most a few addresses are
// proven, the least recently proven going first; after a long quiet spell nothing is kept.
TEST(SourceBudgetTest, ProvenAddressesAreNeverClosedAtAccept) {
    SourceBudget budget;
    const std::string peer = "127.0.0.1";
    for (int i = 0; i < SourceBudget::kBudget; ++i) budget.charge(peer, 0);
    EXPECT_TRUE(budget.blocked(peer, 1));
    budget.prove(peer, 1);
    EXPECT_FALSE(budget.blocked(peer, 1));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(budget.charge(peer, 2 + i), 0);
    EXPECT_FALSE(budget.blocked(peer, 200));
    for (std::size_t i = 0; i < SourceBudget::kMaxProven; ++i)
        budget.prove("127.0.5." + std::to_string(i + 1), 300 + static_cast<std::int64_t>(i));
    EXPECT_FALSE(budget.proven(peer, 400));
    EXPECT_TRUE(budget.proven("127.0.5.1", 400));
    EXPECT_FALSE(budget.proven("127.0.5.1", 300 + SourceBudget::kProvenForMs));
}

// Memory stays bounded however many addresses come; a blocked address outlives the others.
TEST(SourceBudgetTest, TracksABoundedNumberOfAddresses) {
    SourceBudget budget;
    const std::string blocked = "127.0.6.1";
    for (int i = 0; i < SourceBudget::kBudget; ++i) budget.charge(blocked, 0);
    for (std::size_t i = 0; i < 2 * SourceBudget::kMaxTracked; ++i)
        budget.charge("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1);
    EXPECT_LE(budget.tracked(), SourceBudget::kMaxTracked);
    EXPECT_TRUE(budget.blocked(blocked, 2));
}

}  // namespace
