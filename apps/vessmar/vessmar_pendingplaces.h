// The places where accepted peer connections wait until they come up (handshake and hello).
// Kept apart from the sockets: the bridge tells it who came and how far each got, and it says
// who may stay. Time is the loop's monotonic clock, passed in.
//
// Room: kMaxPlaces in all, kMaxPerAddress from one source address. When a newcomer finds no
// room, one waiting connection may give way to it:
//   - never one whose peer's signature has verified (the peer proved itself);
//   - for a newcomer from a proven address (the pinned peer proved itself from there lately),
//     which may hold kMaxPerProvenAddress: when its address is at that share, one from there
//     past its grace (a co-tenant there must not push out the peer's own connection before it
//     can sign); else any stranger elsewhere, grace or none;
//   - for any other newcomer: from its own address first, else from the address that holds the
//     most, a random one among those past their grace.
// Nothing before the verified signature protects a connection: the peer's public key travels in
// the clear, so an init that carries it proves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace NS_VESSMAR {

class PendingPlaces {
public:
    static constexpr std::size_t kMaxPlaces = 64;
    static constexpr std::size_t kMaxPerAddress = 4;
    // A proven address holds more: a co-tenant there that connects a few dozen times a second
    // keeps every place young only with many more than this.
    static constexpr std::size_t kMaxPerProvenAddress = 16;
    // A stranger is not made to give way to another stranger before this: a flood of young
    // connections turns newcomers away (and so spends its own addresses' budgets) rather than
    // churning through the places.
    // Long enough for a real peer to prove itself (a few round trips), short enough that places
    // churned by returning attackers are soon open to it again.
    static constexpr std::int64_t kGraceMs = 250;
    // From the peer's init to its signature: a real peer signs within a round trip.
    static constexpr std::int64_t kSignatureDeadlineMs = 2000;

    enum class Stage { Waiting, InitReceived, SignatureVerified };

    struct Decision {
        bool admit = false;
        std::optional<std::uint64_t> victim;  // goes first, to make room
    };

    // What a newcomer from address gets now; changes nothing.
    Decision placeFor(const std::string& address, bool proven, std::int64_t now) const;
    // The newcomer took its place (after its victim, if any, was removed).
    void add(std::uint64_t id, const std::string& address, bool proven, std::int64_t now);
    void remove(std::uint64_t id);
    // How far the connection got; the time of the first InitReceived starts its deadline.
    // True when the connection reached the stage just now (a stage is reached once).
    bool setStage(std::uint64_t id, Stage stage, std::int64_t now);
    // Connections whose peer sent its init and not its signature within the deadline.
    std::vector<std::uint64_t> overdue(std::int64_t now) const;
    // The address proved itself: its waiting connections are no longer strangers.
    void markProven(const std::string& address);

    std::size_t size() const { return d_places.size(); }
    bool empty() const { return d_places.empty(); }
    std::size_t countFrom(const std::string& address) const;
    // A place from the address is past its grace and could give way.
    bool anyPastGrace(const std::string& address, std::int64_t now) const;
    // The address of the place; empty for none.
    std::string addressOf(std::uint64_t id) const;

private:
    struct Place {
        std::uint64_t id = 0;
        std::string address;
        bool proven = false;  // its address, at the time it came or since
        Stage stage = Stage::Waiting;
        std::int64_t acceptedMs = 0;
        std::int64_t initMs = 0;
    };
    // A random one of the places from address that pred lets go; none: nullopt.
    template <typename Pred>
    std::optional<std::uint64_t> pickFrom(const std::string& address, Pred pred) const;
    // From the address holding the most first (ties in random order), a place pred lets go.
    template <typename Pred>
    std::optional<std::uint64_t> pickFromFullest(const std::string& newcomer, Pred pred) const;

    std::vector<Place> d_places;
};

}  // namespace NS_VESSMAR
