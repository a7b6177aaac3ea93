// The IPv4 datagram socket of the core library.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core_bufview.h"
#include "core_socket.h"
#include "core_uniquebuf.h"

namespace NS_CORE {

class Udp4Socket : public Socket {
public:
    // The largest datagram recvInto takes.
    static constexpr int MaxDatagram = 10240;

    Udp4Socket() = default;
    ~Udp4Socket();

    // Opens without binding.
    bool open(std::int32_t options);
    // Opens and binds; port 0 binds to a port the system chooses (port() tells which).
    bool open(std::int32_t options, std::int32_t port, std::uint32_t address);

    // One datagram; a partial send counts as success.
    bool send(const sockaddr_in& destination, const char* data, int length);
    bool send(const std::string& address, int port, const char* data, int length);
    bool sendTo(GBufView data, std::uint32_t address, int port);

    // One datagram into the buffer: the byte count, or a negative value on failure (a datagram
    // larger than the buffer is a failure, not a silently shortened datagram).
    int recv(char* buffer, int size, sockaddr_in* sender);
    // One datagram of up to MaxDatagram bytes; the buffer then holds exactly the datagram.
    // -1 on failure, the buffer then holding MaxDatagram bytes of undefined content.
    int recvInto(GUniqueBuf& buffer, sockaddr_in* sender);

    // Drops the memberships of the group (INADDR_ANY: all of them).
    void leaveMulticastGroup(std::uint32_t group);

    struct Membership {  // the layout of ip_mreq, both in network order
        std::uint32_t group;
        std::uint32_t interface;
    };
    const std::vector<Membership>& memberships() const { return d_memberships; }

protected:
    std::vector<Membership> d_memberships;
};

}  // namespace NS_CORE
