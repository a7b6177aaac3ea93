#include "com2_cryptstreamconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com2_tcpstreamconnection.h"
#include "com_loopback_testsupport.h"
#include "com2_testowner.h"
#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_testinterface.h"
#include "core_testlog.h"
#include "crypt_evppeer_testsupport.h"
#include "crypt_rsawrapper.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "utl_ratelimitedline.h"

namespace {

using NS_COM2::CryptStreamConnection;
using NS_COM2::StreamConnection;
using NS_COM2::testing::RecordingOwner;
using NS_CRYPT::CipherChannel;
using NS_CRYPT::RSAWrapper;
using NS_CRYPT::test::EvpPeer;
using NS_CRYPT::test::InitMessage;
using Kind = RecordingOwner::Kind;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + i / 509 + seed) & 0xFF);
    return s;
}

GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

// The plaintext size of each GCM record of a record stream (after its 32-byte initial header),
// read from the record headers alone.
std::vector<std::size_t> recordPlainSizes(const std::string& stream) {
    std::vector<std::size_t> sizes;
    std::size_t at = 32;
    while (at + 4 <= stream.size()) {
        const std::size_t len = NS_CRYPT::test::getLe(stream, at + 2, 2);
        sizes.push_back(len - 4);
        at += 32 + len;
    }
    return sizes;
}

// An inner stream under the test's hand: it keeps what is sent on it, reports it as written
// when asked, and delivers the bytes the test feeds into the outstanding loan.
class HandStream : public StreamConnection {
public:
    HandStream() : StreamConnection(nullptr, State::Up) {}

    const char* typeName() const override { return "hand"; }
    bool checkConsistency() override { return true; }
    std::string toString() const override { return "hand:1"; }

    // Everything sent so far, as one text; pieces in order.
    std::vector<std::string> d_sent;
    std::string takeSent() {
        std::string all;
        for (const auto& piece : d_sent) all += piece;
        d_sent.clear();
        return all;
    }
    // Reports everything handed over as written (the sent callback may follow).
    void written() {
        if (pending() > 0) reportSent(pending());
    }
    // Delivers up to the loan's size; the rest stays for the next loan.
    bool feed(std::string& bytes) {
        if (waitSize() == 0 || bytes.empty()) return false;
        const std::size_t n = std::min<std::size_t>(bytes.size(), waitSize());
        GUniqueBuf out(bytes.data(), static_cast<std::int32_t>(n));
        bytes.erase(0, n);
        deliver(std::move(out));
        return true;
    }
    void goDown(std::int32_t status, const std::string& reason) {
        changeState(State::Down, status, reason);
    }

protected:
    void doDetach() override {}
    void doAttach() override {}
    void handleSend(GConstBuf buffer) override {
        d_sent.emplace_back(buffer.chars(), static_cast<std::size_t>(buffer.size()));
        if (d_on_send) d_on_send();
    }

public:
    std::function<void()> d_on_send;  // after each piece handed over
    void handleWaitFor(GUniqueBuf, std::int32_t) override {}
    std::string propertyValue(const std::string& name) override {
        return name == "hand/x" ? "x" : std::string();
    }
    void propertyNames(std::set<std::string>& names) override { names.insert("hand/x"); }
    void handlePause() override {}
    void handleUnpause() override {}
};

class CryptStreamTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        s_server = new RSAWrapper();
        ASSERT_TRUE(s_server->generateKeys(2048));
        s_peer = new RSAWrapper();
        ASSERT_TRUE(s_peer->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_server;
        delete s_peer;
        s_server = s_peer = nullptr;
    }

    CryptStreamTest() {
        d_kernel.setInstallSignals(false);
        d_failsafe.d_callback = [this] {
            d_timed_out = true;
            d_kernel.setStillRunning(false);
        };
    }

    static CipherChannel::Config serverConfig(NS_CRYPT::FingerprintCheck check = {}) {
        CipherChannel::Config config{NS_CRYPT::CipherPolicy({1}, {1})};
        EXPECT_TRUE(config.setRsaKey(s_server->clone()));
        config.setFingerprint(std::move(check));
        return config;
    }

    // Runs the loop until the condition holds (checked every millisecond).
    void runUntil(const std::function<bool()>& done) {
        if (done()) return;
        NS_KERN::RepeatTimer poll("cryptstreamtest:poll");
        poll.d_callback = [&] {
            if (done()) d_kernel.setStillRunning(false);
            return true;
        };
        poll.start(1);
        d_failsafe.start(20000);
        d_kernel.run();
        d_failsafe.stop();
        EXPECT_FALSE(d_timed_out) << "the loop was ended by the fail-safe timer";
    }
    // A few loop passes: lets the zero timers run.
    void settle() {
        int passes = 0;
        runUntil([&] { return ++passes > 5; });
    }

    // Builds the stream over a hand stream and runs the handshake with the peer; the peer's
    // first records may ride along with its handshake.
    void handshake(EvpPeer& peer, const std::string& alongside = std::string()) {
        std::string wire = peer.init() + peer.signatureBlock() + alongside;
        d_inner->feed(wire);
    }
    // Reads the stream's init message on the peer's side.
    void acceptInit(EvpPeer& peer) { peer.accept(d_inner->takeSent()); }

    NS_CORE::AssertCapture d_checks;
    NS_KERN::StdKernel d_kernel{0, nullptr};
    NS_KERN::SingleShotTimer d_failsafe{"cryptstreamtest:1"};
    bool d_timed_out = false;
    RecordingOwner d_owner;
    HandStream* d_inner = nullptr;
    std::unique_ptr<CryptStreamConnection> d_stream;  // for tests that keep it here

    std::unique_ptr<CryptStreamConnection> make(NS_CRYPT::FingerprintCheck check = {}) {
        auto inner = std::make_unique<HandStream>();
        d_inner = inner.get();
        return std::make_unique<CryptStreamConnection>(&d_owner, std::move(inner),
                                                       CryptStreamConnection::RoleServer,
                                                       serverConfig(std::move(check)));
    }

    static RSAWrapper* s_server;
    static RSAWrapper* s_peer;
};
RSAWrapper* CryptStreamTest::s_server = nullptr;
RSAWrapper* CryptStreamTest::s_peer = nullptr;

TEST_F(CryptStreamTest, ConstructionSendsTheInitMessageAndAsksForCiphertext) {
    auto stream = make();
    EXPECT_TRUE(stream->isConnecting());
    EXPECT_EQ(d_inner->owner(), stream.get());
    ASSERT_EQ(d_inner->d_sent.size(), 1u);
    const InitMessage init = InitMessage::parse(d_inner->d_sent[0]);
    EXPECT_EQ(init.mask, 0x2u);
    EXPECT_EQ(init.priority, std::string({1, 0, 0, 0}));
    EXPECT_EQ(init.rsa, NS_CRYPT::test::str(s_server->publicKeyPem()));
    EXPECT_EQ(d_inner->waitSize(), 65536);
    EXPECT_EQ(d_inner->waitMinimum(), 1);
    EXPECT_EQ(stream->toString(), "CryptStream:hand:1");
    EXPECT_EQ(stream->property("stream/type"), "crypt");
    EXPECT_EQ(stream->property("hand/x"), "x");
    std::set<std::string> names;
    stream->properties(names);
    EXPECT_EQ(names,
              (std::set<std::string>{"hand/x", "stream/type", "crypt/type", "crypt/fingerprint"}));
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(CryptStreamTest, EarlySendLeavesAsTheFirstRecordsAfterTheHandshake) {
    EvpPeer peer(s_peer->pkey());
    auto stream = make();
    const std::string early = pattern(600000, 1);
    ASSERT_TRUE(stream->send(buf(early)));
    EXPECT_EQ(stream->pending(), 600000);
    d_inner->written();  // the init message left
    acceptInit(peer);
    handshake(peer);
    ASSERT_TRUE(stream->isUp());
    ASSERT_EQ(d_owner.count(Kind::Up), 1);
    EXPECT_EQ(stream->property("crypt/type"), "gcm128");
    EXPECT_EQ(stream->property("crypt/fingerprint"), peer.fingerprint());

    // The signature block first, then the records, handed over in batches of about
    // kGatherBytes: the next batch only once the inner stream has written the last one. The
    // owner's pending count falls once per batch, after the batch's last piece.
    std::string out;
    std::vector<std::int32_t> pendingAtPiece;
    d_inner->d_on_send = [&] { pendingAtPiece.push_back(stream->pending()); };
    runUntil([&] {
        out += d_inner->takeSent();
        d_inner->written();
        return stream->pending() == 0 && d_owner.count(Kind::Sent) == 1;
    });
    d_inner->d_on_send = nullptr;
    out += d_inner->takeSent();
    ASSERT_TRUE(peer.takeSignature(out));
    // The same records as one at a time: full ones of 4096 bytes, the rest in the last.
    const std::vector<std::size_t> sizes = recordPlainSizes(out);
    ASSERT_EQ(sizes.size(), 147u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u) << i;
    EXPECT_EQ(sizes.back(), 600000u - 146 * 4096);
    std::string plain;
    ASSERT_TRUE(peer.open(out, plain));
    EXPECT_EQ(plain.size(), early.size());
    EXPECT_TRUE(plain == early);
    // Batches: runs of pieces handed over at one pending count. Several records each, never
    // much more than the bound.
    std::vector<std::int32_t> steps;
    std::vector<int> pieces;
    for (std::size_t i = 0; i < pendingAtPiece.size(); ++i) {
        if (i == 0 || pendingAtPiece[i] != pendingAtPiece[i - 1]) {
            pieces.push_back(0);
            if (i > 0) steps.push_back(pendingAtPiece[i - 1] - pendingAtPiece[i]);
        }
        ++pieces.back();
    }
    ASSERT_FALSE(pendingAtPiece.empty());
    steps.push_back(pendingAtPiece.back());  // the last batch took the pending count to 0
    EXPECT_EQ(pendingAtPiece.front(), 600000);
    ASSERT_EQ(steps.size(), 3u);  // 600000 bytes: 64 + 64 + 19 records
    for (std::int32_t step : steps) EXPECT_LE(step, CryptStreamConnection::kGatherBytes);
    EXPECT_EQ(steps[0], 64 * 4096);
    EXPECT_EQ(pieces, (std::vector<int>{65, 64, 19}));  // the signature block rode along first
    EXPECT_EQ(stream->bytesSent(), 600000u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(CryptStreamTest, LoansAreServedFromThePlaintextInTheChannel) {
    EvpPeer peer(s_peer->pkey());
    auto stream = make();
    d_inner->written();
    const std::string text = pattern(100, 7);
    // The peer's first 60 bytes arrive together with its handshake.
    acceptInit(peer);
    handshake(peer, peer.seal(text.substr(0, 60)));
    ASSERT_TRUE(stream->isUp());
    EXPECT_EQ(stream->bytesReceived(), 60u);
    EXPECT_EQ(d_inner->waitSize(), 0);  // nothing lent yet: the socket is not read

    // 100 with minimum 100: nothing yet, the inner stream is asked for more.
    ASSERT_TRUE(stream->waitFor(100, 100));
    settle();
    EXPECT_EQ(d_owner.count(Kind::Received), 0);
    EXPECT_EQ(d_inner->waitSize(), 65536);
    std::string more = peer.seal(text.substr(60));
    d_inner->feed(more);
    settle();
    ASSERT_EQ(d_owner.count(Kind::Received), 1);
    EXPECT_TRUE(d_owner.receivedBytes() == text);

    // 10 with minimum 1 from 60 available: 10 now, the other 50 on the next loan.
    std::string next = peer.seal(pattern(60, 9));
    d_owner.d_events.clear();
    ASSERT_TRUE(stream->waitFor(10, 1));
    settle();
    EXPECT_EQ(d_owner.count(Kind::Received), 0);
    ASSERT_TRUE(d_inner->feed(next));
    settle();
    ASSERT_EQ(d_owner.count(Kind::Received), 1);
    EXPECT_EQ(d_owner.d_events.back().bytes, pattern(60, 9).substr(0, 10));
    ASSERT_TRUE(stream->waitFor(1000, 1));
    settle();
    ASSERT_EQ(d_owner.count(Kind::Received), 2);
    EXPECT_EQ(d_owner.d_events.back().bytes, pattern(60, 9).substr(10));
    EXPECT_EQ(stream->bytesReceived(), 160u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(CryptStreamTest, DownReasons) {
    RSAWrapper stranger;
    ASSERT_TRUE(stranger.generateKeys(1024));
    struct Case {
        const char* name;
        std::function<void(CryptStreamTest&, EvpPeer&)> act;
        bool pinned;
        std::int32_t status;
        std::string reason;
        bool checkf;
    };
    const std::vector<Case> cases = {
        {"inner stream down during the handshake",
         [](CryptStreamTest& t, EvpPeer&) { t.d_inner->goDown(900, "disconnected"); }, false, 900,
         "disconnected", false},
        {"fingerprint mismatch",
         [](CryptStreamTest& t, EvpPeer& p) {
             t.acceptInit(p);
             t.handshake(p);
         },
         true, 495, "failed negotiating crypt (fingerprint:fingerprint mismatch)", false},
        {"garbage instead of an init message",
         [](CryptStreamTest& t, EvpPeer&) {
             std::string junk(64, '\x5a');
             t.d_inner->feed(junk);
         },
         false, 902, "failed negotiating crypt (corrupt:Init validation failed)", false},
        {"wrong tag after up",
         [](CryptStreamTest& t, EvpPeer& p) {
             t.acceptInit(p);
             t.handshake(p);
         },
         false, 902, "failed decrypting (corrupt:failed pushing ciphertext)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d_owner.d_events.clear();
        d_checks.clear();
        NS_CORE::testing::LogRecorder log;
        EvpPeer peer(s_peer->pkey());
        NS_CRYPT::FingerprintCheck check;
        if (c.pinned)
            check = {stranger.fingerprint(), false, NS_CRYPT::FingerprintPolicy::Reject, nullptr};
        auto stream = make(check);
        d_inner->written();
        c.act(*this, peer);
        if (stream->isUp()) {
            // A loan outstanding, then a first record whose tag was altered in transit.
            stream->waitFor(100, 1);
            settle();
            std::string record = peer.seal("twelve bytes");
            record[32 + 4 + 12 + 3] = static_cast<char>(record[32 + 4 + 12 + 3] ^ 1);
            ASSERT_TRUE(d_inner->feed(record));
            settle();
        }
        ASSERT_EQ(d_owner.count(Kind::Down), 1);
        EXPECT_EQ(d_owner.last(Kind::Down)->status, c.status);
        EXPECT_EQ(d_owner.last(Kind::Down)->reason, c.reason);
        EXPECT_EQ(d_owner.count(Kind::Received), 0);
        EXPECT_TRUE(stream->isDown());
        EXPECT_EQ(d_inner->owner(), nullptr);  // the inner stream calls nothing any more
        bool checkf = false;
        for (const auto& r : d_checks.reports()) checkf |= r.kind == "CHECKF";
        EXPECT_EQ(checkf, c.checkf);
        const bool duringHandshake = c.status != 900 && !c.checkf;
        EXPECT_EQ(log.count(NS_CORE::LOG_WARN, "failed after adding"), duringHandshake ? 1 : 0);
        settle();
        EXPECT_EQ(d_owner.count(Kind::Down), 1);
    }
}

// Peers that fail below the payload layer, in numbers, as one client reconnecting in a loop
// can: a bad init message, an unreadable key, a record stream that starts wrong. Every line
// they cause (the stream's own, the channel's, the key reader's and the check reports, written
// by the process's own failure handler) goes through its site's limit: each flood adds a
// bounded number of lines, far below 64 KiB of log, however many connections it has.
TEST_F(CryptStreamTest, HandshakeFloodsLeaveABoundedLog) {
    EvpPeer model(s_peer->pkey());
    InitMessage badKey = model.initFields();
    badKey.rsa = "-----BEGIN RSA PUBLIC KEY-----\nbm90IGEga2V5\n-----END RSA PUBLIC KEY-----\n";
    const std::string badKeyInit = badKey.bytes();
    struct Row {
        const char* name;
        int connections;
        std::function<void(CryptStreamTest&)> act;
        int sites;  // sites with lines that one connection reaches
    };
    const std::vector<Row> rows = {
        {"bad init", 600,
         [](CryptStreamTest& t) {
             std::string junk(64, '\x5a');
             t.d_inner->feed(junk);
         },
         1},
        {"bad key", 300,
         [&badKeyInit](CryptStreamTest& t) {
             std::string init = badKeyInit;
             t.d_inner->feed(init);
         },
         4},
        {"bad record stream", 100,
         [](CryptStreamTest& t) {
             EvpPeer peer(s_peer->pkey());
             t.acceptInit(peer);
             t.handshake(peer);
             ASSERT_TRUE(t.d_stream->isUp());
             ASSERT_TRUE(t.d_stream->waitFor(100, 1));
             t.runUntil([&t] { return t.d_inner->waitSize() > 0; });
             std::string junk = std::string("\x99\x99\x77\x77\x20\x02\x04", 7) + std::string(57, 0);
             ASSERT_TRUE(t.d_inner->feed(junk));
         },
         3},
        {"bad record stream behind the handshake", 100,
         [](CryptStreamTest& t) {
             EvpPeer peer(s_peer->pkey());
             t.acceptInit(peer);
             t.handshake(peer, std::string(64, '\x5a'));
         },
         3},
    };
    // Written by the failure handler that the bridge installs, as it writes them.
    NS_CORE::TestInterface::instance();
    const NS_CORE::AssertFailureHandler previous = NS_CORE::Assert::failureHandler();
    NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failDefault);
    const std::size_t perSite = NS_UTL::RateLimitedLine::kBurst + 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NS_UTL::RateLimitedLine::resetAll();
        NS_CORE::RateLimitedCheck::resetAll();
        NS_CORE::testing::LogRecorder log;
        for (int i = 0; i < row.connections; ++i) {
            d_owner.d_events.clear();
            d_stream = make();
            d_inner->written();
            row.act(*this);
            ASSERT_EQ(d_owner.count(Kind::Down), 1) << i;
            d_stream.reset();
        }
        // Each line as the rotating log writes it: time, type, thread and text.
        std::size_t bytes = 0;
        for (const auto& line : log.lines()) bytes += 32 + line.text.size();
        EXPECT_GE(log.lines().size(), 1u);
        EXPECT_LE(log.lines().size(), row.sites * perSite)
            << bytes << " bytes: " << ::testing::PrintToString(log.labelled());
        EXPECT_LE(bytes, 64u * 1024u);
        RecordProperty(std::string(row.name) + " log bytes", static_cast<int>(bytes));
    }
    NS_CORE::Assert::setFailureHandler(previous);
}

// An owner that sends many small buffers in one callback: every send restarts the transmit
// timer, so the timer queue must take 100,000 restarts in one pass without growing costly or
// full, and everything leaves in order.
TEST_F(CryptStreamTest, HundredThousandSendsInOnePass) {
    EvpPeer peer(s_peer->pkey());
    auto stream = make();
    d_inner->written();
    acceptInit(peer);
    handshake(peer);
    ASSERT_TRUE(stream->isUp());
    settle();
    std::string wire = d_inner->takeSent();
    d_inner->written();
    ASSERT_TRUE(peer.takeSignature(wire));

    constexpr int kSends = 100000;
    std::string expected;
    expected.reserve(kSends * 8);
    for (int i = 0; i < kSends; ++i) {
        char text[9];
        std::snprintf(text, sizeof text, "%08d", i);
        expected.append(text, 8);
        ASSERT_TRUE(stream->send(GConstBuf(text, 8)));
    }
    runUntil([&] {
        wire += d_inner->takeSent();
        d_inner->written();
        return stream->pending() == 0;
    });
    wire += d_inner->takeSent();
    std::string plain;
    ASSERT_TRUE(peer.open(wire, plain));
    EXPECT_TRUE(plain == expected);
    EXPECT_EQ(stream->bytesSent(), expected.size());
    EXPECT_EQ(d_checks.count(), 0u);
}

// More plaintext before the handshake than the channel holds cannot be taken as sent.
TEST_F(CryptStreamTest, TooMuchPlaintextBeforeTheHandshake) {
    auto stream = make();
    const std::string big(static_cast<std::size_t>(CipherChannel::kMaxQueuedPlainText), 'p');
    ASSERT_TRUE(stream->send(buf(big)));
    EXPECT_EQ(d_checks.count(), 0u);
    ASSERT_TRUE(stream->send(buf("one more")));
    EXPECT_EQ(d_checks.count(), 1u);
    settle();
    ASSERT_EQ(d_owner.count(Kind::Down), 1);
    EXPECT_EQ(d_owner.last(Kind::Down)->status, 500);
    EXPECT_EQ(d_owner.last(Kind::Down)->reason, "too much plaintext queued before the handshake");
}

// Two streams over a real loopback TCP connection, one in each role, moving a few megabytes
// both ways at once through small loans: everything arrives, in order.
TEST_F(CryptStreamTest, ClientAndServerOverTcp) {
    NS_COM::test::LoopbackListener listener(1);
    const sockaddr_in any = listener.address();
    const int client = listener.connect();
    sockaddr_in peer{};
    const int server = listener.accept(&peer);
    ASSERT_GE(server, 0);
    listener.close();

    RecordingOwner serverOwner, clientOwner;
    CryptStreamConnection serverStream(
        &serverOwner,
        std::make_unique<NS_COM2::TcpStreamConnection>(nullptr, NS_CORE::SmartSocket(server), peer),
        CryptStreamConnection::RoleServer, serverConfig());
    CipherChannel::Config clientConfig{NS_CRYPT::CipherPolicy({}, {1, 2})};
    clientConfig.setFingerprint(
        {s_server->fingerprint(), false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    CryptStreamConnection clientStream(
        &clientOwner,
        std::make_unique<NS_COM2::TcpStreamConnection>(nullptr, NS_CORE::SmartSocket(client), any),
        CryptStreamConnection::RoleClient, std::move(clientConfig));

    const std::string toClient = pattern(3 << 20, 3), toServer = pattern(2 << 20, 4);
    ASSERT_TRUE(serverStream.send(buf(toClient)));
    ASSERT_TRUE(clientStream.send(buf(toServer)));
    std::size_t atServer = 0, atClient = 0;
    serverOwner.d_on_received = [&](StreamConnection* s) {
        atServer += serverOwner.d_events.back().bytes.size();
        s->waitFor(7000, 1);
    };
    clientOwner.d_on_received = [&](StreamConnection* s) {
        atClient += clientOwner.d_events.back().bytes.size();
        s->waitFor(5000, 1);
    };
    ASSERT_TRUE(serverStream.waitFor(7000, 1));
    ASSERT_TRUE(clientStream.waitFor(5000, 1));
    runUntil([&] {
        return atServer >= toServer.size() && atClient >= toClient.size() &&
               serverStream.pending() == 0 && clientStream.pending() == 0;
    });
    EXPECT_TRUE(serverOwner.receivedBytes() == toServer);
    EXPECT_TRUE(clientOwner.receivedBytes() == toClient);
    EXPECT_EQ(serverOwner.count(Kind::Sent), 1);
    EXPECT_EQ(serverStream.bytesSent(), toClient.size());
    EXPECT_EQ(clientStream.bytesReceived(), toClient.size());
    EXPECT_EQ(serverStream.property("crypt/type"), "gcm128");
    EXPECT_EQ(serverStream.property("stream/type"), "crypt");
    EXPECT_EQ(serverStream.property("tcp/ip"), "127.0.0.1");
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
