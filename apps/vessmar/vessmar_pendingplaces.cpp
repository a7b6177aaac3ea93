/*
 * Keeps one record per waiting connection in a vector and answers, without changing it, whether a
 * newcomer may take a place and which record must be removed first. placeFor weighs the newcomer's
 * address share and the total, then picks a victim through pickFrom or pickFromFullest. The caller
 * removes the victim and then calls add. setStage only moves a record forward, and the time it
 * first reaches InitReceived drives overdue. A record whose signature has verified is never picked
 * as a victim.
 */
#include "vessmar_pendingplaces.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core_wrapper.h"

namespace NS_VESSMAR {

std::size_t PendingPlaces::countFrom(const std::string& address) const {
    return static_cast<std::size_t>(std::count_if(
        d_places.begin(), d_places.end(), [&](const Place& p) { return p.address == address; }));
}

// Skips verified places just as pickFrom does, so true means pickFrom(address, pastGrace) would
// find a candidate.
bool PendingPlaces::anyPastGrace(const std::string& address, std::int64_t now) const {
    return std::any_of(d_places.begin(), d_places.end(), [&](const Place& p) {
        return p.address == address && p.stage != Stage::SignatureVerified &&
               now - p.acceptedMs >= kGraceMs;
    });
}

// Scans linearly and returns the first match; an unknown id gives an empty string.
std::string PendingPlaces::addressOf(std::uint64_t id) const {
    for (const Place& p : d_places)
        if (p.id == id) return p.address;
    return std::string();
}

template <typename Pred>
std::optional<std::uint64_t> PendingPlaces::pickFrom(const std::string& address, Pred pred) const {
    // Every eligible id is gathered first so the pick is drawn from all of them, its index coming
    // from randomBelow(candidates.size()).
    std::vector<std::uint64_t> candidates;
    for (const Place& p : d_places)
        if (p.address == address && p.stage != Stage::SignatureVerified && pred(p))
            candidates.push_back(p.id);
    if (candidates.empty()) return std::nullopt;
    return candidates[NS_CORE::Wrapper::randomBelow(static_cast<std::int32_t>(candidates.size()))];
}

template <typename Pred>
std::optional<std::uint64_t> PendingPlaces::pickFromFullest(const std::string& newcomer,
                                                            Pred pred) const {
    // The newcomer's own address counts with the one it brings.
    std::unordered_map<std::string, std::size_t> held;
    // Example: three places from A and one from B, with a newcomer from B, gives A=3 and B=2, so A
    // is tried first.
    for (const Place& p : d_places) ++held[p.address];
    ++held[newcomer];
    std::vector<std::pair<std::size_t, std::string>> byCount;
    byCount.reserve(held.size());
    for (auto& [from, n] : held) byCount.emplace_back(n, from);
    // Addresses that hold as many go in random order.
    for (std::size_t k = byCount.size(); k > 1; --k)
        std::swap(byCount[k - 1],
                  byCount[NS_CORE::Wrapper::randomBelow(static_cast<std::int32_t>(k))]);
    // The shuffle runs before this stable sort, so addresses with equal counts keep their shuffled
    // order and ties are broken at random.
    std::stable_sort(byCount.begin(), byCount.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // When the fullest address has no place that pred lets go (all verified, or all young), the
    // next fullest is tried.
    for (const auto& entry : byCount)
        if (auto victim = pickFrom(entry.second, pred)) return victim;
    return std::nullopt;
}

PendingPlaces::Decision PendingPlaces::placeFor(const std::string& address, bool proven,
                                                std::int64_t now) const {
    // Example: an unproven address holding 4 places is full, while a proven one is full only at
    // 16.
    const bool ownFull = countFrom(address) >= (proven ? kMaxPerProvenAddress : kMaxPerAddress);
    const bool allFull = d_places.size() >= kMaxPlaces;
    if (!ownFull && !allFull) return {true, std::nullopt};
    const auto pastGrace = [now](const Place& p) { return now - p.acceptedMs >= kGraceMs; };
    std::optional<std::uint64_t> victim;
    if (proven) {
        // The proven peer's address: a waiting connection there may be the peer's own, which
        // keeps its grace; any stranger elsewhere gives way, young or old.
        const auto stranger = [](const Place& p) { return !p.proven; };
        // At its own share, a proven newcomer takes only a past-grace place from its own address.
        // When only the total is full, it may take any unproven, unverified place, whatever its
        // age.
        victim = ownFull ? pickFrom(address, pastGrace) : pickFromFullest(address, stranger);
    } else if (ownFull) {
        victim = pickFrom(address, pastGrace);
    } else {
        victim = pickFromFullest(address, pastGrace);
    }
    // No eligible victim anywhere, so the newcomer is turned away.
    if (!victim) return {false, std::nullopt};
    return {true, victim};
}

void PendingPlaces::add(std::uint64_t id, const std::string& address, bool proven,
                        std::int64_t now) {
    Place place;
    place.id = id;
    place.address = address;
    place.proven = proven;
    place.acceptedMs = now;
    // Checks neither room nor duplicate ids, so the limits hold only if the caller followed
    // placeFor and removed the victim first.
    d_places.push_back(std::move(place));
}

void PendingPlaces::remove(std::uint64_t id) {
    auto it =
        std::find_if(d_places.begin(), d_places.end(), [id](const Place& p) { return p.id == id; });
    if (it != d_places.end()) d_places.erase(it);
}

bool PendingPlaces::setStage(std::uint64_t id, Stage stage, std::int64_t now) {
    for (Place& p : d_places) {
        if (p.id != id) continue;
        // Runs before the ordering check and only on the move out of Waiting, so a repeated
        // InitReceived keeps the first time.
        if (stage == Stage::InitReceived && p.stage == Stage::Waiting) p.initMs = now;
        // Relies on the enum's declared order: a repeated or backward stage returns false and
        // changes nothing.
        if (stage <= p.stage) return false;
        p.stage = stage;
        return true;
    }
    return false;
}

std::vector<std::uint64_t> PendingPlaces::overdue(std::int64_t now) const {
    std::vector<std::uint64_t> out;
    // Example: an init at 5000 becomes overdue at 7000. A place that skipped straight to
    // SignatureVerified is never listed.
    for (const Place& p : d_places)
        if (p.stage == Stage::InitReceived && now - p.initMs >= kSignatureDeadlineMs)
            out.push_back(p.id);
    return out;
}

void PendingPlaces::markProven(const std::string& address) {
    // Also marks places that arrived before the proof, so they stop counting as strangers.
    for (Place& p : d_places)
        if (p.address == address) p.proven = true;
}

}  // namespace NS_VESSMAR
