/*
 * Owns at most one IPv4 socket descriptor and keeps `d_fd` equal to `INVALID_SOCKET` whenever
 * nothing is held. `close()` is the one place that shuts the descriptor and resets `d_fd`; the
 * destructor, `create` and move assignment all go through it. `release()` gives the descriptor
 * away without closing it. Calls that need a socket first check `isOpen()`, raise a failed check
 * and answer false.
 */
#include "core_smartsocket.h"

#include "core_log.h"
#include "core_socket.h"

namespace NS_CORE {

namespace P = NS_PLATFORM;

SmartSocket::~SmartSocket() { close(); }

// The source is left holding `INVALID_SOCKET`, so its destructor closes nothing and the descriptor
// keeps exactly one owner.
SmartSocket::SmartSocket(SmartSocket&& other) noexcept : d_fd(other.d_fd) {
    other.d_fd = P::INVALID_SOCKET;
}

SmartSocket& SmartSocket::operator=(SmartSocket&& other) noexcept {
    // Without this guard a self-move would close the descriptor and then store the invalid value
    // taken from itself.
    if (this != &other) {
        close();
        d_fd = other.d_fd;
        other.d_fd = P::INVALID_SOCKET;
    }
    return *this;
}

bool SmartSocket::create(std::int32_t type, std::int32_t options) {
    // A second `create` replaces the held socket, closing the old descriptor first.
    close();
    const P::SOCKET fd = P::socket(AF_INET, type, 0);
    if (fd == P::INVALID_SOCKET) {
        NS_LOG_CTX(LOG_WARN, "CORE::SmartSocket::create", "(%d,%d,%d) - failed to open socket",
                   AF_INET, type, 0);
        return false;
    }
    // The descriptor is stored before the options are applied, so `close()` can shut a
    // half-configured socket when an option fails.
    d_fd = fd;
    if ((options & ReuseAddress) && !setReuseAddr()) {
        NS_LOG_AT(LOG_WARN);
        close();
        return false;
    }
    if ((options & NonBlocking) && !setNonBlocking()) {
        NS_LOG_AT(LOG_WARN);
        close();
        return false;
    }
    return true;
}

bool SmartSocket::handleBindToPort(std::int32_t port, std::uint32_t address) {
    // A negative port is a failed check. Port 0 is passed on, so the system picks a free port,
    // which `localPort()` can then read back.
    if (!isOpen() || port < 0) {
        CHECKF("");
        return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = address;
    if (P::bind(d_fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        NS_LOG_CTX(LOG_WARN, "NS_CORE::SmartSocket::handleBindToPort",
                   "failed to bind port %u to %s", static_cast<std::uint32_t>(port),
                   ipText(address));
        return false;
    }
    return true;
}

bool SmartSocket::setReuseAddr() {
    if (!isOpen()) {
        CHECKF("");
        return false;
    }
    if (!setSockOptReuseAddr(1)) {
        NS_LOG_CTX(LOG_WARN, "CORE::SmartSocket::setReuseAddr", "failed to set REUSEADDR");
        return false;
    }
    return true;
}

bool SmartSocket::setNonBlocking() {
    if (!isOpen()) {
        CHECKF("");
        return false;
    }
    // The answer is the call's own result: a socket left blocking must not pass as
    // non-blocking, or the event loop would stall on it.
    unsigned long on = 1;
    return P::ioctlsocket(d_fd, FIONBIO, &on) == 0;
}

std::int32_t SmartSocket::localPort() const {
    sockaddr_in a{};
    // This gives -1 both for a closed socket (with no failed check) and for a failing
    // `getsockname`.
    if (!isOpen() || !getSockName(a)) return -1;
    return ntohs(a.sin_port);
}

bool SmartSocket::getSockName(sockaddr_in& address) const {
    int length = sizeof(address);
    return P::getsockname(d_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool SmartSocket::getSocketError(int& error) const {
    int length = sizeof(error);
    return P::getsockopt(d_fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0;
}

bool SmartSocket::setSockOptReuseAddr(int value) {
    return P::setsockopt(d_fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value),
                         sizeof(value)) == 0;
}

int SmartSocket::recv(char* buffer, int size, int flags) {
    return P::recv(d_fd, buffer, size, flags);
}

int SmartSocket::send(const char* data, int length) { return P::send(d_fd, data, length, 0); }

void SmartSocket::close() {
    if (isOpen()) {
        P::closesocket(d_fd);
        d_fd = P::INVALID_SOCKET;
    }
}

// After this call the caller must close the descriptor; this object forgets it.
P::SOCKET SmartSocket::release() {
    const P::SOCKET fd = d_fd;
    d_fd = P::INVALID_SOCKET;
    return fd;
}

}  // namespace NS_CORE
