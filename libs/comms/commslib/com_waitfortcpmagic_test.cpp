/*
 * Exercises the magic waiter on real loopback sockets, then through EncryptedTcpConnection, which
 * runs one while its connecting side waits for the accepting side's first bytes. The first fixture
 * drives WaitForTcpMagic alone with a WaiterOwner that takes the socket back inside the callback,
 * so each test can drain what the waiter left behind. The second fixture pairs two
 * EncryptedTcpConnection objects over one loopback pair: the accepting role gets the accepted half
 * and the connecting role gets the peer half through startConnecting. Both fixtures capture
 * assertion reports with AssertCapture, and many tests end by checking that none fired.
 */
#include "com_waitfortcpmagic.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com_encryptedtcpconnection.h"
#include "com_evppeer_testsupport.h"
#include "core_assert.h"
#include "core_testlog.h"
#include "core_v2masterlogger.h"
#include "crypt_rsawrapper.h"

namespace NS_COM {
namespace {

using namespace NS_COM::test;
using Result = WaitForTcpMagic::Result;
using Mode = EncryptedTcpConnection::Mode;
using State = EncryptedTcpConnection::State;

// The comma expression forces the master logger into existence during static initialisation,
// before any fixture or LogRecorder runs; the bool itself is never read.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// The verdict table expects these four bytes to read as RAW_MAGIC and kEncrypt's as ENCRYPT_MAGIC;
// the explicit length keeps all four bytes in the string.
const std::string kRaw("\x81\x60\x40\x20", 4);
const std::string kEncrypt("\x80\x60\x40\x20", 4);
// It starts with text, so its first four bytes form no magic and the whole string must stay in the
// socket.
const std::string kJson = "{\"command\":\"lock\",\"reader_id\":7}";

GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

void writeAll(int fd, const std::string& bytes) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; a failing ASSERT_EQ in this
    // void helper returns from the helper only, not from the test.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Whatever has arrived on the socket, without waiting.
std::string drain(NS_PLATFORM::SOCKET fd) {
    std::string out;
    char chunk[256];
    for (;;) {
        // MSG_DONTWAIT makes recv return -1 instead of blocking once nothing is queued, and 0
        // after a close ends the loop as well.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

std::uint32_t le32Value(const std::string& s) {
    // Same little-endian layout as the waiter; the casts through uint8_t keep a char above 0x7f
    // from sign-extending into the high bits.
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[0])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[3])) << 24;
}

class WaiterOwner : public WaitForTcpMagic::Owner {
public:
    void handleMagic(WaitForTcpMagic* waiter, Result result, std::uint32_t magic) override {
        ++d_calls;
        d_result = result;
        d_magic = magic;
        // Takes the socket inside the callback, as a real owner may, so drain can read what the
        // waiter left in it.
        d_socket = waiter->takeSocket();
    }
    int d_calls = 0;
    Result d_result = Result::Magic;
    std::uint32_t d_magic = 0xffffffff;
    NS_CORE::SmartSocket d_socket;
};

class WaitForTcpMagicTest : public ::testing::Test {
protected:
    // Declared first, so it is built before and destroyed after the loop and owner.
    NS_CORE::AssertCapture d_checks;
    Loop d_loop;
    WaiterOwner d_owner;
};

// What the peer sends (and whether it then closes), and what the wait makes of it.
TEST_F(WaitForTcpMagicTest, VerdictsOnRealSockets) {
    // Each row gets a fresh waiter and loopback pair. The one-to-three-byte rows end in Timeout
    // even when the peer closes, because a peek that returns bytes is never taken as a close and a
    // partial peek never becomes a verdict.
    const struct {
        const char* name;
        std::string sent;
        bool closeAfter;
        Result result;
        std::uint32_t magic;
        std::string left;  // still in the socket for the stream that follows
    } cases[] = {
        {"raw magic then data", kRaw + "data", false, Result::Magic, RAW_MAGIC, "data"},
        {"encrypted magic", kEncrypt, false, Result::Magic, ENCRYPT_MAGIC, ""},
        {"JSON text first", kJson, false, Result::NotMagic, le32Value(kJson), kJson},
        {"connect and close", "", true, Result::LinkDown, 0, ""},
        {"silence", "", false, Result::Timeout, 0, ""},
        {"one byte then nothing", "\x81", false, Result::Timeout, 0, "\x81"},
        {"two bytes then nothing", kRaw.substr(0, 2), false, Result::Timeout, 0, kRaw.substr(0, 2)},
        {"three bytes then nothing", kRaw.substr(0, 3), false, Result::Timeout, 0,
         kRaw.substr(0, 3)},
        {"three bytes then close", kRaw.substr(0, 3), true, Result::Timeout, 0, kRaw.substr(0, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaiterOwner owner;
        LoopbackPair pair = makeLoopbackPair();
        WaitForTcpMagic waiter(&owner, std::move(pair.accepted), {RAW_MAGIC, ENCRYPT_MAGIC});
        // The bytes are written, and the peer possibly closed, before start, so the first look
        // already finds them.
        if (!c.sent.empty()) writeAll(pair.peerFd, c.sent);
        if (c.closeAfter) ::close(pair.peerFd);
        // 150 ms leaves room for about fifteen 10 ms retries before the Timeout rows end.
        ASSERT_TRUE(waiter.start(150));
        ASSERT_TRUE(d_loop.runUntil([&] { return owner.d_calls > 0; }));
        EXPECT_EQ(owner.d_calls, 1);
        EXPECT_EQ(owner.d_result, c.result);
        EXPECT_EQ(owner.d_magic, c.magic);
        EXPECT_FALSE(waiter.isWaiting());
        // owner.d_socket holds the socket only because handleMagic took it; for NotMagic and the
        // partial rows, the peeked bytes are still there.
        EXPECT_EQ(drain(owner.d_socket.get()), c.left);
        // Rows that closed the peer already did so, and closing it twice could hit an unrelated
        // descriptor.
        if (!c.closeAfter) ::close(pair.peerFd);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(WaitForTcpMagicTest, PartialMagicIsWaitedForWithoutSpinning) {
    LoopbackPair pair = makeLoopbackPair();
    // Saved before the socket moves into the waiter, so it can be looked up in the read set later.
    const NS_PLATFORM::SOCKET fd = pair.accepted.get();
    WaitForTcpMagic waiter(&d_owner, std::move(pair.accepted), {RAW_MAGIC});
    ASSERT_TRUE(waiter.start(5000));
    writeAll(pair.peerFd, kRaw.substr(0, 2));
    // 60 ms covers about six retry ticks, and none of them may produce a verdict while only two
    // bytes are present.
    d_loop.runFor(60);
    EXPECT_EQ(d_owner.d_calls, 0);
    EXPECT_TRUE(waiter.isWaiting());
    // While the two bytes wait, the socket is not in the read set: the loop does not spin on it.
    EXPECT_EQ(d_loop.kernel().descriptors().readSet().handlerOf(fd), nullptr);
    // The last two magic bytes complete the peek; "more" must survive because only four bytes are
    // consumed.
    writeAll(pair.peerFd, kRaw.substr(2) + "more");
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_calls > 0; }));
    EXPECT_EQ(d_owner.d_result, Result::Magic);
    EXPECT_EQ(d_owner.d_magic, RAW_MAGIC);
    EXPECT_EQ(drain(d_owner.d_socket.get()), "more");
    ::close(pair.peerFd);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(WaitForTcpMagicTest, InitialBytesGoOutOnTheFirstReadableEvent) {
    LoopbackPair pair = makeLoopbackPair();
    // inspect sends the five bytes of "hello" on the first look, before the peek; start does not
    // send them.
    WaitForTcpMagic waiter(&d_owner, std::move(pair.accepted), {ENCRYPT_MAGIC}, buf("hello"));
    ASSERT_TRUE(waiter.start(5000));
    writeAll(pair.peerFd, kEncrypt);
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_calls > 0; }));
    EXPECT_EQ(d_owner.d_result, Result::Magic);
    PeerSocket peer(pair.peerFd);
    EXPECT_EQ(peer.read(5), "hello");
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(WaitForTcpMagicTest, StartWithoutSocketIsRefused) {
    // An empty SmartSocket, so start reports the failed check and refuses.
    WaitForTcpMagic waiter(&d_owner, NS_CORE::SmartSocket(), {RAW_MAGIC});
    EXPECT_FALSE(waiter.start(100));
    ASSERT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].kind, "!d_socket.empty()");
}

TEST(WaitForTcpMagicNames, ResultNames) {
    NS_CORE::AssertCapture checks;
    EXPECT_STREQ(WaitForTcpMagic::resultName(Result::Magic), "Magic");
    EXPECT_STREQ(WaitForTcpMagic::resultName(Result::NotMagic), "NotMagic");
    EXPECT_STREQ(WaitForTcpMagic::resultName(Result::LinkDown), "LinkDown");
    EXPECT_STREQ(WaitForTcpMagic::resultName(Result::Timeout), "Timeout");
    EXPECT_EQ(checks.count(), 0u);
    // 9 is outside the enumerators, so the switch falls through to the report and "?".
    EXPECT_STREQ(WaitForTcpMagic::resultName(static_cast<Result>(9)), "?");
    EXPECT_EQ(checks.count(), 1u);
}

// ---- the connecting side of a peer link: EncryptedTcpConnection waiting for the magic ------

class ConnectionOwner : public EncryptedTcpConnection::Owner {
public:
    void handleConnectionUp(EncryptedTcpConnection*) override { ++d_ups; }
    void handleConnectionDown(EncryptedTcpConnection*, const std::string&, std::int32_t code,
                              const std::string& reason) override {
        ++d_downs;
        d_code = code;
        d_reason = reason;
    }
    // Each delivery is recorded as one chunk, so ElementsAre below also checks how the data was
    // split.
    void handleData(EncryptedTcpConnection*, GConstBuf data) override {
        d_chunks.emplace_back(data.chars(), static_cast<std::size_t>(data.size()));
    }
    void handleDataSent(EncryptedTcpConnection*) override {}
    void handleSendQueueBelow(EncryptedTcpConnection*, std::uint32_t) override {}
    void handleTransferCounts(EncryptedTcpConnection*, std::uint32_t, std::uint32_t) override {}

    int d_ups = 0, d_downs = 0;
    std::int32_t d_code = -1;
    std::string d_reason;
    std::vector<std::string> d_chunks;
};

// The accepting end as the connecting end sees it.
sockaddr_in peerOf(int fd) {
    // Zero-initialised, so a getpeername that fails leaves a zero address.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

class MagicConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Generated once per suite and shared by every test; connections receive clones.
        s_server = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_server->generateKeys(1024));
        s_client = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_client->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_client;
        s_server = s_client = nullptr;
    }

    // The connecting end waits for the magic on the peer half of a fresh pair.
    void startConnecting(LoopbackPair& pair, std::int32_t timeoutMs) {
        // The peer half's remote end is the accepted half, which the connecting side records as
        // its server.
        const sockaddr_in server = peerOf(pair.peerFd);
        ASSERT_TRUE(
            d_connecting.setMagicConnection(NS_CORE::SmartSocket(pair.peerFd), server, timeoutMs));
        // The descriptor now belongs to the SmartSocket passed in; -1 keeps later test code from
        // closing it again.
        pair.peerFd = -1;
        EXPECT_EQ(d_connecting.state(), State::WaitForMagic);
        EXPECT_EQ(d_connecting.addressText(), "127.0.0.1");
    }

    static NS_CRYPT::RSAWrapper* s_server;
    static NS_CRYPT::RSAWrapper* s_client;
    NS_CORE::AssertCapture d_checks;
    Loop d_loop;
    ConnectionOwner d_accepting_owner, d_connecting_owner;
    // Declared after the owners, so both connections are destroyed before the owners they call.
    EncryptedTcpConnection d_accepting{&d_accepting_owner};
    EncryptedTcpConnection d_connecting{&d_connecting_owner};
};
NS_CRYPT::RSAWrapper* MagicConnectionTest::s_server = nullptr;
NS_CRYPT::RSAWrapper* MagicConnectionTest::s_client = nullptr;

// The encrypted magic, then the full handshake against the project's own accepting side; the
// connecting side checks the accepting side's key, and what was sent and asked for while the
// magic was awaited goes through once the channel is up.
TEST_F(MagicConnectionTest, EncryptedMagicThenHandshakeWithAnAcceptingConnection) {
    LoopbackPair pair = makeLoopbackPair();
    d_accepting.setKey(s_server->clone());
    ASSERT_TRUE(d_accepting.setEncryptedConnection(std::move(pair.accepted), pair.peer));
    d_connecting.setKey(s_client->clone());
    // The connecting side pins the accepting side's exact fingerprint with Reject, so any other
    // key would end the link.
    d_connecting.setPeerFingerprint(
        {s_server->fingerprint(), false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    startConnecting(pair, 5000);

    const std::string fromConnecting = "held while waiting";
    const std::string fromAccepting = "hello from the accepting side";
    // Sent while the state is WaitForMagic; it is held and must arrive unchanged once the channel
    // is up.
    ASSERT_TRUE(d_connecting.send(buf(fromConnecting)));
    ASSERT_TRUE(d_connecting.waitFor(static_cast<std::uint32_t>(fromAccepting.size())));
    ASSERT_TRUE(d_accepting.send(buf(fromAccepting)));
    ASSERT_TRUE(d_accepting.waitFor(static_cast<std::uint32_t>(fromConnecting.size())));

    ASSERT_TRUE(d_loop.runUntil([&] {
        return !d_accepting_owner.d_chunks.empty() && !d_connecting_owner.d_chunks.empty();
    }));
    EXPECT_EQ(d_connecting_owner.d_ups, 1);
    EXPECT_EQ(d_connecting.state(), State::Up);
    EXPECT_EQ(d_connecting.mode(), Mode::Encrypted);
    // The waiter is gone once its verdict has been handled.
    EXPECT_EQ(d_connecting.magicWaiter(), nullptr);
    EXPECT_THAT(d_connecting_owner.d_chunks, ::testing::ElementsAre(fromAccepting));
    EXPECT_THAT(d_accepting_owner.d_chunks, ::testing::ElementsAre(fromConnecting));
    EXPECT_EQ(d_connecting.stream()->property("crypt/fingerprint"), s_server->fingerprint());
    EXPECT_EQ(d_accepting.stream()->property("crypt/fingerprint"), s_client->fingerprint());
    EXPECT_EQ(d_connecting_owner.d_downs + d_accepting_owner.d_downs, 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(MagicConnectionTest, ConnectingSideRefusesAnAcceptingSideWithAnotherKey) {
    LoopbackPair pair = makeLoopbackPair();
    d_accepting.setKey(s_server->clone());
    ASSERT_TRUE(d_accepting.setEncryptedConnection(std::move(pair.accepted), pair.peer));
    // Pinning the connecting side's own fingerprint guarantees a mismatch with the server key, so
    // the handshake fails with code 0.
    d_connecting.setPeerFingerprint(
        {s_client->fingerprint(), false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    startConnecting(pair, 5000);
    ASSERT_TRUE(d_loop.runUntil([&] { return d_connecting_owner.d_downs == 1; }));
    EXPECT_EQ(d_connecting_owner.d_ups, 0);
    EXPECT_EQ(d_connecting_owner.d_code, 0);
    EXPECT_EQ(d_connecting_owner.d_reason,
              "Certificate error - failed negotiating crypt (fingerprint:fingerprint mismatch)");
}

TEST_F(MagicConnectionTest, RawMagicThenDataBothWays) {
    LoopbackPair pair = makeLoopbackPair();
    ASSERT_TRUE(d_accepting.setRawConnection(std::move(pair.accepted), pair.peer));
    ASSERT_TRUE(d_accepting.send(buf("raw bytes")));
    startConnecting(pair, 5000);
    ASSERT_TRUE(d_connecting.waitFor(9));
    ASSERT_TRUE(d_connecting.send(buf("back")));
    ASSERT_TRUE(d_accepting.waitFor(4));
    ASSERT_TRUE(d_loop.runUntil([&] {
        return !d_accepting_owner.d_chunks.empty() && !d_connecting_owner.d_chunks.empty();
    }));
    EXPECT_EQ(d_connecting_owner.d_ups, 1);
    EXPECT_EQ(d_connecting.mode(), Mode::Raw);
    // Exactly the four magic bytes were taken: the stream starts at the data.
    EXPECT_THAT(d_connecting_owner.d_chunks, ::testing::ElementsAre("raw bytes"));
    EXPECT_THAT(d_accepting_owner.d_chunks, ::testing::ElementsAre("back"));
    EXPECT_EQ(d_checks.count(), 0u);
}

// A Legacy accepting side sends JSON text at once: no magic. Refused unless the connecting
// side accepts peers without a magic; then the JSON's first byte is the stream's first byte.
TEST_F(MagicConnectionTest, JsonFirstWithAndWithoutTheLegacyFallback) {
    // Each pass builds its own connections and pair, so the two cases share no state.
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback);
        ConnectionOwner acceptingOwner, connectingOwner;
        EncryptedTcpConnection accepting(&acceptingOwner), connecting(&connectingOwner);
        LoopbackPair pair = makeLoopbackPair();
        ASSERT_TRUE(accepting.setLegacyConnection(std::move(pair.accepted), pair.peer));
        ASSERT_TRUE(accepting.send(buf(kJson)));
        // The second flag lets a peer without a magic through as Legacy; the first, used in the
        // silence test, falls back to Legacy on timeout.
        connecting.setLegacyFallback(false, fallback);
        ASSERT_TRUE(connecting.setMagicConnection(NS_CORE::SmartSocket(pair.peerFd),
                                                  peerOf(pair.peerFd), 5000));
        ASSERT_TRUE(connecting.waitFor(static_cast<std::uint32_t>(kJson.size())));
        ASSERT_TRUE(d_loop.runUntil(
            [&] { return connectingOwner.d_downs > 0 || !connectingOwner.d_chunks.empty(); }));
        if (fallback) {
            EXPECT_EQ(connectingOwner.d_ups, 1);
            EXPECT_EQ(connecting.mode(), Mode::Legacy);
            EXPECT_THAT(connectingOwner.d_chunks, ::testing::ElementsAre(kJson));
        } else {
            EXPECT_EQ(connectingOwner.d_downs, 1);
            EXPECT_EQ(connectingOwner.d_code, 0);
            EXPECT_EQ(connectingOwner.d_reason, "invalid magic");
            EXPECT_EQ(connecting.state(), State::Closed);
        }
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(MagicConnectionTest, ConnectAndCloseIsLinkDown) {
    LoopbackPair pair = makeLoopbackPair();
    // Closing the accepted half before the wait starts makes the first peek return zero, which
    // becomes LinkDown.
    pair.accepted.close();
    startConnecting(pair, 5000);
    ASSERT_TRUE(d_loop.runUntil([&] { return d_connecting_owner.d_downs == 1; }));
    EXPECT_EQ(d_connecting_owner.d_reason, "link down waiting for magic");
    EXPECT_EQ(d_connecting.state(), State::Closed);
    EXPECT_EQ(d_connecting.magicWaiter(), nullptr);  // handed to deferred deletion
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(MagicConnectionTest, SilenceTimesOutOrFallsBackToLegacy) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback);
        ConnectionOwner owner;
        EncryptedTcpConnection connecting(&owner);
        LoopbackPair pair = makeLoopbackPair();
        connecting.setLegacyFallback(fallback, false);
        // A 50 ms limit, so the silence ends quickly in either pass.
        ASSERT_TRUE(connecting.setMagicConnection(NS_CORE::SmartSocket(pair.peerFd),
                                                  peerOf(pair.peerFd), 50));
        // At most 101 sends are held while waiting.
        for (std::size_t i = 0; i < EncryptedTcpConnection::kMaxHeldSends; ++i)
            ASSERT_TRUE(connecting.send(buf("x")));
        EXPECT_FALSE(connecting.send(buf("one too many")));
        // The refused send leaves exactly one report; it is cleared so the final count checks the
        // rest of the pass.
        EXPECT_EQ(d_checks.count(), 1u);
        d_checks.clear();
        ASSERT_TRUE(d_loop.runUntil([&] { return owner.d_downs + owner.d_ups > 0; }));
        if (fallback) {
            EXPECT_EQ(owner.d_ups, 1);
            EXPECT_EQ(connecting.mode(), Mode::Legacy);
            // The held sends reach the other end, in order.
            ASSERT_TRUE(d_loop.runUntil([&] { return connecting.queuedBytes() == 0; }));
            // release takes the descriptor out of the SmartSocket before PeerSocket reads from it.
            PeerSocket other(pair.accepted.release());
            // 101 sends of one "x" each arrive as 101 bytes, in send order.
            EXPECT_EQ(other.read(EncryptedTcpConnection::kMaxHeldSends),
                      std::string(EncryptedTcpConnection::kMaxHeldSends, 'x'));
        } else {
            EXPECT_EQ(owner.d_downs, 1);
            EXPECT_EQ(owner.d_reason, "timeout waiting for magic");
        }
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

// Results handed in directly: the magic 0 means Legacy; an unknown magic is reported and taken
// as the encrypted one.
TEST_F(MagicConnectionTest, MagicValuesOutsideTheWaitersSet) {
    NS_CORE::testing::LogRecorder log;
    // Sets a LOG_NORM verbosity so the handleMagic lines reach the recorder; it is set back to 0
    // at the end.
    NS_CORE::MasterLogger::instance().setLevel(NS_CORE::LOG_NORM, 4);
    {
        LoopbackPair pair = makeLoopbackPair();
        startConnecting(pair, 5000);
        // handleMagic is called directly with a value the waiter would never report, without any
        // socket traffic.
        d_connecting.handleMagic(d_connecting.magicWaiter(), Result::Magic, 0);
        EXPECT_EQ(d_connecting.mode(), Mode::Legacy);
        EXPECT_EQ(d_connecting.state(), State::Up);
        EXPECT_EQ(d_connecting_owner.d_ups, 1);
        EXPECT_EQ(log.count(NS_CORE::LOG_NORM,
                            "COM::EncryptedTcpConnection::handleMagic - status=Magic, magic=0"),
                  1);
        EXPECT_EQ(d_checks.count(), 0u);
    }
    {
        ConnectionOwner owner;
        EncryptedTcpConnection connecting(&owner);
        LoopbackPair pair = makeLoopbackPair();
        ASSERT_TRUE(connecting.setMagicConnection(NS_CORE::SmartSocket(pair.peerFd),
                                                  peerOf(pair.peerFd), 5000));
        // 0x12345678 appears in the log as plain hex digits, matched by the substring below.
        connecting.handleMagic(connecting.magicWaiter(), Result::Magic, 0x12345678);
        EXPECT_EQ(connecting.mode(), Mode::Encrypted);
        EXPECT_EQ(connecting.state(), State::Handshake);  // up once the channel is
        ASSERT_EQ(d_checks.count(), 1u);
        EXPECT_EQ(d_checks.reports()[0].kind, "magic == ENCRYPT_MAGIC");
        EXPECT_EQ(log.count(NS_CORE::LOG_NORM, "status=Magic, magic=12345678"), 1);
        // A second result for the same wait is refused.
        connecting.handleMagic(nullptr, Result::Timeout, 0);
        EXPECT_EQ(d_checks.count(), 2u);
        EXPECT_EQ(owner.d_downs, 0);
    }
    NS_CORE::MasterLogger::instance().setLevel(NS_CORE::LOG_NORM, 0);
}

}  // namespace
}  // namespace NS_COM
