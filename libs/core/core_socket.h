// Socket primitives: Winsock start-up, socket errors as the runtime's errno numbers, error
// texts, IPv4 address texts, and the socket record that datagram sockets build on.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform_winsock.h"

namespace NS_CORE {

using NS_PLATFORM::SOCKET;

// The runtime's errno numbers that socket failures are reported as. They follow the Windows C
// runtime's numbering (EWOULDBLOCK is 140), which operators and peers know, not the host's <cerrno>
// values: compare socket results only with these.
inline constexpr int RT_OK = 0;
inline constexpr int RT_EINTR = 4;
inline constexpr int RT_EBADF = 9;
inline constexpr int RT_EACCES = 13;
inline constexpr int RT_EFAULT = 14;
inline constexpr int RT_EINVAL = 22;
inline constexpr int RT_EMFILE = 24;
inline constexpr int RT_ENAMETOOLONG = 38;
inline constexpr int RT_ENOTEMPTY = 41;
inline constexpr int RT_EADDRINUSE = 100;
inline constexpr int RT_EADDRNOTAVAIL = 101;
inline constexpr int RT_EAFNOSUPPORT = 102;
inline constexpr int RT_EALREADY = 103;
inline constexpr int RT_ECONNABORTED = 106;
inline constexpr int RT_ECONNREFUSED = 107;
inline constexpr int RT_ECONNRESET = 108;
inline constexpr int RT_EDESTADDRREQ = 109;
inline constexpr int RT_EHOSTUNREACH = 110;
inline constexpr int RT_EINPROGRESS = 112;
inline constexpr int RT_EISCONN = 113;
inline constexpr int RT_ELOOP = 114;
inline constexpr int RT_EMSGSIZE = 115;
inline constexpr int RT_ENETDOWN = 116;
inline constexpr int RT_ENETRESET = 117;
inline constexpr int RT_ENETUNREACH = 118;
inline constexpr int RT_ENOBUFS = 119;
inline constexpr int RT_ENOPROTOOPT = 123;
inline constexpr int RT_ENOTCONN = 126;
inline constexpr int RT_ENOTSOCK = 128;
inline constexpr int RT_EOPNOTSUPP = 130;
inline constexpr int RT_EPROTONOSUPPORT = 135;
inline constexpr int RT_EPROTOTYPE = 136;
inline constexpr int RT_ETIMEDOUT = 138;
inline constexpr int RT_EWOULDBLOCK = 140;

// Winsock code -> runtime errno number; a code outside the table logs WARN
// "unhandled Winsock error %d" and gives RT_EFAULT.
int GetSocketError(int winsockCode);
// GetSocketError of the calling thread's last Winsock error.
int lastSocketError();
// "<code>:<text>" of the thread's last Winsock error; the error is left as it was.
std::string socketErrorText();
// WARN without context: "<operation> - failed with error <socketErrorText>".
void logSocketFailure(const char* operation);
// The system's message text for an error code; empty when it has none.
std::string systemErrorText(std::uint32_t code);
// The text of a runtime errno number (RT_...), for the places that show strerror of the
// mapped socket error; "Unknown error <n>" for a number outside the table.
std::string errnoText(int runtimeErrno);

// Dotted IPv4 text -> address in network order. "255.255.255.255" is the only text that
// parses to all bits set.
bool parseIp(const char* text, std::uint32_t& address);
// Zeroes out, sets AF_INET, parses the text into the address, sets the port (given in host
// order). A bad text logs WARN "invalid ip '%s'" and answers false with the address 0.
bool SetSockAddr(const std::string& text, int port, sockaddr_in& out);
// Dotted text of an address in network order.
std::string ipText(std::uint32_t address);

// An IPv4 endpoint: the address in network order, the port in host order.
class SocketAddr {
public:
    SocketAddr() = default;
    explicit SocketAddr(const sockaddr_in& address);

    std::uint32_t address() const { return d_address; }
    int port() const { return d_port; }
    std::string ipText() const;
    std::string toString() const;  // "127.0.0.1:34002"

private:
    std::uint32_t d_address = 0;
    int d_port = 0;
};

// Winsock start-up for the whole process: one static instance starts Winsock 2.2 before
// main and registers the exit-time clean-up.
class WinsockInit {
public:
    WinsockInit();

    // The start-up steps with the requested version: false (after a CRIT line) when start-up
    // fails or offers another version than 2.2.
    static bool start(std::uint16_t version = 0x0202);
    static bool started();
    static void setCleanupAtExit(bool on);
    static bool cleanupAtExit();
    // The exit-time step: WSACleanup when started and the clean-up switch is on.
    static void exitCleanup();
};

// Switches the exit-time clean-up off (the service program does so in its service main).
void disableWinsockCleanup();

// The socket record of datagram sockets: how the socket was opened and bound.
class Socket {
public:
    Socket() = default;
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Opens an AF_INET datagram socket with the option bits (SmartSocket::create) and binds it
    // to the address and port; port -1 leaves it unbound, port 0 stores the port the system
    // chose. A record that is already open is a failed check.
    bool openAndBind(std::int32_t options, std::int32_t port, std::uint32_t address);

    bool isOpen() const { return d_fd != NS_PLATFORM::INVALID_SOCKET; }
    SOCKET fd() const { return d_fd; }
    std::int32_t family() const { return d_family; }
    std::int32_t type() const { return d_type; }
    std::int32_t protocol() const { return d_protocol; }
    std::int32_t options() const { return d_options; }
    std::int32_t port() const { return d_port; }
    std::uint32_t address() const { return d_address; }

    // Thin wrappers: one Winsock call on the descriptor, its result unchanged.
    int setSockOpt(int level, int name, const void* value, int length);
    int recv(char* buffer, int size, int flags);
    int recvFrom(char* buffer, int size, int flags, sockaddr_in* from, int* fromLength);
    int sendTo(const char* data, int length, int flags, const sockaddr_in& to);
    int bind(const sockaddr_in& address);
    int send(const char* data, int length, int flags);
    int listen(int backlog);
    SOCKET accept(sockaddr_in* peer, int* length);
    int closeSocket();                       // the descriptor is -1 afterwards
    SOCKET openDatagram();                   // socket(AF_INET, SOCK_DGRAM, 0) into the record
    int bytesWaiting(unsigned long& count);  // FIONREAD
    int pendingError(int& error);            // SO_ERROR, as a Winsock code

protected:
    SOCKET d_fd = NS_PLATFORM::INVALID_SOCKET;
    std::int32_t d_family = 0;
    std::int32_t d_type = 0;
    std::int32_t d_protocol = 0;
    std::int32_t d_options = 0;
    std::int32_t d_port = -1;
    std::uint32_t d_address = 0;
};

}  // namespace NS_CORE
