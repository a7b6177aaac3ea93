// The host's network adapters with their IPv4 addresses, and the choice of the address that
// names this host to a peer: the first address of the first adapter whose first address is
// neither 127.0.0.1 nor 0.0.0.0, in the order in which the system lists its adapters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NS_UTL {

class InetInterfaces {
public:
    // An IPv4 address and mask, both in network byte order.
    struct Ipv4Net {
        std::uint32_t address = 0;
        std::uint32_t mask = 0;

        Ipv4Net() = default;
        Ipv4Net(std::uint32_t a, std::uint32_t m) : address(a), mask(m) {}
        // inet_addr of each text: an unparsable text gives 0xffffffff.
        Ipv4Net(const char* addressText, const char* maskText);

        bool isLoopback() const;  // 127.0.0.1 exactly
        bool isAny() const { return address == 0; }
        std::string addressText() const;
    };

    struct Interface {
        std::string description;
        std::string mac;          // "00-1A-2B-3C-4D-5E"
        std::string device_name;  // "\Device\NPF_<adapter name>"
        bool listed = true;
        std::vector<Ipv4Net> addresses;  // the primary address first

        // Throws std::out_of_range when the adapter has no address.
        const Ipv4Net& firstAddress() const { return addresses.at(0); }
    };

    // Loads the list.
    InetInterfaces();

    // Fills the adapter list afresh. Failures leave it as far as it was filled, after a WARN
    // line or a report.
    void load();

    const std::vector<Interface>& interfaces() const { return d_interfaces; }
    std::int32_t status() const { return d_status; }

    // The chosen adapter (a reference into the list), or null. The adapters are walked in list
    // order: one without address, or whose first address is 0.0.0.0, becomes the fallback when
    // none is held yet; one whose first address is 127.0.0.1 is passed over; the first with any
    // other first address is chosen at once. Without such an adapter, the fallback.
    const Interface* primaryInterface() const;
    // The chosen adapter's first address as dotted text; "" when none is chosen or it has no
    // address.
    std::string firstLocalAddress() const;

    // The host's first usable address as text, read from the system now.
    static std::string localAddress();
    // The same as an address in network byte order; 0 for none (and for 0.0.0.0).
    static std::uint32_t localAddressValue();

    // How long cachedLocalAddressValue() goes on answering an address it read, on the monotonic
    // clock (the kernel loop's clock).
    static constexpr std::int64_t kAddressCacheMs = 2000;
    // localAddressValue(), read from the system at most once per kAddressCacheMs. Every payload
    // connection names this host in its hello; reading the adapter lists for each one made every
    // connect, even one that never sends a byte, cost the loop about 0.2 ms. An address change
    // shows after kAddressCacheMs at most. Any thread.
    static std::uint32_t cachedLocalAddressValue();
    // The next cachedLocalAddressValue() reads the system again.
    static void forgetCachedAddress();

    // "%.2X" per byte joined by "-", at most the first 21 bytes.
    static std::string macText(const std::vector<std::uint8_t>& hardware);

private:
    std::int32_t d_status = 0;
    std::vector<Interface> d_interfaces;
};

}  // namespace NS_UTL
