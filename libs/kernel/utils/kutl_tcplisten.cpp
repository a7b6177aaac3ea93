#include "kutl_tcplisten.h"

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "core_time.h"
#include "core_varargs.h"
#include "utl_ratelimitedline.h"

namespace NS_KUTL {

namespace P = NS_PLATFORM;

constinit NS_CORE::LogType s_log_tcpio = NS_CORE::LOG_NORM;
constinit NS_CORE::LogType s_log_tcpping = NS_CORE::LOG_NORM;

namespace {
const NS_CORE::LibraryLogType s_register_tcpio(s_log_tcpio, "TCPIO");
const NS_CORE::LibraryLogType s_register_tcpping(s_log_tcpping, "TCPPING");
}  // namespace

TcpListen::TcpListen(TcpListenOwner* owner) : d_owner(owner) {
    d_backoff.configure(2.0, kInitialRetryMs, kMaximumRetryMs);
    d_backoff.d_callback = [this] { retry(); };
    d_accept_backoff.configure(2.0, kAcceptRetryInitialMs, kAcceptRetryMaximumMs);
    d_accept_backoff.d_callback = [this] { resumeAccepting(); };
    d_rate_timer.d_callback = [this] {
        d_rate_paused = false;
        rejoinReadSet();
    };
}

TcpListen::~TcpListen() {
    d_backoff.stop();
    d_accept_backoff.stop();
    d_rate_timer.stop();
    if (d_socket.isOpen()) {
        // Unregistered before the close, so the read set never holds a closed handle.
        if (!d_accept_paused && !d_rate_paused &&
            NS_KERN::DescriptorManager::descriptorManager() != nullptr)
            removeReadFd(d_socket.get());
        d_socket.close();
    }
}

// The socket is in the read set unless a resource back-off or the accept rate holds it out.
void TcpListen::leaveReadSet() {
    if (!d_accept_paused && !d_rate_paused) removeReadFd(d_socket.get());
}

void TcpListen::rejoinReadSet() {
    // The connections that waited in the backlog make the socket readable at once.
    if (!d_accept_paused && !d_rate_paused && d_socket.isOpen()) addReadFd(d_socket.get());
}

void TcpListen::pauseAccepting() {
    if (d_accept_paused || !d_socket.isOpen()) return;
    leaveReadSet();
    d_accept_paused = true;
    d_accept_backoff.start();
}

void TcpListen::resumeAccepting() {
    if (!d_accept_paused) return;
    d_accept_paused = false;
    rejoinReadSet();
}

void TcpListen::setAcceptRate(std::int32_t perSecond) {
    d_accept_rate = perSecond < 0 ? 0 : perSecond;
    d_token_capacity = std::max(1.0, d_accept_rate / 10.0);
    d_tokens = d_token_capacity;
    d_tokens_ms = NS_CORE::monotonicMs();
}

bool TcpListen::takeAcceptToken() {
    if (d_accept_rate == 0) return true;
    const std::int64_t now = NS_CORE::monotonicMs();
    d_tokens = std::min(d_token_capacity, d_tokens + (now - d_tokens_ms) * d_accept_rate / 1000.0);
    d_tokens_ms = now;
    if (d_tokens >= 1) {
        d_tokens -= 1;
        return true;
    }
    if (d_socket.isOpen() && !d_rate_paused) {
        leaveReadSet();
        d_rate_paused = true;
        const double waitMs = (1 - d_tokens) * 1000.0 / d_accept_rate;
        d_rate_timer.start(static_cast<std::int64_t>(std::ceil(waitMs)));
    }
    return false;
}

void TcpListen::listen(std::int32_t port, std::uint32_t ip) {
    if (d_socket.isOpen()) {
        CHECKF("");
        return;
    }
    d_retries = 0;
    if (!listenImpl(port, ip)) {
        d_port = port;
        d_ip = ip;
        d_backoff.start();
    }
}

bool TcpListen::listenImpl(std::int32_t port, std::uint32_t ip) {
    NS_LOG(s_log_tcpio, "(%d,%s)", port, NS_CORE::ipText(ip));
    if (d_socket.isOpen()) {
        CHECKF(NS_CORE::format("(%d,%s) - descriptor already in use", port, NS_CORE::ipText(ip)));
        return false;
    }
    // Non-blocking: a connection that goes away between the readable event and accept() must
    // not stop the loop inside accept().
    NS_CORE::SmartSocket s;
    if (!s.create(SOCK_STREAM,
                  NS_CORE::SmartSocket::NonBlocking | NS_CORE::SmartSocket::ReuseAddress)) {
        NS_LOG(NS_CORE::LOG_CRIT, "(%d,%s) - failed creating socket", port, NS_CORE::ipText(ip));
        return false;
    }
    NS_LOG_RAW(s_log_tcpio, " - binding");
    if (!s.handleBindToPort(port, ip)) {
        NS_LOG(NS_CORE::LOG_CRIT, "(%d,%s) - failed binding socket", port, NS_CORE::ipText(ip));
        return false;
    }
    NS_LOG_RAW(s_log_tcpio, " - listening (%d concurrent)", d_concurrency);
    if (P::listen(s.get(), d_concurrency) != 0) {
        NS_LOG(NS_CORE::LOG_CRIT, "(%d,%s) - failed listening", port, NS_CORE::ipText(ip));
        return false;
    }
    d_socket = std::move(s);
    addReadFd(d_socket.get());
    d_port = port;
    d_ip = ip;
    return true;
}

void TcpListen::retry() {
    ++d_retries;
    NS_LOG(NS_CORE::LOG_NORM, "(%u) - port=%d, ip=%s", d_retries, d_port, NS_CORE::ipText(d_ip));
    if (d_port <= 0) {
        CHECKF("");
        return;
    }
    if (d_socket.isOpen()) {
        CHECKF("");
        return;
    }
    if (listenImpl(d_port, d_ip)) {
        NS_LOG(NS_CORE::LOG_INFO, "success listening on port %u (%s) after %u retries",
               static_cast<std::uint32_t>(d_port), NS_CORE::ipText(d_ip), d_retries);
    } else {
        d_backoff.start();
    }
}

void TcpListen::handleDescriptor(NS_KERN::SOCKET fd, std::int32_t type) {
    if (fd != d_socket.get()) {
        CHECKF("");
        return;
    }
    if (type != static_cast<std::int32_t>(NS_KERN::SocketEvent::Read)) {
        CHECKF("");
        return;
    }
    // The owner may destroy this listener from its callback: after each hand-over only the
    // local copies are read, and only while the listener still lives.
    const std::weak_ptr<const bool> alive = d_alive;
    const std::int32_t burst = d_accept_burst;
    for (std::int32_t n = 0; n < burst; ++n) {
        if (!takeAcceptToken() || !acceptOne()) return;
        if (alive.expired()) return;
    }
}

bool TcpListen::acceptOne() {
    // One line per connection, which a peer can make at will.
    NS_LOG_LIMITED(s_log_tcpio, "(port=%d)", d_port);
    sockaddr_in peer{};
    int length = sizeof(peer);
    ++d_accept_attempts;
    const NS_KERN::SOCKET accepted =
        P::accept(d_socket.get(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (accepted == P::INVALID_SOCKET) {
        const int code = P::WSAGetLastError();
        // The connection went away (or another taker got it) since the readable event.
        if (code == P::WSAEWOULDBLOCK) return false;
        const int error = NS_CORE::GetSocketError(code);
        NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d (%d:%s)", d_port,
                       error, NS_CORE::errnoText(error));
        // Out of descriptors or memory: the connection stays in the backlog and the socket
        // readable, so trying again on the next pass would only fail again. Wait instead.
        if (code == P::WSAEMFILE || code == P::WSAENOBUFS) pauseAccepting();
        return false;
    }
    d_accept_backoff.reset();
    if (accepted == 0) CHECKF("TcpListen::acceptonSocket - new_socket == 0 !!");
    if (d_owner != nullptr) {
        d_owner->handleSocketAvailable(this, accepted, reinterpret_cast<const sockaddr*>(&peer),
                                       static_cast<std::int32_t>(sizeof(peer)));
    } else {
        handleSocketAvailable(accepted, reinterpret_cast<const sockaddr*>(&peer),
                              static_cast<std::int32_t>(sizeof(peer)));
    }
    return true;
}

void TcpListen::handleSocketAvailable(NS_KERN::SOCKET socket, const sockaddr*, std::int32_t) {
    CHECKF("");
    // Nobody takes it: closing it is the only way not to leak it.
    P::closesocket(socket);
}

}  // namespace NS_KUTL
