/*
 * Tests how Data rebuilds its reader, control point and monitor point tables from collection
 * replies, fills in routing from panel and gateway replies, and logs reader rebuilds. The helpers
 * build a reader reply and list a table's ids in iteration order.
 */
#include "gantrel_data.h"

#include "gantrel_utils.h"

#include <gtest/gtest.h>

namespace {

using NS_GANTREL::Data;

// Wraps items into a reader collection reply, so each case can state only its list.
DHS::Readers readers(std::vector<DHS::Reader> items) {
    DHS::Readers out;
    out.Items = std::move(items);
    return out;
}

// Collects ids in the table's iteration order, which is the order of addition; comparing these
// lists also checks that order.
std::vector<std::string> ids(auto& table) {
    std::vector<std::string> out;
    for (const auto& entry : table) out.push_back(entry.id);
    return out;
}

TEST(GantrelData, onlyEnabledDevicesOfTheRightTypeAreKept) {
    Data data;
    data.addData(readers(
        {{"R1", 1, "P1", "a", true}, {"R2", 2, "P1", "b", false}, {"R3", 3, "P2", "c", true}}));
    DHS::ControlPoints cps;
    cps.Items = {
        {"C1", 1, "P1", "", true, 4}, {"C2", 2, "P1", "", true, 3}, {"C3", 3, "P1", "", false, 4}};
    data.addData(cps);
    DHS::MonitorPoints mps;
    mps.Items = {
        {"M1", 1, "P2", "", true, 3}, {"M2", 2, "P2", "", true, 1}, {"M3", 3, "P2", "", false, 3}};
    data.addData(mps);

    EXPECT_EQ(ids(data.getReaders()), (std::vector<std::string>{"R1", "R3"}));
    // Only C1 stays: C2 is enabled, but its last field is 3 rather than 4, so it is dropped like
    // the disabled C3.
    EXPECT_EQ(ids(data.getControlPoints()), (std::vector<std::string>{"C1"}));
    EXPECT_EQ(ids(data.getMonitorPoints()), (std::vector<std::string>{"M1"}));
    EXPECT_EQ(data.getReader("R2"), nullptr);
    ASSERT_NE(data.getReader("R3"), nullptr);
    EXPECT_EQ(data.getReader("R3")->num, 3);
    EXPECT_EQ(data.getReader("R3")->panel, "P2");
    EXPECT_FALSE(data.getReader("R3")->spm_id.has_value());
    EXPECT_FALSE(data.getReader("R3")->gateway.has_value());
    EXPECT_EQ(data.getReader("R3")->spm_num, 0);
    // Exact, case-sensitive keys; the caller's text ends at its first NUL.
    EXPECT_EQ(data.getReader("r1"), nullptr);
    EXPECT_EQ(data.getReader("R1 "), nullptr);
    // The four-byte key holds R1, a NUL and x, and still finds R1.
    EXPECT_NE(data.getReader(std::string("R1\0x", 4)), nullptr);
}

// A duplicate or missing id ends the rebuild: what came before stays, the
// rest of the reply is not read.
TEST(GantrelData, badIdsEndTheRebuild) {
    // kept lists the reader ids expected after the rebuild, and throws tells whether the rebuild
    // must throw.
    struct Case {
        const char* name;
        std::vector<DHS::Reader> items;
        std::vector<std::string> kept;
        bool throws;
    };
    // The third case shows that disabled entries are dropped before the id check, so a disabled
    // duplicate raises nothing.
    const Case cases[] = {
        {"duplicate",
         {{"R1", 1, "P1", "", true},
          {"R2", 2, "P1", "", true},
          {"R1", 3, "P1", "", true},
          {"R4", 4, "P1", "", true}},
         {"R1", "R2"},
         true},
        {"missing",
         {{"R1", 1, "P1", "", true}, {std::nullopt, 2, "P1", "", true}, {"R3", 3, "P1", "", true}},
         {"R1"},
         true},
        {"disabled duplicate is skipped",
         {{"R1", 1, "P1", "", true}, {"R1", 2, "P1", "", false}},
         {"R1"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Data data;
        // A table from an earlier reply: OLD is in no kept list, so the rebuild clears the table
        // before adding, even when it then throws.
        data.addData(readers({{"OLD", 9, "P9", "", true}}));
        if (c.throws)
            EXPECT_THROW(data.addData(readers(c.items)), std::exception);
        else
            EXPECT_NO_THROW(data.addData(readers(c.items)));
        EXPECT_EQ(ids(data.getReaders()), c.kept);
    }
}

TEST(GantrelData, routingComesFromPanelsThenGateways) {
    Data data;
    DHS::Panels panels;
    panels.Items = {{"P1", "S1"}, {"P2", "S2"}};
    data.addData(panels);  // before any table: changes nothing
    EXPECT_EQ(data.getReaders().size(), 0u);

    data.addData(readers(
        {{"R1", 1, "P1", "", true}, {"R2", 2, "P2", "", true}, {"R3", 3, std::nullopt, "", true}}));
    DHS::ControlPoints cps;
    cps.Items = {{"C1", 1, "P2", "", true, 4}};
    data.addData(cps);
    // Two panels with one id: the later one wins.
    panels.Items.push_back({"P1", "S1b"});
    // The reply now lists P1 twice, first with S1 and then with S1b.
    data.addData(panels);
    EXPECT_EQ(data.getReader("R1")->spm_id, "S1b");
    EXPECT_EQ(data.getReader("R2")->spm_id, "S2");
    EXPECT_EQ(data.getControlPoint("C1")->spm_id, "S2");
    EXPECT_FALSE(data.getReader("R3")->spm_id.has_value());

    // Two SPMs with one id under different gateways: the last one wins.
    DHS::Gateways gateways;
    gateways.Items = {{{{"S1b", "G1"}, {"S2", "G2"}}}, {{{"S2", "G3"}}}};
    data.addData(gateways);
    EXPECT_EQ(data.getReader("R1")->gateway, "G1");
    EXPECT_EQ(data.getReader("R2")->gateway, "G3");
    EXPECT_EQ(data.getControlPoint("C1")->gateway, "G3");
    // Without an spm_id, R3 matches no gateway entry.
    EXPECT_FALSE(data.getReader("R3")->gateway.has_value());

    // A new reader reply replaces the table; its entries wait for the next
    // panel and gateway replies.
    data.addData(readers({{"R2", 5, "P2", "", true}, {"R9", 6, "P1", "", true}}));
    EXPECT_EQ(data.getReader("R1"), nullptr);
    EXPECT_EQ(data.getReader("R2")->num, 5);
    EXPECT_FALSE(data.getReader("R2")->spm_id.has_value());
    EXPECT_FALSE(data.getReader("R2")->gateway.has_value());
    // C1 keeps its routing because only the reader table was rebuilt.
    EXPECT_EQ(data.getControlPoint("C1")->gateway, "G3");
}

// Only the reader rebuild writes a line; the control point rebuild writes none, even for an empty
// reply.
TEST(GantrelData, readerRebuildIsLogged) {
    std::vector<std::string> lines;
    NS_GANTREL::Utils::setLineSink([&](const std::string& line) { lines.push_back(line); });
    Data data;
    data.addData(readers({}));
    DHS::ControlPoints cps;
    data.addData(cps);
    // Unhooks the sink before the lambda's captured vector goes out of scope.
    NS_GANTREL::Utils::setLineSink(nullptr);
    EXPECT_EQ(lines, (std::vector<std::string>{"Data::addData(DHS::Readers)"}));
}

}  // namespace
