// The stream connection over one connected TCP socket. It watches the socket through the
// kernel loop, reads straight into the buffer the owner lent, writes the queued buffers as the
// socket accepts them (a partial write leaves the rest queued for the next writable event),
// and turns every end of the connection into the down callback with status 900 and a short
// reason: "disconnected", "read error %d", "write error %d" or "exception".
//
// The socket stays open until the stream is destroyed; holders hand a stream that went down
// to NS_KERN::DeleteLater, since it may still be on the call stack.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "com2_managedstreamconnection.h"
#include "core_smartsocket.h"
#include "kern_tactivesocket.h"

namespace NS_COM2 {

class TcpStreamConnection : public ManagedStreamConnection {
public:
    // Queued buffers written by one system call at most (an encrypted stream hands over about
    // 256 KiB of records at a time, 4 KiB each).
    static constexpr std::int32_t kMaxGather = 128;

    // Takes the socket. Throws std::invalid_argument ("COM2:TcpStreamConnection - empty" or
    // "... - nonblocking") when it cannot be used; the socket is closed then.
    TcpStreamConnection(Owner* owner, NS_CORE::SmartSocket socket, const sockaddr_in& peer);
    ~TcpStreamConnection() override;

    const char* typeName() const override { return "tcp"; }
    bool checkConsistency() override;
    std::string toString() const override;  // "127.1.2.3:34001"

    // The socket's readiness callback.
    void handleSocketEvent(NS_KERN::SocketEvent event);
    // One read into the lent buffer, one (gathered) write of the front segments.
    void readFromSocket();
    void writeToSocket();
    // Ends the connection: the socket is no longer watched, the stream goes down and the
    // owner hears it (last step).
    void disconnect(std::int32_t status, const std::string& reason);
    // The socket's pending error (SO_ERROR).
    std::int32_t socketError();
    // Nagle's algorithm off (true) or on. The constructor switches it off: writes are
    // already gathered, and a small write held back until the peer's delayed acknowledgement
    // costs tens of milliseconds. False when the socket refuses.
    bool setNoDelay(bool on);

    const std::string& peerAddress() const { return d_peer_address; }
    std::uint16_t peerPort() const { return d_peer_port; }
    bool readInterest() { return d_socket.isWaitingOnRead(); }
    bool writeInterest() { return d_socket.isWaitingOnWrite(); }
    bool isSocketOpen() const { return d_socket.socket().isOpen(); }

protected:
    void doDetach() override;
    void doAttach() override;
    std::string propertyValue(const std::string& name) override;
    void propertyNames(std::set<std::string>& names) override;
    void handlePause() override;
    void handleUnpause() override;
    void wantWrite() override;
    void wantRead() override;

private:
    std::string d_peer_address;
    std::uint16_t d_peer_port = 0;
    NS_KERN::TActiveSocket d_socket;
};

}  // namespace NS_COM2
