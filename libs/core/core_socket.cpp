/*
 * Maps Winsock error codes to runtime errno values through one table and builds error texts from
 * them. Also parses and prints IPv4 addresses. A static `WinsockInit` starts Winsock when the
 * library loads and registers an exit handler that cleans up, unless that has been switched off.
 * `Socket` wraps a datagram descriptor: `openAndBind` builds it inside a `SmartSocket` and takes
 * the descriptor only once every step has succeeded.
 */
#include "core_socket.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core_log.h"
#include "core_smartsocket.h"

namespace NS_CORE {

namespace P = NS_PLATFORM;

namespace {

struct CodeErrno {
    int code;
    int runtimeErrno;
};

// `GetSocketError` searches this table by Winsock code and `errnoText` by runtime errno; in both,
// the first matching row wins.
constexpr CodeErrno kSocketErrors[] = {
    {0, RT_OK},
    {P::WSAEINTR, RT_EINTR},
    {P::WSAEBADF, RT_EBADF},
    {P::WSAEACCES, RT_EACCES},
    {P::WSAEFAULT, RT_EFAULT},
    {P::WSAEINVAL, RT_EINVAL},
    {P::WSAEMFILE, RT_EMFILE},
    {P::WSAEWOULDBLOCK, RT_EWOULDBLOCK},
    {P::WSAEINPROGRESS, RT_EINPROGRESS},
    {P::WSAEALREADY, RT_EALREADY},
    {P::WSAENOTSOCK, RT_ENOTSOCK},
    {P::WSAEDESTADDRREQ, RT_EDESTADDRREQ},
    {P::WSAEMSGSIZE, RT_EMSGSIZE},
    {P::WSAEPROTOTYPE, RT_EPROTOTYPE},
    {P::WSAENOPROTOOPT, RT_ENOPROTOOPT},
    {P::WSAEPROTONOSUPPORT, RT_EPROTONOSUPPORT},
    {P::WSAEOPNOTSUPP, RT_EOPNOTSUPP},
    {P::WSAEAFNOSUPPORT, RT_EAFNOSUPPORT},
    {P::WSAEADDRINUSE, RT_EADDRINUSE},
    {P::WSAEADDRNOTAVAIL, RT_EADDRNOTAVAIL},
    {P::WSAENETDOWN, RT_ENETDOWN},
    {P::WSAENETUNREACH, RT_ENETUNREACH},
    {P::WSAENETRESET, RT_ENETRESET},
    {P::WSAECONNABORTED, RT_ECONNABORTED},
    {P::WSAECONNRESET, RT_ECONNRESET},
    {P::WSAENOBUFS, RT_ENOBUFS},
    {P::WSAEISCONN, RT_EISCONN},
    {P::WSAENOTCONN, RT_ENOTCONN},
    {P::WSAETIMEDOUT, RT_ETIMEDOUT},
    {P::WSAECONNREFUSED, RT_ECONNREFUSED},
    {P::WSAELOOP, RT_ELOOP},
    {P::WSAENAMETOOLONG, RT_ENAMETOOLONG},
    {P::WSAEHOSTUNREACH, RT_EHOSTUNREACH},
    {P::WSAENOTEMPTY, RT_ENOTEMPTY},
};

// Set only after a successful start at version 2.2; `exitCleanup` clears it, so cleanup runs at
// most once per start.
std::atomic<bool> s_started{false};
std::atomic<bool> s_cleanup_at_exit{true};

void exitHandler() { WinsockInit::exitCleanup(); }

}  // namespace

int GetSocketError(int winsockCode) {
    for (const auto& row : kSocketErrors) {
        if (row.code == winsockCode) return row.runtimeErrno;
    }
    // Codes missing from the table are logged and reported as `RT_EFAULT`.
    NS_LOG_CTX(LOG_WARN, "CORE::GetSocketError", "unhandled Winsock error %d", winsockCode);
    return RT_EFAULT;
}

int lastSocketError() { return GetSocketError(P::WSAGetLastError()); }

std::string socketErrorText() {
    const int code = P::WSAGetLastError();
    std::string text = format("%d:", code) + systemErrorText(static_cast<std::uint32_t>(code));
    // The code is read first and set back after the text is built, so a caller's later
    // `WSAGetLastError()` still sees the original error.
    P::WSASetLastError(code);
    return text;
}

void logSocketFailure(const char* operation) {
    NS_LOG_RAW(LOG_WARN, "%s - failed with error %s", operation, socketErrorText());
}

std::string systemErrorText(std::uint32_t code) { return P::systemMessageText(code); }

// `RT_OK` gives the description of 0. Any other value maps its row's Winsock code to a host errno.
// A row whose errno is 0, or has no description, is skipped, and the fallback is "Unknown error
// N".
std::string errnoText(int runtimeErrno) {
    for (const auto& row : kSocketErrors) {
        if (row.runtimeErrno == runtimeErrno) {
            const int hostErrno = P::errnoFromWinsockCode(row.code);
            if (runtimeErrno == RT_OK) return ::strerrordesc_np(0);
            if (hostErrno != 0) {
                if (const char* text = ::strerrordesc_np(hostErrno)) return text;
            }
        }
    }
    return format("Unknown error %d", runtimeErrno);
}

bool parseIp(const char* text, std::uint32_t& address) {
    if (text == nullptr) return false;
    const in_addr_t value = ::inet_addr(text);
    if (value == INADDR_NONE) {
        // inet_addr's error value is also the address 255.255.255.255.
        if (std::strcmp(text, "255.255.255.255") != 0) return false;
    }
    address = value;
    return true;
}

bool SetSockAddr(const std::string& text, int port, sockaddr_in& out) {
    // The output is zeroed first, so after a failed parse it holds only the family.
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    std::uint32_t address = 0;
    if (!parseIp(text.c_str(), address)) {
        NS_LOG_CTX(LOG_WARN, "CORE::SetSockAddr", "invalid ip '%s'", text);
        return false;
    }
    out.sin_addr.s_addr = address;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return true;
}

std::string ipText(std::uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char buffer[INET_ADDRSTRLEN] = {};
    // An empty string is returned when the address cannot be formatted.
    if (::inet_ntop(AF_INET, &a, buffer, sizeof(buffer)) == nullptr) return {};
    return buffer;
}

// The address stays in network order; the port is converted to host order.
SocketAddr::SocketAddr(const sockaddr_in& address)
    : d_address(address.sin_addr.s_addr), d_port(ntohs(address.sin_port)) {}

std::string SocketAddr::ipText() const { return NS_CORE::ipText(d_address); }

std::string SocketAddr::toString() const { return format("%s:%d", ipText(), d_port); }

WinsockInit::WinsockInit() {
    // The runtime's binary default file mode has no counterpart here: files are never
    // newline-translated on this platform.
    start();
    std::atexit(exitHandler);
}

bool WinsockInit::start(std::uint16_t version) {
    P::WSAData data{};
    const int rc = P::WSAStartup(version, &data);
    if (rc != 0) {
        NS_LOG_CTX(LOG_CRIT, "WinsockInit", "WSAStartup failed, err=%d", rc);
        return false;
    }
    // The low byte is the major version and the high byte the minor one. Anything but 2.2 undoes
    // the startup and returns false, leaving `s_started` false.
    const int major = data.wVersion & 0xff;
    const int minor = (data.wVersion >> 8) & 0xff;
    if (major != 2 || minor != 2) {
        NS_LOG_CTX(LOG_CRIT, "WinsockInit", "no suitable WinSock DLL (%d.%d)", major, minor);
        P::WSACleanup();
        return false;
    }
    s_started = true;
    return true;
}

bool WinsockInit::started() { return s_started; }

void WinsockInit::setCleanupAtExit(bool on) { s_cleanup_at_exit = on; }

bool WinsockInit::cleanupAtExit() { return s_cleanup_at_exit; }

// Runs only when a start succeeded and cleanup at exit is still on.
void WinsockInit::exitCleanup() {
    if (s_started && s_cleanup_at_exit) {
        P::WSACleanup();
        s_started = false;
    }
}

void disableWinsockCleanup() { WinsockInit::setCleanupAtExit(false); }

namespace {
// Constructing this instance at load time starts Winsock and registers the exit handler.
const WinsockInit s_winsock_init;
}  // namespace

Socket::~Socket() {
    if (isOpen()) closeSocket();
}

bool Socket::openAndBind(std::int32_t options, std::int32_t port, std::uint32_t address) {
    // Opening an already open `Socket` is a failed check and leaves it unchanged.
    if (isOpen()) {
        CHECKF("");
        return false;
    }
    SmartSocket socket;
    if (!socket.create(SOCK_DGRAM, options)) {
        NS_LOG_AT(LOG_WARN);
        return false;
    }
    std::int32_t boundPort = -1;
    if (port >= 0) {
        if (!socket.handleBindToPort(port, address)) {
            NS_LOG_AT(LOG_WARN);
            return false;  // the SmartSocket closes the descriptor
        }
        // A negative port skips the bind and stores -1. Port 0 binds to a system-chosen port,
        // whose number is read back, so `d_port` holds the real port rather than 0.
        boundPort = port == 0 ? socket.localPort() : port;
    }
    // The fields are written only after every step has succeeded, so a failure leaves the `Socket`
    // untouched.
    d_family = AF_INET;
    d_type = SOCK_DGRAM;
    d_protocol = 0;
    d_options = options;
    d_port = boundPort;
    d_address = address;
    d_fd = socket.release();
    return true;
}

int Socket::setSockOpt(int level, int name, const void* value, int length) {
    return P::setsockopt(d_fd, level, name, static_cast<const char*>(value), length);
}

int Socket::recv(char* buffer, int size, int flags) { return P::recv(d_fd, buffer, size, flags); }

int Socket::recvFrom(char* buffer, int size, int flags, sockaddr_in* from, int* fromLength) {
    return P::recvfrom(d_fd, buffer, size, flags, reinterpret_cast<sockaddr*>(from), fromLength);
}

int Socket::sendTo(const char* data, int length, int flags, const sockaddr_in& to) {
    return P::sendto(d_fd, data, length, flags, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(sockaddr_in));
}

int Socket::bind(const sockaddr_in& address) {
    return P::bind(d_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in));
}

int Socket::send(const char* data, int length, int flags) {
    return P::send(d_fd, data, length, flags);
}

int Socket::listen(int backlog) { return P::listen(d_fd, backlog); }

SOCKET Socket::accept(sockaddr_in* peer, int* length) {
    return P::accept(d_fd, reinterpret_cast<sockaddr*>(peer), length);
}

// Returns the result of `closesocket` and resets `d_fd` whether or not the close succeeded.
int Socket::closeSocket() {
    const int rc = P::closesocket(d_fd);
    d_fd = P::INVALID_SOCKET;
    return rc;
}

// The new descriptor is both stored in `d_fd` and returned.
SOCKET Socket::openDatagram() {
    d_fd = P::socket(AF_INET, SOCK_DGRAM, 0);
    return d_fd;
}

// `count` receives the number of bytes readable now; the return value is the `ioctlsocket` result.
int Socket::bytesWaiting(unsigned long& count) { return P::ioctlsocket(d_fd, FIONREAD, &count); }

// Reads and clears the socket's pending error through `SO_ERROR`.
int Socket::pendingError(int& error) {
    int length = sizeof(error);
    return P::getsockopt(d_fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
}

}  // namespace NS_CORE
