/*
 * Tests EncryptedTcpConnection on the accepting side of a loopback socket pair, driving it from an
 * event loop while a PeerThread plays the remote end. Each test builds a fresh pair and a
 * RecordingOwner, starts the connection in one of its modes and asks it for an exact number of
 * bytes with waitFor. It then runs the loop until the peer thread is done and the owner's records
 * show the expected state. The tests cover the first bytes each mode writes, the Encrypted mode's
 * peer-key checks, single reporting of a dropped link, refused requests and plaintext transfer
 * counts. Besides what the owner recorded, the tests assert on failed checks counted by
 * AssertCapture and on log lines.
 */
#include "com_encryptedtcpconnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "com_evppeer_testsupport.h"
#include "core_assert.h"
#include "core_testlog.h"
#include "utl_ratelimitedline.h"
#include "crypt_rsawrapper.h"

namespace NS_COM {
namespace {

using Mode = EncryptedTcpConnection::Mode;
using NS_CORE::testing::LogRecorder;
using namespace NS_COM::test;

// Calls MasterLogger::instance() during static initialisation, and the comma expression makes the
// constant true, so the logger exists before any test body runs.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// Owner that only records: each callback counts itself and keeps its arguments, so a test can
// compare counts, down reasons and received chunks after the loop has run.
class RecordingOwner : public EncryptedTcpConnection::Owner {
public:
    void handleConnectionUp(EncryptedTcpConnection*) override { ++d_ups; }
    void handleConnectionDown(EncryptedTcpConnection* con, const std::string& address,
                              std::int32_t code, const std::string& reason) override {
        ++d_downs;
        d_down_address = address;
        d_down_code = code;
        d_down_reason = reason;
        // Read inside the callback, so the test sees the state the connection had when it reported
        // the link down, not a later one.
        d_state_at_down = con->state();
    }
    void handleData(EncryptedTcpConnection*, GConstBuf data) override {
        // Each delivery is kept as its own string, so tests can check how the bytes were split
        // between deliveries.
        d_chunks.emplace_back(data.chars(), static_cast<std::size_t>(data.size()));
        // Optional hook that lets a test act from inside a data delivery.
        if (d_on_data) d_on_data();
    }
    void handleDataSent(EncryptedTcpConnection*) override { ++d_sent; }
    void handleSendQueueBelow(EncryptedTcpConnection*, std::uint32_t) override { ++d_below; }
    void handleTransferCounts(EncryptedTcpConnection*, std::uint32_t sent,
                              std::uint32_t received) override {
        // Counts timer ticks and sums the reported bytes over all of them, so a test can compare
        // totals across several periods.
        ++d_ticks;
        d_tx += sent;
        d_rx += received;
    }

    int d_ups = 0, d_downs = 0, d_sent = 0, d_below = 0, d_ticks = 0;
    std::uint64_t d_tx = 0, d_rx = 0;
    std::string d_down_address, d_down_reason;
    // Starts at -1 so that a recorded 0 shows the down callback ran; d_state_at_down starts at Up
    // for the same reason.
    std::int32_t d_down_code = -1;
    EncryptedTcpConnection::State d_state_at_down = EncryptedTcpConnection::State::Up;
    std::vector<std::string> d_chunks;
    std::function<void()> d_on_data;
};

// Wraps the string's bytes as a GConstBuf, narrowing the size to the int32 the buffer takes.
GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

class EncryptedTcpTest : public ::testing::Test {
protected:
    // Keys are generated once per suite; each test gives the connection a clone of the server key
    // and hands the peer key to the peer thread.
    static void SetUpTestSuite() {
        s_server = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_server->generateKeys(2048));
        s_peer = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_peer->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_peer;
        s_server = s_peer = nullptr;
    }
    // The tests count per-connection lines: none may be held back by an earlier test's lines.
    void SetUp() override { NS_UTL::RateLimitedLine::resetAll(); }

    static NS_CRYPT::RSAWrapper* s_server;
    static NS_CRYPT::RSAWrapper* s_peer;
    // Counts failed checks raised by the code under test; tests compare the count with the checks
    // each refused call should raise.
    NS_CORE::AssertCapture d_checks;
    Loop d_loop;
};
NS_CRYPT::RSAWrapper* EncryptedTcpTest::s_server = nullptr;
NS_CRYPT::RSAWrapper* EncryptedTcpTest::s_peer = nullptr;

// Each mode's first bytes on the wire, then data both ways with exact receive counts.
TEST_F(EncryptedTcpTest, StartMagicsAndDataBothWays) {
    // Each mode gets a fresh socket pair, owner and connection, so nothing carries over between
    // iterations.
    for (Mode mode : {Mode::Legacy, Mode::Raw, Mode::Encrypted}) {
        SCOPED_TRACE(NS_COMIF::EncryptionPolicy::modeName(mode));
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        EncryptedTcpConnection con(&owner);
        con.setKey(s_server->clone());
        switch (mode) {
            case Mode::Legacy:
                ASSERT_TRUE(con.setLegacyConnection(std::move(pair.accepted), pair.peer));
                break;
            case Mode::Raw:
                ASSERT_TRUE(con.setRawConnection(std::move(pair.accepted), pair.peer));
                break;
            case Mode::Encrypted:
                ASSERT_TRUE(con.setEncryptedConnection(std::move(pair.accepted), pair.peer));
                break;
        }
        EXPECT_TRUE(con.isUp());
        EXPECT_EQ(con.mode(), mode);
        EXPECT_EQ(con.addressText(), "127.0.0.1");
        // Written at once, before the peer said anything (in the Encrypted mode held back until
        // the channel is up).
        ASSERT_TRUE(con.send(buf("first bytes")));
        // Asks for 5 bytes, so the peer's 8 bytes arrive as "12345" first and the remaining 3 stay
        // queued until the next request.
        ASSERT_TRUE(con.waitFor(5));

        std::string magic, first;
        std::atomic<bool> ok{false};
        PeerThread peer([&] {
            PeerSocket socket(pair.peerFd);
            // The descriptor now belongs to socket; the pair keeps -1.
            pair.peerFd = -1;
            std::unique_ptr<PeerTransport> t;
            EvpPeer evp(s_peer->pkey());
            // Legacy writes no leading bytes, so the peer only reads 4 bytes in the other two
            // modes.
            if (mode != Mode::Legacy) magic = socket.read(4);
            if (mode == Mode::Encrypted) {
                auto e = std::make_unique<EncryptedTransport>(socket, evp);
                if (!e->handshake()) return;
                t = std::move(e);
            } else {
                t = std::make_unique<PlainTransport>(socket);
            }
            // 11 is the length of "first bytes".
            if (!t->recv(first, 11)) return;
            ok = t->send("12345678");
        });
        ASSERT_TRUE(d_loop.runUntil([&] { return peer.done() && !owner.d_chunks.empty(); }));
        peer.join();
        EXPECT_TRUE(ok);
        const std::string expected = mode == Mode::Legacy ? ""
                                     : mode == Mode::Raw  ? std::string("\x81\x60\x40\x20", 4)
                                                          : std::string("\x80\x60\x40\x20", 4);
        EXPECT_EQ(magic, expected);
        EXPECT_EQ(first, "first bytes");
        ASSERT_EQ(owner.d_chunks.size(), 1u);
        EXPECT_EQ(owner.d_chunks[0], "12345");
        // Nothing is held for the owner once the requested 5 bytes were delivered.
        EXPECT_EQ(con.pendingReceive(), 0u);
        // The second request of 3 bytes collects the rest of the peer's 8, as "678".
        ASSERT_TRUE(con.waitFor(3));
        ASSERT_TRUE(d_loop.runUntil([&] { return owner.d_chunks.size() == 2; }));
        EXPECT_EQ(owner.d_chunks[1], "678");
        EXPECT_EQ(owner.d_ups, 0);  // the accepting side is up from the start
        EXPECT_EQ(owner.d_downs, 0);
        EXPECT_GE(owner.d_sent, 1);
        EXPECT_EQ(d_checks.count(), 0u);
    }
}

// Which peer keys the Encrypted mode accepts.
TEST_F(EncryptedTcpTest, PeerKeyChecks) {
    NS_CRYPT::RSAWrapper other;
    ASSERT_TRUE(other.generateKeys(1024));
    // Flips the first character of the real fingerprint to get one that differs in exactly one
    // position.
    std::string oneOff = s_peer->fingerprint();
    oneOff[0] = oneOff[0] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        bool peerHasKey;
        NS_COMIF::PeerFingerprint setting;
        bool accepted;
        EVP_PKEY* signer;
    };
    const std::vector<Case> cases = {
        {"unset, peer with a key", true, {}, true, nullptr},
        {"unset, peer without a key", false, {}, true, nullptr},
        {"pinned, exact key", true, NS_COMIF::PeerFingerprint::parse(s_peer->fingerprint().c_str()),
         true, nullptr},
        {"pinned, one character off", true, NS_COMIF::PeerFingerprint::parse(oneOff.c_str()), false,
         nullptr},
        {"pinned, peer without a key", false,
         NS_COMIF::PeerFingerprint::parse(s_peer->fingerprint().c_str()), false, nullptr},
        {"malformed setting", true, NS_COMIF::PeerFingerprint::parse("00:11"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d_checks.clear();
        LogRecorder log;
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        EncryptedTcpConnection con(&owner);
        con.setKey(s_server->clone());
        // The connection gets the result of the setting's check(), so a malformed setting arrives
        // as a check that matches nothing.
        con.setPeerFingerprint(c.setting.check());
        ASSERT_TRUE(con.setEncryptedConnection(std::move(pair.accepted), pair.peer));
        // Requests 4 bytes, the size of the "data" record the peer sends right after its
        // handshake.
        ASSERT_TRUE(con.waitFor(4));
        std::atomic<bool> closed{false};
        PeerThread peer([&] {
            PeerSocket socket(pair.peerFd);
            pair.peerFd = -1;
            // A null key makes the peer handshake without a key of its own.
            EvpPeer evp(c.peerHasKey ? s_peer->pkey() : nullptr);
            socket.read(4);
            EncryptedTransport t(socket, evp);
            if (!t.sendHandshake()) return;
            // A first record right behind the handshake: it must never reach a refused owner.
            t.send("data");
            if (c.accepted) {
                // An accepted peer reads the connection's signature and stops; a refused one waits
                // to see its socket closed.
                t.readSignature();
                return;
            }
            closed = socket.waitClosed();
        });
        ASSERT_TRUE(d_loop.runUntil([&] {
            return peer.done() && (c.accepted ? !owner.d_chunks.empty() : owner.d_downs == 1);
        }));
        peer.join();
        if (c.accepted) {
            EXPECT_EQ(owner.d_chunks, std::vector<std::string>{"data"});
            EXPECT_EQ(owner.d_downs, 0);
            const std::string fingerprint =
                c.peerHasKey ? s_peer->fingerprint() : std::string("(no key)");
            EXPECT_EQ(log.count(NS_CORE::LOG_INFO, "accepted peer key fingerprint " + fingerprint),
                      1);
            EXPECT_EQ(d_checks.count(), 0u);
        } else {
            EXPECT_TRUE(owner.d_chunks.empty());
            EXPECT_EQ(owner.d_downs, 1);
            EXPECT_EQ(owner.d_down_code, 0);
            // Every refused case, a malformed setting included, reports the same
            // fingerprint-mismatch reason.
            EXPECT_EQ(owner.d_down_reason,
                      "Certificate error - failed negotiating crypt (fingerprint:fingerprint "
                      "mismatch)");
            EXPECT_EQ(owner.d_down_address, "127.0.0.1");
            EXPECT_EQ(log.count(NS_CORE::LOG_WARN, "rejecting mismatched fingerprint"), 1);
            EXPECT_EQ(log.count(NS_CORE::LOG_INFO, "accepted peer key"), 0);
            EXPECT_FALSE(con.isUp());
            // Once the link is refused, the connection is no longer up and has no address text.
            EXPECT_TRUE(con.addressText().empty());
            // The refused socket is closed once the stream is deleted on a later pass.
            d_loop.runFor(20);
        }
    }
}

TEST_F(EncryptedTcpTest, StreamDownReachesTheOwnerOnce) {
    // A second loopback address, to show that the reported address comes from this pair.
    LoopbackPair pair = makeLoopbackPair("127.0.0.3");
    RecordingOwner owner;
    EncryptedTcpConnection con(&owner);
    ASSERT_TRUE(con.setRawConnection(std::move(pair.accepted), pair.peer));
    EXPECT_EQ(con.addressText(), "127.0.0.3");
    // A pending request is needed for the closed peer to be noticed as a down link.
    ASSERT_TRUE(con.waitFor(100));
    ::close(pair.peerFd);
    ASSERT_TRUE(d_loop.runUntil([&] { return owner.d_downs == 1; }));
    EXPECT_EQ(owner.d_down_code, 0);
    EXPECT_EQ(owner.d_down_reason, "Link down - disconnected");
    EXPECT_EQ(owner.d_down_address, "127.0.0.3");
    // By the time the owner hears of it, the connection is already Closed and its stream gone.
    EXPECT_EQ(owner.d_state_at_down, EncryptedTcpConnection::State::Closed);
    EXPECT_EQ(con.stream(), nullptr);
    EXPECT_EQ(con.pendingReceive(), 0u);
    // Running the loop longer must not produce a second down report.
    d_loop.runFor(20);
    EXPECT_EQ(owner.d_downs, 1);
    // Without a stream every request is refused.
    d_checks.clear();
    EXPECT_FALSE(con.send(buf("x")));
    EXPECT_FALSE(con.waitFor(1));
    // One failed check for each of the two refused requests.
    EXPECT_EQ(d_checks.count(), 2u);
}

TEST_F(EncryptedTcpTest, RefusedRequestsLeaveThePendingOneAlone) {
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    EncryptedTcpConnection con(&owner);
    ASSERT_TRUE(con.setLegacyConnection(std::move(pair.accepted), pair.peer));
    // A request for zero bytes is refused with a check.
    EXPECT_FALSE(con.waitFor(0));
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_TRUE(con.waitFor(3));
    // A second request while 3 bytes are still pending is refused, and the pending 3 stay as they
    // were.
    EXPECT_FALSE(con.waitFor(4));
    EXPECT_EQ(d_checks.count(), 2u);
    EXPECT_EQ(con.pendingReceive(), 3u);
    ::close(pair.peerFd);

    // A key without its private part is refused.
    NS_CRYPT::RSAWrapper publicOnly;
    ASSERT_TRUE(publicOnly.loadPublicKey(GConstBuf(s_peer->publicKeyPem())));
    con.setKey(std::move(publicOnly));
    // Setting a key without its private part raises the third check.
    EXPECT_EQ(d_checks.count(), 3u);
}

// The transfer counts in the Encrypted mode are plaintext bytes, not bytes on the socket.
TEST_F(EncryptedTcpTest, TransferCountsArePlaintextCounts) {
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    EncryptedTcpConnection con(&owner);
    con.setKey(s_server->clone());
    ASSERT_TRUE(con.setEncryptedConnection(std::move(pair.accepted), pair.peer));
    // Transfer counts are reported every 20 ms, so several ticks pass during the exchange.
    con.startTransferTimer(20);
    const std::string out(1000, 'o');
    ASSERT_TRUE(con.send(buf(out)));
    ASSERT_TRUE(con.waitFor(300));
    std::atomic<bool> ok{false};
    PeerThread peer([&] {
        PeerSocket socket(pair.peerFd);
        pair.peerFd = -1;
        EvpPeer evp(s_peer->pkey());
        socket.read(4);
        EncryptedTransport t(socket, evp);
        std::string got;
        ok = t.handshake() && t.send(std::string(300, 'i')) && t.recv(got, 1000) && got == out;
    });
    ASSERT_TRUE(d_loop.runUntil([&] {
        // More than two ticks are required, so the totals are shown to add up over several periods
        // and not only within one.
        return peer.done() && owner.d_tx == 1000 && owner.d_rx == 300 && owner.d_ticks > 2;
    }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(owner.d_tx, 1000u);
    EXPECT_EQ(owner.d_rx, 300u);
    EXPECT_EQ(d_checks.count(), 0u);

    // A period below 10 ms is reported.
    con.startTransferTimer(5);
    // A period under 10 ms raises a check.
    EXPECT_EQ(d_checks.count(), 1u);
}

}  // namespace
}  // namespace NS_COM
