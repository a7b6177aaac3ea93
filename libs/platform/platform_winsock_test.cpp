/*
 * Checks the Winsock-style layer against real loopback sockets: error codes recorded per thread,
 * select sets, start-up counting, datagram truncation, gathered sends and resets. Helpers in the
 * anonymous namespace build bound sockets, connected TCP pairs and abortive closes through the
 * layer's own calls. Readiness is awaited with poll, so a wait never depends on the select under
 * test. The PlatformSelect fixture shares three static select sets, and SetUp empties them before
 * each test.
 */
#include "platform_winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace P = NS_PLATFORM;

namespace {

// Port 0 leaves the choice of port to bind; the port is stored in network byte order.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns -1 when getsockname fails, so callers can tell a failure apart from a real port.
int localPort(P::SOCKET s) {
    sockaddr_in a{};
    int len = sizeof(a);
    if (P::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

// A socket of the given type bound to 127.0.0.1 on a port the system chooses.
P::SOCKET boundSocket(int type) {
    // The socket is closed again when bind fails, so a failure leaks nothing and returns
    // INVALID_SOCKET.
    P::SOCKET s = P::socket(AF_INET, type, 0);
    if (s == P::INVALID_SOCKET) return s;
    sockaddr_in a = loopback(0);
    if (P::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        P::closesocket(s);
        return P::INVALID_SOCKET;
    }
    return s;
}

bool sendDatagram(P::SOCKET from, P::SOCKET to, const std::string& data) {
    // The destination is read from the receiving socket's own bound port; true only when the whole
    // datagram was taken.
    sockaddr_in dest = loopback(localPort(to));
    return P::sendto(from, data.data(), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&dest),
                     sizeof(dest)) == static_cast<int>(data.size());
}

// Waits (bounded) until s is readable, through poll so that the wait does not depend on the
// code under test.
bool waitReadable(P::SOCKET s) {
    // A 5000 ms bound keeps a broken path from hanging the test; exactly one ready descriptor
    // counts as readable.
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

// Each handle stays INVALID_SOCKET until opened; code that closes one early must reset it, or the
// destructor closes it a second time.
struct TcpPair {
    P::SOCKET listener = P::INVALID_SOCKET;
    P::SOCKET client = P::INVALID_SOCKET;
    P::SOCKET server = P::INVALID_SOCKET;
    ~TcpPair() {
        for (P::SOCKET s : {listener, client, server}) {
            if (s != P::INVALID_SOCKET) P::closesocket(s);
        }
    }
    // The blocking connect finishes before accept, because the listener's backlog of 4 queues it;
    // accept then returns the server end. The result also checks that accept filled a full
    // sockaddr_in whose port is the client's local port.
    bool open() {
        listener = boundSocket(SOCK_STREAM);
        if (listener == P::INVALID_SOCKET || P::listen(listener, 4) != 0) return false;
        client = P::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(localPort(listener));
        if (P::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        sockaddr_in peer{};
        int len = sizeof(peer);
        server = P::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        return server != P::INVALID_SOCKET && len == static_cast<int>(sizeof(peer)) &&
               ntohs(peer.sin_port) == localPort(client);
    }
};

// Abortive close of the server end: the client's side gets a reset and becomes readable.
bool resetByServer(TcpPair& pair) {
    // l_onoff 1 with l_linger 0 makes the close abortive, sending a reset instead of a normal
    // shutdown.
    linger lg{1, 0};
    if (P::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg),
                      sizeof(lg)) != 0)
        return false;
    P::closesocket(pair.server);
    // Cleared so that the TcpPair destructor does not close this handle a second time.
    pair.server = P::INVALID_SOCKET;
    return waitReadable(pair.client);
}

std::vector<P::SOCKET> handles(const P::FdSet& set) {
    // Copies only the first fd_count entries, the live part of the set.
    return std::vector<P::SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

}  // namespace

TEST(PlatformWinsock, FdSetKeepsOrderIgnoresDuplicatesAndStopsAt2048) {
    // Static storage keeps the set of 2048 handles plus a count off the stack.
    static P::FdSet set;
    P::fdZero(&set);
    P::fdSet(5, &set);
    P::fdSet(3, &set);
    // A duplicate 5 is ignored, so the set stays at three handles in insertion order.
    P::fdSet(5, &set);
    P::fdSet(9, &set);
    EXPECT_EQ(handles(set), (std::vector<P::SOCKET>{5, 3, 9}));
    P::fdClr(3, &set);
    EXPECT_EQ(handles(set), (std::vector<P::SOCKET>{5, 9}));
    EXPECT_TRUE(P::fdIsSet(9, &set));
    EXPECT_FALSE(P::fdIsSet(3, &set));
    // Clearing a handle that is absent changes nothing.
    P::fdClr(42, &set);
    EXPECT_EQ(set.fd_count, 2u);

    P::fdZero(&set);
    // Adds 2049 handles (0 to 2048); the set stops at 2048, so the last one, 2048, is dropped.
    for (int fd = 0; fd < 2049; ++fd) P::fdSet(fd, &set);
    EXPECT_EQ(set.fd_count, P::FD_SETSIZE_WS);
    EXPECT_FALSE(P::fdIsSet(2048, &set));
}

TEST(PlatformWinsock, FailuresReportWinsockCodesPerThread) {
    // recv on an empty non-blocking datagram socket: would-block.
    P::SOCKET u = boundSocket(SOCK_DGRAM);
    ASSERT_NE(u, P::INVALID_SOCKET);
    // A non-zero value passed with FIONBIO switches the socket to non-blocking mode.
    unsigned long on = 1;
    ASSERT_EQ(P::ioctlsocket(u, FIONBIO, &on), 0);
    char buf[4];
    EXPECT_EQ(P::recv(u, buf, sizeof(buf), 0), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);

    // A later success and unrelated errno changes leave the recorded code alone.
    EXPECT_GE(localPort(u), 1);
    // The recorded code lives apart from errno, so changing errno must not alter it.
    errno = ENOENT;
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);

    // Another thread's failure is its own.
    int otherThreadCode = 0;
    // Binding a second socket to u's port without SO_REUSEADDR fails with address-in-use in the
    // new thread only; the main thread keeps its would-block code.
    std::thread([&] {
        P::SOCKET dup = P::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(localPort(u));
        P::bind(dup, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        otherThreadCode = P::WSAGetLastError();
        P::closesocket(dup);
    }).join();
    EXPECT_EQ(otherThreadCode, P::WSAEADDRINUSE);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);

    // WSASetLastError overwrites the calling thread's recorded code directly.
    P::WSASetLastError(P::WSAEMSGSIZE);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEMSGSIZE);

    // Calls on a closed handle are not-a-socket, as Winsock reports them.
    ASSERT_EQ(P::closesocket(u), 0);
    // A second close of the same handle fails; EBADF maps to WSAENOTSOCK, as the header describes.
    EXPECT_EQ(P::closesocket(u), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);
    EXPECT_EQ(P::send(u, "x", 1, 0), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);

    // A descriptor that is not a socket is refused by the socket calls.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A pipe descriptor is open but is no socket, so ioctlsocket refuses it.
    EXPECT_EQ(P::ioctlsocket(pipeFds[0], FIONBIO, &on), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);
    EXPECT_EQ(P::closesocket(pipeFds[1]), P::SOCKET_ERROR);
    // F_GETFD returning 0 rather than -1 shows the pipe end is still open after the refused
    // closesocket.
    EXPECT_EQ(::fcntl(pipeFds[1], F_GETFD), 0) << "closesocket closed a non-socket";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(PlatformWinsock, ConnectFailuresAndSoErrorCarryWinsockCodes) {
    // A port nobody listens on: take one from a bound socket, then close it.
    P::SOCKET probe = boundSocket(SOCK_STREAM);
    ASSERT_NE(probe, P::INVALID_SOCKET);
    // The port is known to have been free a moment ago; after the close nothing listens on it.
    const int port = localPort(probe);
    P::closesocket(probe);
    sockaddr_in a = loopback(port);

    P::SOCKET blocking = P::socket(AF_INET, SOCK_STREAM, 0);
    // A blocking connect to that port is refused at once and reports WSAECONNREFUSED.
    EXPECT_EQ(P::connect(blocking, reinterpret_cast<sockaddr*>(&a), sizeof(a)), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAECONNREFUSED);
    P::closesocket(blocking);

    // Non-blocking: would-block, then writable, and SO_ERROR tells the refusal as a Winsock code.
    P::SOCKET s = P::socket(AF_INET, SOCK_STREAM, 0);
    unsigned long on = 1;
    ASSERT_EQ(P::ioctlsocket(s, FIONBIO, &on), 0);
    int rc = P::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int code = P::WSAGetLastError();
    // On loopback the refusal can arrive during the connect call itself, and then there is no
    // pending connect to observe.
    if (rc == P::SOCKET_ERROR && code == P::WSAECONNREFUSED) {
        GTEST_SKIP() << "the refusal arrived synchronously; nothing left to wait for";
    }
    ASSERT_EQ(rc, P::SOCKET_ERROR);
    EXPECT_EQ(code, P::WSAEWOULDBLOCK);
    static P::FdSet w;
    P::fdZero(&w);
    P::fdSet(s, &w);
    timeval tv{5, 0};
    // A failed non-blocking connect counts as writable, so the set of one handle reports 1.
    EXPECT_EQ(P::select(0, nullptr, &w, nullptr, &tv), 1);
    int err = -1;
    int len = sizeof(err);
    ASSERT_EQ(P::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len), 0);
    // SO_ERROR gives the Winsock code, not the host's ECONNREFUSED.
    EXPECT_EQ(err, P::WSAECONNREFUSED);
    P::closesocket(s);
}

// Each case is a requested version word (major in the low byte, minor in the high byte, as in
// Winsock), the expected result and the offered version.
TEST(PlatformWinsock, StartupOffersVersionsUpTo22) {
    struct Case {
        std::uint16_t requested;
        int result;
        std::uint16_t offered;
    } cases[] = {
        {0x0202, 0, 0x0202},
        {0x0101, 0, 0x0101},
        {0x0003, 0, 0x0202},
        {0x0001, P::WSAVERNOTSUPPORTED, 0},
    };
    // 0x0003 asks for 3.0, newer than 2.2, so 2.2 is offered; 0x0001 asks for 1.0, below 1.1, so
    // it fails with WSAVERNOTSUPPORTED.
    for (const Case& c : cases) {
        const int before = P::startupCount();
        P::WSAData data{};
        EXPECT_EQ(P::WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
        // Only a successful start-up raises the count and must be matched by WSACleanup; a failed
        // one leaves it unchanged.
        if (c.result == 0) {
            EXPECT_EQ(data.wVersion, c.offered) << std::hex << c.requested;
            EXPECT_EQ(P::startupCount(), before + 1);
            EXPECT_EQ(P::WSACleanup(), 0);
        }
        EXPECT_EQ(P::startupCount(), before);
    }
}

TEST(PlatformWinsock, SystemMessageTexts) {
    // A Winsock code is mapped to its host errno and described with glibc's strerrordesc_np text
    // for that errno.
    EXPECT_EQ(P::systemMessageText(P::WSAEADDRINUSE), std::string(::strerrordesc_np(EADDRINUSE)));
    EXPECT_EQ(P::systemMessageText(P::WSAEWOULDBLOCK), std::string(::strerrordesc_np(EWOULDBLOCK)));
    EXPECT_FALSE(P::systemMessageText(2).empty());
    // 99999 has no text, which yields an empty string rather than a placeholder message.
    EXPECT_EQ(P::systemMessageText(99999), "");
}

TEST(PlatformWinsock, DatagramsLargerThanTheBufferFailWithMsgSize) {
    P::SOCKET rx = boundSocket(SOCK_DGRAM);
    P::SOCKET tx = boundSocket(SOCK_DGRAM);
    ASSERT_NE(rx, P::INVALID_SOCKET);
    ASSERT_NE(tx, P::INVALID_SOCKET);

    // Nine bytes are sent to an eight-byte buffer, one byte too many.
    ASSERT_TRUE(sendDatagram(tx, rx, std::string(9, 'a')));
    ASSERT_TRUE(waitReadable(rx));
    unsigned long waiting = 0;
    // FIONREAD reports the 9 bytes of the datagram waiting.
    ASSERT_EQ(P::ioctlsocket(rx, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 9u);
    char buf[8];
    // The oversized datagram fills the buffer yet the call fails with WSAEMSGSIZE.
    EXPECT_EQ(P::recv(rx, buf, sizeof(buf), 0), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEMSGSIZE);

    // Exactly the buffer size is no truncation; the sender's address is reported.
    ASSERT_TRUE(sendDatagram(tx, rx, "12345678"));
    ASSERT_TRUE(waitReadable(rx));
    sockaddr_in from{};
    int fromlen = sizeof(from);
    // Eight bytes into an eight-byte buffer fit exactly, so the count comes back as a success.
    EXPECT_EQ(P::recvfrom(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen),
              8);
    EXPECT_EQ(std::string(buf, 8), "12345678");
    EXPECT_EQ(fromlen, static_cast<int>(sizeof(from)));
    EXPECT_EQ(ntohs(from.sin_port), localPort(tx));

    P::closesocket(rx);
    P::closesocket(tx);
}

TEST(PlatformWinsock, StreamReadsShorterThanAvailableAreNotTruncations) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_EQ(P::send(pair.client, "abcdef", 6, 0), 6);
    ASSERT_TRUE(waitReadable(pair.server));
    char buf[4];
    // MSG_PEEK copies 4 bytes but leaves all 6 queued, so the next read starts again at "a".
    EXPECT_EQ(P::recv(pair.server, buf, 4, MSG_PEEK), 4);
    EXPECT_EQ(P::recv(pair.server, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    // Only "ef" remain; a stream read returns what it has, with no size error.
    EXPECT_EQ(P::recv(pair.server, buf, 4, 0), 2);
}

TEST(PlatformWinsock, SendToAResetPeerFailsWithoutSigpipe) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    ASSERT_TRUE(resetByServer(pair));

    // Default SIGPIPE disposition: a send without MSG_NOSIGNAL would end the test program here.
    int rc = 0;
    for (int i = 0; i < 3 && rc != P::SOCKET_ERROR; ++i) rc = P::send(pair.client, "x", 1, 0);
    // The reset needs up to three sends to show; the loop stops at the first failure.
    EXPECT_EQ(rc, P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAECONNRESET);
    // Once reset, each further send fails the same way.
    rc = P::send(pair.client, "x", 1, 0);
    EXPECT_EQ(rc, P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAECONNRESET);
}

// A gathered send writes its buffers' bytes in order in one call; a full socket takes part of
// them, stopping inside a buffer; a reset peer fails it without SIGPIPE.
TEST(PlatformWinsock, GatheredSend) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    std::string a = "abc", b = "", c = "defgh";
    // A zero-length buffer in the middle must contribute nothing and break nothing; 3 + 0 + 5
    // gives 8 bytes.
    P::WSABUF buffers[3] = {{3, a.data()}, {0, b.data()}, {5, c.data()}};
    // 99 is no valid result, so the check below proves WSASend wrote *sent.
    unsigned long sent = 99;
    ASSERT_EQ(P::WSASend(pair.client, buffers, 3, &sent, 0), 0);
    EXPECT_EQ(sent, 8u);
    char in[16];
    std::string got;
    // The stream may deliver the 8 bytes in several pieces, so reads continue until all arrive or
    // a wait times out.
    while (got.size() < 8 && waitReadable(pair.server)) {
        const int n = P::recv(pair.server, in, sizeof in, 0);
        if (n <= 0) break;
        got.append(in, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "abcdefgh");

    // Non-blocking and never read: the socket fills up and takes only part of a large gather.
    unsigned long on = 1;
    ASSERT_EQ(P::ioctlsocket(pair.client, FIONBIO, &on), 0);
    // Eight 1 MiB buffers offer 8 MiB per call, more than the socket can hold unread.
    std::string big(1 << 20, 'x');
    P::WSABUF many[8];
    for (P::WSABUF& m : many) m = {static_cast<unsigned long>(big.size()), big.data()};
    // The kernel moves what was taken on to the other end meanwhile, so a partial gather may be
    // followed by more room: send until there is none.
    unsigned long total = 0;
    bool partial = false;
    // The loop ends at the first failing call, which the checks below expect to be would-block.
    while (P::WSASend(pair.client, many, 8, &sent, 0) == 0) {
        total += sent;
        EXPECT_GT(sent, 0u);
        // Fewer than 8 MiB taken means the gather stopped inside the buffers.
        if (sent < 8ul * big.size()) partial = true;
        // 64 MiB bounds the loop should the socket never fill.
        ASSERT_LT(total, 64ul << 20) << "the socket never filled";
    }
    EXPECT_TRUE(partial) << "a full socket took a whole gather";
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);
    // The failing call sets *sent to 0 rather than leaving the last partial count.
    EXPECT_EQ(sent, 0u);

    ASSERT_TRUE(resetByServer(pair));
    // The first send after the reset may still be taken; the next ones fail.
    int rc = 0;
    // Uses the small gather from the first part; up to three calls are allowed before the reset
    // shows.
    for (int i = 0; i < 3 && rc != P::SOCKET_ERROR; ++i)
        rc = P::WSASend(pair.client, buffers, 3, &sent, 0);
    EXPECT_EQ(rc, P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAECONNRESET);
}

TEST(PlatformWinsock, AcceptedSocketInheritsNonBlockingMode) {
    P::SOCKET listener = boundSocket(SOCK_STREAM);
    ASSERT_EQ(P::listen(listener, 4), 0);
    unsigned long on = 1;
    ASSERT_EQ(P::ioctlsocket(listener, FIONBIO, &on), 0);
    char buf[1];
    sockaddr_in peer{};
    int len = sizeof(peer);
    // A non-blocking listener with no pending connection fails with would-block instead of
    // waiting.
    EXPECT_EQ(P::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len), P::INVALID_SOCKET);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);

    P::SOCKET client = P::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(localPort(listener));
    ASSERT_EQ(P::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(waitReadable(listener));
    // Null address and length are accepted when the peer address is not wanted.
    P::SOCKET server = P::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, P::INVALID_SOCKET);
    // The accepted socket inherited non-blocking mode, so an empty read fails at once instead of
    // blocking.
    EXPECT_EQ(P::recv(server, buf, 1, 0), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEWOULDBLOCK);
    // The accepted socket also has close-on-exec set.
    EXPECT_NE(::fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
    for (P::SOCKET s : {listener, client, server}) P::closesocket(s);
}

// Select over sockets, with read, write and exception sets.
class PlatformSelect : public ::testing::Test {
protected:
    // The sets are static and outlive each test, so every test starts from empty sets.
    void SetUp() override {
        P::fdZero(&d_read);
        P::fdZero(&d_write);
        P::fdZero(&d_except);
    }
    static P::FdSet d_read, d_write, d_except;
};
P::FdSet PlatformSelect::d_read, PlatformSelect::d_write, PlatformSelect::d_except;

TEST_F(PlatformSelect, RewritesEachSetToItsReadyHandlesInOrder) {
    P::SOCKET a = boundSocket(SOCK_DGRAM);
    P::SOCKET b = boundSocket(SOCK_DGRAM);
    P::SOCKET c = boundSocket(SOCK_DGRAM);
    ASSERT_TRUE(sendDatagram(a, c, "to c"));
    ASSERT_TRUE(sendDatagram(a, b, "to b"));
    ASSERT_TRUE(waitReadable(b));
    ASSERT_TRUE(waitReadable(c));
    // Nothing was sent to a, so only c and b are readable, kept in the order they were added.
    for (P::SOCKET s : {c, a, b}) P::fdSet(s, &d_read);
    for (P::SOCKET s : {b, a}) P::fdSet(s, &d_write);
    P::fdSet(a, &d_except);
    timeval tv{5, 0};
    // Two readable plus two writable (datagram sockets have room to send) and no out-of-band data:
    // 4.
    EXPECT_EQ(P::select(0, &d_read, &d_write, &d_except, &tv), 4);
    EXPECT_EQ(handles(d_read), (std::vector<P::SOCKET>{c, b}));
    EXPECT_EQ(handles(d_write), (std::vector<P::SOCKET>{b, a}));
    EXPECT_EQ(d_except.fd_count, 0u);

    // Nothing ready within the timeout: 0 and the sets emptied.
    P::fdZero(&d_read);
    P::fdSet(a, &d_read);
    timeval zero{0, 0};
    // A zero timeout polls once; a has no data, so the result is 0 and the set is emptied.
    EXPECT_EQ(P::select(0, &d_read, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(d_read.fd_count, 0u);

    P::fdZero(&d_read);
    // d_write still holds b and a from the first call; an empty read set is fine when another set
    // has entries.
    EXPECT_EQ(P::select(0, &d_read, &d_write, nullptr, &zero), 2) << "write set alone";
    P::fdZero(&d_write);
    // Every given set is empty, which fails with WSAEINVAL rather than waiting.
    EXPECT_EQ(P::select(0, &d_read, &d_write, &d_except, &zero), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAEINVAL);
    for (P::SOCKET s : {a, b, c}) P::closesocket(s);
}

TEST_F(PlatformSelect, StreamEventsListenerPeerCloseAndOutOfBand) {
    TcpPair pair;
    ASSERT_TRUE(pair.open());
    // A pending connection makes the listener readable.
    P::SOCKET second = P::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(localPort(pair.listener));
    // The second client's connection stays queued on the listener, never accepted.
    ASSERT_EQ(P::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    P::fdSet(pair.listener, &d_read);
    P::fdSet(pair.server, &d_read);
    P::fdSet(pair.server, &d_except);
    timeval tv{5, 0};
    // The server end has no data and no out-of-band byte, so only the listener counts.
    EXPECT_EQ(P::select(0, &d_read, nullptr, &d_except, &tv), 1);
    EXPECT_EQ(handles(d_read), (std::vector<P::SOCKET>{pair.listener}));

    // Out-of-band data goes to the exception set.
    ASSERT_EQ(P::send(pair.client, "!", 1, MSG_OOB), 1);
    P::fdZero(&d_except);
    P::fdSet(pair.server, &d_except);
    EXPECT_EQ(P::select(0, nullptr, nullptr, &d_except, &tv), 1);
    EXPECT_EQ(handles(d_except), (std::vector<P::SOCKET>{pair.server}));

    // The peer's close makes the socket readable; recv then answers 0.
    P::closesocket(pair.client);
    pair.client = P::INVALID_SOCKET;
    P::fdZero(&d_read);
    P::fdSet(pair.server, &d_read);
    EXPECT_EQ(P::select(0, &d_read, nullptr, nullptr, &tv), 1);
    char buf[4];
    int n = P::recv(pair.server, buf, sizeof(buf), 0);
    // When the urgent byte is delivered inline, it comes first, and end of stream follows on the
    // next read.
    if (n == 1)
        n = P::recv(pair.server, buf, sizeof(buf), 0);  // OOB byte read inline on some stacks
    EXPECT_EQ(n, 0);
    P::closesocket(second);
}

TEST_F(PlatformSelect, ClosedHandleFailsAsNotASocketAndLeavesTheSets) {
    P::SOCKET live = boundSocket(SOCK_DGRAM);
    P::SOCKET dead = boundSocket(SOCK_DGRAM);
    // The datagram sent to itself makes live readable, so only the dead handle can stop select.
    ASSERT_TRUE(sendDatagram(live, live, "x"));
    ASSERT_TRUE(waitReadable(live));
    P::closesocket(dead);
    P::fdSet(live, &d_read);
    P::fdSet(dead, &d_read);
    // With no timeout: a closed handle treated as "not ready" would block here for ever, and
    // one treated as "ready" would make the caller spin.
    EXPECT_EQ(P::select(0, &d_read, nullptr, nullptr, nullptr), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);
    // The failed call leaves the set exactly as given, both handles in order.
    EXPECT_EQ(handles(d_read), (std::vector<P::SOCKET>{live, dead}));

    P::fdZero(&d_read);
    // INVALID_SOCKET is no open descriptor either, so it fails the same way.
    P::fdSet(P::INVALID_SOCKET, &d_read);
    EXPECT_EQ(P::select(0, &d_read, nullptr, nullptr, nullptr), P::SOCKET_ERROR);
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);
    P::closesocket(live);
}

TEST_F(PlatformSelect, OneReadyAmongMoreThan1024Descriptors) {
    // 1200 sockets plus the descriptors already open need headroom, hence a limit of 1400.
    constexpr rlim_t kNeeded = 1400;
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < kNeeded) {
        // An infinite hard limit still allows the soft limit to be raised.
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kNeeded) {
            GTEST_SKIP() << "descriptor hard limit " << lim.rlim_max << " is below " << kNeeded;
        }
        rlimit raised = lim;
        raised.rlim_cur = kNeeded;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit";
    }

    std::vector<P::SOCKET> sockets;
    while (sockets.size() < 1200) {
        P::SOCKET s = boundSocket(SOCK_DGRAM);
        ASSERT_NE(s, P::INVALID_SOCKET) << "after " << sockets.size() << " sockets";
        sockets.push_back(s);
    }
    const P::SOCKET high = sockets.back();
    // The last socket lies above 1023, past the reach of a host fd_set.
    ASSERT_GT(high, 1100);
    for (P::SOCKET s : sockets) P::fdSet(s, &d_read);
    ASSERT_EQ(d_read.fd_count, sockets.size());

    ASSERT_TRUE(sendDatagram(sockets.front(), high, "wake"));
    ASSERT_TRUE(waitReadable(high));
    timeval tv{5, 0};
    // Only the high handle received data, so exactly one of the 1200 entries stays in the set.
    EXPECT_EQ(P::select(0, &d_read, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(handles(d_read), (std::vector<P::SOCKET>{high}));

    // The saved limits are restored after the sockets are closed.
    for (P::SOCKET s : sockets) P::closesocket(s);
    ::setrlimit(RLIMIT_NOFILE, &lim);
}
