/*
 * Keeps a record of charges for each source address and for each /24 network in two bounded
 * tables, and a small map of proven addresses beside them. charge() touches both tables, keeps the
 * address's charges within the window and fills the network's draining level, and starts a
 * back-off once either is spent. blocked() answers by checking proven first, then renewing the
 * address's and its network's recency through seen(). Each Table keeps its records in two lists
 * that are evicted from the front, with a hash index pointing into them. prove() drops the
 * address's charge record and timestamps it in d_proven.
 */
#include "vessmar_sourcebudget.h"

#include <algorithm>

namespace NS_VESSMAR {

namespace {
// Blocked records passed over at the front of the table before the front one goes anyway: a
// table full of blocked addresses still costs a bounded look per newcomer.
constexpr int kBlockedPassedOver = 8;
}  // namespace

// ---- the table ------------------------------------------------------------------------------

template <typename Record>
Record* SourceBudget::Table<Record>::find(const std::string& key) {
    // A plain lookup that leaves the node where it is, so queries such as spent() do not change
    // eviction order; only seen and touch renew a record.
    auto found = d_index.find(key);
    return found == d_index.end() ? nullptr : &found->second->record;
}

template <typename Record>
const Record* SourceBudget::Table<Record>::find(const std::string& key) const {
    auto found = d_index.find(key);
    return found == d_index.end() ? nullptr : &found->second->record;
}

template <typename Record>
Record* SourceBudget::Table<Record>::seen(const std::string& key, std::int64_t now) {
    auto found = d_index.find(key);
    if (found == d_index.end()) return nullptr;
    auto node = found->second;
    const bool holdsNothing = node->record.holdsNothing(now);
    List& to = holdsNothing ? d_empty : d_held;
    // The node's stored flag names the list it is in now; splice moves it to the tail of the list
    // that fits its state at this moment, and the iterator held in d_index stays valid across the
    // move.
    to.splice(to.end(), node->holdsNothing ? d_empty : d_held, node);
    node->holdsNothing = holdsNothing;
    return &node->record;
}

template <typename Record>
Record& SourceBudget::Table<Record>::touch(const std::string& key, std::int64_t now) {
    auto found = d_index.find(key);
    if (found != d_index.end()) {
        // Touched to be charged: it holds something from now on.
        auto node = found->second;
        d_held.splice(d_held.end(), node->holdsNothing ? d_empty : d_held, node);
        node->holdsNothing = false;
        return node->record;
    }
    // Room is made before the insert, so the table never holds more than its capacity.
    if (d_index.size() >= d_capacity) makeRoom(now);
    d_held.push_back(Node{key, Record{}, false});
    auto node = std::prev(d_held.end());
    d_index.emplace(key, node);
    return node->record;
}

template <typename Record>
void SourceBudget::Table<Record>::erase(const std::string& key) {
    auto found = d_index.find(key);
    if (found == d_index.end()) return;
    (found->second->holdsNothing ? d_empty : d_held).erase(found->second);
    d_index.erase(found);
}

template <typename Record>
void SourceBudget::Table<Record>::makeRoom(std::int64_t now) {
    List* from = &d_empty;
    if (d_empty.empty()) {
        // Nothing is empty, so a held record must go.
        from = &d_held;
        // The least recent goes, unless it is blocked now and another can go instead.
        for (int n = 0; n < kBlockedPassedOver && d_held.size() > 1; ++n) {
            const Record& front = d_held.front().record;
            // Example: the front is blocked until 5000 and now is 3000, so it is rotated to the
            // back and the next one is tried; after 8 such rotations the front goes even while
            // blocked. The size check keeps a lone record from being rotated against itself.
            if (front.holdsNothing(now) || now >= front.blockedUntilMs) break;
            d_held.splice(d_held.end(), d_held, d_held.begin());
        }
    }
    // Both lists can be empty here only if the capacity is zero.
    if (from->empty()) return;
    // The index entry is erased first because its key is read from the node that pop_front
    // destroys.
    d_index.erase(from->front().key);
    from->pop_front();
}

// ---- records --------------------------------------------------------------------------------

template <typename Record>
bool SourceBudget::atBackoffLevel(const Record& record, std::int64_t now) {
    // Example: a back-off of 4000, blocked until 10000 and last charged at 20000 still counts at
    // now 80000 (60000 <= 60000), but no longer at 80001.
    return record.backoffMs != 0 &&
           now - std::max(record.blockedUntilMs, record.lastChargeMs) <= kBackoffMaxMs;
}

template <typename Record>
std::int64_t SourceBudget::block(Record& record, bool spent, std::int64_t now) {
    // A block already running is not made longer: the next one after it is.
    if (!spent || now < record.blockedUntilMs) return 0;
    // Back-offs run 1000, 2000, 4000, … 32000, and then stay at 60000.
    record.backoffMs =
        record.backoffMs == 0 ? kBackoffMs : std::min(record.backoffMs * 2, kBackoffMaxMs);
    record.blockedUntilMs = now + record.backoffMs;
    return record.backoffMs;
}

bool SourceBudget::AddressRecord::holdsNothing(std::int64_t now) const {
    // Charges are kept oldest first, so only the newest one needs checking against the window.
    return (count == 0 || now - charges[count - 1] >= kWindowMs) && !atBackoffLevel(*this, now);
}

bool SourceBudget::NetworkRecord::holdsNothing(std::int64_t now) const {
    return now - lastChargeMs >= kWindowMs && !atBackoffLevel(*this, now);
}

// ---- the budget -----------------------------------------------------------------------------

std::string SourceBudget::networkOf(const std::string& address) {
    const std::size_t last = address.rfind('.');
    if (last == std::string::npos || address.find(':') != std::string::npos) return address;
    return address.substr(0, last) + ".0/24";
}

bool SourceBudget::blocked(const std::string& address, std::int64_t now) {
    // A proven address returns before seen(), so it does not renew any table entry.
    if (proven(address, now)) return false;
    const AddressRecord* record = d_addresses.seen(address, now);
    if (record != nullptr && now < record->blockedUntilMs) return true;
    const NetworkRecord* network = d_networks.seen(networkOf(address), now);
    return network != nullptr && now < network->blockedUntilMs;
}

bool SourceBudget::spent(const std::string& address, std::int64_t now) const {
    const AddressRecord* record = d_addresses.find(address);
    if (record == nullptr) return false;
    // A full array is spent only while its oldest charge is still inside the window.
    return (record->count == kBudget && now - record->charges[0] < kWindowMs) ||
           atBackoffLevel(*record, now);
}

SourceBudget::Blocks SourceBudget::charge(const std::string& address, std::int64_t now) {
    Blocks blocks;
    if (proven(address, now)) return blocks;

    AddressRecord& record = d_addresses.touch(address, now);
    // A quiet spell as long as the largest back-off forgives the past.
    if (!atBackoffLevel(record, now)) record.backoffMs = 0;
    // Charges that left the window go; the newest stays, the oldest makes room for it.
    int kept = 0;
    // Example with window 30000: charges at 0, 10000, 20000 and 29000 at now 35000 drop the one at
    // 0, keep 3, append the new charge to make 4, and so the address is blocked.
    for (int i = 0; i < record.count; ++i)
        if (now - record.charges[i] < kWindowMs) record.charges[kept++] = record.charges[i];
    record.count = kept;
    // The array already holds kBudget in-window charges, so the oldest is shifted out and it never
    // overflows.
    if (record.count == kBudget) {
        std::copy(record.charges + 1, record.charges + kBudget, record.charges);
        --record.count;
    }
    record.charges[record.count++] = now;
    record.lastChargeMs = now;
    // An address at its back-off level has no budget left, however long its last block
    // outlasted the window.
    blocks.addressMs = block(record, record.count == kBudget || record.backoffMs != 0, now);

    NetworkRecord& network = d_networks.touch(networkOf(address), now);
    if (!atBackoffLevel(network, now)) network.backoffMs = 0;
    // The level leaks at 64 per 30000 ms. Example: a level of 10 set at 0 and charged at 3000
    // drains 6.4, giving 3.6 + 1 = 4.6. A new record drains from time 0, is clamped to 0 and
    // starts at 1.
    const double drained = static_cast<double>(now - network.levelMs) * kNetworkBudget / kWindowMs;
    network.level = std::max(0.0, network.level - drained) + 1;
    network.levelMs = now;
    network.lastChargeMs = now;
    blocks.networkMs =
        block(network, network.level >= kNetworkBudget || network.backoffMs != 0, now);
    return blocks;
}

void SourceBudget::prove(const std::string& address, std::int64_t now) {
    d_addresses.erase(address);
    // Only a new address evicts, and then it is the oldest proof, found by a linear scan over at
    // most kMaxProven entries; proving an address again only updates its time.
    if (d_proven.size() >= kMaxProven && d_proven.count(address) == 0) {
        auto oldest =
            std::min_element(d_proven.begin(), d_proven.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        d_proven.erase(oldest);
    }
    d_proven[address] = now;
}

bool SourceBudget::proven(const std::string& address, std::int64_t now) const {
    auto found = d_proven.find(address);
    return found != d_proven.end() && now - found->second < kProvenForMs;
}

const std::string& SourceBudget::latestProven(std::int64_t now) const {
    // A static empty string, so the reference returned when nothing is proven stays valid for the
    // caller.
    static const std::string s_none;
    const std::pair<const std::string, std::int64_t>* latest = nullptr;
    for (const auto& entry : d_proven)
        if (now - entry.second < kProvenForMs &&
            (latest == nullptr || entry.second > latest->second ||
             (entry.second == latest->second && entry.first < latest->first)))
            latest = &entry;
    return latest == nullptr ? s_none : latest->first;
}

std::vector<std::pair<std::string, std::int64_t>> SourceBudget::provenAddresses(
    std::int64_t now) const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [address, when] : d_proven)
        if (now - when < kProvenForMs) out.emplace_back(address, when);
    // The newest proof comes first, with ties ordered by address, the same order latestProven
    // picks from.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return out;
}

}  // namespace NS_VESSMAR
