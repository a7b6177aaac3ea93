#include "vessmar_sourcebudget.h"

#include <algorithm>

namespace NS_VESSMAR {

bool SourceBudget::blocked(const std::string& address, std::int64_t now) {
    auto found = d_records.find(address);
    if (found == d_records.end()) return false;
    if (proven(address, now)) return false;
    found->second.lastSeenMs = now;
    return now < found->second.blockedUntilMs;
}

bool SourceBudget::spent(const std::string& address, std::int64_t now) const {
    auto found = d_records.find(address);
    if (found == d_records.end()) return false;
    const Record& record = found->second;
    return (record.count == kBudget && now - record.charges[0] < kWindowMs) ||
           atBackoffLevel(record, now);
}

bool SourceBudget::atBackoffLevel(const Record& record, std::int64_t now) {
    if (record.backoffMs == 0) return false;
    const std::int64_t last = record.count > 0 ? record.charges[record.count - 1] : 0;
    return now - std::max(record.blockedUntilMs, last) <= kBackoffMaxMs;
}

void SourceBudget::makeRoom(std::int64_t now) {
    // The least recent address is forgotten; one that is blocked now is kept if it can be.
    auto oldest = d_records.end();
    for (auto it = d_records.begin(); it != d_records.end(); ++it) {
        if (oldest == d_records.end()) {
            oldest = it;
            continue;
        }
        const bool free = it->second.blockedUntilMs <= now;
        const bool oldestFree = oldest->second.blockedUntilMs <= now;
        if (free > oldestFree ||
            (free == oldestFree && it->second.lastSeenMs < oldest->second.lastSeenMs))
            oldest = it;
    }
    if (oldest != d_records.end()) d_records.erase(oldest);
}

std::int64_t SourceBudget::charge(const std::string& address, std::int64_t now) {
    if (proven(address, now)) return 0;
    if (d_records.size() >= kMaxTracked && d_records.count(address) == 0) makeRoom(now);
    Record& record = d_records[address];
    record.lastSeenMs = now;
    // A quiet spell as long as the largest back-off forgives the past.
    if (!atBackoffLevel(record, now)) record.backoffMs = 0;
    // Charges that left the window go; the newest stays, the oldest makes room for it.
    int kept = 0;
    for (int i = 0; i < record.count; ++i)
        if (now - record.charges[i] < kWindowMs) record.charges[kept++] = record.charges[i];
    record.count = kept;
    if (record.count == kBudget) {
        std::copy(record.charges + 1, record.charges + kBudget, record.charges);
        --record.count;
    }
    record.charges[record.count++] = now;
    // A block already running is not made longer: the next one after it is. An address at its
    // back-off level has no budget left, however long its last block outlasted the window.
    if ((record.count < kBudget && record.backoffMs == 0) || now < record.blockedUntilMs) return 0;
    record.backoffMs =
        record.backoffMs == 0 ? kBackoffMs : std::min(record.backoffMs * 2, kBackoffMaxMs);
    record.blockedUntilMs = now + record.backoffMs;
    return record.backoffMs;
}

void SourceBudget::prove(const std::string& address, std::int64_t now) {
    d_records.erase(address);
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

}  // namespace NS_VESSMAR
