/*
 * Implements the Winsock socket calls on top of POSIX sockets. The wrappers check Winsock-style
 * int lengths and pointers, then call the host function. On failure they store a Winsock code in a
 * thread-local last error through fail or failCode and return SOCKET_ERROR. Host errno values go
 * through kErrnoToCode, and kCodeToErrno maps back for message texts. select turns the array-style
 * FdSet into a pollfd list and shrinks each set to its ready entries, while WSAStartup and
 * WSACleanup only keep a process-wide count.
 */
#include "platform_winsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace NS_PLATFORM {

namespace {

// One value per thread, which GetLastError in platform_win32.h reads as well. Successful calls
// leave it untouched, so it is only meaningful right after a failure.
thread_local int t_lastError = 0;
// Holds the number of WSAStartup calls not yet matched by WSACleanup; it is atomic because any
// thread may start up or clean up.
std::atomic<int> s_startups{0};

// Both mapping tables use this pairing. Lookups scan them in order and the first match wins, so
// several errno values may share one code.
struct ErrnoCode {
    int hostErrno;
    int code;
};

// Host errno -> Winsock code. EBADF is not-a-socket because a closed or bogus handle is
// reported so by Winsock, which the callers are written against; EINPROGRESS is would-block because
// that is how a non-blocking connect answers there; EPIPE is a reset (the peer is gone).
constexpr ErrnoCode kErrnoToCode[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
};

// Winsock code -> host errno, for texts and for WSASetLastError round trips.
constexpr ErrnoCode kCodeToErrno[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
};

// Holds the fixed text for one code. The table mixes system codes with a few Winsock codes, and it
// is searched before any errno-derived text.
struct CodeText {
    unsigned code;
    const char* text;
};

// System codes that the programs report with text (files, registry, service control).
constexpr CodeText kSystemTexts[] = {
    {0, "Success"},
    {2, "File not found"},
    {3, "Path not found"},
    {5, "Access denied"},
    {6, "Invalid handle"},
    {8, "Not enough memory"},
    {87, "Invalid parameter"},
    {122, "Data area too small"},
    {183, "Already exists"},
    {234, "More data is available"},
    {1060, "The service does not exist"},
    {1062, "The service has not been started"},
    {1057, "The account name is invalid or does not exist"},
    {1063, "The service process could not connect to the service controller"},
    {1073, "The service already exists"},
    {WSAVERNOTSUPPORTED, "Requested socket version not supported"},
    {WSANOTINITIALISED, "Socket start-up not performed"},
    {WSASYSCALLFAILURE, "System call failure"},
};

// Converts a host errno through the table and records the result, so a caller can write return
// fail(errno) directly after a failed host call.
int fail(int hostErrno) {
    t_lastError = winsockCodeFromErrno(hostErrno);
    return SOCKET_ERROR;
}

// Used for checks made before any host call, where there is no errno to convert.
int failCode(int code) {
    t_lastError = code;
    return SOCKET_ERROR;
}

// One recvmsg so that a truncated datagram is seen (MSG_TRUNC in the answer's flags) instead
// of being delivered short without notice.
int receive(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    // A negative length is refused here because the cast to size_t below would turn -1 into a huge
    // buffer size.
    if (len < 0) return failCode(WSAEINVAL);
    // A zero-length read may pass a null buffer; any other length needs memory.
    if (len > 0 && buf == nullptr) return failCode(WSAEFAULT);
    iovec iov{buf, static_cast<size_t>(len)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The host writes the sender's full address into this full-size local, so a short caller
    // buffer never receives more than fits.
    sockaddr_storage peer{};
    // The sender is only asked for when both pointers are given; otherwise msg_name stays null and
    // the address is dropped.
    if (from != nullptr && fromlen != nullptr) {
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof(peer);
    }
    ssize_t n;
    do {
        n = ::recvmsg(s, &msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    // The call fails with WSAEMSGSIZE even though the bytes that fit were already written to buf.
    if (msg.msg_flags & MSG_TRUNC) return failCode(WSAEMSGSIZE);
    if (msg.msg_name != nullptr) {
        // A negative capacity is refused here because the cast to socklen_t would otherwise make
        // it huge.
        if (*fromlen < 0) return failCode(WSAEFAULT);
        // At most the caller's capacity is copied, but the full length is reported: a 16-byte IPv4
        // address into an 8-byte buffer copies 8 bytes and sets *fromlen to 16, so the caller can
        // tell the address was cut.
        socklen_t copy = msg.msg_namelen < static_cast<socklen_t>(*fromlen)
                             ? msg.msg_namelen
                             : static_cast<socklen_t>(*fromlen);
        std::memcpy(from, &peer, copy);
        *fromlen = static_cast<int>(msg.msg_namelen);
    }
    return static_cast<int>(n);
}

// A null set and an empty set count the same; select needs at least one non-empty set.
bool isEmpty(const FdSet* set) { return set == nullptr || set->fd_count == 0; }

// Winsock refuses socket calls on handles that are not sockets; fcntl-based calls here
// would otherwise act on any descriptor.
bool isSocket(SOCKET s) {
    // Only whether SO_TYPE succeeds matters, and the type value itself is discarded. A descriptor
    // that is not a socket fails with ENOTSOCK, and a closed one fails with EBADF.
    int type = 0;
    socklen_t len = sizeof(type);
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

}  // namespace

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int code) { t_lastError = code; }

// Zero maps to WSA_NO_ERROR, and an errno with no row, such as ENOENT, becomes WSASYSCALLFAILURE.
// The mapping does not round-trip: EBADF gives WSAENOTSOCK, which errnoFromWinsockCode turns into
// ENOTSOCK, not EBADF.
int winsockCodeFromErrno(int hostErrno) {
    if (hostErrno == 0) return WSA_NO_ERROR;
    for (const auto& row : kErrnoToCode) {
        if (row.hostErrno == hostErrno) return row.code;
    }
    return WSASYSCALLFAILURE;
}

// Performs the reverse lookup over kCodeToErrno; a result of 0 means the code has no host
// counterpart.
int errnoFromWinsockCode(int code) {
    for (const auto& row : kCodeToErrno) {
        if (row.code == code) return row.hostErrno;
    }
    return 0;
}

// The fixed table is checked first. A code in the range WSAEINTR to WSAENOTEMPTY then takes the
// host's description of its errno, as given by glibc's strerrordesc_np. An unknown code, or one
// with no description, gives an empty string and never a null.
std::string systemMessageText(unsigned code) {
    for (const auto& row : kSystemTexts) {
        if (row.code == code) return row.text;
    }
    if (code >= static_cast<unsigned>(WSAEINTR) && code <= static_cast<unsigned>(WSAENOTEMPTY)) {
        int hostErrno = errnoFromWinsockCode(static_cast<int>(code));
        if (hostErrno != 0) {
            if (const char* text = ::strerrordesc_np(hostErrno)) return text;
        }
    }
    return {};
}

// The request packs the major version in the low byte and the minor in the high byte, so 0x0202
// means 2.2 and 0x0101 means 1.1. A request below 1.1 fails without touching the count. A request
// above 2.2 is granted as 2.2, and anything else is granted as asked. Errors come back as the
// return value, not through the last error.
int WSAStartup(std::uint16_t versionRequested, WSAData* data) {
    if (data == nullptr) return WSAEFAULT;
    const unsigned major = versionRequested & 0xff;
    const unsigned minor = (versionRequested >> 8) & 0xff;
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    data->wHighVersion = 0x0202;
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? 0x0202 : versionRequested;
    ++s_startups;
    return 0;
}

// The count is only decremented while it is positive. The compare-exchange reloads current after
// each lost race, so two threads cannot both take the last start-up. At zero the call fails with
// WSANOTINITIALISED.
int WSACleanup() {
    int current = s_startups.load();
    while (current > 0 && !s_startups.compare_exchange_weak(current, current - 1)) {}
    if (current <= 0) return failCode(WSANOTINITIALISED);
    return 0;
}

int startupCount() { return s_startups.load(); }

void fdZero(FdSet* set) { set->fd_count = 0; }

// Adding a handle that is already present, or adding to a full set, does nothing; entries keep
// their insertion order.
void fdSet(SOCKET fd, FdSet* set) {
    if (fdIsSet(fd, set) || set->fd_count >= FD_SETSIZE_WS) return;
    set->fd_array[set->fd_count++] = fd;
}

// Removes the first match and shifts the tail down, which keeps the order. Removing a handle that
// is not present changes nothing.
void fdClr(SOCKET fd, FdSet* set) {
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == fd) {
            std::memmove(&set->fd_array[i], &set->fd_array[i + 1],
                         (set->fd_count - i - 1) * sizeof(SOCKET));
            --set->fd_count;
            return;
        }
    }
}

bool fdIsSet(SOCKET fd, const FdSet* set) {
    for (unsigned i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == fd) return true;
    }
    return false;
}

// nfds is ignored because FdSet lists handles instead of holding a bitmap. If all three sets are
// null or empty the call fails with WSAEINVAL, so select cannot serve as a plain sleep.
int select(int /*nfds*/, FdSet* readfds, FdSet* writefds, FdSet* exceptfds,
           const timeval* timeout) {
    if (isEmpty(readfds) && isEmpty(writefds) && isEmpty(exceptfds)) return failCode(WSAEINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
        return failCode(WSAEINVAL);

    FdSet* sets[3] = {readfds, writefds, exceptfds};
    const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
    // The vector is reused per thread so repeated calls need not reallocate. Entries are laid out
    // set by set, read, then write, then except, and the result pass walks them in that same
    // order.
    thread_local std::vector<pollfd> fds;
    fds.clear();
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        // A count above capacity would make the loop read past fd_array, so it is refused first.
        if (sets[k]->fd_count > FD_SETSIZE_WS) return failCode(WSAEINVAL);
        for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
            // poll() skips negative descriptors silently; Winsock reports them.
            if (sets[k]->fd_array[i] < 0) return failCode(WSAENOTSOCK);
            fds.push_back(pollfd{sets[k]->fd_array[i], wanted[k], 0});
        }
    }

    // A null timeout waits without limit, and a zero timeout only polls. Microseconds are
    // normalised: tv_sec 1 with tv_usec 2500000 becomes 3 s and 500000000 ns.
    timespec ts{};
    timespec* tsp = nullptr;
    if (timeout != nullptr) {
        ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
        ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000;
        tsp = &ts;
    }
    // Passing a null mask leaves the signal mask unchanged; ppoll is used here for its timespec
    // timeout.
    int n = ::ppoll(fds.data(), fds.size(), tsp, nullptr);
    if (n < 0) return fail(errno);

    // A closed handle fails the whole call: reporting it ready would make the caller's loop
    // spin on a descriptor that can never be served.
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) return failCode(WSAENOTSOCK);
    }

    // Each set is shrunk in place to its ready handles, in their original order. The returned
    // count is the sum over all sets, so a handle ready in two sets counts twice. For example,
    // read set {4, 7, 9} with only 7 readable ends as {7} with fd_count 1.
    int ready = 0;
    std::size_t index = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        unsigned kept = 0;
        const unsigned count = sets[k]->fd_count;
        for (unsigned i = 0; i < count; ++i, ++index) {
            const short r = fds[index].revents;
            bool isReady = false;
            switch (k) {
                case 0:
                    // Hang-up and error count as readable, so the caller's next recv sees the end
                    // of stream or the error.
                    isReady = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
                    break;
                case 1:
                    isReady = (r & (POLLOUT | POLLERR)) != 0;
                    break;
                default:
                    // Only urgent data marks the except set; an error condition marks the read and
                    // write sets instead.
                    isReady = (r & POLLPRI) != 0;
                    break;
            }
            if (isReady) sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
        }
        sets[k]->fd_count = kept;
        ready += static_cast<int>(kept);
    }
    return ready;
}

SOCKET socket(int af, int type, int protocol) {
    // Close-on-exec: sockets must not leak into programs that the supervisor starts.
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fail(errno);
    return fd;
}

// Descriptors that are not sockets are refused before close, so a file passed by mistake stays
// open. EINTR from close counts as success because Linux releases the descriptor even then, and a
// retry could close a number that another thread has reused.
int closesocket(SOCKET s) {
    if (s < 0 || !isSocket(s)) return failCode(WSAENOTSOCK);
    if (::close(s) != 0 && errno != EINTR) return fail(errno);
    return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
    // A negative length fails here, before the cast to socklen_t.
    if (namelen < 0) return failCode(WSAEFAULT);
    if (::bind(s, name, static_cast<socklen_t>(namelen)) != 0) return fail(errno);
    return 0;
}

int listen(SOCKET s, int backlog) {
    if (::listen(s, backlog) != 0) return fail(errno);
    return 0;
}

// The host's accept4 does not carry over the listener's non-blocking mode, so the mode is read
// here and set on the new socket atomically, together with close-on-exec.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    int flags = SOCK_CLOEXEC;
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0) return fail(errno);
    if (fl & O_NONBLOCK) flags |= SOCK_NONBLOCK;
    // len stays 0 when no address is wanted, and both pointers then go to the host as null.
    socklen_t len = 0;
    if (addr != nullptr && addrlen != nullptr) {
        if (*addrlen < 0) return failCode(WSAEFAULT);
        len = static_cast<socklen_t>(*addrlen);
    }
    int fd;
    do {
        fd = ::accept4(s, addr != nullptr && addrlen != nullptr ? addr : nullptr,
                       addr != nullptr && addrlen != nullptr ? &len : nullptr, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(errno);
    // *addrlen receives the full address length, which can exceed what was copied when the buffer
    // was short.
    if (addr != nullptr && addrlen != nullptr) *addrlen = static_cast<int>(len);
    return fd;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    if (namelen < 0) return failCode(WSAEFAULT);
    // A non-blocking connect that has started fails with EINPROGRESS, which the table reports as
    // WSAEWOULDBLOCK.
    if (::connect(s, name, static_cast<socklen_t>(namelen)) != 0) return fail(errno);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (::shutdown(s, how) != 0) return fail(errno);
    return 0;
}

// Only EINTR is retried, and a partial send returns the shorter count. MSG_NOSIGNAL stops a write
// to a closed peer from raising SIGPIPE, and the EPIPE it gets instead becomes WSAECONNRESET.
int send(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0) return failCode(WSAEINVAL);
    ssize_t n;
    do {
        n = ::send(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (len < 0 || tolen < 0) return failCode(WSAEINVAL);
    ssize_t n;
    do {
        n = ::sendto(s, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                     static_cast<socklen_t>(tolen));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    return static_cast<int>(n);
}

int WSASend(SOCKET s, const WSABUF* buffers, unsigned long count, unsigned long* sent,
            unsigned long flags) {
    // A null sent pointer, or null buffers with a non-zero count, fails with WSAEFAULT before
    // *sent is written.
    if (sent == nullptr || (buffers == nullptr && count > 0)) return failCode(WSAEFAULT);
    *sent = 0;
    // More buffers than one call takes: the rest waits for the next call, as after any
    // partial send.
    iovec vectors[IOV_MAX];
    // Buffers beyond IOV_MAX are not sent in this call, and *sent shows how many bytes went.
    const unsigned long n = std::min<unsigned long>(count, IOV_MAX);
    for (unsigned long i = 0; i < n; ++i) vectors[i] = iovec{buffers[i].buf, buffers[i].len};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = n;
    ssize_t result;
    do {
        result = ::sendmsg(s, &message, static_cast<int>(flags) | MSG_NOSIGNAL);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return fail(errno);
    *sent = static_cast<unsigned long>(result);
    // Success returns 0 and puts the byte count in *sent, unlike send, which returns the count.
    return 0;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    return receive(s, buf, len, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return receive(s, buf, len, flags, from, fromlen);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (optlen < 0) return failCode(WSAEFAULT);
    if (::setsockopt(s, level, optname, optval, static_cast<socklen_t>(optlen)) != 0)
        return fail(errno);
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    // On entry *optlen is the capacity, and on return it is the length the host wrote.
    if (optlen == nullptr || *optlen < 0) return failCode(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(s, level, optname, optval, &len) != 0) return fail(errno);
    *optlen = static_cast<int>(len);
    // SO_ERROR holds a pending host errno, which is rewritten in place into its Winsock code. For
    // example, ECONNREFUSED from a failed non-blocking connect reads as WSAECONNREFUSED, and 0
    // becomes WSA_NO_ERROR.
    if (level == SOL_SOCKET && optname == SO_ERROR && len >= sizeof(int)) {
        int value;
        std::memcpy(&value, optval, sizeof(value));
        value = winsockCodeFromErrno(value);
        std::memcpy(optval, &value, sizeof(value));
    }
    return 0;
}

// As with getpeername below, the caller's capacity goes in and the host's full address length
// comes back out.
int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    if (namelen == nullptr || *namelen < 0) return failCode(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getsockname(s, name, &len) != 0) return fail(errno);
    *namelen = static_cast<int>(len);
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
    if (namelen == nullptr || *namelen < 0) return failCode(WSAEFAULT);
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getpeername(s, name, &len) != 0) return fail(errno);
    *namelen = static_cast<int>(len);
    return 0;
}

// Only FIONBIO and FIONREAD are handled; any other command fails with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, unsigned long* argp) {
    if (argp == nullptr) return failCode(WSAEFAULT);
    if (!isSocket(s)) return failCode(WSAENOTSOCK);
    if (cmd == static_cast<long>(FIONBIO)) {
        int fl = ::fcntl(s, F_GETFL);
        if (fl < 0) return fail(errno);
        // Any non-zero *argp turns non-blocking on. The flags are written back only when they
        // change, so other status flags are kept as they were.
        int next = *argp != 0 ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
        if (next != fl && ::fcntl(s, F_SETFL, next) != 0) return fail(errno);
        return 0;
    }
    if (cmd == static_cast<long>(FIONREAD)) {
        int waiting = 0;
        // FIONREAD gives the number of bytes waiting to be read; the host writes an int, which is
        // widened into *argp.
        if (::ioctl(s, FIONREAD, &waiting) != 0) return fail(errno);
        *argp = static_cast<unsigned long>(waiting);
        return 0;
    }
    return failCode(WSAEINVAL);
}

}  // namespace NS_PLATFORM
