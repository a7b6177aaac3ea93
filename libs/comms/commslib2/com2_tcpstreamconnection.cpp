/*
 * Moves the bytes of a managed stream over a TCP socket. The constructor makes the socket
 * non-blocking, hands it to an event watcher with no interest set, switches off Nagle and records
 * the peer's address. wantRead and wantWrite turn read or write interest on; readFromSocket and
 * writeToSocket turn it off again once there is no room lent or nothing queued, so socket events
 * arrive only while there is work. Data moves between the socket and the buffers kept by
 * ManagedStreamConnection through freeRoom, writePosition, handleRead, frontSegments and
 * handleWritten. Each error or peer close ends in disconnect, which drops all interest before
 * setDown.
 */
#include "com2_tcpstreamconnection.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

#include "com2_status.h"
#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "platform_winsock.h"

namespace NS_COM2 {

using NS_KERN::SocketEvent;

TcpStreamConnection::TcpStreamConnection(Owner* owner, NS_CORE::SmartSocket socket,
                                         const sockaddr_in& peer)
    : ManagedStreamConnection(owner) {
    // A closed socket, or one that cannot be made non-blocking, fails a check and throws, so the
    // object is never built.
    if (!socket.isOpen()) {
        CHECKF("");
        throw std::invalid_argument("COM2:TcpStreamConnection - empty");
    }
    if (!socket.setNonBlocking()) {
        CHECKF("");
        throw std::invalid_argument("COM2:TcpStreamConnection - nonblocking");
    }
    // The callback is installed before the socket is handed over.
    d_socket.setFunc([this](SocketEvent event) { handleSocketEvent(event); });
    // No interest yet: reading starts with the owner's first waitFor, writing with the first send.
    d_socket.setSocket(std::move(socket));
    // Nagle is switched off so small writes are sent at once; the result of setsockopt is not
    // checked here.
    setNoDelay(true);
    d_peer_address = NS_CORE::ipText(peer.sin_addr.s_addr);
    // ntohs turns the port from network byte order into the number that toString and the
    // "tcp/port" property show.
    d_peer_port = ntohs(peer.sin_port);
}

TcpStreamConnection::~TcpStreamConnection() = default;

std::string TcpStreamConnection::toString() const {
    return NS_CORE::format("%s:%d", d_peer_address, static_cast<std::int32_t>(d_peer_port));
}

void TcpStreamConnection::doDetach() { d_socket.detach(); }

void TcpStreamConnection::doAttach() { d_socket.attach(); }

std::string TcpStreamConnection::propertyValue(const std::string& name) {
    if (name == "tcp/ip") return d_peer_address;
    if (name == "tcp/port") return std::to_string(d_peer_port);
    return std::string();
}

void TcpStreamConnection::propertyNames(std::set<std::string>& names) {
    names.insert("tcp/ip");
    names.insert("tcp/port");
}

void TcpStreamConnection::handlePause() {
    GCHECK(state() == State::Up);
    if (d_socket.isWaitingOnWrite()) d_socket.disable(SocketEvent::Write);
    if (d_socket.isWaitingOnRead()) d_socket.disable(SocketEvent::Read);
}

// Unpausing needs all interest off, then turns back on only what the buffers call for: write if
// the front buffer holds bytes, read if a loan has room.
void TcpStreamConnection::handleUnpause() {
    GCHECK(state() == State::Up);
    GCHECK(!d_socket.isWaitingOnWrite() && !d_socket.isWaitingOnRead());
    if (frontSize() > 0) d_socket.enable(SocketEvent::Write);
    if (freeRoom() > 0) d_socket.enable(SocketEvent::Read);
}

// Turns interest on only when it is not already on.
void TcpStreamConnection::wantWrite() {
    if (!d_socket.isWaitingOnWrite()) d_socket.enable(SocketEvent::Write);
}

void TcpStreamConnection::wantRead() {
    if (!d_socket.isWaitingOnRead()) d_socket.enable(SocketEvent::Read);
}

// Events are handled only while up; any other state is a failed check and the event is ignored. An
// exception event fails a check and ends the link.
void TcpStreamConnection::handleSocketEvent(SocketEvent event) {
    if (state() != State::Up) {
        CHECKF("");
        return;
    }
    switch (event) {
        case SocketEvent::Read:
            readFromSocket();
            return;
        case SocketEvent::Write:
            writeToSocket();
            return;
        case SocketEvent::Exception:
            CHECKF("");
            disconnect(STATUS_LINK_DOWN, "exception");
            return;
    }
    CHECKF("");
}

void TcpStreamConnection::readFromSocket() {
    const std::int32_t room = freeRoom();
    // A room of 0 or less means nothing is lent to read into; read interest is turned off so the
    // socket does not keep signalling.
    if (room <= 0) {
        // Nothing lent to read into: the next waitFor switches reading on again.
        d_socket.disable(SocketEvent::Read);
        return;
    }
    // One recv per readiness event keeps the loop fair between sockets.
    const int result = NS_PLATFORM::recv(d_socket.socket().get(),
                                         reinterpret_cast<char*>(writePosition()), room, 0);
    // A positive result is a count of bytes now in the lent buffer; 0 means the peer closed the
    // connection.
    if (result > 0) {
        handleRead(result);
        return;
    }
    if (result == 0) {
        disconnect(STATUS_LINK_DOWN, "disconnected");
        return;
    }
    const int code = NS_CORE::GetSocketError(NS_PLATFORM::WSAGetLastError());
    // A would-block read is logged as a warning and left for the next read event; any other error
    // ends the link with the error code in the reason.
    if (code == NS_CORE::RT_EWOULDBLOCK) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, "COM2::TcpStreamConnection::readFromSocket",
                   "read would block (WIN32)");
        return;
    }
    disconnect(STATUS_LINK_DOWN, NS_CORE::format("read error %d", code));
}

void TcpStreamConnection::writeToSocket() {
    Segment segments[kMaxGather];
    // Gathers up to kMaxGather of the queued buffers from the front; with none, write interest
    // goes off until the next send.
    const std::int32_t count = frontSegments(segments, kMaxGather);
    if (count <= 0) {
        d_socket.disable(SocketEvent::Write);
        return;
    }
    // MSG_NOSIGNAL: a peer that reset the connection must end the stream, never the process.
    int result;
    if (count == 1) {
        result = NS_PLATFORM::send(d_socket.socket().get(),
                                   reinterpret_cast<const char*>(segments[0].data),
                                   segments[0].size, MSG_NOSIGNAL);
    } else {
        // The queued buffers leave from their own memory in one system call.
        NS_PLATFORM::WSABUF buffers[kMaxGather];
        for (std::int32_t i = 0; i < count; ++i) {
            buffers[i].len = static_cast<unsigned long>(segments[i].size);
            buffers[i].buf = const_cast<char*>(reinterpret_cast<const char*>(segments[i].data));
        }
        unsigned long sent = 0;
        result = NS_PLATFORM::WSASend(d_socket.socket().get(), buffers,
                                      static_cast<unsigned long>(count), &sent, MSG_NOSIGNAL);
        // The queue's total is a 32-bit count, so what one call took fits in one.
        if (result == 0) result = static_cast<int>(sent);
    }
    if (result > 0) {
        // With bytes still queued, write interest stays on and the next writable event sends
        // the rest; otherwise it goes off until the next send.
        if (result >= pending()) d_socket.disable(SocketEvent::Write);
        handleWritten(result);
        return;
    }
    // A result of 0 is treated as a peer close.
    if (result == 0) {
        disconnect(STATUS_LINK_DOWN, "disconnected");
        return;
    }
    const int code = NS_CORE::GetSocketError(NS_PLATFORM::WSAGetLastError());
    // A would-block write with no error pending on the socket just waits for the next writable
    // event; if the socket does carry an error, the link ends.
    if (code == NS_CORE::RT_EWOULDBLOCK && socketError() == 0) return;
    disconnect(STATUS_LINK_DOWN, NS_CORE::format("write error %d", code));
}

// Returns the socket's pending SO_ERROR value; if getsockopt itself fails, it reports that and
// returns the last socket error instead.
std::int32_t TcpStreamConnection::socketError() {
    int error = 0;
    int length = static_cast<int>(sizeof(error));
    if (NS_PLATFORM::getsockopt(d_socket.socket().get(), SOL_SOCKET, SO_ERROR,
                                reinterpret_cast<char*>(&error), &length) != 0) {
        CHECKF(NS_CORE::format("failed running getsockopt on %s",
                               std::to_string(d_socket.socket().get())));
        return NS_CORE::lastSocketError();
    }
    return error;
}

bool TcpStreamConnection::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    return NS_PLATFORM::setsockopt(d_socket.socket().get(), IPPROTO_TCP, TCP_NODELAY,
                                   reinterpret_cast<const char*>(&value),
                                   static_cast<int>(sizeof value)) == 0;
}

// All interest is dropped while the socket is open, so no further events arrive, before setDown
// marks the stream down.
void TcpStreamConnection::disconnect(std::int32_t status, const std::string& reason) {
    NS_LOG_CTX(s_log_com2_strm, "COM2::TcpStreamConnection::disconnect", "status=%s, reason=%s",
               statusText(status), reason);
    if (d_socket.socket().isOpen()) d_socket.disableAll();
    setDown(status, reason);
}

// When up, the socket must be open, write interest must be on while the front buffer holds bytes,
// and read interest must be on while a loan has room. When down, no interest may be on; a
// connecting stream is not checked here. The base class check always runs as well, and the result
// is true only if both pass.
bool TcpStreamConnection::checkConsistency() {
    bool ok = true;
    if (isUp()) {
        if (!d_socket.socket().isOpen()) {
            CHECKF("");
            ok = false;
        }
        if (frontSize() > 0 && !d_socket.isWaitingOnWrite()) {
            CHECKF("");
            ok = false;
        }
        if (freeRoom() > 0 && !d_socket.isWaitingOnRead()) {
            CHECKF("");
            ok = false;
        }
    } else if (isDown()) {
        if (d_socket.isWaitingOnRead() || d_socket.isWaitingOnWrite()) {
            CHECKF("");
            ok = false;
        }
    }
    return ManagedStreamConnection::checkConsistency() && ok;
}

}  // namespace NS_COM2
