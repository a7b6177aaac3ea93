// A UDP endpoint on the kernel loop: one IPv4 datagram socket on the read set, every datagram
// that arrives handed to the owner. Kernel thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "core_socket.h"
#include "core_udp4socket.h"
#include "core_uniquebuf.h"
#include "kern_descriptorinterface.h"

namespace NS_COM {

class Udp4Io;

class Udp4IoOwner {
public:
    virtual ~Udp4IoOwner() = default;
    // One datagram (possibly empty) and its sender. The owner may destroy the endpoint here.
    virtual void handleDatagram(Udp4Io* endpoint, const NS_CORE::SocketAddr& sender,
                                GUniqueBuf data) = 0;
};

class Udp4Io : public NS_KERN::DescriptorInterface {
public:
    explicit Udp4Io(Udp4IoOwner* owner);
    // Closes the socket; the base class then leaves the kernel's descriptor sets.
    ~Udp4Io() override;

    // Opens and binds a socket (option bits of NS_CORE::SmartSocket, port in host order, 0 for
    // any; address in network order) and registers it for reading. On failure a WARN line,
    // false, and the previous socket stays.
    bool init(std::int32_t options, std::int32_t bind_port, std::uint32_t address);
    // The same on 127.0.0.1 only.
    bool initLoopback(std::int32_t options, std::int32_t bind_port);

    // The bound port (the kernel's choice after binding to 0); -1 without a socket.
    std::int32_t port() const { return d_socket->port(); }
    bool isOpen() const { return d_socket->isOpen(); }
    NS_CORE::Udp4Socket& socket() { return *d_socket; }

    // Null: datagrams are read and dropped.
    void setOwner(Udp4IoOwner* owner) { d_owner = owner; }
    Udp4IoOwner* owner() const { return d_owner; }

    void handleDescriptor(NS_KERN::SOCKET fd, std::int32_t type) override;

private:
    Udp4IoOwner* d_owner;
    std::unique_ptr<NS_CORE::Udp4Socket> d_socket;
};

}  // namespace NS_COM
