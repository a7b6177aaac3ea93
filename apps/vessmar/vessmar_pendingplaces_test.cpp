#include "vessmar_pendingplaces.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using NS_VESSMAR::PendingPlaces;

std::string stranger(std::size_t i) { return "127.0.7." + std::to_string(i + 1); }

// Every place held by young strangers: another stranger is turned away, a newcomer from a
// proven address takes a stranger's place at once; past the grace a stranger gets one too, from
// the address that holds the most. A proven place is nobody's victim.
TEST(PendingPlacesTest, WhoGivesWayToWhom) {
    PendingPlaces places;
    std::uint64_t id = 1;
    for (std::size_t i = 0; places.size() < PendingPlaces::kMaxPlaces; ++i)
        for (std::size_t k = 0; k < (i == 0 ? 4u : 2u) && places.size() < PendingPlaces::kMaxPlaces;
             ++k)
            places.add(id++, stranger(i), false, 0);
    EXPECT_FALSE(places.placeFor("127.0.8.1", false, 10).admit);
    const auto proven = places.placeFor("127.0.0.1", true, 10);
    ASSERT_TRUE(proven.admit);
    EXPECT_TRUE(proven.victim.has_value());
    const auto late = places.placeFor("127.0.8.1", false, PendingPlaces::kGraceMs);
    ASSERT_TRUE(late.admit && late.victim);
    EXPECT_EQ(places.addressOf(*late.victim), stranger(0));

    // A proven address holds more places; at its share its own give way first, but only past
    // their grace (one may be the peer's before it signs), and a verified one never.
    PendingPlaces own;
    for (std::uint64_t i = 1; i <= PendingPlaces::kMaxPerProvenAddress; ++i)
        own.add(i, "127.0.0.1", true, 0);
    own.setStage(1, PendingPlaces::Stage::SignatureVerified, 0);
    EXPECT_FALSE(own.placeFor("127.0.0.1", true, PendingPlaces::kGraceMs - 1).admit);
    EXPECT_FALSE(own.anyPastGrace("127.0.0.1", PendingPlaces::kGraceMs - 1));
    for (int i = 0; i < 50; ++i) {
        const auto d = own.placeFor("127.0.0.1", true, PendingPlaces::kGraceMs);
        ASSERT_TRUE(d.admit && d.victim);
        EXPECT_NE(*d.victim, 1u);
    }
    EXPECT_FALSE(own.placeFor("127.0.0.1", false, 0).admit);  // a stranger waits for the grace
}

TEST(PendingPlacesTest, TheSignatureDeadlineRunsFromTheInit) {
    PendingPlaces places;
    places.add(1, "127.0.7.1", false, 0);
    places.add(2, "127.0.7.1", false, 0);
    places.setStage(1, PendingPlaces::Stage::InitReceived, 5000);
    EXPECT_TRUE(places.overdue(5000 + PendingPlaces::kSignatureDeadlineMs - 1).empty());
    EXPECT_EQ(places.overdue(5000 + PendingPlaces::kSignatureDeadlineMs),
              std::vector<std::uint64_t>{1});
    places.setStage(1, PendingPlaces::Stage::SignatureVerified, 6000);
    EXPECT_TRUE(places.overdue(60000).empty());
}

}  // namespace
