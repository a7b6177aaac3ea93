/*
 * Drives one non-blocking outgoing TCP socket through an event loop. connect opens the socket and
 * registers for write and exception events. The first event while Connecting decides success
 * through the socket error; after that, reads go straight to the owner and writes drain a queue of
 * buffers. All teardown goes through dropSocket, which unregisters events, kills the timers and
 * empties the queue; closeWith adds the owner's down notice. Timers carry a connect timeout, a
 * deferred immediate failure and periodic byte counts.
 */
#include "com_tcpconnection.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "core_uniquebuf.h"
#include "core_varargs.h"

namespace NS_COM {

TcpConnection::TcpConnection(Owner* owner, std::string name)
    : d_owner(owner), d_name(std::move(name)) {}

TcpConnection::~TcpConnection() { dropSocket(); }

bool TcpConnection::connect(const sockaddr_in& address, std::int32_t timeoutMs) {
    // A second connect on a connection that is not Closed is refused.
    if (d_state != State::Closed) {
        CHECKF("not closed");
        return false;
    }
    if (!d_socket.create(SOCK_STREAM, NS_CORE::SmartSocket::NonBlocking)) {
        CHECKF(NS_CORE::format("no socket (%s)", NS_CORE::socketErrorText()));
        return false;
    }
    // A fresh tracking record, so no registration flags from an earlier socket linger.
    d_tracked = NS_KERN::TrackedFd{};
    d_tracked.fd = d_socket.get();
    d_state = State::Connecting;
    // Counters restart with each connect, so transfer reports cover only this socket.
    d_bytes_sent = d_bytes_received = d_last_sent = d_last_received = 0;
    const int result = NS_PLATFORM::connect(
        d_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (result != 0 && NS_PLATFORM::WSAGetLastError() != NS_PLATFORM::WSAEWOULDBLOCK) {
        // Failed at once: told from the next loop pass, never from inside this call.
        d_failed_error = NS_CORE::lastSocketError();
        // The zero timer carries the stored error to timerExpired, which reports it through
        // closeWith.
        setZeroTimer(d_failed_timer);
        // Returns true even here: the failure arrives later as a down callback.
        return true;
    }
    // The socket turns writable when the connect is over, whichever way it went.
    addWrite(d_tracked);
    addException(d_tracked);
    // A zero or negative timeout means no connect deadline.
    if (timeoutMs > 0) startTimer(d_connect_timer, timeoutMs);
    return true;
}

bool TcpConnection::send(GConstBuf data) {
    if (d_state == State::Closed || data.empty()) {
        CHECKF(NS_CORE::format("%d,%d", static_cast<std::int32_t>(d_state), data.size()));
        return false;
    }
    // Data may be queued while Connecting; checkSocket turns on write interest for it once the
    // connect succeeds.
    d_queued += static_cast<std::uint64_t>(data.size());
    d_queue.push_back(std::move(data));
    if (d_state == State::Up) setWriteInterest(true);
    return true;
}

void TcpConnection::startTransferTimer(std::int32_t periodMs) {
    // Periods under 10 ms are flagged and replaced by 500 ms.
    if (periodMs < 10) {
        CHECKF(std::to_string(periodMs));
        periodMs = 500;
    }
    restartTimer(d_transfer_timer, periodMs);
    // Baselines are taken here so the first report counts only bytes moved after the start.
    d_last_sent = d_bytes_sent;
    d_last_received = d_bytes_received;
}

void TcpConnection::close() { dropSocket(); }

// Every removal is guarded by the tracked flags, so a repeat call only resets what is already
// reset.
void TcpConnection::dropSocket() {
    if (d_tracked.inRead) removeRead(d_tracked);
    if (d_tracked.inWrite) removeWrite(d_tracked);
    if (d_tracked.inException) removeException(d_tracked);
    d_tracked = NS_KERN::TrackedFd{};
    d_socket.close();
    killTimer(d_connect_timer);
    killTimer(d_failed_timer);
    killTimer(d_transfer_timer);
    d_queue.clear();
    d_queued = 0;
    d_state = State::Closed;
}

void TcpConnection::closeWith(std::int32_t error, const std::string& reason) {
    dropSocket();
    // Reason text wins; otherwise a positive error becomes its errno text, else unknown. For
    // example, closeWith(0, "") reports unknown.
    const std::string text = !reason.empty() ? reason
                             : error > 0     ? NS_CORE::errnoText(error)
                                             : std::string("unknown");
    // Called after dropSocket, so the owner already sees a Closed connection, which connect
    // accepts again.
    if (d_owner != nullptr) d_owner->handleConnectionDown(this, d_name, error, text);
}

void TcpConnection::setWriteInterest(bool on) {
    if (on && !d_tracked.inWrite) addWrite(d_tracked);
    if (!on && d_tracked.inWrite) removeWrite(d_tracked);
}

void TcpConnection::handleDescriptor(NS_PLATFORM::SOCKET fd, std::int32_t type) {
    // Events for another descriptor, or after close, are ignored.
    if (fd != d_socket.get() || d_state == State::Closed) return;
    // While Connecting, any event type means the connect is over.
    if (d_state == State::Connecting) {
        checkSocket();
        return;
    }
    switch (static_cast<NS_KERN::SocketEvent>(type)) {
        case NS_KERN::SocketEvent::Read:
            readFromSocket();
            break;
        case NS_KERN::SocketEvent::Write:
            writeToSocket();
            break;
        case NS_KERN::SocketEvent::Exception: {
            int error = 0;
            d_socket.getSocketError(error);
            // A zero socket error is passed on as 0, which closeWith reports as unknown.
            closeWith(error != 0 ? NS_CORE::GetSocketError(error) : 0, "");
            break;
        }
    }
}

void TcpConnection::checkSocket() {
    int error = 0;
    // A failing getsockopt is itself treated as a failed connect.
    if (!d_socket.getSocketError(error)) {
        const int code = NS_CORE::lastSocketError();
        NS_LOG_CTX(NS_CORE::LOG_CRIT, "COM::TcpConnection::checkSocket",
                   "(%d) - failed running getsockopt", code);
        closeWith(code, "connect failed");
        return;
    }
    if (error != 0) {
        closeWith(NS_CORE::GetSocketError(error), "connect failed");
        return;
    }
    killTimer(d_connect_timer);
    if (d_tracked.inException) removeException(d_tracked);
    setWriteInterest(!d_queue.empty());
    addRead(d_tracked);
    d_state = State::Up;
    if (d_owner != nullptr) d_owner->handleConnectionUp(this);
}

void TcpConnection::readFromSocket() {
    const int n = NS_PLATFORM::recv(d_socket.get(), d_receive, kReceiveSize, 0);
    // Zero bytes means the peer closed its side.
    if (n == 0) {
        closeWith(0, "closed");
        return;
    }
    if (n < 0) {
        if (NS_PLATFORM::WSAGetLastError() == NS_PLATFORM::WSAEWOULDBLOCK) return;
        closeWith(NS_CORE::lastSocketError(), "");
        return;
    }
    d_bytes_received += static_cast<std::uint64_t>(n);
    // The owner gets at most kReceiveSize bytes per read event.
    GConstBuf data(d_receive, n);
    if (d_owner != nullptr) d_owner->handleData(this, std::move(data));
}

// Merges leading buffers into one so that a single send carries them. Buffers are taken in order
// until one alone exceeds kJoinLimit or the running total passes it. With a limit of 100 and sizes
// 60, 30, 50, all three (140 bytes) are joined. If fewer than two are taken, the queue is left as
// it was.
void TcpConnection::joinFront(std::deque<GConstBuf>& queue) {
    std::size_t count = 0;
    std::uint64_t total = 0;  // 64-bit: the sum never wraps, whatever the buffers hold
    for (const GConstBuf& buffer : queue) {
        const auto size = static_cast<std::uint64_t>(buffer.size());
        if (size > static_cast<std::uint64_t>(kJoinLimit)) break;
        total += size;
        ++count;
        if (total > static_cast<std::uint64_t>(kJoinLimit)) break;
    }
    if (count < 2) return;
    // At most two join limits: fits the buffer's 32-bit size.
    GUniqueBuf joined(static_cast<std::int32_t>(total));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const GConstBuf& buffer = queue[i];
        std::memcpy(joined.data() + offset, buffer.data(), static_cast<std::size_t>(buffer.size()));
        offset += static_cast<std::uint64_t>(buffer.size());
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    queue.push_front(GConstBuf(std::move(joined)));
}

void TcpConnection::writeToSocket() {
    if (d_queue.empty()) {
        setWriteInterest(false);
        return;
    }
    joinFront(d_queue);
    GConstBuf& front = d_queue.front();
    const int n = NS_PLATFORM::send(d_socket.get(), front.chars(), front.size(), 0);
    if (n < 0) {
        if (NS_PLATFORM::WSAGetLastError() == NS_PLATFORM::WSAEWOULDBLOCK) return;
        closeWith(NS_CORE::lastSocketError(), "error in writeToSocket");
        return;
    }
    // before is kept so the threshold test fires on a crossing, not on every send below it.
    const std::uint64_t before = d_queued;
    d_queued -= static_cast<std::uint64_t>(n);
    d_bytes_sent += static_cast<std::uint64_t>(n);
    if (n == front.size()) {
        d_queue.pop_front();
    } else {
        // The rest stays at the front, ahead of everything queued after it.
        front.segmented(static_cast<std::uint32_t>(n), -1);
    }
    if (d_queue.empty()) setWriteInterest(false);
    // A send of zero bytes moved nothing, so no callback follows.
    if (d_owner == nullptr || n == 0) return;
    // With no threshold, handleDataSent fires once the queue drains to zero. Otherwise
    // handleSendQueueBelow fires only on the send that crosses from above to at or below it. For
    // example, with a threshold of 1000 and 1500 bytes queued, sending 600 leaves 900 and gives
    // one callback.
    if (d_send_threshold == 0) {
        if (d_queued == 0) d_owner->handleDataSent(this);
    } else if (before > d_send_threshold && d_queued <= d_send_threshold) {
        d_owner->handleSendQueueBelow(this, d_queued);
    }
}

bool TcpConnection::timerExpired(NS_KERN::TimerId id) {
    if (id == d_connect_timer.id) {
        closeWith(NS_CORE::RT_ETIMEDOUT, "timeout");
        return true;
    }
    if (id == d_failed_timer.id) {
        killTimer(d_failed_timer);
        closeWith(d_failed_error, "connect failed");
        return true;
    }
    if (id == d_transfer_timer.id) {
        // Deltas since the last tick, cut to 32 bits in the report.
        const std::uint64_t sent = d_bytes_sent - d_last_sent;
        const std::uint64_t received = d_bytes_received - d_last_received;
        d_last_sent = d_bytes_sent;
        d_last_received = d_bytes_received;
        if (d_owner != nullptr)
            d_owner->handleTransferCounts(this, static_cast<std::uint32_t>(sent),
                                          static_cast<std::uint32_t>(received));
        return true;
    }
    // false means the id is none of this connection's timers.
    return false;
}

}  // namespace NS_COM
