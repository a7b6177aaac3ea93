// An outgoing TCP connection on the kernel loop: a non-blocking connect with a time limit, then
// reads in 4096-byte steps handed to the owner as they arrive, and writes from a send queue of
// its own. Small buffers at the front of the queue are joined into one block before a write,
// so a run of small sends does not cost one system call each; a partial write keeps the unsent
// rest at the front, in order.
//
// Every end of the connection reaches the owner as handleConnectionDown with the connection's
// name, a runtime error number (0 when there is none) and a reason: "connect failed",
// "timeout", "closed" (the peer closed), "error in writeToSocket", or the runtime's text for
// the error number ("unknown" without one). Owner calls are the last thing a step does, so the
// owner may close the connection or hand it to deferred deletion from inside one; it must not
// delete it there. Kernel thread only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>

#include "core_constbuf.h"
#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"
#include "kern_timerinterface.h"

namespace NS_COM {

class TcpConnection : public NS_KERN::DescriptorInterface, public NS_KERN::TimerInterface {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void handleConnectionUp(TcpConnection* con) = 0;
        virtual void handleConnectionDown(TcpConnection* con, const std::string& name,
                                          std::int32_t error, const std::string& reason) = 0;
        // The bytes of one read; the owner may keep the buffer.
        virtual void handleData(TcpConnection* con, GConstBuf data) = 0;
        // Everything handed to send has left (send threshold 0).
        virtual void handleDataSent(TcpConnection* con) = 0;
        // The queued bytes fell to or below the send threshold.
        virtual void handleSendQueueBelow(TcpConnection* con, std::uint64_t queued) = 0;
        // Once per transfer-count period: the bytes sent and received in it.
        virtual void handleTransferCounts(TcpConnection* con, std::uint32_t sent,
                                          std::uint32_t received) = 0;
    };

    enum class State : std::int32_t { Closed = 0, Connecting = 1, Up = 2 };

    static constexpr std::int32_t kReceiveSize = 4096;
    // Buffers of at most this size are joined, up to the first that takes the total past it.
    static constexpr std::int64_t kJoinLimit = 20480;

    TcpConnection(Owner* owner, std::string name);
    ~TcpConnection() override;  // closes without telling the owner
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Starts connecting to the address; the owner hears handleConnectionUp, or the down call
    // with "connect failed" or, after timeoutMs, "timeout". False (after a report) when the
    // connection is not closed or no socket can be made.
    bool connect(const sockaddr_in& address, std::int32_t timeoutMs);
    // Queues the bytes (while connecting too); false (after a report) when closed or empty.
    bool send(GConstBuf data);
    void setSendThreshold(std::uint64_t bytes) { d_send_threshold = bytes; }
    // Starts the transfer-count period (below 10 ms: 500 ms, after a report).
    void startTransferTimer(std::int32_t periodMs);
    // Ends the connection without telling the owner.
    void close();
    // Lets go of the owner: later events reach nobody.
    void detachOwner() { d_owner = nullptr; }

    State state() const { return d_state; }
    bool isUp() const { return d_state == State::Up; }
    const std::string& connectionName() const { return d_name; }
    std::uint64_t queuedBytes() const { return d_queued; }
    std::size_t queuedBuffers() const { return d_queue.size(); }
    std::uint64_t bytesSent() const { return d_bytes_sent; }
    std::uint64_t bytesReceived() const { return d_bytes_received; }
    NS_PLATFORM::SOCKET socket() const { return d_socket.get(); }

    void handleDescriptor(NS_PLATFORM::SOCKET fd, std::int32_t type) override;
    bool timerExpired(NS_KERN::TimerId id) override;
    std::string descriptorName() const override { return "COM::TcpConnection(" + d_name + ")"; }

    // Joins the front of a send queue: the first buffers that qualify are replaced by one
    // block when at least two qualify.
    static void joinFront(std::deque<GConstBuf>& queue);

private:
    void checkSocket();
    void readFromSocket();
    void writeToSocket();
    // Ends the connection and tells the owner (the last step of every caller).
    void closeWith(std::int32_t error, const std::string& reason);
    void dropSocket();
    void setWriteInterest(bool on);

    Owner* d_owner;
    std::string d_name;
    State d_state = State::Closed;
    NS_CORE::SmartSocket d_socket;
    NS_KERN::TrackedFd d_tracked;
    char d_receive[kReceiveSize];
    std::deque<GConstBuf> d_queue;
    std::uint64_t d_queued = 0;
    std::uint64_t d_send_threshold = 0;
    std::uint64_t d_bytes_sent = 0;
    std::uint64_t d_bytes_received = 0;
    std::uint64_t d_last_sent = 0;
    std::uint64_t d_last_received = 0;
    NS_KERN::TimerHandle d_connect_timer;
    NS_KERN::TimerHandle d_failed_timer;  // reports a connect that failed at once
    std::int32_t d_failed_error = 0;
    NS_KERN::TimerHandle d_transfer_timer;
};

}  // namespace NS_COM
