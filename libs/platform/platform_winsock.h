// Winsock-style socket calls over POSIX sockets.
//
// The system code is written against the Winsock calling conventions: int results with
// SOCKET_ERROR (-1) on failure, the failure code read afterwards with WSAGetLastError (a
// per-thread Winsock code such as WSAEWOULDBLOCK 10035), select() over sets that hold a
// count and a list of up to 2048 handles. These calls give it exactly that on Linux.
//
// Everything lives in NS_PLATFORM so it never meets the host's macros and functions of the
// same purpose; call the functions qualified (NS_PLATFORM::send), because several of them
// share their name with a POSIX function. Option, level, flag and ioctl names (SOL_SOCKET,
// SO_REUSEADDR, MSG_PEEK, FIONBIO, FIONREAD ...) are the host's own macros.
//
// Every function records the Winsock code of a failure for the calling thread; a success
// leaves the recorded code alone, as Winsock does.
#pragma once

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <string>

namespace NS_PLATFORM {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Winsock error codes that the translation produces.
inline constexpr int WSA_NO_ERROR = 0;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107;  // a host error with no Winsock counterpart

// The Winsock code of the thread's last failed socket call (0 when none failed yet).
int WSAGetLastError();
void WSASetLastError(int code);

// The Winsock code for a host errno value (EAGAIN -> WSAEWOULDBLOCK, EBADF -> WSAENOTSOCK,
// EINPROGRESS -> WSAEWOULDBLOCK as a non-blocking connect reports it; anything unknown
// -> WSASYSCALLFAILURE), and the host errno value for a Winsock code (0 when there is none).
int winsockCodeFromErrno(int hostErrno);
int errnoFromWinsockCode(int code);

// Message text of a system or Winsock error code, without a trailing line break; empty when
// the code has no text.
std::string systemMessageText(unsigned code);

// Start-up and clean-up. WSAStartup offers the requested version when it is 1.1 to 2.2, 2.2
// for anything newer, and fails with WSAVERNOTSUPPORTED below 1.1.
struct WSAData {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};
int WSAStartup(std::uint16_t versionRequested, WSAData* data);
int WSACleanup();
int startupCount();  // successful WSAStartup calls not yet matched by WSACleanup

// Select sets: a count and the handles in the order they were added.
inline constexpr unsigned FD_SETSIZE_WS = 2048;
struct FdSet {
    unsigned fd_count;
    SOCKET fd_array[FD_SETSIZE_WS];
};
void fdZero(FdSet* set);
void fdSet(SOCKET fd, FdSet* set);  // appended unless present or the set is full
void fdClr(SOCKET fd, FdSet* set);  // later handles move down, keeping their order
bool fdIsSet(SOCKET fd, const FdSet* set);

// select(): nfds is ignored; null sets take no part; a null timeout waits without limit.
// On success every given set is rewritten to its ready handles (in their order) and the
// result is the number of ready entries over all sets, 0 on timeout. Readable: data, a
// pending connection, end of stream or a reset. Writable: room to send, a finished or
// failed connect (its outcome is read with SO_ERROR). Exception: out-of-band data.
// A handle that is not an open descriptor fails the call with WSAENOTSOCK and leaves the
// sets as they were; all sets empty fails with WSAEINVAL. Handles above 1023 work.
int select(int nfds, FdSet* readfds, FdSet* writefds, FdSet* exceptfds, const timeval* timeout);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket inherits non-blocking mode from the listening socket.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int shutdown(SOCKET s, int how);
// Sends never raise SIGPIPE; a send on a reset connection fails with WSAECONNRESET.
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
// Gathered send (WSASend without overlapped I/O): the buffers' bytes in order, in one call;
// *sent := the bytes taken, which may stop inside any buffer. 0 on success.
struct WSABUF {
    unsigned long len;
    char* buf;
};
int WSASend(SOCKET s, const WSABUF* buffers, unsigned long count, unsigned long* sent,
            unsigned long flags);
// A datagram larger than the buffer fills the buffer and fails with WSAEMSGSIZE.
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
// SOL_SOCKET/SO_ERROR answers the pending error as a Winsock code.
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// FIONBIO (non-zero *argp: non-blocking) and FIONREAD (bytes waiting into *argp).
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp);

}  // namespace NS_PLATFORM
