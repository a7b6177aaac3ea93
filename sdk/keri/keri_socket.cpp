/*
 * Implements the Socket class: it owns one TCP descriptor, which the destructor closes, and does
 * blocking I/O on it with optional absolute deadlines enforced through poll. readExact is built on
 * readSome, and readSome stamps an atomic with the time of each non-empty read so another thread
 * can check for signs of life through lastReceived. connectTo resolves an IPv4 address and makes
 * the connect non-blocking only for as long as it waits against the deadline. It then restores
 * blocking mode and sets a 5 s send timeout, so a stalled sendAll fails with SocketException
 * instead of blocking forever.
 */
#include "keri_socket.h"

#include "keri_object.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Keri {

namespace {

std::string errorText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Turns an absolute deadline into a poll timeout. A deadline already passed gives 0, so poll only
// checks readiness. The value is capped at 1,000,000 ms to fit an int; a deadline 2.5 s ahead
// gives 2500.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

}  // namespace

Socket::~Socket() {
    if (d_fd >= 0) ::close(d_fd);
}

void Socket::shutdownRead() { ::shutdown(d_fd, SHUT_RD); }

void Socket::shutdownBoth() { ::shutdown(d_fd, SHUT_RDWR); }

// send may accept fewer bytes than asked, so the loop resends the rest; an interrupted call is
// retried.
void Socket::sendAll(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(d_fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SocketException(errorText("send", errno));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t Socket::readSome(void* data, std::size_t size,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Returns before polling, because a recv of zero bytes would return 0 and look like a clean
    // end of stream.
    if (size == 0) return 0;
    for (;;) {
        // Polling first keeps recv from blocking past the deadline; after EINTR the loop
        // recomputes the time left.
        if (deadline) {
            pollfd pfd{d_fd, POLLIN, 0};
            int r = ::poll(&pfd, 1, remainingMs(*deadline));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw SocketException(errorText("poll", errno));
            }
            if (r == 0) throw TimeoutException("no answer within the time limit");
        }
        ssize_t n = ::recv(d_fd, data, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SocketException(errorText("recv", errno));
        }
        // Only reads that returned bytes count as signs of life. The timestamp is stored as a raw
        // steady_clock count, and relaxed order is enough because nothing else is published with
        // it.
        if (n > 0)
            d_last_received.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_relaxed);
        return static_cast<std::size_t>(n);
    }
}

// The same absolute deadline bounds every readSome call, so it limits the whole frame, not each
// piece. Example: size 8, first read gives 3, next gives 0, so it throws; a 0 on the first read
// returns false instead.
bool Socket::readExact(void* data, std::size_t size,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        std::size_t n = readSome(p + got, size - got, deadline);
        if (n == 0) {
            if (got == 0) return false;
            throw SocketException("connection ended inside a frame");
        }
        got += n;
    }
    return true;
}

void Socket::waitReadable() {
    for (;;) {
        pollfd pfd{d_fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        // An error of poll itself is left to the read that follows, which reports it.
        return;
    }
}

void Socket::enableKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
    const int on = 1;
    const int idle_s = static_cast<int>(idle.count());
    const int interval_s = static_cast<int>(interval.count());
    // Ties the user timeout to the probe schedule. With idle 60 s, interval 10 s and count 5, that
    // is (60 + 10 × 5) × 1000 = 110000 ms.
    const unsigned user_timeout_ms = static_cast<unsigned>(idle_s + interval_s * count) * 1000u;
    if (::setsockopt(d_fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(d_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
        ::setsockopt(d_fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
        ::setsockopt(d_fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
        ::setsockopt(d_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms,
                     sizeof user_timeout_ms) != 0)
        throw SocketException(errorText("setsockopt", errno), errno);
}

int Socket::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Reads the address as IPv4, matching connectTo; a failed query reports port 0.
    if (::getsockname(d_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::unique_ptr<Socket> Socket::connectTo(const std::string& host, int port, int local_port,
                                          std::chrono::steady_clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // No service is given, so the resolved port is meaningless and is overwritten below; only the
    // first IPv4 result is used.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr)
        throw SocketException("unknown host " + host + ": " + ::gai_strerror(rc));
    sockaddr_in remote{};
    std::memcpy(&remote, found->ai_addr, sizeof remote);
    ::freeaddrinfo(found);
    remote.sin_port = htons(static_cast<std::uint16_t>(port));

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketException(errorText("socket", errno));
    // Wrapping the descriptor at once means every throw below closes it through the destructor.
    auto socket = std::make_unique<Socket>(fd);

    if (local_port != 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<std::uint16_t>(local_port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw SocketException(errorText("bind", errno));
    }

    // Non-blocking mode lets connect return EINPROGRESS so the wait can honour the deadline.
    // POLLOUT signals that the attempt ended, and SO_ERROR then tells success from failure.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno != EINPROGRESS) throw SocketException(errorText("connect", errno), errno);
        for (;;) {
            pollfd pfd{fd, POLLOUT, 0};
            int r = ::poll(&pfd, 1, remainingMs(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw SocketException(errorText("poll", errno));
            if (r == 0) throw TimeoutException("connection to " + host + " timed out");
            break;
        }
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) throw SocketException(errorText("connect", error), error);
    }
    ::fcntl(fd, F_SETFL, flags);

    // A peer that stops reading must not hold a writer forever.
    timeval send_limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    return socket;
}

}  // namespace Keri
