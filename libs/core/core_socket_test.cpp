/*
 * Unit tests for the socket helpers in core_socket.h: the Winsock-to-runtime errno table, error
 * and address texts, process-wide Winsock start-up and exit clean-up, and Socket's open, bind and
 * thin wrappers. Each test runs in the SocketTest fixture, which swaps the assert failure handler
 * for recordCheck and records log lines, so a test can assert exactly which checks failed and
 * which lines were logged. The Winsock start-up state is process-wide, so the start-up tests
 * restore it before they end.
 */
#include "core_socket.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_smartsocket.h"
#include "core_testlog.h"

namespace P = NS_PLATFORM;
using NS_CORE::Assert;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

// Cleared in SetUp, so each test sees only the checks that failed during its own run.
std::vector<std::string> s_checks;  // "<file>:<message>" of each failed check

// Installed as the assert failure handler; it only records the file and message and returns false.
bool recordCheck(const char*, const char* file, int, int, const std::string& message) {
    s_checks.push_back(std::string(file) + ":" + message);
    return false;
}

// Records log lines ("WARN <text>") and failed checks for one test.
class SocketTest : public ::testing::Test {
protected:
    // Saves the previous handler before replacing it, so TearDown can put it back and later tests
    // are not affected.
    void SetUp() override {
        s_checks.clear();
        d_previous = Assert::failureHandler();
        Assert::setFailureHandler(&recordCheck);
    }
    void TearDown() override { Assert::setFailureHandler(d_previous); }
    // Only labelled lines are compared, such as "WARN <context> - <text>", so an assertion fixes
    // both the level and the exact wording.
    NS_CORE::testing::LogRecorder d_log;  // installed for the whole test, SetUp to TearDown
    NS_CORE::AssertFailureHandler d_previous = nullptr;
};

// Loopback in network order, the form that Socket::address() and SocketAddr::address() return.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

}  // namespace

// Every row must map without a log line; only a code missing from the table is reported.
TEST_F(SocketTest, WinsockCodesBecomeTheRuntimeErrnoNumbers) {
    const struct {
        int code;
        int runtimeErrno;
    } table[] = {
        {0, 0},       {10004, 4},   {10009, 9},   {10013, 13},  {10014, 14},  {10022, 22},
        {10024, 24},  {10035, 140}, {10036, 112}, {10037, 103}, {10038, 128}, {10039, 109},
        {10040, 115}, {10041, 136}, {10042, 123}, {10043, 135}, {10045, 130}, {10047, 102},
        {10048, 100}, {10049, 101}, {10050, 116}, {10051, 118}, {10052, 117}, {10053, 106},
        {10054, 108}, {10055, 119}, {10056, 113}, {10057, 126}, {10060, 138}, {10061, 107},
        {10062, 114}, {10063, 38},  {10065, 110}, {10066, 41},
    };
    // The code is streamed into the failure message, so a wrong row names itself.
    for (const auto& row : table)
        EXPECT_EQ(NS_CORE::GetSocketError(row.code), row.runtimeErrno) << row.code;
    EXPECT_TRUE(d_log.labelled().empty());

    // 10044 is not in the table, so the fallback applies: RT_EFAULT (14) and exactly one WARN
    // line.
    EXPECT_EQ(NS_CORE::GetSocketError(10044), 14);
    EXPECT_THAT(d_log.labelled(),
                ElementsAre("WARN CORE::GetSocketError - unhandled Winsock error 10044"));
}

// A real bind failure sets the thread's last Winsock error, so the error functions are tested on
// genuine state and not on a value set by hand.
TEST_F(SocketTest, LastSocketErrorAndItsTextsAfterARealFailure) {
    NS_CORE::Socket first;
    ASSERT_TRUE(first.openAndBind(0, 0, kLoopback));
    NS_CORE::Socket second;
    ASSERT_NE(second.openDatagram(), P::INVALID_SOCKET);
    sockaddr_in taken{};
    ASSERT_TRUE(NS_CORE::SetSockAddr("127.0.0.1", first.port(), taken));
    // The first socket is bound to a port the system chose, so binding the second to the same port
    // is bound to fail.
    ASSERT_EQ(second.bind(taken), P::SOCKET_ERROR);

    EXPECT_EQ(NS_CORE::lastSocketError(), NS_CORE::RT_EADDRINUSE);
    EXPECT_EQ(NS_CORE::RT_EADDRINUSE, 100);
    const std::string text = NS_CORE::socketErrorText();
    EXPECT_EQ(text, "10048:" + NS_CORE::systemErrorText(10048));
    // "10048:" is 6 characters long, so a longer text shows that a system message follows the
    // colon.
    EXPECT_GT(text.size(), 6u);
    // socketErrorText must not disturb the error it reports; logSocketFailure below depends on
    // this, since it reads the same error again.
    EXPECT_EQ(P::WSAGetLastError(), 10048) << "the text must leave the thread's error as it was";

    NS_CORE::logSocketFailure("Probe:bind");
    EXPECT_THAT(d_log.labelled(), ElementsAre("WARN Probe:bind - failed with error " + text));
}

TEST_F(SocketTest, ErrorTexts) {
    EXPECT_EQ(NS_CORE::errnoText(NS_CORE::RT_EWOULDBLOCK),
              std::string(::strerrordesc_np(EWOULDBLOCK)));
    EXPECT_EQ(NS_CORE::errnoText(NS_CORE::RT_ECONNRESET),
              std::string(::strerrordesc_np(ECONNRESET)));
    EXPECT_EQ(NS_CORE::errnoText(9999), "Unknown error 9999");
    // Winsock code 10035 maps to the runtime's EWOULDBLOCK, and its system text is expected to
    // equal the host's description of EWOULDBLOCK.
    EXPECT_EQ(NS_CORE::systemErrorText(10035), std::string(::strerrordesc_np(EWOULDBLOCK)));
    // A code with no system message gives an empty text, not a placeholder.
    EXPECT_EQ(NS_CORE::systemErrorText(0xDEADu), "");
}

TEST_F(SocketTest, ParseIp) {
    const struct {
        const char* text;
        bool ok;
        std::uint32_t address;  // host order
    } cases[] = {
        {"255.255.255.255", true, 0xffffffffu},
        {"127.0.0.1", true, 0x7f000001u},
        {"0.0.0.0", true, 0},
        {"127.0.0.256", false, 0},
        {"not an address", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        // A sentinel value that a successful parse must overwrite; on failure the output is not
        // checked.
        std::uint32_t address = 0x12345678;
        EXPECT_EQ(NS_CORE::parseIp(c.text, address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(address), c.address) << c.text;
        }
    }
}

TEST_F(SocketTest, SetSockAddrAndAddressTexts) {
    sockaddr_in a;
    // Filling the whole struct with 0xab shows that even a failed parse rewrites the family and
    // zeroes the address.
    std::memset(&a, 0xab, sizeof(a));
    EXPECT_FALSE(NS_CORE::SetSockAddr("127.2.3.999", 80, a));
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, 0u);
    EXPECT_THAT(d_log.labelled(), ElementsAre("WARN CORE::SetSockAddr - invalid ip '127.2.3.999'"));

    ASSERT_TRUE(NS_CORE::SetSockAddr("127.0.0.1", 34002, a));
    EXPECT_EQ(ntohs(a.sin_port), 34002);
    const NS_CORE::SocketAddr endpoint(a);
    EXPECT_EQ(endpoint.port(), 34002);
    EXPECT_EQ(endpoint.address(), kLoopback);
    EXPECT_EQ(endpoint.toString(), "127.0.0.1:34002");
    EXPECT_EQ(endpoint.ipText(), "127.0.0.1");
    // The host-order value 0x7f000209 has the bytes 0x7f, 0x00, 0x02 and 0x09, which read as
    // 127.0.2.9.
    EXPECT_EQ(NS_CORE::ipText(htonl(0x7f000209)), "127.0.2.9");
}

// The static WinsockInit instance must already have started Winsock before main, so the start-up
// count is at least one when the test begins.
TEST_F(SocketTest, WinsockStartsBeforeMainAndReportsUnsuitableVersions) {
    EXPECT_TRUE(NS_CORE::WinsockInit::started());
    const int before = P::startupCount();
    EXPECT_GE(before, 1);

    // Both calls must fail and log CRIT lines, and neither may leave an extra start-up behind: the
    // count must stay where it was.
    EXPECT_FALSE(NS_CORE::WinsockInit::start(0x0101));
    EXPECT_FALSE(NS_CORE::WinsockInit::start(0x0001));
    EXPECT_THAT(d_log.labelled(), ElementsAre("CRIT WinsockInit - no suitable WinSock DLL (1.1)",
                                              "CRIT WinsockInit - WSAStartup failed, err=10092"));
    EXPECT_EQ(P::startupCount(), before) << "an unsuitable start-up must be undone";
    EXPECT_TRUE(NS_CORE::WinsockInit::started());
}

// The clean-up switch and the start-up count are process state, so the steps run in a fixed order
// and the last one restores the state.
TEST_F(SocketTest, ExitCleanupHonoursTheSwitch) {
    const int before = P::startupCount();
    // The clean-up switch is on by default; the rest of the test depends on this.
    ASSERT_TRUE(NS_CORE::WinsockInit::cleanupAtExit());

    NS_CORE::disableWinsockCleanup();
    NS_CORE::WinsockInit::exitCleanup();
    EXPECT_EQ(P::startupCount(), before);
    EXPECT_TRUE(NS_CORE::WinsockInit::started());

    // Once the switch is back on, one exitCleanup undoes exactly one start-up and clears
    // started().
    NS_CORE::WinsockInit::setCleanupAtExit(true);
    NS_CORE::WinsockInit::exitCleanup();
    EXPECT_EQ(P::startupCount(), before - 1);
    EXPECT_FALSE(NS_CORE::WinsockInit::started());
    NS_CORE::WinsockInit::exitCleanup();
    // The second call finds Winsock no longer started and must not undo another start-up.
    EXPECT_EQ(P::startupCount(), before - 1) << "a second clean-up must not run";

    // Restarting brings the count back to its starting value, so later tests still find Winsock
    // running.
    ASSERT_TRUE(NS_CORE::WinsockInit::start());  // leave the process as it was
    EXPECT_EQ(P::startupCount(), before);
}

// Port 0 lets the system choose a port; the record must store the port that getsockname reports,
// not the 0 it was given.
TEST_F(SocketTest, OpenAndBindRecordsHowTheSocketWasOpened) {
    NS_CORE::Socket bound;
    ASSERT_TRUE(bound.openAndBind(NS_CORE::SmartSocket::NonBlocking, 0, kLoopback));
    sockaddr_in actual{};
    int length = sizeof(actual);
    ASSERT_EQ(P::getsockname(bound.fd(), reinterpret_cast<sockaddr*>(&actual), &length), 0);
    EXPECT_NE(bound.port(), 0);
    EXPECT_EQ(bound.port(), ntohs(actual.sin_port));
    EXPECT_EQ(bound.family(), AF_INET);
    EXPECT_EQ(bound.type(), 2);
    EXPECT_EQ(bound.protocol(), 0);
    EXPECT_EQ(bound.options(), NS_CORE::SmartSocket::NonBlocking);
    EXPECT_EQ(bound.address(), kLoopback);

    NS_CORE::Socket unbound;
    // Port -1 opens the socket without binding it; the record keeps -1, and getsockname reports
    // port 0.
    ASSERT_TRUE(unbound.openAndBind(0, -1, 0));
    EXPECT_TRUE(unbound.isOpen());
    EXPECT_EQ(unbound.port(), -1);
    length = sizeof(actual);
    ASSERT_EQ(P::getsockname(unbound.fd(), reinterpret_cast<sockaddr*>(&actual), &length), 0);
    EXPECT_EQ(actual.sin_port, 0) << "port -1 must not bind";

    EXPECT_TRUE(s_checks.empty());
    // Opening a record that is already open must fail through the assert handler, with no log
    // line.
    EXPECT_FALSE(unbound.openAndBind(0, -1, 0));
    EXPECT_EQ(s_checks.size(), 1u) << "opening a record twice is a failed check";
    EXPECT_TRUE(d_log.labelled().empty());
}

TEST_F(SocketTest, OpenAndBindOnAPortInUseLeavesNoDescriptor) {
    NS_CORE::Socket first;
    ASSERT_TRUE(first.openAndBind(0, 0, kLoopback));
    NS_CORE::Socket second;
    // The second bind fails on the port in use; the record must end closed and keep its default
    // port of -1.
    EXPECT_FALSE(second.openAndBind(0, first.port(), kLoopback));
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(second.port(), -1);
    // The bind failure is logged first, then an NS_LOG_AT line whose line number is matched
    // loosely.
    EXPECT_THAT(d_log.labelled(),
                ElementsAre("WARN NS_CORE::SmartSocket::handleBindToPort - failed to bind port " +
                                std::to_string(first.port()) + " to 127.0.0.1",
                            MatchesRegex("WARN Log at core_socket:[0-9]+")));
}

// A datagram goes from one bound loopback socket to the other, and each wrapper is checked against
// the known 5-byte payload.
TEST_F(SocketTest, ThinWrappersOverADatagramPair) {
    NS_CORE::Socket rx;
    NS_CORE::Socket tx;
    ASSERT_TRUE(rx.openAndBind(0, 0, kLoopback));
    ASSERT_TRUE(tx.openAndBind(0, 0, kLoopback));
    sockaddr_in to{};
    ASSERT_TRUE(NS_CORE::SetSockAddr("127.0.0.1", rx.port(), to));
    ASSERT_EQ(tx.sendTo("hello", 5, 0, to), 5);

    P::FdSet set;
    P::fdZero(&set);
    P::fdSet(rx.fd(), &set);
    timeval tv{5, 0};
    // Waiting up to 5 seconds for the datagram to arrive, so that FIONREAD and recvFrom do not
    // race the send.
    ASSERT_EQ(P::select(0, &set, nullptr, nullptr, &tv), 1);
    unsigned long waiting = 0;
    EXPECT_EQ(rx.bytesWaiting(waiting), 0);
    EXPECT_EQ(waiting, 5u);
    int pending = -1;
    EXPECT_EQ(rx.pendingError(pending), 0);
    EXPECT_EQ(pending, 0);
    char buf[16];
    sockaddr_in from{};
    int fromLength = sizeof(from);
    EXPECT_EQ(rx.recvFrom(buf, sizeof(buf), 0, &from, &fromLength), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The sender was bound, so the source port reported by recvFrom must equal the sending
    // record's port.
    EXPECT_EQ(NS_CORE::SocketAddr(from).port(), tx.port());

    EXPECT_EQ(rx.closeSocket(), 0);
    EXPECT_FALSE(rx.isOpen());
}
