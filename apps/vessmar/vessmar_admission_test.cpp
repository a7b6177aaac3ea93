// Admission under attack, on the manual clock: the bridge's side of every connection is played
// as the bridge plays it (a newcomer arrives, its handshake gets as far as its sender takes it,
// it ends by time-out, failure, a drop for room or coming up), and the attackers come back as
// their row says. Each row is judged against what admission promises, not how it keeps it.

#include "vessmar_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core_time.h"

namespace {

using NS_VESSMAR::Admission;
using Stage = Admission::Stage;

constexpr std::int64_t kHandshakeTimeoutMs = 10000;  // the bridge's
constexpr std::int64_t kTickMs = 5;

// What an attacker's connection does once it is accepted.
enum class Sends {
    Nothing,      // holds the socket open (one byte is the same to the bridge)
    Garbage,      // an init that fails at once (32 zero bytes)
    SniffedInit,  // a complete init with the pinned peer's key, never the signature
};

struct Attack {
    int addresses = 0;  // 127.0.1.1 onwards; 0: none
    int perAddress = 0;
    Sends sends = Sends::Nothing;
    std::int64_t comebackMs = 0;  // after being closed or turned away
    bool coTenant = false;        // its sockets come from the peer's own address
};

struct Socket {
    std::string address;
    std::uint64_t id = 0;  // 0: not accepted (closed, or waiting to come back)
    std::int64_t acceptedMs = 0;
    std::int64_t nextTryMs = 0;
};

// The run: attackers from t = 0, the peer from 127.0.0.1 once a second from t = 0.5 s, each of
// its attempts a full proof within 50 ms of being accepted (a signature with the pinned key, or
// without one an init that brings the link up), then closed by the peer before the next.
class Siege {
public:
    Siege(bool pinned, std::vector<Attack> attacks) : d_pinned(pinned) {
        for (std::size_t a = 0; a < attacks.size(); ++a) {
            const Attack& attack = attacks[a];
            for (int i = 0; i < attack.addresses; ++i)
                for (int k = 0; k < attack.perAddress; ++k) {
                    Socket s;
                    s.address = attack.coTenant ? std::string("127.0.0.1")
                                                : "127.0." + std::to_string(a + 1) + "." +
                                                      std::to_string(i + 1);
                    d_sockets.push_back(s);
                    d_sends.push_back(attack.sends);
                    d_comeback.push_back(attack.comebackMs);
                }
        }
    }

    // The peer links up once, before the attack, so that its address is known.
    void peerProvedEarlier() { peerAttempt(/*record=*/false); }

    void run(std::int64_t ms) {
        const std::int64_t end = d_t + ms;
        for (; d_t < end; d_t += kTickMs) {
            d_clock.setMs(kStart + d_t);
            if (d_t >= d_next_peer_ms) {
                peerAttempt(true);
                d_next_peer_ms += 1000;
            }
            for (std::size_t i = 0; i < d_sockets.size(); ++i) tickSocket(i);
            for (std::uint64_t id : d_admission.overdue(now())) {
                d_admission.failed(id, d_pinned, now());
                closeById(id);
            }
            EXPECT_LE(d_admission.waiting(), NS_VESSMAR::PendingPlaces::kMaxPlaces);
            EXPECT_LE(d_admission.budget().tracked(), NS_VESSMAR::SourceBudget::kMaxTracked);
        }
    }

    int peerUps() const { return d_peer_ups; }
    int peerAttempts() const { return d_peer_attempts; }
    std::int64_t firstUpMs() const { return d_first_up_ms; }
    // Per attacker address: its knocks, and the time from its first knock to its first
    // closing at accept without a handshake (-1: never).
    struct Knocks {
        std::int64_t first = -1;
        std::int64_t firstBlocked = -1;
        int knocks = 0;
        int knocksInFirstSecond = 0;
        std::vector<std::int64_t> answered;  // handshakes the bridge started
    };
    const std::map<std::string, Knocks>& knocks() const { return d_knocks; }

private:
    static constexpr std::int64_t kStart = 1000000;
    std::int64_t now() const { return NS_CORE::monotonicMs(); }

    void peerAttempt(bool record) {
        if (record) ++d_peer_attempts;
        const Admission::Answer answer = d_admission.arrive("127.0.0.1", d_pinned, now());
        if (answer.victim) closeById(*answer.victim);
        if (answer.verdict != Admission::Verdict::Admitted) return;
        const std::uint64_t id = answer.id;
        // The peer's init and signature follow within a round trip or two, while the attackers
        // go on (the bridge's loop runs meanwhile).
        bool dropped = false;
        for (int step = 1; step <= 10 && !dropped; ++step) {
            d_clock.advanceMs(kTickMs);
            for (std::size_t i = 0; i < d_sockets.size(); ++i)
                dropped = tickSocket(i, id) || dropped;
            if (step == 4) d_admission.progress(id, Stage::InitReceived, d_pinned, now());
            if (step == 8) d_admission.progress(id, Stage::SignatureVerified, d_pinned, now());
        }
        d_clock.setMs(kStart + d_t);
        if (dropped) return;
        d_admission.cameUp(id);
        if (!record) return;
        ++d_peer_ups;
        if (d_first_up_ms < 0) d_first_up_ms = d_t;
    }

    void closeById(std::uint64_t id) {
        for (std::size_t i = 0; i < d_sockets.size(); ++i)
            if (d_sockets[i].id == id) {
                d_sockets[i].id = 0;
                d_sockets[i].nextTryMs = d_t + d_comeback[i];
            }
    }

    // True when the newcomer watched (the peer's) was dropped to make room.
    bool tickSocket(std::size_t i, std::uint64_t watched = 0) {
        Socket& s = d_sockets[i];
        if (s.id != 0) {
            if (now() - s.acceptedMs >= kHandshakeTimeoutMs) {
                d_admission.failed(s.id, d_pinned, now());
                s.id = 0;
                s.nextTryMs = d_t + d_comeback[i];
            }
            return false;
        }
        if (d_t < s.nextTryMs) return false;
        Knocks& k = d_knocks[s.address];
        if (k.first < 0) k.first = d_t;
        ++k.knocks;
        if (d_t - k.first < 1000) ++k.knocksInFirstSecond;
        const Admission::Answer answer = d_admission.arrive(s.address, d_pinned, now());
        bool hit = false;
        if (answer.victim) {
            hit = *answer.victim == watched;
            closeById(*answer.victim);
        }
        if (answer.verdict != Admission::Verdict::Admitted) {
            // Closed at accept before any handshake work: blocked, or no handshake left in this
            // second.
            const bool closed = answer.verdict == Admission::Verdict::Blocked ||
                                answer.verdict == Admission::Verdict::Busy;
            if (closed && k.firstBlocked < 0) k.firstBlocked = d_t - k.first;
            s.nextTryMs = d_t + d_comeback[i];
            return hit;
        }
        k.answered.push_back(d_t);
        switch (d_sends[i]) {
            case Sends::Nothing:
                s.id = answer.id;
                s.acceptedMs = now();
                break;
            case Sends::Garbage:
                d_admission.failed(answer.id, d_pinned, now());
                s.nextTryMs = d_t + d_comeback[i];
                break;
            case Sends::SniffedInit:
                s.id = answer.id;
                s.acceptedMs = now();
                d_admission.progress(answer.id, Stage::InitReceived, d_pinned, now());
                break;
        }
        return hit;
    }

    NS_CORE::ManualMonotonicClock d_clock{kStart};
    bool d_pinned;
    Admission d_admission;
    std::vector<Socket> d_sockets;
    std::vector<Sends> d_sends;
    std::vector<std::int64_t> d_comeback;
    std::map<std::string, Knocks> d_knocks;
    std::int64_t d_t = 0;
    std::int64_t d_next_peer_ms = 500;
    int d_peer_attempts = 0;
    int d_peer_ups = 0;
    std::int64_t d_first_up_ms = -1;
};

// The most handshakes the bridge started for one address within any 10 s.
std::size_t mostAnsweredIn10s(const std::vector<std::int64_t>& answered) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < answered.size(); ++i) {
        std::size_t j = i;
        while (j < answered.size() && answered[j] - answered[i] < 10000) ++j;
        most = std::max(most, j - i);
    }
    return most;
}

struct SiegeRow {
    const char* name;
    std::vector<Attack> attacks;
    bool peerKnownBefore;  // the pinned peer linked up once before the attack
};
// Test names show the row by its name, not its bytes.
void PrintTo(const SiegeRow& row, std::ostream* os) { *os << row.name; }

class PinnedSiegeTest : public ::testing::TestWithParam<SiegeRow> {};

// With a pinned key the peer links up in at least 9 of 10 once-a-second attempts, the first
// within 5 s; attackers that knock hundreds of times a second are closed at accept within a
// second of starting; the places stay bounded throughout.
TEST_P(PinnedSiegeTest, ThePeerGetsInAndKnockersAreClosedAtAccept) {
    const SiegeRow& row = GetParam();
    Siege siege(true, row.attacks);
    if (row.peerKnownBefore) siege.peerProvedEarlier();
    siege.run(10000);
    EXPECT_GE(siege.peerUps(), 9) << "of " << siege.peerAttempts() << " first "
                                  << siege.firstUpMs();
    EXPECT_GE(siege.firstUpMs(), 0);
    EXPECT_LE(siege.firstUpMs(), 5000);
    for (const auto& [address, k] : siege.knocks()) {
        if (address == "127.0.0.1") continue;
        // Hundreds of knocks in an address's first second: closed at accept within it.
        if (k.knocksInFirstSecond >= 100) {
            EXPECT_GE(k.firstBlocked, 0) << address;
            EXPECT_LE(k.firstBlocked, 1000) << address;
        }
        // Whatever it does, an attacker address is answered a handful of times in 10 s.
        EXPECT_LE(mostAnsweredIn10s(k.answered), 10u) << address;
    }
}

const Attack kHolders{40, 4, Sends::Nothing, 0};          // reconnect the moment closed
const Attack kKnockers{20, 4, Sends::Nothing, 100};       // bare, retried after 0.1 s
const Attack kSniffed3{24, 3, Sends::SniffedInit, 0};     // the seen key, no signature
const Attack kSniffed4{24, 4, Sends::SniffedInit, 0};     // as many as an address may hold
const Attack kCoTenant{1, 4, Sends::Garbage, 100, true};  // zeros from the peer's address
const Attack kGarbageFast{8, 4, Sends::Garbage, 0};       // a failing init, again at once
const Attack kOneHammer{1, 8, Sends::Nothing, 0};         // one address, many sockets

INSTANTIATE_TEST_SUITE_P(
    Attacks, PinnedSiegeTest,
    ::testing::Values(SiegeRow{"FortyAddressesHoldingAndReconnecting", {kHolders}, false},
                      SiegeRow{"TwentyAddressesKnockingEvery100ms", {kKnockers}, false},
                      SiegeRow{"SniffedKeyThreePerAddress", {kSniffed3}, false},
                      SiegeRow{"SniffedKeyFourPerAddress", {kSniffed4}, false},
                      SiegeRow{"GarbageAgainAtOnce", {kGarbageFast}, false},
                      SiegeRow{"OneAddressHammering", {kOneHammer}, false},
                      SiegeRow{"CoTenantOnThePeersAddress", {kCoTenant}, true},
                      SiegeRow{"HoldersAndSniffedKeyTogether", {kHolders, kSniffed3}, false},
                      SiegeRow{"EverythingAtOnce", {kHolders, kSniffed4, kCoTenant}, true}),
    [](const ::testing::TestParamInfo<SiegeRow>& info) { return std::string(info.param.name); });

// Without a pinned key a link-up proves nothing: an address gets at most a handful of answered
// handshakes in any 10 s, whether they fail or come up (three failures and one link-up,
// repeated, as fast as it is let in).
TEST(AdmissionTest, UnpinnedAnAddressGetsAHandfulOfHandshakesPer10Seconds) {
    struct Row {
        const char* name;
        int perAddress;
        Sends sends;
        std::int64_t comebackMs;
    } rows[] = {{"failing at once", 4, Sends::Garbage, 0},
                {"holding", 4, Sends::Nothing, 0},
                {"knocking every 100 ms", 4, Sends::Nothing, 100}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Siege siege(false, {Attack{3, row.perAddress, row.sends, row.comebackMs}});
        siege.run(30000);
        for (const auto& [address, k] : siege.knocks())
            EXPECT_LE(mostAnsweredIn10s(k.answered), 10u) << address;
    }

    // Failures and link-ups mixed from one address: every answer counts.
    NS_CORE::ManualMonotonicClock clock;
    Admission admission;
    std::vector<std::int64_t> answered;
    for (int n = 0; NS_CORE::monotonicMs() - 1000000 < 30000; ++n) {
        const Admission::Answer answer =
            admission.arrive("127.0.0.9", false, NS_CORE::monotonicMs());
        if (answer.verdict == Admission::Verdict::Admitted) {
            answered.push_back(NS_CORE::monotonicMs());
            if (n % 4 == 3) {
                admission.progress(answer.id, Stage::InitReceived, false, NS_CORE::monotonicMs());
                admission.cameUp(answer.id);
            } else {
                admission.failed(answer.id, false, NS_CORE::monotonicMs());
            }
        }
        clock.advanceMs(2);
    }
    EXPECT_LE(mostAnsweredIn10s(answered), 8u);
    EXPECT_GE(answered.size(), 4u);
}

// With a pinned key, the peer's proof forgives its address at once: a peer whose earlier
// attempts failed (a broken network, a restart) is not kept out by them once it has proved
// itself, and a newcomer from its address takes a stranger's place within the stranger's grace.
TEST(AdmissionTest, PinnedTheProvenAddressKeepsPrecedence) {
    NS_CORE::ManualMonotonicClock clock;
    Admission admission;
    const auto now = [] { return NS_CORE::monotonicMs(); };
    // Places and budgets only: the proven address's handshakes a second are judged elsewhere.
    admission.setHandshakeRates(Admission::kStrangerHandshakesPerSecond, 0, 0, now());
    // Four failures: the address is closed at accept.
    for (int i = 0; i < 4; ++i) {
        const auto answer = admission.arrive("127.0.0.1", true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted);
        admission.failed(answer.id, true, now());
    }
    EXPECT_EQ(admission.arrive("127.0.0.1", true, now()).verdict, Admission::Verdict::Blocked);
    clock.advanceMs(NS_VESSMAR::SourceBudget::kBackoffMs);
    const auto proof = admission.arrive("127.0.0.1", true, now());
    ASSERT_EQ(proof.verdict, Admission::Verdict::Admitted);
    admission.progress(proof.id, Stage::SignatureVerified, true, now());
    admission.cameUp(proof.id);
    // Strangers fill every place, young ones (as close together as the handshakes a second
    // allow).
    constexpr std::int64_t kApartMs = 1000 / Admission::kStrangerHandshakesPerSecond;
    for (int n = 0; admission.waiting() < NS_VESSMAR::PendingPlaces::kMaxPlaces; ++n) {
        ASSERT_LT(n, 1000);
        admission.arrive("127.0.2." + std::to_string(n / 4 + 1), true, now());
        clock.advanceMs(kApartMs);
    }
    // Failures from the proven address (a co-tenant) never close it at accept, and the peer
    // finds a place at once.
    for (int i = 0; i < 20; ++i) {
        const auto answer = admission.arrive("127.0.0.1", true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted) << i;
        // Every place is taken again by a stranger before the next.
        EXPECT_TRUE(answer.victim.has_value()) << i;
        admission.failed(answer.id, true, now());
        clock.advanceMs(kApartMs);
        EXPECT_EQ(admission.arrive("127.0.9." + std::to_string(i + 1), true, now()).verdict,
                  Admission::Verdict::Admitted);
    }
    EXPECT_TRUE(admission.proven("127.0.0.1", now()));
    // Without a pinned key nothing proves anything, a verified signature (with a key of the
    // signer's choosing) no more than an init.
    Admission unpinned;
    for (const Stage stage : {Stage::InitReceived, Stage::SignatureVerified}) {
        const auto up = unpinned.arrive("127.0.0.1", false, now());
        unpinned.progress(up.id, stage, false, now());
        unpinned.cameUp(up.id);
        EXPECT_FALSE(unpinned.proven("127.0.0.1", now()));
    }
    // Nor does it protect a waiting connection: past the grace it gives way like any other
    // (answers uncharged here, so that the address's budget leaves room for the newcomer).
    std::vector<std::uint64_t> signedIds;
    for (std::size_t i = 0; i < NS_VESSMAR::PendingPlaces::kMaxPerAddress; ++i) {
        signedIds.push_back(unpinned.arrive("127.0.3.9", true, now()).id);
        unpinned.progress(signedIds.back(), Stage::SignatureVerified, false, now());
    }
    clock.advanceMs(NS_VESSMAR::PendingPlaces::kGraceMs);
    const auto newcomer = unpinned.arrive("127.0.3.9", true, now());
    ASSERT_TRUE(newcomer.victim.has_value());
    EXPECT_NE(std::find(signedIds.begin(), signedIds.end(), *newcomer.victim), signedIds.end());
}

// A waiting connection whose peer sent its init and not its signature is overdue after the
// short deadline, long before the handshake time-out; one that proved itself never gives way.
TEST(AdmissionTest, OnlyAVerifiedSignatureProtectsAWaitingConnection) {
    NS_CORE::ManualMonotonicClock clock;
    Admission admission;
    const auto now = [] { return NS_CORE::monotonicMs(); };
    // Places only: the newcomers come at one instant, beyond any handshakes a second.
    admission.setHandshakeRates(0, 0, 0, now());
    const auto sniffed = admission.arrive("127.0.3.1", true, now());
    admission.progress(sniffed.id, Stage::InitReceived, true, now());
    clock.advanceMs(NS_VESSMAR::PendingPlaces::kSignatureDeadlineMs - 1);
    EXPECT_TRUE(admission.overdue(now()).empty());
    clock.advanceMs(1);
    EXPECT_EQ(admission.overdue(now()), std::vector<std::uint64_t>{sniffed.id});
    admission.failed(sniffed.id, true, now());

    // The places of a proven address: the verified one stays whoever comes; the others, past
    // the grace, give way one by one to newcomers of the same address; a young one gives way to
    // nobody (it may be the peer's own before it signs), and the newcomer is closed at accept
    // without its address being charged.
    const std::string address = "127.0.3.2";
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < NS_VESSMAR::PendingPlaces::kMaxPerAddress; ++i)
        ids.push_back(admission.arrive(address, true, now()).id);
    admission.progress(ids[0], Stage::SignatureVerified, true, now());
    admission.progress(ids[1], Stage::InitReceived, true, now());
    ASSERT_TRUE(admission.proven(address, now()));
    while (ids.size() < NS_VESSMAR::PendingPlaces::kMaxPerProvenAddress) {
        const auto answer = admission.arrive(address, true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted);
        EXPECT_FALSE(answer.victim.has_value());
        ids.push_back(answer.id);
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(admission.arrive(address, true, now()).verdict, Admission::Verdict::NoRoom);
        EXPECT_TRUE(admission.closedAtAccept(address, now()));
    }
    clock.advanceMs(NS_VESSMAR::PendingPlaces::kGraceMs);
    EXPECT_FALSE(admission.closedAtAccept(address, now()));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        const auto answer = admission.arrive(address, true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted);
        ASSERT_TRUE(answer.victim.has_value());
        EXPECT_NE(*answer.victim, ids[0]);
    }
    EXPECT_EQ(admission.arrive(address, true, now()).verdict, Admission::Verdict::NoRoom);
    EXPECT_FALSE(admission.blocked(address, now()));
    EXPECT_EQ(admission.waitingFrom(address), NS_VESSMAR::PendingPlaces::kMaxPerProvenAddress);
}

// The address the peer proved itself from last has handshakes of its own: another proven
// address that spends all of its share (a client where the peer was, failing at once) leaves
// it every one of its own, and the other way round. A new proof moves the own share with the
// peer; proofs restored from an earlier run count by their times.
TEST(AdmissionTest, TheLatestProvenAddressKeepsItsOwnHandshakes) {
    NS_CORE::ManualMonotonicClock clock;
    const auto now = [] { return NS_CORE::monotonicMs(); };
    const std::string x = "127.0.0.2", y = "127.0.0.1";
    // Newcomers from the address, each failing at once, until one is closed for want of
    // handshakes: how many it got.
    const auto spend = [&](Admission& admission, const std::string& from) {
        int admitted = 0;
        for (; admitted < 1000; ++admitted) {
            const auto answer = admission.arrive(from, true, now());
            if (answer.verdict != Admission::Verdict::Admitted) {
                EXPECT_EQ(answer.verdict, Admission::Verdict::Busy) << from;
                break;
            }
            admission.failed(answer.id, true, now());
        }
        return admitted;
    };
    const auto prove = [&](Admission& admission, const std::string& from) {
        const auto answer = admission.arrive(from, true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted) << from;
        admission.progress(answer.id, Stage::SignatureVerified, true, now());
        admission.cameUp(answer.id);
    };
    constexpr int kLatestBurst = Admission::kLatestProvenHandshakesPerSecond / 5;
    constexpr int kOtherBurst = Admission::kOtherProvenHandshakesPerSecond / 5;

    Admission admission;
    prove(admission, x);
    clock.advanceMs(1000);
    prove(admission, y);
    clock.advanceMs(1000);
    EXPECT_EQ(spend(admission, x), kOtherBurst);
    EXPECT_TRUE(admission.closedAtAccept(x, now()));
    EXPECT_FALSE(admission.closedAtAccept(y, now()));
    EXPECT_EQ(spend(admission, y), kLatestBurst);
    EXPECT_EQ(admission.arrive(x, true, now()).verdict, Admission::Verdict::Busy);

    // The peer proves itself from x again (that connection drew on the others' share, x's
    // then): x has the own share from now on.
    clock.advanceMs(1000);
    prove(admission, x);
    EXPECT_EQ(spend(admission, y), kOtherBurst - 1);
    EXPECT_EQ(spend(admission, x), kLatestBurst);

    // Restored from an earlier run, the later proof is the latest.
    Admission restarted;
    restarted.restoreProven({{y, now() - 5000}}, true, now());
    restarted.restoreProven({{x, now() - 9000}}, true, now());
    EXPECT_EQ(spend(restarted, x), kOtherBurst);
    EXPECT_EQ(spend(restarted, y), kLatestBurst);
}

// A peer that proves itself every hour keeps its address proven for as long as it does, and the
// proven addresses that go first when there are too many are the least recently proven.
TEST(AdmissionTest, EveryProofRenewsItsAddress) {
    NS_CORE::ManualMonotonicClock clock;
    Admission admission;
    const auto now = [] { return NS_CORE::monotonicMs(); };
    const auto proveFrom = [&](const std::string& address) {
        const auto answer = admission.arrive(address, true, now());
        ASSERT_EQ(answer.verdict, Admission::Verdict::Admitted) << address;
        admission.progress(answer.id, Stage::InitReceived, true, now());
        admission.progress(answer.id, Stage::SignatureVerified, true, now());
        admission.cameUp(answer.id);
    };
    constexpr std::int64_t kHourMs = 3600 * 1000;
    for (int hour = 0; hour <= 48; ++hour) {
        proveFrom("127.0.0.1");
        EXPECT_TRUE(admission.proven("127.0.0.1", now())) << hour;
        clock.advanceMs(kHourMs - 1);
        EXPECT_TRUE(admission.proven("127.0.0.1", now())) << hour;
        clock.advanceMs(1);
    }
    // Others proven since the peer's last proof push out the least recently proven, not the
    // first proven.
    for (std::size_t i = 1; i < NS_VESSMAR::SourceBudget::kMaxProven; ++i) {
        proveFrom("127.0.5." + std::to_string(i));
        clock.advanceMs(1000);
    }
    proveFrom("127.0.0.1");
    proveFrom("127.0.5.9");
    EXPECT_TRUE(admission.proven("127.0.0.1", now()));
    EXPECT_FALSE(admission.proven("127.0.5.1", now()));
    EXPECT_TRUE(admission.proven("127.0.5.9", now()));
}

// Proofs restored from an earlier run keep their order, and the kMaxProven latest of them count,
// whatever order they come in: proofs dated ahead of the clock (a clock put back since) all move
// back by the largest lead, rather than each to now, where the tie would go to the smaller
// address text and the address the peer left would take the latest one's share.
TEST(AdmissionTest, RestoredProofsKeepTheirOrderAndTheLatestCount) {
    constexpr std::int64_t kStart = 100LL * 24 * 3600 * 1000;
    constexpr std::int64_t kHourMs = 3600 * 1000;
    NS_CORE::ManualMonotonicClock clock(kStart);
    using Proofs = std::vector<std::pair<std::string, std::int64_t>>;  // times from now
    const auto hoursOld = [&](std::vector<int> hours) {
        Proofs proofs;
        for (const int h : hours) proofs.emplace_back("127.0.6." + std::to_string(h), -h * kHourMs);
        return proofs;
    };
    struct Row {
        const char* name;
        Proofs restored;
        Proofs expected;  // the proven addresses, the most recent first
    } rows[] = {
        {"two ahead, the later first",
         {{"127.0.0.2", 120000}, {"127.0.0.1", 60000}},
         {{"127.0.0.2", 0}, {"127.0.0.1", -60000}}},
        {"two ahead, the later last",
         {{"127.0.0.1", 60000}, {"127.0.0.2", 120000}},
         {{"127.0.0.2", 0}, {"127.0.0.1", -60000}}},
        {"one ahead, one behind",
         {{"127.0.0.1", -kHourMs}, {"127.0.0.3", 30000}},
         {{"127.0.0.3", 0}, {"127.0.0.1", -kHourMs - 30000}}},
        {"five, the oldest last", hoursOld({1, 2, 3, 4, 20}), hoursOld({1, 2, 3, 4})},
        {"five, the oldest first", hoursOld({20, 4, 3, 2, 1}), hoursOld({1, 2, 3, 4})},
        {"sixteen, the oldest first",
         hoursOld({16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), hoursOld({1, 2, 3, 4})},
        {"sixteen, mixed", hoursOld({9, 1, 16, 4, 12, 3, 7, 2, 15, 5, 11, 6, 14, 8, 13, 10}),
         hoursOld({1, 2, 3, 4})},
        {"one expired",
         {{"127.0.0.1", -25 * kHourMs}, {"127.0.0.2", -kHourMs}},
         {{"127.0.0.2", -kHourMs}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::int64_t now = NS_CORE::monotonicMs();
        Proofs restored;
        for (const auto& [address, offset] : row.restored)
            restored.emplace_back(address, now + offset);
        Admission admission;
        admission.restoreProven(restored, true, now);
        Proofs proven;
        for (const auto& [address, when] : admission.provenAddresses(now))
            proven.emplace_back(address, when - now);
        EXPECT_EQ(proven, row.expected);
        EXPECT_EQ(admission.budget().latestProven(now), row.expected.front().first);
        // Without a pinned key nothing is restored.
        Admission unpinned;
        unpinned.restoreProven(restored, false, now);
        EXPECT_TRUE(unpinned.provenAddresses(now).empty());
    }

    // A proof of this run later than a restored one stays, and counts among the latest.
    Admission admission;
    const auto answer = admission.arrive("127.0.6.9", true, NS_CORE::monotonicMs());
    admission.progress(answer.id, Stage::SignatureVerified, true, NS_CORE::monotonicMs());
    admission.cameUp(answer.id);
    const std::int64_t now = NS_CORE::monotonicMs();
    Proofs restored = hoursOld({1, 2, 3, 4, 5});
    restored.emplace_back("127.0.6.9", -kHourMs);
    for (auto& proof : restored) proof.second += now;
    admission.restoreProven(restored, true, now);
    Proofs proven;
    for (const auto& [address, when] : admission.provenAddresses(now))
        proven.emplace_back(address, when - now);
    EXPECT_EQ(proven, (Proofs{{"127.0.6.9", 0},
                              {"127.0.6.1", -kHourMs},
                              {"127.0.6.2", -2 * kHourMs},
                              {"127.0.6.3", -3 * kHourMs}}));
}

// Addresses that come back one after the other at the accept rate, each connection failing at
// once: 127.0.0.0/8 numbered from 127.1.0.0, 256 to a network (an IPv4 /24).
std::string cyclingAddress(std::int64_t k) {
    k += 1 << 16;
    return "127." + std::to_string((k >> 16) & 255) + "." + std::to_string((k >> 8) & 255) + "." +
           std::to_string(k & 255);
}

struct CycleCount {
    std::int64_t admitted = 0;
    std::int64_t closed = 0;  // at accept
};

CycleCount cycleAtTheAcceptRate(std::int64_t addresses, std::int64_t arrivals) {
    NS_CORE::ManualMonotonicClock clock;
    Admission admission;
    CycleCount count;
    for (std::int64_t i = 0; i < arrivals; ++i) {
        if (i > 0 && i % 5 == 0) clock.advanceMs(1);  // 5,000 a second
        const std::int64_t now = NS_CORE::monotonicMs();
        const auto answer = admission.arrive(cyclingAddress(i % addresses), true, now);
        if (answer.verdict != Admission::Verdict::Admitted) {
            ++count.closed;
            continue;
        }
        ++count.admitted;
        admission.failed(answer.id, true, now);
    }
    return count;
}

// However many addresses take turns at the accept rate, the budget closes them at accept at
// least as often as it closed 4,096 before it counted networks and let go of records in their
// order (263,136 of 300,000 arrivals, the same run; 4,200 and more were never closed: each
// record was pushed out before it could block).
TEST(AdmissionTest, AddressesTakingTurnsAreClosedAtAccept) {
    constexpr std::int64_t kArrivals = 300000;  // a minute at the accept rate
    constexpr std::int64_t kClosedWith4096Before = 263136;
    for (const std::int64_t addresses : {4096, 4200, 100000}) {
        SCOPED_TRACE(addresses);
        const CycleCount count = cycleAtTheAcceptRate(addresses, kArrivals);
        EXPECT_EQ(count.admitted + count.closed, kArrivals);
        EXPECT_GE(count.closed, kClosedWith4096Before);
        RecordProperty("closed_of_" + std::to_string(addresses), std::to_string(count.closed));
    }
}

// ---- attacker tables: rate x what is sent x proven or not x addresses x a restart --------------
//
// A crowd connects at a given rate in all (at most the listener's accept rate), each connect
// from the next of its addresses in turn (or from the peer's own address: a co-tenant), every
// connection doing what its row sends. The pinned peer tries once a second from 127.0.0.1 and
// signs within 10 ms of being accepted. A restart replaces admission (every waiting connection
// is lost with the process) by one that knows only the proven addresses, as the proven
// addresses file hands them on. Each row is judged by what the bridge must give: the peer gets
// in, the loop's work stays bounded, addresses that keep failing are closed at accept.

// What the loop spends, as profiled on the real bridge under a flood of sniffed inits: an
// admitted connection costs about 0.9 ms (its channel and key pair), answering an init about
// 1.5 ms more (the shared secret and the signature); a connection closed at accept about
// 15 us (at most the accept rate).
constexpr double kHandshakeMs = 0.9;
constexpr double kAnswerMs = 1.5;
constexpr double kAcceptMs = 0.015;
constexpr std::int64_t kAcceptRate = 5000;

// Closed: nine in ten of the crowd's connects are closed at accept, before any handshake work;
// Blocked: the budget blocks some of its addresses or networks; Both: both.
enum class Closing { Unjudged, Closed, Blocked, Both };

struct CrowdRow {
    const char* name;
    std::int64_t perSecond;  // connects a second in all
    Sends sends;
    std::int64_t addresses;  // 0: the peer's own address (a co-tenant)
    bool peerProven;         // the peer proved itself before the crowd came
    std::int64_t stopMs;     // the crowd stops then (0: never)
    std::int64_t restartMs;  // the bridge restarts then (0: never)
    int peerAtLeast;         // peer link-ups of 10, at least (-1: measured only)
    double loopShareAtMost;  // of a core, by the costs above
    Closing closing;         // what becomes of the crowd's connects
    // The crowd comes from another proven address (one the peer proved itself from before it
    // proved itself from its own; addresses must be 0), and the peer's connect comes after the
    // crowd's in its millisecond.
    bool fromOtherProven = false;
};
// Test names show the row by its name, not its bytes.
void PrintTo(const CrowdRow& row, std::ostream* os) { *os << row.name; }

struct CrowdResult {
    int peerUps = 0;
    int peerUpsAfterStop = 0;
    int attemptsAfterStop = 0;
    std::int64_t firstUpAfterStopMs = -1;
    double worstLoopShare = 0;  // over any second
    std::int64_t arrivals = 0;
    std::int64_t closedAtAccept = 0;
    std::int64_t blocked = 0;
};

CrowdResult runCrowd(const CrowdRow& row) {
    constexpr std::int64_t kStart = 1000000;
    constexpr std::int64_t kRunMs = 10000;
    const std::string peer = "127.0.0.1";
    const std::string otherProven = "127.0.0.2";
    NS_CORE::ManualMonotonicClock clock(kStart);
    auto admission = std::make_unique<Admission>();
    CrowdResult result;
    const auto now = [] { return NS_CORE::monotonicMs(); };
    if (row.fromOtherProven) {
        // The peer proved itself from there first, then moved.
        const auto answer = admission->arrive(otherProven, true, now());
        admission->progress(answer.id, Stage::SignatureVerified, true, now());
        admission->cameUp(answer.id);
        clock.advanceMs(1);
    }
    if (row.peerProven) {
        const auto answer = admission->arrive(peer, true, now());
        admission->progress(answer.id, Stage::SignatureVerified, true, now());
        admission->cameUp(answer.id);
    }
    std::map<std::uint64_t, std::int64_t> held;  // crowd connection -> its time-out
    std::int64_t peerId = 0, peerSignsMs = 0, nextCrowd = 0;
    double due = 0;
    std::vector<double> loopMs(kRunMs / 1000 + 1, 0.0);
    // A waiting connection dropped to make room: the peer's attempt fails with it.
    const auto dropped = [&](std::uint64_t id) {
        held.erase(id);
        if (static_cast<std::int64_t>(id) == peerId) peerId = 0;
    };
    for (std::int64_t t = 0; t < kRunMs; ++t) {
        clock.setMs(kStart + t);
        double& spent = loopMs[static_cast<std::size_t>(t / 1000)];
        if (row.restartMs != 0 && t == row.restartMs) {
            const auto proven = admission->provenAddresses(now());
            admission = std::make_unique<Admission>();
            admission->restoreProven(proven, true, now());
            held.clear();
            peerId = 0;
        }
        // The peer, once a second from 0.5 s.
        const auto peerTries = [&] {
            if (t % 1000 != 500) return;
            if (row.stopMs != 0 && t >= row.stopMs) ++result.attemptsAfterStop;
            const auto answer = admission->arrive(peer, true, now());
            spent += kAcceptMs;
            if (answer.victim) dropped(*answer.victim);
            if (answer.verdict == Admission::Verdict::Admitted) {
                spent += kHandshakeMs;
                peerId = static_cast<std::int64_t>(answer.id);
                peerSignsMs = t + 10;
                spent += kAnswerMs;
            }
        };
        if (!row.fromOtherProven) peerTries();
        if (peerId != 0 && t == peerSignsMs) {
            const auto id = static_cast<std::uint64_t>(peerId);
            admission->progress(id, Stage::InitReceived, true, now());
            admission->progress(id, Stage::SignatureVerified, true, now());
            admission->cameUp(id);
            peerId = 0;
            ++result.peerUps;
            if (row.stopMs != 0 && t >= row.stopMs) {
                ++result.peerUpsAfterStop;
                if (result.firstUpAfterStopMs < 0) result.firstUpAfterStopMs = t - row.stopMs;
            }
        }
        // The crowd.
        if (row.stopMs == 0 || t < row.stopMs) {
            due += static_cast<double>(std::min(row.perSecond, kAcceptRate)) / 1000.0;
            for (; due >= 1; due -= 1) {
                const std::string from = row.addresses != 0
                                             ? cyclingAddress(nextCrowd++ % row.addresses)
                                             : (row.fromOtherProven ? otherProven : peer);
                ++result.arrivals;
                spent += kAcceptMs;
                const auto answer = admission->arrive(from, true, now());
                if (answer.victim) dropped(*answer.victim);
                if (answer.verdict != Admission::Verdict::Admitted) {
                    ++result.closedAtAccept;
                    result.blocked += answer.verdict == Admission::Verdict::Blocked;
                    continue;
                }
                spent += kHandshakeMs;
                switch (row.sends) {
                    case Sends::Garbage:
                        admission->failed(answer.id, true, now());
                        break;
                    case Sends::SniffedInit:
                        spent += kAnswerMs;
                        admission->progress(answer.id, Stage::InitReceived, true, now());
                        held[answer.id] = t + kHandshakeTimeoutMs;
                        break;
                    case Sends::Nothing:
                        held[answer.id] = t + kHandshakeTimeoutMs;
                        break;
                }
            }
        }
        // Behind every connect of the crowd in its millisecond: a handshake freed at that
        // moment goes to the crowd first.
        if (row.fromOtherProven) peerTries();
        for (std::uint64_t id : admission->overdue(now())) {
            admission->failed(id, true, now());
            held.erase(id);
        }
        for (auto it = held.begin(); it != held.end();) {
            if (it->second > t) {
                ++it;
                continue;
            }
            admission->failed(it->first, true, now());
            it = held.erase(it);
        }
    }
    for (double ms : loopMs) result.worstLoopShare = std::max(result.worstLoopShare, ms / 1000.0);
    return result;
}

class CrowdTest : public ::testing::TestWithParam<CrowdRow> {};

TEST_P(CrowdTest, ThePeerGetsInTheCostIsBoundedAndFailuresAreClosedAtAccept) {
    const CrowdRow& row = GetParam();
    const CrowdResult r = runCrowd(row);
    const std::string figures = "peer " + std::to_string(r.peerUps) + "/10, loop at most " +
                                std::to_string(r.worstLoopShare) + " of a core, " +
                                std::to_string(r.closedAtAccept) + " of " +
                                std::to_string(r.arrivals) + " closed at accept (" +
                                std::to_string(r.blocked) + " blocked)";
    RecordProperty("figures", figures);
    if (row.peerAtLeast >= 0) {
        EXPECT_GE(r.peerUps, row.peerAtLeast) << figures;
    }
    EXPECT_LE(r.worstLoopShare, row.loopShareAtMost) << figures;
    if (row.stopMs != 0) {
        // Once the crowd stops, the peer links up at its next attempt, within 2 s.
        EXPECT_EQ(r.peerUpsAfterStop, r.attemptsAfterStop) << figures;
        EXPECT_GE(r.firstUpAfterStopMs, 0) << figures;
        EXPECT_LE(r.firstUpAfterStopMs, 2000) << figures;
    }
    if (row.closing == Closing::Closed || row.closing == Closing::Both) {
        EXPECT_GE(r.closedAtAccept * 10, r.arrivals * 9) << figures;
    }
    if (row.closing == Closing::Blocked || row.closing == Closing::Both) {
        EXPECT_GT(r.blocked, 0) << figures;
    }
}

constexpr std::int64_t kFull = kAcceptRate;  // as fast as the listener takes them

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdTest,
    ::testing::Values(
        // A co-tenant on the proven address: at any rate it costs at most a quarter of a core,
        // and the peer is in at its first attempt after it stops; at a moderate rate it
        // leaves the peer in at 9 of 10 attempts.
        CrowdRow{"CoTenantFullSpeedNothing", kFull, Sends::Nothing, 0, true, 6000, 0, -1, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenantFullSpeedGarbage", kFull, Sends::Garbage, 0, true, 6000, 0, -1, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenantFullSpeedSniffed", kFull, Sends::SniffedInit, 0, true, 6000, 0, -1, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant2000Nothing", 2000, Sends::Nothing, 0, true, 6000, 0, -1, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant500Sniffed", 500, Sends::SniffedInit, 0, true, 6000, 0, -1, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant10Nothing", 10, Sends::Nothing, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant50Nothing", 50, Sends::Nothing, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant50Garbage", 50, Sends::Garbage, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant50Sniffed", 50, Sends::SniffedInit, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged},
        CrowdRow{"CoTenant50NothingRestart", 50, Sends::Nothing, 0, true, 0, 4000, 9, 0.25,
                 Closing::Unjudged},
        // A client on another proven address (the peer moved from there, or proved itself from
        // there once): whatever it does, the peer at the address it proved itself from last
        // links up, and the loop stays under a quarter of a core.
        CrowdRow{"OtherProven2000Nothing", 2000, Sends::Nothing, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged, true},
        CrowdRow{"OtherProven500Sniffed", 500, Sends::SniffedInit, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged, true},
        CrowdRow{"OtherProvenFullSpeedNothing", kFull, Sends::Nothing, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged, true},
        CrowdRow{"OtherProvenFullSpeedSniffed", kFull, Sends::SniffedInit, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged, true},
        CrowdRow{"OtherProvenFullSpeedGarbage", kFull, Sends::Garbage, 0, true, 0, 0, 9, 0.25,
                 Closing::Unjudged, true},
        CrowdRow{"OtherProven500SniffedRestart", 500, Sends::SniffedInit, 0, true, 0, 4000, 9, 0.25,
                 Closing::Unjudged, true},
        // Strangers from many addresses, each within its own budget or not: the loop stays
        // under half a core, the proven peer gets in, and addresses or networks that keep
        // failing are closed at accept. Spread over thousands of addresses, the few handshakes
        // a second that strangers get fail too seldom within the run to spend an address's or
        // a network's budget: those crowds are closed at accept by the handshake bound alone.
        CrowdRow{"Strangers40FullSpeedNothing", kFull, Sends::Nothing, 40, true, 0, 0, 9, 0.5,
                 Closing::Both},
        CrowdRow{"Strangers2048FullSpeedSniffed", kFull, Sends::SniffedInit, 2048, true, 0, 0, 9,
                 0.5, Closing::Both},
        CrowdRow{"Strangers8192FullSpeedNothing", kFull, Sends::Nothing, 8192, true, 0, 0, 9, 0.5,
                 Closing::Closed},
        CrowdRow{"Strangers8192FullSpeedGarbage", kFull, Sends::Garbage, 8192, true, 0, 0, 9, 0.5,
                 Closing::Closed},
        CrowdRow{"Strangers100000FullSpeedNothing", kFull, Sends::Nothing, 100000, true, 0, 0, 9,
                 0.5, Closing::Closed},
        CrowdRow{"StrangersMillionFullSpeedGarbage", kFull, Sends::Garbage, 1000000, true, 0, 0, 9,
                 0.5, Closing::Closed},
        CrowdRow{"Strangers8192At500Garbage", 500, Sends::Garbage, 8192, true, 0, 0, 9, 0.5,
                 Closing::Unjudged},
        CrowdRow{"Strangers8192FullSpeedNothingRestart", kFull, Sends::Nothing, 8192, true, 0, 4000,
                 9, 0.5, Closing::Closed},
        CrowdRow{"StrangersMillionFullSpeedNothingRestart", kFull, Sends::Nothing, 1000000, true, 0,
                 4000, 9, 0.5, Closing::Closed},
        // A peer that has not proved itself is a stranger among strangers before its
        // signature: what it gets is measured, the bound on the loop holds.
        CrowdRow{"Unproven8192FullSpeedNothing", kFull, Sends::Nothing, 8192, false, 0, 0, -1, 0.5,
                 Closing::Closed},
        CrowdRow{"Unproven2048FullSpeedSniffed", kFull, Sends::SniffedInit, 2048, false, 0, 0, -1,
                 0.5, Closing::Both},
        CrowdRow{"UnprovenMillionFullSpeedGarbage", kFull, Sends::Garbage, 1000000, false, 0, 0, -1,
                 0.5, Closing::Closed}),
    [](const ::testing::TestParamInfo<CrowdRow>& info) { return std::string(info.param.name); });

}  // namespace
