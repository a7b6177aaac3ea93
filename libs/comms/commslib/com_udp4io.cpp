#include "com_udp4io.h"

#include <netinet/in.h>

#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "kern_descriptorinterface.h"

namespace NS_COM {

Udp4Io::Udp4Io(Udp4IoOwner* owner)
    : d_owner(owner), d_socket(std::make_unique<NS_CORE::Udp4Socket>()) {}

Udp4Io::~Udp4Io() = default;

bool Udp4Io::init(std::int32_t options, std::int32_t bind_port, std::uint32_t address) {
    if (d_socket->isOpen()) CHECKF(NS_CORE::format("already open (port=%d)", d_socket->port()));
    auto fresh = std::make_unique<NS_CORE::Udp4Socket>();
    if (!fresh->open(options, bind_port, address)) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, "COM::Udp4Io::init", "failed to init for port %d", bind_port);
        return false;
    }
    // The replaced socket leaves the read set before it is closed: a closed handle in the set
    // would fail every select() of the loop.
    if (d_socket->isOpen()) removeReadFd(d_socket->fd());
    d_socket = std::move(fresh);
    if (!d_socket->isOpen())
        CHECKF("");
    else
        addReadFd(d_socket->fd());
    GCHECK(bind_port <= 0 || bind_port == port());
    return true;
}

bool Udp4Io::initLoopback(std::int32_t options, std::int32_t bind_port) {
    return init(options, bind_port, htonl(INADDR_LOOPBACK));
}

void Udp4Io::handleDescriptor(NS_KERN::SOCKET, std::int32_t type) {
    if (type != static_cast<std::int32_t>(NS_KERN::SocketEvent::Read)) {
        CHECKF("");
        return;
    }
    GUniqueBuf data;
    sockaddr_in from{};
    const int received = d_socket->recvInto(data, &from);
    // A failed receive or a missing owner drops the datagram; the socket stays registered.
    if (received < 0 || d_owner == nullptr) return;
    // Last step: the owner may destroy this endpoint.
    d_owner->handleDatagram(this, NS_CORE::SocketAddr(from), std::move(data));
}

}  // namespace NS_COM
