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
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t).addressMs, 0);
    EXPECT_FALSE(budget.blocked(a, t));
    EXPECT_EQ(budget.charge(a, t).addressMs, SourceBudget::kBackoffMs);
    EXPECT_TRUE(budget.blocked(a, t + SourceBudget::kBackoffMs - 1));
    EXPECT_EQ(budget.charge(a, t + 10).addressMs,
              0);  // a connection held from before ends meanwhile
    EXPECT_FALSE(budget.blocked(a, t + SourceBudget::kBackoffMs));
    std::int64_t expected = SourceBudget::kBackoffMs;
    for (int i = 0; i < 8; ++i) {
        t += expected;
        expected = std::min(expected * 2, SourceBudget::kBackoffMaxMs);
        // Within the window one charge is enough for the next, longer block.
        if (t < SourceBudget::kWindowMs)
            EXPECT_EQ(budget.charge(a, t).addressMs, expected) << i;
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
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t).addressMs, 0);
    std::vector<std::int64_t> series{budget.charge(a, t).addressMs};
    while (series.size() < 9) {
        t += series.back();
        EXPECT_FALSE(budget.blocked(a, t));
        EXPECT_TRUE(budget.spent(a, t));
        series.push_back(budget.charge(a, t).addressMs);
    }
    EXPECT_EQ(series, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000,
                                                 60000}));
    // Quiet for as long as the largest back-off after the block ends: a fresh start.
    t += series.back() + SourceBudget::kBackoffMaxMs;
    EXPECT_TRUE(budget.spent(a, t));
    t += 1;
    EXPECT_FALSE(budget.spent(a, t));
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) EXPECT_EQ(budget.charge(a, t).addressMs, 0);
    EXPECT_EQ(budget.charge(a, t).addressMs, SourceBudget::kBackoffMs);
}

// The window is longer than the handshake time-out: three places held to their time-out and a
// turned-away fourth, every 10 s, block the address.
TEST(SourceBudgetTest, HeldPlacesThatTimeOutCountAcrossTheTimeOut) {
    SourceBudget budget;
    const std::string a = "127.0.4.2";
    EXPECT_EQ(budget.charge(a, 0).addressMs, 0);
    EXPECT_EQ(budget.charge(a, 10000).addressMs, 0);
    EXPECT_EQ(budget.charge(a, 20000).addressMs, 0);
    EXPECT_GT(budget.charge(a, 29999).addressMs, 0);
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
    for (int i = 0; i < 100; ++i) EXPECT_EQ(budget.charge(peer, 2 + i).addressMs, 0);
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

// A full table makes room with the least recently seen record that holds nothing (its charges
// left the window, no back-off) before any that holds a charge, however long ago that was seen.
TEST(SourceBudgetTest, AFullTableLetsGoOfWhatHoldsNothingFirst) {
    SourceBudget budget;
    const std::string clean = "127.2.0.1";
    const std::string oldest = "127.2.0.2";
    budget.charge(clean, 0);
    for (int i = 0; i < SourceBudget::kBudget - 1; ++i) budget.charge(oldest, 20000);
    for (std::size_t i = 2; i < SourceBudget::kMaxTracked; ++i)
        budget.charge("127.3." + std::to_string(i / 200) + "." + std::to_string(i % 200), 20001);
    ASSERT_EQ(budget.tracked(), SourceBudget::kMaxTracked);
    EXPECT_FALSE(budget.blocked(clean, 35000));  // seen again: it holds nothing now
    budget.charge("127.2.0.3", 35001);
    EXPECT_EQ(budget.tracked(), SourceBudget::kMaxTracked);
    // The oldest charged one kept its three charges: a fourth blocks it.
    EXPECT_EQ(budget.charge(oldest, 35002).addressMs, SourceBudget::kBackoffMs);
}

// Addresses of one network share its budget: each within its own, together they close the
// network at accept (never a proven address in it); other networks are untouched. Charges
// drain from the network's level over the window.
TEST(SourceBudgetTest, ANetworkSharesOneBudget) {
    EXPECT_EQ(SourceBudget::networkOf("127.0.3.17"), "127.0.3.0/24");
    SourceBudget budget;
    budget.prove("127.0.3.200", 0);
    SourceBudget::Blocks blocks;
    int charges = 0;
    for (int i = 1; blocks.networkMs == 0 && i < 250; ++i, ++charges) {
        blocks = budget.charge("127.0.3." + std::to_string(i), 1);
        EXPECT_EQ(blocks.addressMs, 0);
    }
    EXPECT_EQ(charges, SourceBudget::kNetworkBudget);
    EXPECT_EQ(blocks.networkMs, SourceBudget::kBackoffMs);
    EXPECT_TRUE(budget.blocked("127.0.3.250", 2));
    EXPECT_FALSE(budget.blocked("127.0.3.200", 2));
    EXPECT_FALSE(budget.blocked("127.0.4.1", 2));
    EXPECT_FALSE(budget.blocked("127.0.3.250", 1 + SourceBudget::kBackoffMs));
    // As for an address, one more charge after the block blocks the network for twice as long;
    // after a quiet spell as long as the largest back-off the network has its budget again.
    EXPECT_EQ(budget.charge("127.0.3.1", 1 + SourceBudget::kBackoffMs).networkMs,
              2 * SourceBudget::kBackoffMs);
    const std::int64_t later = 2 + 3 * SourceBudget::kBackoffMs + SourceBudget::kBackoffMaxMs;
    for (int i = 1; i < SourceBudget::kNetworkBudget; ++i)
        EXPECT_EQ(budget.charge("127.0.3." + std::to_string(i), later).networkMs, 0) << i;
    EXPECT_FALSE(budget.blocked("127.0.3.250", later));
}

// How the network's budget counts, as the README states it: a burst of kNetworkBudget, then
// kNetworkBudget per window drained evenly, so that failures at a steady rate close the network
// only above that rate. Each row charges its network's addresses in turn (one address's own
// budget is never reached) at evenly spread times on the manual clock.
TEST(SourceBudgetTest, ANetworkBudgetIsABurstThenAnEvenDrain) {
    struct Row {
        const char* what;
        int charges;
        std::int64_t overMs;
        bool closed;
    };
    const Row rows[] = {
        {"64 at once", 64, 0, true},
        {"63 at once", 63, 0, false},
        {"64 over 29 s", 64, 29000, false},
        {"645 over 300 s", 645, 300000, false},
        {"2 a second for 10 minutes", 1200, 600000, false},
        {"3 a second for 80 s", 240, 80000, true},
        {"128 over 20 s", 128, 20000, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SourceBudget budget;
        bool closed = false;
        for (int i = 0; i < row.charges && !closed; ++i) {
            const std::int64_t at = 1 + (row.charges > 1 ? row.overMs * i / (row.charges - 1) : 0);
            const SourceBudget::Blocks blocks =
                budget.charge("127.0.3." + std::to_string(i % 250 + 1), at);
            EXPECT_EQ(blocks.addressMs, 0);
            closed = blocks.networkMs != 0;
        }
        EXPECT_EQ(closed, row.closed);
    }
}

}  // namespace
