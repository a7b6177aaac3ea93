#include "vessmar_admission.h"

#include <algorithm>

namespace NS_VESSMAR {

void Admission::charge(const std::string& address, std::int64_t now) {
    const SourceBudget::Blocks blocks = d_budget.charge(address, now);
    if (!d_on_block) return;
    if (blocks.addressMs != 0) d_on_block(address, blocks.addressMs);
    if (blocks.networkMs != 0) d_on_block(SourceBudget::networkOf(address), blocks.networkMs);
}

void Admission::HandshakeRate::set(int perSecond, std::int64_t now) {
    d_per_second = std::max(0, perSecond);
    d_capacity = std::max(1.0, d_per_second / 5.0);
    d_tokens = d_capacity;
    d_ms = now;
}

bool Admission::HandshakeRate::available(std::int64_t now) {
    if (d_per_second == 0) return true;
    if (now > d_ms) {
        d_tokens = std::min(d_capacity, d_tokens + (now - d_ms) * d_per_second / 1000.0);
        d_ms = now;
    }
    return d_tokens >= 1;
}

void Admission::HandshakeRate::take() {
    if (d_per_second != 0) d_tokens -= 1;
}

Admission::Admission() {
    setHandshakeRates(kStrangerHandshakesPerSecond, kLatestProvenHandshakesPerSecond,
                      kOtherProvenHandshakesPerSecond, 0);
}

void Admission::setHandshakeRates(int strangers, int latestProven, int otherProven,
                                  std::int64_t now) {
    d_stranger_rate.set(strangers, now);
    d_latest_proven_rate.set(latestProven, now);
    d_other_proven_rate.set(otherProven, now);
}

Admission::HandshakeRate& Admission::rateFor(const std::string& address, bool proven,
                                             std::int64_t now) {
    if (!proven) return d_stranger_rate;
    // Where the peer is now has its own: what a client elsewhere does never spends it.
    return d_budget.latestProven(now) == address ? d_latest_proven_rate : d_other_proven_rate;
}

bool Admission::closedAtAccept(const std::string& address, std::int64_t now) {
    if (d_budget.blocked(address, now)) return true;
    const bool proven = d_budget.proven(address, now);
    if (!rateFor(address, proven, now).available(now)) return true;
    // A proven address at its share with every place there young gives way to nobody.
    return proven && d_places.countFrom(address) >= PendingPlaces::kMaxPerProvenAddress &&
           !d_places.anyPastGrace(address, now);
}

std::string Admission::remove(std::uint64_t id) {
    std::string address = d_places.addressOf(id);
    d_places.remove(id);
    return address;
}

Admission::Answer Admission::arrive(const std::string& address, bool pinned, std::int64_t now) {
    Answer answer;
    if (d_budget.blocked(address, now)) {
        // Costs nothing more: a blocked address knocking again is not charged.
        answer.verdict = Verdict::Blocked;
        return answer;
    }
    const bool proven = d_budget.proven(address, now);
    // An address that has spent its budget gets one handshake at a time after its back-off.
    const bool probation =
        !proven && d_budget.spent(address, now) && d_places.countFrom(address) > 0;
    const PendingPlaces::Decision decision =
        probation ? PendingPlaces::Decision{} : d_places.placeFor(address, proven, now);
    if (!decision.admit) {
        charge(address, now);
        answer.verdict = Verdict::NoRoom;
        return answer;
    }
    HandshakeRate& rate = rateFor(address, proven, now);
    if (!rate.available(now)) {
        // Uncharged: the newcomer may be anybody, and nothing it did is at fault.
        answer.verdict = Verdict::Busy;
        return answer;
    }
    if (decision.victim) {
        answer.victim = decision.victim;
        const std::string victim = remove(*decision.victim);
        if (pinned) charge(victim, now);
    }
    rate.take();
    answer.verdict = Verdict::Admitted;
    answer.id = d_next_id++;
    d_places.add(answer.id, address, proven, now);
    if (!pinned) charge(address, now);
    return answer;
}

void Admission::progress(std::uint64_t id, Stage stage, bool pinned, std::int64_t now) {
    // Anybody can sign with a key of their own: without a pinned one a signature is no proof.
    if (stage == Stage::SignatureVerified && !pinned) stage = Stage::InitReceived;
    if (!d_places.setStage(id, stage, now) || stage != Stage::SignatureVerified) return;
    const std::string address = d_places.addressOf(id);
    if (address.empty()) return;
    // The pinned peer proved itself from here: the address is forgiven and keeps precedence
    // for as long again, from this proof on.
    d_budget.prove(address, now);
    d_places.markProven(address);
    if (d_on_proven) d_on_proven();
}

void Admission::restoreProven(std::vector<std::pair<std::string, std::int64_t>> proofs, bool pinned,
                              std::int64_t now) {
    if (!pinned) return;
    // Times ahead of this clock (the wall clock was put back since) all move back by the
    // largest lead, so that they keep their order: each counted from now, they would tie, and
    // the tie would not go to the later proof.
    std::int64_t lead = 0;
    for (const auto& proof : proofs) lead = std::max(lead, proof.second - now);
    struct Proof {
        std::string address;
        std::int64_t when;
        bool restored;
    };
    std::vector<Proof> ranked;
    for (const auto& [address, when] : d_budget.provenAddresses(now))
        ranked.push_back({address, when, false});
    for (const auto& [address, when] : proofs)
        if (!address.empty() && now - (when - lead) < SourceBudget::kProvenForMs)
            ranked.push_back({address, when - lead, true});
    // The most recent first, as provenAddresses ranks them: the kMaxProven latest stay, whatever
    // order they come in, and a later proof of this run stays.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Proof& a, const Proof& b) {
        return a.when != b.when ? a.when > b.when : a.address < b.address;
    });
    std::vector<const Proof*> kept;
    for (const Proof& proof : ranked) {
        if (kept.size() == SourceBudget::kMaxProven) break;
        if (std::none_of(kept.begin(), kept.end(),
                         [&](const Proof* k) { return k->address == proof.address; }))
            kept.push_back(&proof);
    }
    // Oldest first: each pushes out only what is less recent than everything kept.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!(*it)->restored) continue;
        d_budget.prove((*it)->address, (*it)->when);
        d_places.markProven((*it)->address);
    }
}

void Admission::failed(std::uint64_t id, bool pinned, std::int64_t now) {
    const std::string address = remove(id);
    if (pinned && !address.empty()) charge(address, now);
}

}  // namespace NS_VESSMAR
