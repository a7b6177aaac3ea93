/*
 * Tests `SmartSocket` on real loopback sockets. The fixture swaps the assertion failure handler
 * for one that only counts calls, so tests can check how many failed checks a misuse raised. The
 * helpers read descriptor state straight from `fcntl` and `getsockopt`, so the class is checked
 * against the system rather than against itself.
 */
#include "core_smartsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_socket.h"
#include "core_v2masterlogger.h"

namespace P = NS_PLATFORM;
using NS_CORE::Assert;
using NS_CORE::SmartSocket;

namespace {

// Failed checks in the current test; `SetUp` sets it back to zero.
int s_checkCount = 0;

// Counts each failed check and ignores its arguments.
bool countCheck(const char*, const char*, int, int, const std::string&) {
    ++s_checkCount;
    return false;
}

// Counts failed checks for one test.
class SmartSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_checkCount = 0;
        // The previous handler is kept and restored in `TearDown`, so the counting handler does
        // not outlive the test.
        d_previous = Assert::failureHandler();
        Assert::setFailureHandler(&countCheck);
    }
    void TearDown() override { Assert::setFailureHandler(d_previous); }
    NS_CORE::AssertFailureHandler d_previous = nullptr;
};

// Reads `O_NONBLOCK` directly, treating the socket as a POSIX descriptor.
bool isNonBlocking(P::SOCKET fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// This gives -1 when `getsockopt` fails and otherwise the option value, where nonzero means
// `SO_REUSEADDR` is on.
int reuseAddr(P::SOCKET fd) {
    int value = -1;
    int length = sizeof(value);
    if (P::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&value), &length) != 0)
        return -1;
    return value;
}

// `F_GETFD` fails with -1 once the descriptor is closed.
bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The address is in network order, as `handleBindToPort` expects.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

TEST_F(SmartSocketTest, CreateAppliesTheOptionBits) {
    const struct {
        std::int32_t type;
        std::int32_t options;
        bool nonBlocking;
        bool reuse;
    } cases[] = {
        {SOCK_STREAM, 0x3, true, true},
        {SOCK_STREAM, 0, false, false},
        {SOCK_DGRAM, SmartSocket::NonBlocking, true, false},
        {SOCK_DGRAM, SmartSocket::ReuseAddress, false, true},
    };
    // Option value `0x3` is both bits, `NonBlocking | ReuseAddress`. Each case checks the socket
    // type as well as both bits.
    for (const auto& c : cases) {
        SmartSocket s;
        ASSERT_TRUE(s.create(c.type, c.options));
        int type = 0;
        int length = sizeof(type);
        ASSERT_EQ(
            P::getsockopt(s.get(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length),
            0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(isNonBlocking(s.get()), c.nonBlocking) << c.options;
        EXPECT_EQ(reuseAddr(s.get()) != 0, c.reuse) << c.options;
    }
}

TEST_F(SmartSocketTest, CreateReplacesAndCloseReleasesTheDescriptor) {
    SmartSocket s;
    ASSERT_TRUE(s.create(SOCK_DGRAM, 0));
    const P::SOCKET first = s.get();
    ASSERT_TRUE(s.create(SOCK_DGRAM, 0));
    // The system may give the new socket the same number as the old one, so the check fails only
    // when `first` is still open and differs.
    EXPECT_FALSE(isOpenDescriptor(first) && first != s.get())
        << "create must close the old descriptor";

    const P::SOCKET held = s.release();
    EXPECT_FALSE(s.isOpen());
    EXPECT_TRUE(isOpenDescriptor(held));
    // The released number is owned again here, so `close()` must shut it.
    SmartSocket owner(held);
    owner.close();
    EXPECT_FALSE(owner.isOpen());
    EXPECT_FALSE(isOpenDescriptor(held));
}

TEST_F(SmartSocketTest, MovesTransferTheDescriptor) {
    SmartSocket a;
    ASSERT_TRUE(a.create(SOCK_DGRAM, 0));
    const P::SOCKET fdA = a.get();
    SmartSocket b(std::move(a));
    EXPECT_EQ(a.get(), P::INVALID_SOCKET);
    EXPECT_EQ(b.get(), fdA);

    SmartSocket c;
    ASSERT_TRUE(c.create(SOCK_DGRAM, 0));
    const P::SOCKET fdC = c.get();
    c = std::move(b);
    EXPECT_EQ(c.get(), fdA);
    EXPECT_EQ(b.get(), P::INVALID_SOCKET);
    // The descriptor `c` held before the assignment must be closed by the move assignment, not
    // leaked.
    EXPECT_FALSE(isOpenDescriptor(fdC)) << "move assignment must close the descriptor held before";
    { SmartSocket d(std::move(c)); }
    EXPECT_FALSE(isOpenDescriptor(fdA)) << "destruction must close";
}

// Four misuses raise only three failed checks: `localPort()` on a closed socket answers -1 without
// a check, so the count is 3.
TEST_F(SmartSocketTest, MisuseIsAFailedCheckAndNoCall) {
    SmartSocket none;
    EXPECT_FALSE(none.handleBindToPort(0, kLoopback));
    EXPECT_FALSE(none.setReuseAddr());
    EXPECT_FALSE(none.setNonBlocking());
    EXPECT_EQ(none.localPort(), -1);
    EXPECT_EQ(s_checkCount, 3);

    SmartSocket s;
    ASSERT_TRUE(s.create(SOCK_DGRAM, 0));
    EXPECT_FALSE(s.handleBindToPort(-1, kLoopback));
    EXPECT_EQ(s_checkCount, 4);
    // `localPort()` is 0 because the socket was never bound.
    EXPECT_EQ(s.localPort(), 0) << "the negative port must not have been bound";
}

// A non-blocking switch that fails must say so: a socket left blocking would stall the loop.
TEST_F(SmartSocketTest, FailingNonBlockingSwitchIsReported) {
    SmartSocket live;
    ASSERT_TRUE(live.create(SOCK_DGRAM, 0));
    // Closing `live` leaves `stale` naming no descriptor. Wrapping it gives a socket that
    // `isOpen()` accepts but the system rejects.
    const P::SOCKET stale = live.get();
    live.close();  // the number now names no descriptor
    SmartSocket s(stale);
    EXPECT_FALSE(s.setNonBlocking());
    EXPECT_EQ(P::WSAGetLastError(), P::WSAENOTSOCK);
    // The stale number is released, not closed, so the destructor does not close a number that may
    // since have been reused.
    s.release();
    // The failure comes from the system call, not from a failed check.
    EXPECT_EQ(s_checkCount, 0);
}

TEST_F(SmartSocketTest, TcpLoopbackBindListenAcceptConnect) {
    SmartSocket listener;
    ASSERT_TRUE(listener.create(SOCK_STREAM, SmartSocket::ReuseAddress));
    ASSERT_TRUE(listener.handleBindToPort(0, kLoopback));
    const std::int32_t port = listener.localPort();
    ASSERT_GT(port, 0);
    ASSERT_EQ(P::listen(listener.get(), 16), 0);

    SmartSocket client;
    ASSERT_TRUE(client.create(SOCK_STREAM, SmartSocket::NonBlocking));
    sockaddr_in to{};
    ASSERT_TRUE(NS_CORE::SetSockAddr("127.0.0.1", port, to));
    const int rc = P::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // A non-blocking connect to loopback may finish at once or report would-block; both are
    // accepted.
    if (rc != 0) {
        EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EWOULDBLOCK);
    }

    P::FdSet readable;
    P::fdZero(&readable);
    P::fdSet(listener.get(), &readable);
    timeval tv{5, 0};
    // Waits up to 5 seconds for the pending connection to make the listener readable.
    ASSERT_EQ(P::select(0, &readable, nullptr, nullptr, &tv), 1);
    sockaddr_in peer{};
    int peerLength = sizeof(peer);
    SmartSocket server(P::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength));
    ASSERT_TRUE(server.isOpen());
    EXPECT_EQ(NS_CORE::SocketAddr(peer).port(), client.localPort());

    P::FdSet writable;
    P::fdZero(&writable);
    P::fdSet(client.get(), &writable);
    // The client becomes writable once the connect completes, and `SO_ERROR` of 0 confirms it
    // succeeded.
    ASSERT_EQ(P::select(0, nullptr, &writable, nullptr, &tv), 1);
    int error = -1;
    ASSERT_TRUE(client.getSocketError(error));
    EXPECT_EQ(error, 0);

    ASSERT_EQ(client.send("ping", 4), 4);
    char buf[8];
    EXPECT_EQ(server.recv(buf, sizeof(buf), 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The non-blocking client has nothing to read, so `recv` fails with would-block instead of
    // waiting.
    EXPECT_EQ(client.recv(buf, sizeof(buf), 0), P::SOCKET_ERROR);
    EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EWOULDBLOCK);
}

TEST_F(SmartSocketTest, SecondListenerOnAPortInUseFailsToBind) {
    SmartSocket first;
    ASSERT_TRUE(first.create(SOCK_STREAM, 0));
    ASSERT_TRUE(first.handleBindToPort(0, kLoopback));
    ASSERT_EQ(P::listen(first.get(), 4), 0);
    SmartSocket second;
    ASSERT_TRUE(second.create(SOCK_STREAM, 0));
    // Neither socket sets `ReuseAddress`, so binding to the port of a listening socket fails with
    // address-in-use.
    EXPECT_FALSE(second.handleBindToPort(first.localPort(), kLoopback));
    EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EADDRINUSE);
}
