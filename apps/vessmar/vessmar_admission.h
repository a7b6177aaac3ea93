// Admission of peer connections to the bridge, as one unit: the pending places where newcomers
// wait until they come up, and the handshake budget of their source addresses. The bridge tells
// it who arrives, how far each got and how each ended, and does what it answers; it holds no
// sockets. Time is the loop's monotonic clock, passed in.
//
// What it charges against an address (SourceBudget): a newcomer turned away for want of room
// and, with a pinned peer key, a waiting connection dropped for room, one past either deadline
// and one whose link went down before it came up. Without a pinned key every newcomer given a
// handshake is charged as it is admitted, since coming up proves nothing there: one that comes
// up, or never sends a byte, costs as much as one that fails, and its later end is not charged
// again (so the bridge's lines say "too many connections" there, not "failed handshakes"). An
// address that has spent its budget within the window holds one waiting place at most once its
// back-off is over: the next charge blocks it again.
//
// What handshakes cost the loop in all is bounded too (an admitted connection costs about
// 0.9 ms, answering its init about 1 to 1.3 ms more with the test of the peer's value; at 200
// a second a flood of answered inits took half a core). The proven address's share is sized so that
// a co-tenant there stays under a quarter of a core at full speed, where accepting and closing
// 5,000 connections a second already takes most of that: newcomers from addresses that are not
// proven get at most kStrangerHandshakesPerSecond handshakes a second between them; the address the
// peer proved itself from most recently kLatestProvenHandshakesPerSecond of its own, and the other
// proven addresses kOtherProvenHandshakesPerSecond between them, each with a fifth of a second's
// worth at once. Beyond that a newcomer is closed at accept, uncharged (Busy): it may be anybody. A
// client on an address the peer has left (or proved from once, or under a key pinned before)
// so never spends what the peer's current address needs, and a co-tenant on the peer's proven
// address (a neighbour behind the same NAT) costs a bounded share of the loop whatever its
// rate and, since it may not push out a connection there in its grace, leaves the peer's own
// connection time to sign. All proven addresses together get the sum of the two at most.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vessmar_pendingplaces.h"
#include "vessmar_sourcebudget.h"

namespace NS_VESSMAR {

class Admission {
public:
    using Stage = PendingPlaces::Stage;
    static constexpr int kStrangerHandshakesPerSecond = 100;
    static constexpr int kLatestProvenHandshakesPerSecond = 50;
    static constexpr int kOtherProvenHandshakesPerSecond = 25;

    // Blocked: the address or its network spent its budget; NoRoom: no place it may take
    // (charged to a stranger); Busy: the handshakes a second are spent (uncharged).
    enum class Verdict { Admitted, Blocked, NoRoom, Busy };
    struct Answer {
        Verdict verdict = Verdict::NoRoom;
        std::uint64_t id = 0;                 // the newcomer's place (Admitted)
        std::optional<std::uint64_t> victim;  // to be dropped for it; already gone from here
    };

    // Called after each proof (a new proven address, or one proven again).
    std::function<void()> d_on_proven;
    // Called with an address, or a network ("127.0.3.0/24"), and its back-off each time a
    // charge blocks it.
    std::function<void(const std::string&, std::int64_t)> d_on_block;

    Admission();
    // Handshakes a second for strangers, for the latest proven address and for the other proven
    // addresses between them (0: no limit), from now.
    void setHandshakeRates(int strangers, int latestProven, int otherProven, std::int64_t now);

    Answer arrive(const std::string& address, bool pinned, std::int64_t now);
    // True when arrive() would close a newcomer from the address at accept whatever the stages
    // of those waiting (blocked, no handshake left this second, or a proven address whose
    // places are all held and young): the caller may close it without looking at them.
    bool closedAtAccept(const std::string& address, std::int64_t now);
    // True while the address's connections are closed at accept (arrive() answers Blocked).
    bool blocked(const std::string& address, std::int64_t now) {
        return d_budget.blocked(address, now);
    }
    // How far a waiting connection got, as the channel says (a signature verified against the
    // peer key it brought). Only with a pinned key (pinned) is a verified signature the peer's:
    // it then protects its connection and proves (or renews) its address, every time. Without
    // one it counts as an init and proves nothing.
    void progress(std::uint64_t id, Stage stage, bool pinned, std::int64_t now);
    // Waiting connections past the signature deadline: the caller drops each and reports it
    // through failed().
    std::vector<std::uint64_t> overdue(std::int64_t now) const { return d_places.overdue(now); }
    // A waiting connection ended without coming up (link down, a time-out).
    void failed(std::uint64_t id, bool pinned, std::int64_t now);
    // A waiting connection came up: its place is free.
    void cameUp(std::uint64_t id) { remove(id); }

    std::size_t waiting() const { return d_places.size(); }
    std::size_t waitingFrom(const std::string& address) const {
        return d_places.countFrom(address);
    }
    bool proven(const std::string& address, std::int64_t now) const {
        return d_budget.proven(address, now);
    }
    // The proven addresses with their latest proofs (monotonic ms), the most recent first;
    // and one proven at an earlier time (kept from an earlier run), unless that has expired.
    std::vector<std::pair<std::string, std::int64_t>> provenAddresses(std::int64_t now) const {
        return d_budget.provenAddresses(now);
    }
    // Addresses proven in an earlier run, each with the time of its proof. Only with a pinned
    // key (pinned): an address proven under a pinned key is no one's proof once no key is
    // pinned. Of these and this run's proofs the kMaxProven latest count. Times ahead of now (a
    // clock put back since) all move back by the largest lead among them, keeping their order.
    void restoreProven(std::vector<std::pair<std::string, std::int64_t>> proofs, bool pinned,
                       std::int64_t now);
    const SourceBudget& budget() const { return d_budget; }

private:
    void charge(const std::string& address, std::int64_t now);
    class HandshakeRate;
    // The handshakes a second a newcomer from the address draws on.
    HandshakeRate& rateFor(const std::string& address, bool proven, std::int64_t now);
    // The place's address (empty when unknown), the place freed.
    std::string remove(std::uint64_t id);

    // Handshakes a second with a fifth of a second's worth at once; 0: no limit.
    class HandshakeRate {
    public:
        void set(int perSecond, std::int64_t now);
        bool available(std::int64_t now);
        void take();

    private:
        int d_per_second = 0;
        double d_capacity = 1;
        double d_tokens = 0;
        std::int64_t d_ms = 0;
    };

    PendingPlaces d_places;
    SourceBudget d_budget;
    HandshakeRate d_stranger_rate;
    HandshakeRate d_latest_proven_rate;
    HandshakeRate d_other_proven_rate;
    std::uint64_t d_next_id = 1;
};

}  // namespace NS_VESSMAR
