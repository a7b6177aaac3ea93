/*
 * Sends and receives single IPv4 UDP datagrams through the Socket base and keeps a list of
 * multicast memberships, which the destructor drops before it closes the socket. Both send
 * overloads and sendTo end in the sockaddr_in form of send. That form refuses a closed socket or
 * empty data as a failed check and logs sendto failures. recvInto grows a buffer to MaxDatagram
 * bytes, receives through recv and then trims the buffer to the datagram.
 */
#include "core_udp4socket.h"

#include <cstring>

#include "core_log.h"

namespace NS_CORE {

namespace P = NS_PLATFORM;

// leaveMulticastGroup is a failed check on a closed socket, so memberships are dropped only while
// open and before closeSocket; a drop that fails is logged, not thrown.
Udp4Socket::~Udp4Socket() {
    if (isOpen() && !d_memberships.empty()) leaveMulticastGroup(INADDR_ANY);
    d_memberships.clear();
    d_memberships.shrink_to_fit();
    if (isOpen()) closeSocket();
}

// A port of -1 tells openAndBind not to bind, so port() then reports -1.
bool Udp4Socket::open(std::int32_t options) { return openAndBind(options, -1, INADDR_ANY); }

bool Udp4Socket::open(std::int32_t options, std::int32_t port, std::uint32_t address) {
    return openAndBind(options, port, address);
}

bool Udp4Socket::send(const sockaddr_in& destination, const char* data, int length) {
    if (!isOpen()) {
        CHECKF("");
        return false;
    }
    if (length == 0) {
        CHECKF("");
        return false;
    }
    // Any non-negative result counts as success, so a short send still returns true.
    if (Socket::sendTo(data, length, 0, destination) >= 0) return true;
    const int error = lastSocketError();
    NS_LOG_CTX(
        LOG_WARN, "CORE::Udp4Socket::send", "(%u,%u,%s) - failed in sendto (%u: %s)",
        static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(ntohs(destination.sin_port)),
        ipText(destination.sin_addr.s_addr), static_cast<std::uint32_t>(error), errnoText(error));
    return false;
}

bool Udp4Socket::send(const std::string& address, int port, const char* data, int length) {
    sockaddr_in destination;
    if (!SetSockAddr(address, port, destination)) {
        NS_LOG_CTX(LOG_WARN, "CORE::Udp4Socket::send", "(%u,%u,%s) - failed to set sockaddr",
                   static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(port), address);
        return false;
    }
    return send(destination, data, length);
}

bool Udp4Socket::sendTo(GBufView data, std::uint32_t address, int port) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    // Only the port is converted to network order; address goes into s_addr as given, so it must
    // already be in network order, like htonl(INADDR_LOOPBACK).
    destination.sin_port = htons(static_cast<std::uint16_t>(port));
    destination.sin_addr.s_addr = address;
    return send(destination, data.chars(), data.size());
}

int Udp4Socket::recv(char* buffer, int size, sockaddr_in* sender) {
    if (!isOpen()) {
        CHECKF("");
        return -1;
    }
    if (size <= 0) {
        CHECKF("");
        return -1;
    }
    // The address length is passed only together with a sender; without one, recvFrom gets null
    // for both.
    int senderLength = sender != nullptr ? static_cast<int>(sizeof(sockaddr_in)) : 0;
    const int n = recvFrom(buffer, size, 0, sender, sender != nullptr ? &senderLength : nullptr);
    if (n < 0) logSocketFailure("Udp4Socket:recv");
    return n;
}

int Udp4Socket::recvInto(GUniqueBuf& buffer, sockaddr_in* sender) {
    // Growing first gives recv room for the largest accepted datagram; a failed receive returns
    // with the buffer still at MaxDatagram bytes.
    buffer.resize(MaxDatagram);
    const int n = recv(buffer.chars(), MaxDatagram, sender);
    if (n < 0) return -1;
    // A 3-byte datagram shrinks the buffer to 3; one of exactly MaxDatagram bytes already fits and
    // skips the resize.
    if (n < MaxDatagram) buffer.resize(n);
    return n;
}

void Udp4Socket::leaveMulticastGroup(std::uint32_t group) {
    if (!isOpen()) {
        CHECKF("");
        return;
    }
    if (d_memberships.empty()) {
        NS_LOG_AT(LOG_WARN);
        return;
    }
    std::vector<Membership> kept;
    for (const Membership& m : d_memberships) {
        // INADDR_ANY matches every membership; any other group drops only the entries equal to it,
        // and the others are copied to kept.
        if (m.group != group && group != INADDR_ANY) {
            kept.push_back(m);
            continue;
        }
        ip_mreq request{};
        request.imr_multiaddr.s_addr = m.group;
        request.imr_interface.s_addr = m.interface;
        // A failed drop is logged, but the membership still leaves the list, because only entries
        // pushed to kept survive the final assignment.
        if (setSockOpt(IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) != 0) {
            NS_LOG_CTX(LOG_WARN, "CORE::Udp4Socket::leaveMulticastGroup",
                       "(%s) - failed dropping membership for interface %s", ipText(m.group),
                       ipText(m.interface));
        }
    }
    d_memberships = std::move(kept);
}

}  // namespace NS_CORE
