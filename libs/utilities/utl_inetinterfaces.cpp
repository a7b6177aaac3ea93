/*
 * Builds the list of network adapters from the platform's adapter list and IPv4 address table, and
 * picks the address that names this host. load first collects the addresses the table marks
 * primary, then copies each adapter with its MAC text, device name and addresses, the primary one
 * first. primaryInterface and firstLocalAddress choose from that list; localAddress and
 * localAddressValue load a fresh list per call, and cachedLocalAddressValue keeps the last value
 * in a process-wide cache guarded by a mutex.
 */
#include "utl_inetinterfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>
#include <set>

#include "core_assert.h"
#include "core_log.h"
#include "core_time.h"
#include "platform_ifaddrs.h"

namespace NS_UTL {

// A null text is replaced by the empty text before inet_addr sees it.
InetInterfaces::Ipv4Net::Ipv4Net(const char* addressText, const char* maskText)
    : address(inet_addr(addressText != nullptr ? addressText : "")),
      mask(inet_addr(maskText != nullptr ? maskText : "")) {}

bool InetInterfaces::Ipv4Net::isLoopback() const { return address == htonl(INADDR_LOOPBACK); }

std::string InetInterfaces::Ipv4Net::addressText() const {
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    // A failed conversion gives the empty text.
    if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return std::string();
    return text;
}

InetInterfaces::InetInterfaces() { load(); }

std::string InetInterfaces::macText(const std::vector<std::uint8_t>& hardware) {
    std::string out;
    // Capped at 21 bytes, each but the last followed by a dash: 6 bytes give 17 characters, 30
    // bytes give 21*3-1 = 62.
    const std::size_t n = hardware.size() < 21 ? hardware.size() : 21;
    for (std::size_t i = 0; i < n; ++i)
        out +=
            NS_CORE::format(i + 1 < n ? "%.2X-" : "%.2X", static_cast<std::uint32_t>(hardware[i]));
    return out;
}

void InetInterfaces::load() {
    // Cleared first, so a failure below leaves an empty list rather than the previous one.
    d_interfaces.clear();

    // The primary addresses, as dotted texts.
    std::set<std::string> primary;
    std::vector<NS_PLATFORM::IpAddrRow> rows;
    const std::uint32_t tableResult = NS_PLATFORM::GetIpAddrTable(rows);
    // An unreadable table is reported but does not stop the load; every adapter then goes without
    // a primary address.
    if (tableResult != 0) {
        CHECKF(NS_CORE::format("%u", tableResult));
    } else {
        // Stored as dotted text so it can be matched against the adapters' address texts.
        for (const NS_PLATFORM::IpAddrRow& row : rows)
            if (row.type & NS_PLATFORM::MIB_IPADDR_PRIMARY)
                primary.insert(Ipv4Net(row.address, row.mask).addressText());
    }

    std::vector<NS_PLATFORM::AdapterInfo> adapters;
    const std::uint32_t result = NS_PLATFORM::GetAdaptersInfo(adapters);
    // Failure to list adapters records the code in status() and returns with the list empty.
    if (result != 0) {
        d_status = static_cast<std::int32_t>(result);
        NS_LOG_CTX(NS_CORE::LOG_WARN, "NS_UTL::InetInterfaces::load", "failed with error: %d",
                   static_cast<std::int32_t>(result));
        return;
    }
    d_status = 0;
    for (const NS_PLATFORM::AdapterInfo& adapter : adapters) {
        Interface item;
        item.description = adapter.description;
        item.mac = macText(adapter.hardware);
        item.device_name = "\\Device\\NPF_" + adapter.name;
        // The primary entry first (else the last entry), the others in list order.
        std::size_t first = adapter.addresses.size();
        // Worked order: addresses A, B, C with B primary give B, A, C; with none primary, first
        // becomes the last index and gives C, A, B. An empty list leaves first equal to the size,
        // so nothing is added.
        for (std::size_t i = 0; i < adapter.addresses.size(); ++i) {
            if (primary.count(adapter.addresses[i].address) != 0) {
                first = i;
                break;
            }
        }
        if (first == adapter.addresses.size() && !adapter.addresses.empty())
            first = adapter.addresses.size() - 1;
        if (first < adapter.addresses.size()) {
            const auto& a = adapter.addresses[first];
            item.addresses.emplace_back(a.address.c_str(), a.mask.c_str());
        }
        for (std::size_t i = 0; i < adapter.addresses.size(); ++i) {
            if (i == first) continue;
            const auto& a = adapter.addresses[i];
            item.addresses.emplace_back(a.address.c_str(), a.mask.c_str());
        }
        d_interfaces.push_back(std::move(item));
    }
}

// The returned pointer is into d_interfaces and stays valid until the next load or the object's
// end.
const InetInterfaces::Interface* InetInterfaces::primaryInterface() const {
    const Interface* fallback = nullptr;
    for (const Interface& item : d_interfaces) {
        if (item.addresses.empty()) {
            if (fallback == nullptr) fallback = &item;
            continue;
        }
        const Ipv4Net& first = item.addresses.front();
        if (first.isLoopback()) continue;
        if (first.isAny()) {
            if (fallback == nullptr) fallback = &item;
            continue;
        }
        return &item;
    }
    return fallback;
}

std::string InetInterfaces::firstLocalAddress() const {
    const Interface* chosen = primaryInterface();
    // A fallback adapter without addresses still gives the empty text.
    if (chosen == nullptr || chosen->addresses.empty()) return std::string();
    return chosen->addresses.front().addressText();
}

// A temporary list is loaded per call, so every call reads the system lists anew.
std::string InetInterfaces::localAddress() { return InetInterfaces().firstLocalAddress(); }

std::uint32_t InetInterfaces::localAddressValue() {
    const std::string text = localAddress();
    if (text.empty()) return 0;
    in_addr in{};
    // An unparsable text gives 0 rather than a partial value.
    if (inet_pton(AF_INET, text.c_str(), &in) != 1) return 0;
    return in.s_addr;
}

namespace {

// State shared by every thread: whether value holds an answer, when it was read on the monotonic
// clock, and the answer.
struct AddressCache {
    std::mutex mutex;
    bool valid = false;
    std::int64_t readAtMs = 0;
    std::uint32_t value = 0;
};

// Never destroyed: connections on other threads may ask during exit.
AddressCache& addressCache() {
    static AddressCache* s_cache = new AddressCache;
    return *s_cache;
}

}  // namespace

std::uint32_t InetInterfaces::cachedLocalAddressValue() {
    AddressCache& cache = addressCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const std::int64_t now = NS_CORE::monotonicMs();
        // Worked case: read at 1000 ms, a call at 2999 is answered from the cache and one at 3000
        // reads again; now below readAtMs, from a clock set back, also forces a read.
        if (cache.valid && now - cache.readAtMs < kAddressCacheMs && now >= cache.readAtMs)
            return cache.value;
    }
    // Read outside the lock: other threads go on answering the old value meanwhile.
    const std::uint32_t value = localAddressValue();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.valid = true;
    // The time is taken after the read, so the answer's age starts when it was obtained; threads
    // that read at once each store, and the last one stays.
    cache.readAtMs = NS_CORE::monotonicMs();
    cache.value = value;
    return value;
}

void InetInterfaces::forgetCachedAddress() {
    AddressCache& cache = addressCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Only valid is cleared; the old value stays until the next read replaces it.
    cache.valid = false;
}

}  // namespace NS_UTL
