/*
 * Builds the two IP Helper lists from a single getifaddrs() walk and hands them out through
 * GetIpAddrTable and GetAdaptersInfo, each of which reads a fresh AdapterLists and moves out only
 * the list it answers. A source set by setAdapterSource, guarded by one mutex, replaces that walk
 * for every later call until an empty source is set again.
 */
#include "platform_ifaddrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace NS_PLATFORM {

namespace {

std::mutex s_source_mutex;
AdapterSource s_source;

// Any address that is null or not IPv4 (for example a missing netmask) gives the text 0.0.0.0.
std::string dotted(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return "0.0.0.0";
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return "0.0.0.0";
    return text;
}

std::uint32_t rawAddress(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
}

// Finds the adapter by interface name or appends a new one, so labels such as eth0:1 fold into
// eth0 and adapters keep the order in which they first appear; the returned reference is valid
// only until the next push_back.
AdapterInfo& adapterNamed(std::vector<AdapterInfo>& adapters, const std::string& name) {
    for (AdapterInfo& a : adapters)
        if (a.name == name) return a;
    AdapterInfo fresh;
    fresh.name = name;
    fresh.description = name;
    fresh.index = if_nametoindex(name.c_str());
    adapters.push_back(std::move(fresh));
    return adapters.back();
}

AdapterLists currentLists() {
    {
        // The installed source runs while this lock is held, so setAdapterSource waits for a
        // running source to return; the system walk below runs after the lock is released.
        std::lock_guard<std::mutex> lock(s_source_mutex);
        if (s_source) return s_source();
    }
    return systemAdapterLists();
}

}  // namespace

AdapterLists systemAdapterLists() {
    AdapterLists lists;
    ifaddrs* all = nullptr;
    // On failure both result codes carry errno and both lists stay empty.
    if (getifaddrs(&all) != 0) {
        lists.tableResult = static_cast<std::uint32_t>(errno);
        lists.adaptersResult = lists.tableResult;
        return lists;
    }
    for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const std::string label = entry->ifa_name;
        // With no colon, find gives npos and substr keeps the whole label as the name.
        const std::size_t colon = label.find(':');
        const std::string name = label.substr(0, colon);
        AdapterInfo& adapter = adapterNamed(lists.adapters, name);
        // The adapter is created before this check, so an interface listed without any address
        // still appears.
        if (entry->ifa_addr == nullptr) continue;
        // A packet-family entry supplies the hardware address, sll_halen bytes long.
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            adapter.hardware.assign(link->sll_addr, link->sll_addr + link->sll_halen);
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            adapter.addresses.push_back({dotted(entry->ifa_addr), dotted(entry->ifa_netmask)});
            IpAddrRow row;
            row.address = rawAddress(entry->ifa_addr);
            row.mask = rawAddress(entry->ifa_netmask);
            row.index = adapter.index;
            // Only a label without an alias suffix marks its row primary: "eth0" gives
            // MIB_IPADDR_PRIMARY, "eth0:1" gives 0.
            row.type = colon == std::string::npos ? MIB_IPADDR_PRIMARY : 0;
            lists.table.push_back(row);
        }
    }
    freeifaddrs(all);
    for (AdapterInfo& adapter : lists.adapters)
        if (adapter.addresses.empty()) adapter.addresses.push_back({"0.0.0.0", "0.0.0.0"});
    return lists;
}

std::uint32_t GetIpAddrTable(std::vector<IpAddrRow>& rows) {
    AdapterLists lists = currentLists();
    rows = std::move(lists.table);
    return lists.tableResult;
}

std::uint32_t GetAdaptersInfo(std::vector<AdapterInfo>& adapters) {
    AdapterLists lists = currentLists();
    adapters = std::move(lists.adapters);
    return lists.adaptersResult;
}

void setAdapterSource(AdapterSource source) {
    std::lock_guard<std::mutex> lock(s_source_mutex);
    s_source = std::move(source);
}

}  // namespace NS_PLATFORM
