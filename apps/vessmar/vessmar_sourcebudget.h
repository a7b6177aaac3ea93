// The handshake budget of each source address. Every charge (a handshake that failed, a
// newcomer turned away or dropped for want of room, and without a pinned peer key every
// handshake answered) is remembered for kWindowMs; when an address has kBudget charges within
// the window, its connections are closed at accept for a back-off that doubles with each
// further block (kBackoffMs .. kBackoffMaxMs). Neither the count nor the back-off is cleared by
// a block: one more charge after the back-off blocks it again, for twice as long, even after a
// block longer than the window. Only a quiet spell of kBackoffMaxMs after the block and the last
// charge starts the address again from its full budget and kBackoffMs. The window is longer
// than the handshake time-out, so that connections held until they time out count too.
//
// With a pinned peer key, the address from which the peer's signature verified is forgiven
// and proven for kProvenForMs: it is never closed at accept here, since a co-tenant there is
// held by the pending places alone. Without one nothing proves anything and nothing is
// forgiven.
//
// Memory is bounded: at most kMaxTracked addresses (the least recent goes first, blocked ones
// are kept while others can go) and kMaxProven proven ones (the least recently proven goes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace NS_VESSMAR {

class SourceBudget {
public:
    static constexpr int kBudget = 4;
    static constexpr std::int64_t kWindowMs = 30000;
    static constexpr std::int64_t kBackoffMs = 1000;
    static constexpr std::int64_t kBackoffMaxMs = 60000;
    static constexpr std::size_t kMaxTracked = 4096;
    static constexpr std::int64_t kProvenForMs = 24ll * 3600 * 1000;
    static constexpr std::size_t kMaxProven = 4;

    // True while the address's connections are to be closed at accept; never for a proven one.
    bool blocked(const std::string& address, std::int64_t now);
    // The address has kBudget charges within the window, or is at a back-off level (blocked or
    // not).
    bool spent(const std::string& address, std::int64_t now) const;
    // One charge against the address; the back-off it started (0: none).
    std::int64_t charge(const std::string& address, std::int64_t now);
    // The pinned peer proved itself from the address.
    void prove(const std::string& address, std::int64_t now);
    bool proven(const std::string& address, std::int64_t now) const;

    std::size_t tracked() const { return d_records.size(); }

private:
    struct Record {
        // The latest charges within the window, oldest first (never more than kBudget).
        std::int64_t charges[kBudget] = {};
        int count = 0;
        std::int64_t blockedUntilMs = 0;
        std::int64_t backoffMs = 0;  // the last back-off given; 0: none yet
        std::int64_t lastSeenMs = 0;
    };
    void makeRoom(std::int64_t now);
    // A block was given and no quiet spell has forgiven it since.
    static bool atBackoffLevel(const Record& record, std::int64_t now);

    std::unordered_map<std::string, Record> d_records;
    std::unordered_map<std::string, std::int64_t> d_proven;  // address -> when proven
};

}  // namespace NS_VESSMAR
