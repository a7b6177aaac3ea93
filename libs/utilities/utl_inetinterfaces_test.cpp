/*
 * Tests InetInterfaces against adapter lists injected through NS_PLATFORM::setAdapterSource, plus
 * one run on the machine's own lists. InjectedLists installs a source for its lifetime and removes
 * it on destruction, so each test sees only its own adapters. The cases cover choosing the host
 * address, putting the primary address first, the adapter texts, both failure paths and the
 * time-limited cache driven by a manual monotonic clock.
 */
#include "utl_inetinterfaces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_time.h"
#include "platform_ifaddrs.h"

namespace {

using NS_PLATFORM::AdapterInfo;
using NS_PLATFORM::AdapterLists;
using NS_UTL::InetInterfaces;

// Calls MasterLogger::instance() during static initialisation, before any test runs; the bool only
// gives the call a place to happen.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

std::uint32_t ip(const char* text) {
    in_addr in{};
    // The result is ignored: an unparsable text leaves the zeroed 0.
    inet_pton(AF_INET, text, &in);
    return in.s_addr;
}

AdapterInfo adapter(const char* name, std::vector<const char*> addresses) {
    AdapterInfo a;
    a.name = name;
    a.description = std::string("adapter ") + name;
    // Each address gets the mask 255.255.0.0.
    for (const char* address : addresses) a.addresses.push_back({address, "255.255.0.0"});
    return a;
}

// The adapter lists a test hands to the platform; primary: the addresses of the table marked
// primary.
class InjectedLists {
public:
    InjectedLists(std::vector<AdapterInfo> adapters, std::vector<const char*> primary) {
        d_lists.adapters = std::move(adapters);
        // One table row per primary address, flagged primary, so load can match it to the
        // adapters' texts.
        for (const char* address : primary)
            d_lists.table.push_back(
                {ip(address), ip("255.255.0.0"), 1, NS_PLATFORM::MIB_IPADDR_PRIMARY});
        install();
    }
    explicit InjectedLists(AdapterLists lists) : d_lists(std::move(lists)) { install(); }
    // A null source sends later loads back to the system lists.
    ~InjectedLists() { NS_PLATFORM::setAdapterSource(nullptr); }

private:
    void install() {
        // The lambda holds its own copy of the lists, returned afresh at each load.
        NS_PLATFORM::setAdapterSource([lists = d_lists] { return lists; });
    }
    AdapterLists d_lists;
};

TEST(InetInterfaces, Selection) {
    struct Case {
        const char* name;
        std::vector<AdapterInfo> adapters;
        std::string text;
        std::uint32_t value;
    };
    const std::vector<Case> cases = {
        {"every adapter starts with 127.0.0.1",
         {adapter("a", {"127.0.0.1"}), adapter("b", {"127.0.0.1", "127.0.3.3"})},
         "",
         0},
        {"the only adapter has 0.0.0.0", {adapter("a", {"0.0.0.0"})}, "0.0.0.0", 0},
        {"the first usable adapter wins over later ones and over fallbacks",
         {adapter("lo", {"127.0.0.1"}), adapter("none", {}), adapter("any", {"0.0.0.0"}),
          adapter("x", {"127.0.4.4"}), adapter("y", {"127.0.5.5"})},
         "127.0.4.4",
         ip("127.0.4.4")},
        {"an adapter without address is the first fallback",
         {adapter("none", {}), adapter("any", {"0.0.0.0"})},
         "",
         0},
        {"no adapter at all", {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const char*> primary;
        // Marking every address primary keeps each adapter's addresses in the given order, so only
        // the adapter choice is tested.
        for (const AdapterInfo& a : c.adapters)
            for (const auto& address : a.addresses) primary.push_back(address.address.c_str());
        InjectedLists lists(c.adapters, primary);
        const InetInterfaces list;
        EXPECT_EQ(list.interfaces().size(), c.adapters.size());
        EXPECT_EQ(list.firstLocalAddress(), c.text);
        // The static calls load their own list and must agree with the instance.
        EXPECT_EQ(InetInterfaces::localAddress(), c.text);
        EXPECT_EQ(InetInterfaces::localAddressValue(), c.value);
    }
}

TEST(InetInterfaces, PrimaryAddressComesFirst) {
    InjectedLists lists({adapter("a", {"127.0.2.9", "127.0.0.5", "127.0.6.6"}),
                         adapter("b", {"127.0.7.7", "127.0.8.8"})},
                        {"127.0.0.5"});
    const InetInterfaces list;
    ASSERT_EQ(list.interfaces().size(), 2u);
    std::vector<std::string> a, b;
    for (const auto& net : list.interfaces()[0].addresses) a.push_back(net.addressText());
    for (const auto& net : list.interfaces()[1].addresses) b.push_back(net.addressText());
    EXPECT_EQ(a, (std::vector<std::string>{"127.0.0.5", "127.0.2.9", "127.0.6.6"}));
    // Neither address primary: the last one first.
    EXPECT_EQ(b, (std::vector<std::string>{"127.0.8.8", "127.0.7.7"}));
    EXPECT_EQ(list.interfaces()[0].firstAddress().mask, ip("255.255.0.0"));
    // The pointer is into the list itself, so it equals the element's address.
    EXPECT_EQ(list.primaryInterface(), &list.interfaces()[0]);
    EXPECT_EQ(list.firstLocalAddress(), "127.0.0.5");
}

TEST(InetInterfaces, AdapterTexts) {
    AdapterInfo a = adapter("{4D36E972-E325}", {"127.0.0.2"});
    a.hardware = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef};
    InjectedLists lists({a}, {"127.0.0.2"});
    const InetInterfaces list;
    ASSERT_EQ(list.interfaces().size(), 1u);
    const InetInterfaces::Interface& item = list.interfaces()[0];
    EXPECT_EQ(item.mac, "00-1A-2B-3C-4D-EF");
    EXPECT_EQ(item.device_name, "\\Device\\NPF_{4D36E972-E325}");
    EXPECT_EQ(item.description, "adapter {4D36E972-E325}");
    EXPECT_TRUE(item.listed);
    // 30 bytes are cut to 21: 21 pairs and 20 dashes.
    EXPECT_EQ(InetInterfaces::macText(std::vector<std::uint8_t>(30, 0xab)).size(), 21u * 3 - 1);
    EXPECT_EQ(InetInterfaces::macText({}), "");

    const InetInterfaces::Interface empty;
    EXPECT_THROW(empty.firstAddress(), std::out_of_range);
    // inet_addr gives all ones for a text it cannot parse.
    EXPECT_EQ(InetInterfaces::Ipv4Net("not an address", "255.0.0.0").address, 0xffffffffu);
    EXPECT_TRUE(InetInterfaces::Ipv4Net("127.0.0.1", "255.0.0.0").isLoopback());
    EXPECT_FALSE(InetInterfaces::Ipv4Net("127.0.0.2", "255.0.0.0").isLoopback());
}

TEST(InetInterfaces, Failures) {
    NS_CORE::AssertCapture checks;
    {
        // The adapters cannot be listed: a WARN line and an empty list.
        AdapterLists failing;
        // This adapter must not appear: a failed listing keeps nothing.
        failing.adaptersResult = 111;
        failing.adapters.push_back(adapter("a", {"127.0.0.9"}));
        InjectedLists lists(failing);
        NS_CORE::testing::LogRecorder log;
        const InetInterfaces list;
        EXPECT_TRUE(list.interfaces().empty());
        EXPECT_EQ(list.status(), 111);
        EXPECT_EQ(
            log.labelled(),
            std::vector<std::string>{"WARN NS_UTL::InetInterfaces::load - failed with error: 111"});
    }
    // The listing failure is logged, not reported.
    EXPECT_EQ(checks.count(), 0u);
    {
        // The address table cannot be read: a report, and no address counts as primary.
        AdapterLists noTable;
        noTable.tableResult = 122;
        noTable.adapters.push_back(adapter("a", {"127.0.0.9", "127.0.0.8"}));
        InjectedLists lists(noTable);
        const InetInterfaces list;
        ASSERT_EQ(list.interfaces().size(), 1u);
        EXPECT_EQ(list.interfaces()[0].firstAddress().addressText(), "127.0.0.8");
    }
    // The unreadable table raised the one report.
    EXPECT_EQ(checks.count(), 1u);
}

// The address for the hello is read at most once per kAddressCacheMs on the monotonic clock:
// asking again meanwhile reads no list, and a changed address shows once the time is over.
TEST(InetInterfaces, CachedAddressIsReadOncePerLifetime) {
    NS_CORE::ManualMonotonicClock clock;
    int reads = 0;
    const char* current = "127.0.4.4";
    // The source counts each call and hands back whichever address current points to at that
    // moment.
    NS_PLATFORM::setAdapterSource([&] {
        ++reads;
        AdapterLists lists;
        lists.adapters.push_back(adapter("a", {current}));
        return lists;
    });
    // Clears any answer cached by earlier tests.
    InetInterfaces::forgetCachedAddress();
    EXPECT_EQ(InetInterfaces::cachedLocalAddressValue(), ip("127.0.4.4"));
    const int afterFirst = reads;
    EXPECT_GT(afterFirst, 0);
    current = "127.0.5.5";
    // 1999 ms after the read the cached address is still answered, though the source has changed.
    clock.advanceMs(InetInterfaces::kAddressCacheMs - 1);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(InetInterfaces::cachedLocalAddressValue(), ip("127.0.4.4"));
    EXPECT_EQ(reads, afterFirst);
    clock.advanceMs(1);
    EXPECT_EQ(InetInterfaces::cachedLocalAddressValue(), ip("127.0.5.5"));
    // The second read costs as many source calls as the first.
    EXPECT_EQ(reads, 2 * afterFirst);
    // A clock set back (as a test may do) does not keep an old answer for ever.
    current = "127.0.6.6";
    // The clock now sits 10 ms before the stored read time, which the cache treats as expired.
    clock.advanceMs(-10);
    EXPECT_EQ(InetInterfaces::cachedLocalAddressValue(), ip("127.0.6.6"));
    // Removing the source and the cached answer keeps later tests on the system lists.
    NS_PLATFORM::setAdapterSource(nullptr);
    InetInterfaces::forgetCachedAddress();
}

// The machine's own list loads without reports; whatever it chooses is not 127.0.0.1.
TEST(InetInterfaces, TheMachineListLoads) {
    NS_CORE::AssertCapture checks;
    const InetInterfaces list;
    EXPECT_EQ(list.status(), 0);
    EXPECT_FALSE(list.interfaces().empty());
    EXPECT_NE(list.firstLocalAddress(), "127.0.0.1");
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
