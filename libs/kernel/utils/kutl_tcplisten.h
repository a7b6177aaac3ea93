// The listening TCP socket: registered for reading with the kernel, each incoming connection
// accepted and handed to the owner. A port that cannot be opened is retried with exponentially
// growing intervals (1000 ms doubling up to 60000 ms).
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "kern_descriptorinterface.h"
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
    void setOwner(TcpListenOwner* owner) { d_owner = owner; }

private:
    TcpListenOwner* d_owner;
    NS_CORE::SmartSocket d_socket;
    std::int32_t d_port = -1;
    std::uint32_t d_ip = 0;
    ExponentialBackoffTimer d_backoff{NS_KERN_TIMER_NAME};
    std::uint32_t d_retries = 0;
    std::int32_t d_concurrency = 16;
};

}  // namespace NS_KUTL
