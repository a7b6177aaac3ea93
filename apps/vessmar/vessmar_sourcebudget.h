// The handshake budget of each source address. Every charge (a handshake that failed, a
// newcomer turned away or dropped for want of room, and without a pinned key each admitted
// connection) is remembered for kWindowMs; when an address has kBudget charges within
// the window, its connections are closed at accept for a back-off that doubles with each
// further block (kBackoffMs .. kBackoffMaxMs). Neither the count nor the back-off is cleared by
// a block: one more charge after the back-off blocks it again, for twice as long, even after a
// block longer than the window. Only a quiet spell of kBackoffMaxMs after the block and the last
// charge starts the address again from its full budget and kBackoffMs. The window is longer
// than the handshake time-out, so that connections held until they time out count too.
//
// Each charge counts against the address's network too (an IPv4 /24; the listener takes IPv4
// only): kNetworkBudget charges within the window, as a level that drains evenly over it, close
// the whole network at accept with back-offs as above. Thousands of addresses in a few networks
// so share one budget, and cannot shed it by being more than the table holds.
//
// With a pinned peer key, the address from which the peer's signature verified is forgiven
// and proven for kProvenForMs from its latest proof: it is never closed at accept here, by its
// own failures or its network's, and its failures are not charged. Without one nothing proves
// anything and nothing is forgiven.
//
// Memory is bounded and an update costs the same whether the address is known or not: at most
// kMaxTracked addresses and kMaxNetworks networks, the least recently seen going first, one
// whose charges have all left the window and that is at no back-off level before one that
// holds something, and one that is blocked now kept while others can go. At most kMaxProven
// proven addresses (the least recently proven goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace NS_VESSMAR {

class SourceBudget {
public:
    static constexpr int kBudget = 4;
    static constexpr std::int64_t kWindowMs = 30000;
    static constexpr std::int64_t kBackoffMs = 1000;
    static constexpr std::int64_t kBackoffMaxMs = 60000;
    static constexpr std::size_t kMaxTracked = 4096;
    static constexpr int kNetworkBudget = 64;
    static constexpr std::size_t kMaxNetworks = 4096;
    static constexpr std::int64_t kProvenForMs = 24ll * 3600 * 1000;
    static constexpr std::size_t kMaxProven = 4;

    // The back-offs one charge started (0: none).
    struct Blocks {
        std::int64_t addressMs = 0;
        std::int64_t networkMs = 0;
    };

    // The network of an address, as a log line names it ("127.0.3.0/24"); the address itself
    // when it is no IPv4 address.
    static std::string networkOf(const std::string& address);

    // True while the address's connections are to be closed at accept, for its own charges or
    // its network's; never for a proven one.
    bool blocked(const std::string& address, std::int64_t now);
    // The address has kBudget charges within the window, or is at a back-off level (blocked or
    // not).
    bool spent(const std::string& address, std::int64_t now) const;
    // One charge against the address and its network (none against a proven address).
    Blocks charge(const std::string& address, std::int64_t now);
    // The pinned peer proved itself from the address (again): proven for kProvenForMs from now.
    void prove(const std::string& address, std::int64_t now);
    bool proven(const std::string& address, std::int64_t now) const;
    // The address proven most recently (empty: none proven now).
    const std::string& latestProven(std::int64_t now) const;
    // The proven addresses with the time of their latest proof, the most recent first.
    std::vector<std::pair<std::string, std::int64_t>> provenAddresses(std::int64_t now) const;

    std::size_t tracked() const { return d_addresses.size(); }
    std::size_t trackedNetworks() const { return d_networks.size(); }

private:
    struct AddressRecord {
        // The latest charges within the window, oldest first (never more than kBudget).
        std::int64_t charges[kBudget] = {};
        int count = 0;
        std::int64_t blockedUntilMs = 0;
        std::int64_t backoffMs = 0;  // the last back-off given; 0: none yet
        std::int64_t lastChargeMs = 0;
        bool holdsNothing(std::int64_t now) const;
    };
    struct NetworkRecord {
        double level = 0;  // charges, draining kNetworkBudget per kWindowMs
        std::int64_t levelMs = 0;
        std::int64_t blockedUntilMs = 0;
        std::int64_t backoffMs = 0;
        std::int64_t lastChargeMs = 0;
        bool holdsNothing(std::int64_t now) const;
    };

    // Records by key, least recently seen first out: those that hold nothing before the others,
    // a blocked one passed over while others can go. Adding to a full table costs what a known
    // key does.
    template <typename Record>
    class Table {
    public:
        explicit Table(std::size_t capacity) : d_capacity(capacity) {}
        Record* find(const std::string& key);
        const Record* find(const std::string& key) const;
        // The key's record, if known, seen now.
        Record* seen(const std::string& key, std::int64_t now);
        // The key's record (a new one when unknown), seen now and about to be charged.
        Record& touch(const std::string& key, std::int64_t now);
        void erase(const std::string& key);
        std::size_t size() const { return d_index.size(); }

    private:
        struct Node {
            std::string key;
            Record record;
            bool holdsNothing = false;  // as of its last touch
        };
        using List = std::list<Node>;
        void makeRoom(std::int64_t now);

        std::size_t d_capacity;
        List d_empty;  // records that held nothing when last seen, least recent first
        List d_held;   // the others, least recent first
        std::unordered_map<std::string, typename List::iterator> d_index;
    };

    template <typename Record>
    static bool atBackoffLevel(const Record& record, std::int64_t now);
    // The back-off a charge past the budget starts (0: none, or one is running).
    template <typename Record>
    static std::int64_t block(Record& record, bool spent, std::int64_t now);

    Table<AddressRecord> d_addresses{kMaxTracked};
    Table<NetworkRecord> d_networks{kMaxNetworks};
    std::unordered_map<std::string, std::int64_t> d_proven;  // address -> latest proof
};

}  // namespace NS_VESSMAR
