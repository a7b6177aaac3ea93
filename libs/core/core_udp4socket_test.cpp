/*
 * Tests Udp4Socket over loopback. The fixture opens a receiving and a sending socket on ports the
 * system picks, replaces the assert failure handler with a counter and records labelled log lines.
 * Each test can then check the datagrams delivered, the number of failed checks and the exact
 * warnings logged. TearDown puts the previous handler back. Multicast memberships are added
 * through a subclass without joining any group, so every drop fails and goes down the logging
 * path.
 */
#include "core_udp4socket.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "core_smartsocket.h"
#include "core_testlog.h"

namespace P = NS_PLATFORM;
using NS_CORE::Assert;
using NS_CORE::Udp4Socket;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

int s_checkCount = 0;

// Counts each failed check while installed; SetUp resets s_checkCount so each test starts from
// zero.
bool countCheck(const char*, const char*, int, int, const std::string&) {
    ++s_checkCount;
    return false;
}

// In network byte order, the form sendTo and Membership take.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A receiver and a sender bound to loopback, with log lines and failed checks recorded.
class Udp4SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_checkCount = 0;
        // The previous handler is saved before it is replaced so TearDown can restore it; port 0
        // lets the system pick ports, read back through port().
        d_previous = Assert::failureHandler();
        Assert::setFailureHandler(&countCheck);
        ASSERT_TRUE(d_rx.open(0, 0, kLoopback));
        ASSERT_TRUE(d_tx.open(0, 0, kLoopback));
        // Room for the largest datagram in the test.
        int size = 65536;
        d_rx.setSockOpt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    void TearDown() override { Assert::setFailureHandler(d_previous); }
    bool readable() {
        P::FdSet set;
        P::fdZero(&set);
        P::fdSet(d_rx.fd(), &set);
        timeval tv{5, 0};
        // Waits at most five seconds; true only when select reports exactly one ready descriptor,
        // the receiver being the only one in the set.
        return P::select(0, &set, nullptr, nullptr, &tv) == 1;
    }
    bool sendToRx(const std::string& data) {
        // Always from d_tx to d_rx's bound loopback port.
        return d_tx.sendTo(GBufView(data), kLoopback, d_rx.port());
    }

    NS_CORE::testing::LogRecorder d_log;  // installed for the whole test, SetUp to TearDown
    NS_CORE::AssertFailureHandler d_previous = nullptr;
    Udp4Socket d_rx;
    Udp4Socket d_tx;
};

}  // namespace

TEST_F(Udp4SocketTest, SendToDeliversOneDatagramToTheEndpoint) {
    ASSERT_TRUE(sendToRx("0123456789"));
    ASSERT_TRUE(readable());
    char buf[64];
    sockaddr_in sender{};
    // All 10 bytes arrive, and the sender is d_tx's loopback endpoint because d_tx was bound.
    EXPECT_EQ(d_rx.recv(buf, sizeof(buf), &sender), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(NS_CORE::SocketAddr(sender).toString(), "127.0.0.1:" + std::to_string(d_tx.port()));

    // Through the text form of the address as well.
    ASSERT_TRUE(d_tx.send("127.0.0.1", d_rx.port(), "abc", 3));
    ASSERT_TRUE(readable());
    EXPECT_EQ(d_rx.recv(buf, sizeof(buf), nullptr), 3);
    // No labelled line means no send or receive failure was logged.
    EXPECT_TRUE(d_log.labelled().empty());
}

TEST_F(Udp4SocketTest, RecvIntoLeavesExactlyTheDatagram) {
    GUniqueBuf buffer;
    // 3 bytes makes recvInto shrink the buffer; MaxDatagram bytes fill it exactly, so no resize
    // happens.
    for (int size : {3, Udp4Socket::MaxDatagram}) {
        const std::string data(static_cast<std::size_t>(size), 'x');
        ASSERT_TRUE(sendToRx(data));
        ASSERT_TRUE(readable());
        sockaddr_in sender{};
        EXPECT_EQ(d_rx.recvInto(buffer, &sender), size);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(std::string(buffer.chars(), static_cast<std::size_t>(buffer.size())), data);
        EXPECT_EQ(ntohs(sender.sin_port), d_tx.port());
    }
    EXPECT_TRUE(d_log.labelled().empty());
}

// The host would hand over the first 10240 bytes without a word; a cut datagram must fail instead.
TEST_F(Udp4SocketTest, OversizedDatagramFailsInsteadOfArrivingShort) {
    // MaxDatagram + 1 bytes, one more than recvInto accepts.
    ASSERT_TRUE(sendToRx(std::string(Udp4Socket::MaxDatagram + 1, 'y')));
    ASSERT_TRUE(readable());
    GUniqueBuf buffer;
    EXPECT_EQ(d_rx.recvInto(buffer, nullptr), -1);
    EXPECT_EQ(buffer.size(), Udp4Socket::MaxDatagram);
    EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EMSGSIZE);
    EXPECT_THAT(d_log.labelled(),
                ElementsAre(StartsWith("WARN Udp4Socket:recv - failed with error 10040:")));

    // The oversized datagram is gone; the next one arrives whole.
    ASSERT_TRUE(sendToRx("next"));
    ASSERT_TRUE(readable());
    // The failed receive consumed the cut datagram, so this call gets the 4 bytes of "next".
    EXPECT_EQ(d_rx.recvInto(buffer, nullptr), 4);
    EXPECT_EQ(std::string(buffer.chars(), 4), "next");
}

TEST_F(Udp4SocketTest, EmptySendIsAFailedCheckAndSendsNothing) {
    // The empty view has length 0, which send refuses as a failed check before sendto, so nothing
    // is queued.
    EXPECT_FALSE(d_tx.sendTo(GBufView(), kLoopback, d_rx.port()));
    EXPECT_EQ(s_checkCount, 1);
    ASSERT_TRUE(sendToRx("after"));
    ASSERT_TRUE(readable());
    char buf[16];
    // Had an empty datagram been queued, recv would return 0 here instead of 5.
    EXPECT_EQ(d_rx.recv(buf, sizeof(buf), nullptr), 5) << "an empty datagram came first";
}

TEST_F(Udp4SocketTest, BadAddressTextLogsBothLines) {
    // SetSockAddr rejects the octet 300 and logs first; send then adds its own line with length 3,
    // port 34002 and the address text.
    EXPECT_FALSE(d_tx.send("127.0.0.300", 34002, "abc", 3));
    EXPECT_THAT(
        d_log.labelled(),
        ElementsAre("WARN CORE::SetSockAddr - invalid ip '127.0.0.300'",
                    "WARN CORE::Udp4Socket::send(3,34002,127.0.0.300) - failed to set sockaddr"));
}

TEST_F(Udp4SocketTest, SendFailureNamesTheEndpointAndTheError) {
    // Port 0 is not a destination.
    EXPECT_FALSE(d_tx.send("127.0.0.1", 0, "abc", 3));
    // sendto itself rejects port 0, so only send's warning appears; the pattern accepts any error
    // number, but the text must not be "Unknown error".
    ASSERT_EQ(d_log.labelled().size(), 1u);
    EXPECT_THAT(d_log.labelled()[0],
                MatchesRegex("WARN CORE::Udp4Socket::send\\(3,0,127\\.0\\.0\\.1\\) - failed in "
                             "sendto \\([0-9]+: .+\\)"));
    EXPECT_THAT(d_log.labelled()[0], ::testing::Not(::testing::HasSubstr("Unknown error")));
}

TEST_F(Udp4SocketTest, ClosedSocketAndBadSizesAreFailedChecks) {
    // Four failed checks: closed.send gets past SetSockAddr and fails the open check, closed.recv
    // fails it too, a zero size fails recv's size check, and closed.recvInto resizes and then
    // fails inside recv; d_log stays empty.
    Udp4Socket closed;
    char buf[4];
    GUniqueBuf buffer;
    EXPECT_FALSE(closed.send("127.0.0.1", 34002, "abc", 3));
    EXPECT_EQ(closed.recv(buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(d_rx.recv(buf, 0, nullptr), -1);
    EXPECT_EQ(closed.recvInto(buffer, nullptr), -1);
    EXPECT_EQ(s_checkCount, 4);
    EXPECT_TRUE(d_log.labelled().empty());
}

TEST_F(Udp4SocketTest, OpenWithoutPortIsUnbound) {
    Udp4Socket s;
    // Opened without a port; the NonBlocking option shows up as O_NONBLOCK through fcntl.
    ASSERT_TRUE(s.open(NS_CORE::SmartSocket::NonBlocking));
    EXPECT_EQ(s.port(), -1);
    EXPECT_NE(::fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
    char buf[4];
    // With nothing queued, a non-blocking recv fails at once with would-block instead of waiting.
    EXPECT_EQ(s.recv(buf, sizeof(buf), nullptr), -1);
    EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EWOULDBLOCK);
}

namespace {
// Memberships are only ever added by an extension of the class; this one adds them directly.
struct MemberSocket : Udp4Socket {
    // parseIp's result is ignored; the interface is always loopback in network order.
    void addMembership(const char* group) {
        std::uint32_t address = 0;
        NS_CORE::parseIp(group, address);
        d_memberships.push_back({address, kLoopback});
    }
};
}  // namespace

TEST_F(Udp4SocketTest, LeavingGroupsDropsMatchingMemberships) {
    MemberSocket s;
    ASSERT_TRUE(s.open(0));
    s.addMembership("239.1.1.1");
    s.addMembership("239.2.2.2");
    // None of them was joined, so each drop fails, is logged and still leaves the list.
    std::uint32_t group = 0;
    NS_CORE::parseIp("239.2.2.2", group);
    s.leaveMulticastGroup(group);
    ASSERT_EQ(s.memberships().size(), 1u);
    EXPECT_EQ(NS_CORE::ipText(s.memberships()[0].group), "239.1.1.1");
    EXPECT_THAT(d_log.labelled(),
                ElementsAre("WARN CORE::Udp4Socket::leaveMulticastGroup(239.2.2.2) - failed "
                            "dropping membership for interface 127.0.0.1"));

    // INADDR_ANY drops the remaining entry and logs the second warning.
    s.leaveMulticastGroup(INADDR_ANY);
    EXPECT_TRUE(s.memberships().empty());
    EXPECT_EQ(d_log.labelled().size(), 2u);
    // On an empty list, leaveMulticastGroup only logs a bare location warning.
    s.leaveMulticastGroup(INADDR_ANY);
    ASSERT_EQ(d_log.labelled().size(), 3u);
    EXPECT_THAT(d_log.labelled()[2], MatchesRegex("WARN Log at core_udp4socket:[0-9]+"));
}

TEST_F(Udp4SocketTest, DestructionClosesSilently) {
    P::SOCKET fd;
    {
        Udp4Socket s;
        ASSERT_TRUE(s.open(0, 0, kLoopback));
        fd = s.fd();
    }
    // F_GETFD fails with -1 on a descriptor the destructor has closed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    {
        MemberSocket s;
        ASSERT_TRUE(s.open(0));
        // The destructor drops this membership while the socket is open; the failed drop is
        // logged, but no check fails.
        s.addMembership("239.3.3.3");
    }
    EXPECT_THAT(d_log.labelled(),
                ElementsAre(::testing::HasSubstr("(239.3.3.3) - failed dropping membership")));
    EXPECT_EQ(s_checkCount, 0);
}
