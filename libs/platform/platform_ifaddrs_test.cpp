/*
 * Checks the system lists against the machine's loopback interface, then shows that an installed
 * source replaces both the lists and their result codes until it is cleared.
 */
#include "platform_ifaddrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace NS_PLATFORM;

// The machine's own lists: the loopback interface is there with 127.0.0.1 as a primary address
// of the address table, and every adapter has at least one IPv4 entry.
TEST(PlatformIfaddrs, SystemListsHoldTheLoopbackInterface) {
    std::vector<IpAddrRow> rows;
    std::vector<AdapterInfo> adapters;
    ASSERT_EQ(GetIpAddrTable(rows), 0u);
    ASSERT_EQ(GetAdaptersInfo(adapters), 0u);
    bool loopbackRow = false;
    for (const IpAddrRow& row : rows)
        loopbackRow |= row.address == htonl(INADDR_LOOPBACK) && (row.type & MIB_IPADDR_PRIMARY);
    EXPECT_TRUE(loopbackRow);
    bool loopbackAdapter = false;
    for (const AdapterInfo& a : adapters) {
        EXPECT_FALSE(a.addresses.empty()) << a.name;
        // Alias labels must be folded into their interface, so no adapter name keeps a colon.
        EXPECT_EQ(a.name.find(':'), std::string::npos) << a.name;
        for (const AdapterAddress& address : a.addresses)
            loopbackAdapter |= address.address == "127.0.0.1" && address.mask == "255.0.0.0";
    }
    EXPECT_TRUE(loopbackAdapter);
}

TEST(PlatformIfaddrs, AnInstalledSourceReplacesTheMachine) {
    AdapterLists lists;
    // A nonzero code that only the source produces shows that the answer came from the source and
    // not from the machine.
    lists.adaptersResult = 111;
    lists.adapters.push_back({"x0", "test adapter", {1, 2}, 7, {{"127.0.0.9", "255.0.0.0"}}});
    setAdapterSource([lists] { return lists; });
    std::vector<AdapterInfo> adapters;
    EXPECT_EQ(GetAdaptersInfo(adapters), 111u);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].description, "test adapter");
    // Clearing with nullptr brings back the machine's lists, whose call succeeds with 0.
    setAdapterSource(nullptr);
    EXPECT_EQ(GetAdaptersInfo(adapters), 0u);
}

}  // namespace
