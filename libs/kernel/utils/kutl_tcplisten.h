// The listening TCP socket: registered for reading with the kernel, each incoming connection
// accepted and handed to the owner. A port that cannot be opened is retried with exponentially
// growing intervals (1000 ms doubling up to 60000 ms).
//
// An accept that fails for want of resources (no descriptor left, no memory) would fail again
// on every loop pass while the connection waits in the backlog, spinning the loop: the listener
// then leaves the read set and comes back after a back-off (kAcceptRetryInitialMs doubling up to
// kAcceptRetryMaximumMs, back to the start after an accept succeeds). Its lines, and the
// per-connection line of each accept, are limited per site (NS_UTL::RateLimitedLine).
//
// Against a connect flood an owner can take several connections per readable event (the accept
// burst) and cap the accepts per second (the accept rate): beyond the rate the listener leaves
// the read set until the next accept is due, and connections wait in the backlog.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "kern_descriptorinterface.h"
#include "kern_singleshottimer.h"
#include "kutl_exponentialbackofftimer.h"

namespace NS_KUTL {

// The log types of the kernel utilities, registered once per process; off until a kernel word
// turns them on.
extern NS_CORE::LogType s_log_tcpio;
extern NS_CORE::LogType s_log_tcpping;

class TcpListen;

class TcpListenOwner {
public:
    virtual ~TcpListenOwner() = default;
    // An accepted socket; the owner owns it from now on.
    virtual void handleSocketAvailable(TcpListen* listener, NS_KERN::SOCKET socket,
                                       const sockaddr* peer, std::int32_t peerLength) = 0;
};

class TcpListen : public NS_KERN::DescriptorInterface {
public:
    static constexpr std::int32_t kInitialRetryMs = 1000;
    static constexpr std::int32_t kMaximumRetryMs = 60000;
    static constexpr std::int32_t kAcceptRetryInitialMs = 50;
    static constexpr std::int32_t kAcceptRetryMaximumMs = 2000;

    explicit TcpListen(TcpListenOwner* owner);
    // Stops retrying, unregisters and closes the listening socket.
    ~TcpListen() override;

    void handleDescriptor(NS_KERN::SOCKET fd, std::int32_t type) override;
    // What a listener without owner does with an accepted socket: a failed check, and the
    // socket is closed.
    virtual void handleSocketAvailable(NS_KERN::SOCKET socket, const sockaddr* peer,
                                       std::int32_t peerLength);

    // Listens on ip (network order, 0 for every interface) and port; when that fails, retries
    // on the back-off timer until it works.
    void listen(std::int32_t port, std::uint32_t ip);
    // One attempt: a non-blocking socket with SO_REUSEADDR (so that connections of a previous
    // run still in TIME_WAIT do not block the port), bound, listening and registered.
    bool listenImpl(std::int32_t port, std::uint32_t ip);
    // The back-off callback: one more attempt, or the next, longer wait.
    void retry();

    bool isListening() const { return d_socket.isOpen(); }
    const NS_CORE::SmartSocket& socket() const { return d_socket; }
    std::int32_t port() const { return d_port; }
    std::uint32_t ip() const { return d_ip; }
    std::uint32_t retries() const { return d_retries; }
    std::int32_t concurrency() const { return d_concurrency; }
    ExponentialBackoffTimer& backoff() { return d_backoff; }
    // Out of the read set after a failing accept, until the accept back-off expires.
    bool isAcceptPaused() const { return d_accept_paused; }
    ExponentialBackoffTimer& acceptBackoff() { return d_accept_backoff; }
    // Accepts attempted (successful or not), for tests that count loop work.
    std::uint64_t acceptAttempts() const { return d_accept_attempts; }
    void setOwner(TcpListenOwner* owner) { d_owner = owner; }
    // The backlog given to listen() (16 unless set; takes effect at the next listen).
    void setConcurrency(std::int32_t n) { d_concurrency = n; }
    // Connections accepted per readable event, at most (1 unless set): under a connect flood
    // a burst spares the loop a pass per connection. The owner may destroy the listener from
    // handleSocketAvailable at any burst: the event ends there.
    void setAcceptBurst(std::int32_t n) { d_accept_burst = n < 1 ? 1 : n; }
    // Accepts per second, at most (0, the default: no limit), with room for a tenth of a
    // second's worth at once: beyond it the listener leaves the read set until the next
    // accept is due, and connections wait in the backlog. Bounds what a connect flood costs
    // the loop, whatever its rate.
    void setAcceptRate(std::int32_t perSecond);
    // Out of the read set until the accept rate allows the next accept.
    bool isRatePaused() const { return d_rate_paused; }

private:
    void pauseAccepting();
    // One accept; false when there was none to take (or it failed).
    bool acceptOne();
    // Takes one accept from the rate's allowance; false (and out of the read set until the
    // next is due) when there is none.
    bool takeAcceptToken();
    void leaveReadSet();
    void rejoinReadSet();
    void resumeAccepting();

    TcpListenOwner* d_owner;
    NS_CORE::SmartSocket d_socket;
    std::int32_t d_port = -1;
    std::uint32_t d_ip = 0;
    ExponentialBackoffTimer d_backoff{NS_KERN_TIMER_NAME};
    std::uint32_t d_retries = 0;
    std::int32_t d_concurrency = 16;
    std::int32_t d_accept_burst = 1;
    ExponentialBackoffTimer d_accept_backoff{NS_KERN_TIMER_NAME};
    bool d_accept_paused = false;
    std::int32_t d_accept_rate = 0;
    double d_token_capacity = 1;   // a tenth of a second's accepts, at least one
    double d_tokens = 0;           // accepts allowed now
    std::int64_t d_tokens_ms = 0;  // monotonic ms of the last refill
    NS_KERN::SingleShotTimer d_rate_timer{NS_KERN_TIMER_NAME};
    bool d_rate_paused = false;
    std::uint64_t d_accept_attempts = 0;
    // Gone with the listener: an event that handed a socket over looks here before going on.
    std::shared_ptr<const bool> d_alive = std::make_shared<const bool>(true);
};

}  // namespace NS_KUTL
