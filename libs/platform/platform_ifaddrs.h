// The adapter lists of the IP Helper, over getifaddrs().
//
// Two lists, as the system code reads them: the IPv4 address table (one row per address with
// the primary flag) and the adapters with their names, descriptions, hardware addresses and
// IPv4 address/mask texts, in the order the system lists them. On Linux an adapter is an
// interface (its "eth0:1"-style alias labels folded into it), listed in the order getifaddrs
// first names it; an alias label's addresses are not primary; an interface without IPv4
// address carries the single entry 0.0.0.0, as the IP Helper reports such an adapter.
//
// Tests install a source of their own and so test the selection rules without touching the
// machine's interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace NS_PLATFORM {

inline constexpr std::uint32_t ERROR_SUCCESS_IPH = 0;
inline constexpr std::uint32_t ERROR_NO_DATA_IPH = 232;
inline constexpr std::uint16_t MIB_IPADDR_PRIMARY = 0x0001;

struct IpAddrRow {
    std::uint32_t address = 0;  // network byte order
    std::uint32_t mask = 0;     // network byte order
    std::uint32_t index = 0;    // the adapter's interface index
    std::uint16_t type = 0;     // MIB_IPADDR_PRIMARY and others
};

struct AdapterAddress {
    std::string address;  // dotted IPv4 text
    std::string mask;     // dotted IPv4 text
};

struct AdapterInfo {
    std::string name;  // the system's adapter identifier
    std::string description;
    std::vector<std::uint8_t> hardware;
    std::uint32_t index = 0;
    std::vector<AdapterAddress> addresses;  // in the system's order
};

// What a source answers: both lists and the result code of each call (0 for success).
struct AdapterLists {
    std::uint32_t tableResult = ERROR_SUCCESS_IPH;
    std::vector<IpAddrRow> table;
    std::uint32_t adaptersResult = ERROR_SUCCESS_IPH;
    std::vector<AdapterInfo> adapters;
};

using AdapterSource = std::function<AdapterLists()>;

// The address table; 0 or the failure code.
std::uint32_t GetIpAddrTable(std::vector<IpAddrRow>& rows);
// The adapters in the system's order; 0 or the failure code.
std::uint32_t GetAdaptersInfo(std::vector<AdapterInfo>& adapters);

// Replaces the machine's lists for the whole process (tests); an empty source restores them.
void setAdapterSource(AdapterSource source);
// The machine's lists, read now.
AdapterLists systemAdapterLists();

}  // namespace NS_PLATFORM
