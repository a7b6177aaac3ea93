#include "com_payloadconnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "com2_streamconnection.h"
#include "com_evppeer_testsupport.h"
#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_testlog.h"
#include "crypt_rsawrapper.h"
#include "utl_inetinterfaces.h"
#include "utl_ratelimitedline.h"

namespace NS_COM {
namespace {

using Mode = NS_COMIF::EncryptionPolicy::Mode;
using NS_COMIF::EncryptionPolicy;
using NS_COMIF::PeerFingerprint;
using NS_CORE::testing::LogRecorder;
using namespace NS_COM::test;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + i / 997 + seed) & 0xFF);
    return s;
}

GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string text(const GSharedBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

// Records every owner call and what the connection looked like during it; each callback can
// act on the connection.
// A peer that reads the bridge's hello, writes `sent` and waits for the close.
struct WritingPeer {
    WritingPeer(int& fd, std::string sent)
        : thread([this, &fd, sent = std::move(sent)] {
              PeerSocket s(fd);
              fd = -1;
              s.read(24);
              written = s.writeAll(sent);
              s.waitClosed();
          }) {}
    std::atomic<bool> written{false};
    PeerThread thread;
};

class RecordingOwner : public PayloadConnectionOwner {
public:
    struct Got {
        std::uint32_t type;
        std::string p1, p2, p3;
        std::uint32_t s1, s2, s3;
    };

    void handlePayload(PayloadConnection* con, const Payload& p) override {
        d_calls.push_back("payload:" + std::to_string(p.type));
        d_payloads.push_back(
            {p.type, text(p.data1), text(p.data2), text(p.data3), p.size1, p.size2, p.size3});
        if (d_on_payload) d_on_payload(con, p);
    }
    std::uint64_t maxKeptPayloadBytes(PayloadConnection* con, std::uint32_t type) override {
        return d_keep_limit ? d_keep_limit(type)
                            : PayloadConnectionOwner::maxKeptPayloadBytes(con, type);
    }
    void handleLinkUp(PayloadConnection* con, std::uint32_t version) override {
        d_calls.push_back("up");
        d_version = version;
        d_up_waiting_for_header = con->waitingFor() == PayloadConnection::WaitingFor::Header;
        d_description_at_up = con->description();
        if (d_on_up) d_on_up(con);
    }
    void handleLinkDown(PayloadConnection* con, std::int32_t code,
                        const std::string& reason) override {
        d_calls.push_back("down");
        d_code = code;
        d_reason = reason;
        d_up_in_down = con->isUp();
        d_description_in_down = con->description();
        if (d_on_down) d_on_down(con);
    }

    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : d_calls) n += c == call;
        return n;
    }
    int downs() const { return count("down"); }

    std::vector<std::string> d_calls;
    std::vector<Got> d_payloads;
    std::uint32_t d_version = 0;
    std::int32_t d_code = -1;
    std::string d_reason;
    bool d_up_waiting_for_header = false;
    bool d_up_in_down = true;
    std::string d_description_at_up, d_description_in_down;
    std::function<void(PayloadConnection*)> d_on_up, d_on_down;
    std::function<void(PayloadConnection*, const Payload&)> d_on_payload;
    std::function<std::uint64_t(std::uint32_t)> d_keep_limit;
};

// The peer's end of one link: the start magic, the channel in the Encrypted mode, then the
// payload format over the resulting transport.
class PeerSession {
public:
    PeerSession(int fd, Mode mode, EVP_PKEY* key) : d_socket(fd), d_mode(mode), d_evp(key) {}

    // Reads the magic and runs the handshake; false when that fails.
    bool start() {
        if (d_mode != Mode::Legacy) d_magic = d_socket.read(4);
        if (d_mode == Mode::Encrypted) {
            auto e = std::make_unique<EncryptedTransport>(d_socket, d_evp);
            if (!e->handshake()) return false;
            d_transport = std::move(e);
        } else {
            d_transport = std::make_unique<PlainTransport>(d_socket);
        }
        return true;
    }
    PeerTransport& t() { return *d_transport; }
    PeerSocket& socket() { return d_socket; }
    EvpPeer& evp() { return d_evp; }
    const std::string& magic() const { return d_magic; }

private:
    PeerSocket d_socket;
    Mode d_mode;
    EvpPeer d_evp;
    std::string d_magic;
    std::unique_ptr<PeerTransport> d_transport;
};

class PayloadTest : public ::testing::Test {
protected:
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
    void SetUp() override {
        NS_UTL::RateLimitedLine::resetAll();
        NS_CORE::RateLimitedCheck::resetAll();
    }
    void TearDown() override { EncryptionPolicy::set(EncryptionPolicy::createDefault(*s_server)); }

    static void install(Mode mode, PeerFingerprint pin = PeerFingerprint()) {
        EncryptionPolicy::set(
            EncryptionPolicy::createDefault(*s_server).setMode(1, mode).setPeerFingerprint(pin));
    }

    static NS_CRYPT::RSAWrapper* s_server;
    static NS_CRYPT::RSAWrapper* s_peer;
    NS_CORE::AssertCapture d_checks;
    Loop d_loop;
};
NS_CRYPT::RSAWrapper* PayloadTest::s_server = nullptr;
NS_CRYPT::RSAWrapper* PayloadTest::s_peer = nullptr;

// A whole link in each mode: magic, hello, settings-like payloads of types 1, 3, 4 and an
// unknown type, a photo-sized message back, heartbeats, and the peer leaving.
TEST_F(PayloadTest, LinkInEveryMode) {
    const std::uint32_t host = NS_UTL::InetInterfaces::localAddressValue();
    for (Mode mode : {Mode::Encrypted, Mode::Raw, Mode::Legacy}) {
        SCOPED_TRACE(EncryptionPolicy::modeName(mode));
        install(mode);
        d_checks.clear();
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        PayloadConnection pc(&owner);
        // A short keep-alive period from the link's start on (not during the handshake).
        owner.d_on_up = [](PayloadConnection* con) { con->connection()->startTransferTimer(1000); };
        const std::string photo = pattern(400 * 1024, 5);
        const std::string json = R"({"message_type":5,"reader_id":"R1"})";
        owner.d_on_payload = [&](PayloadConnection* con, const Payload& p) {
            if (p.type == 1) {
                EXPECT_TRUE(con->sendPayload(2, buf(json), buf(photo), GConstBuf()));
            }
        };
        pc.setConnection(std::move(pair.accepted), pair.peer);
        EXPECT_TRUE(pc.isUp());  // before the peer's hello
        EXPECT_EQ(pc.description(), "127.0.0.1");

        std::string magic, hello;
        PeerPayload message;
        int heartbeats = 0;
        std::atomic<bool> ok{false};
        PeerThread peer([&] {
            PeerSession s(pair.peerFd, mode, s_peer->pkey());
            pair.peerFd = -1;
            if (!s.start()) return;
            magic = s.magic();
            // The bridge's hello comes first, before the peer said anything.
            if (!s.t().recv(hello, 24)) return;
            const std::string own = helloBytes(0xddbb99cc, 1, 1, "127.0.2.7");
            for (int i = 0; i < 3; ++i) s.t().send(own.substr(8 * i, 8));
            s.t().send(payloadBytes(1, R"({"ip":"127.0.0.1","user":"u"})") +
                       payloadBytes(3, R"({"command":"unlock","reader_id":"R1"})") +
                       headerBytes(0, 5, 0, 0) + "xxxxx" +
                       payloadBytes(4, R"({"command":"pulse","id":"C1"})") +
                       payloadBytes(9, "one", "", "three"));
            PeerPayload p;
            while (readPayload(s.t(), p)) {
                if (p.type == 2) {
                    message = p;
                    s.t().send(headerBytes(0, 0, 0, 0));  // the peer's own keep-alive
                } else if (p.type == 0 && message.type == 2) {
                    ++heartbeats;  // the bridge went idle after the message
                    break;
                }
            }
            ok = true;
        });
        ASSERT_TRUE(d_loop.runUntil([&] { return peer.done() && owner.downs() == 1; }));
        peer.join();
        EXPECT_TRUE(ok);
        const std::string expectedMagic = mode == Mode::Legacy ? ""
                                          : mode == Mode::Raw  ? std::string("\x81\x60\x40\x20", 4)
                                                               : std::string("\x80\x60\x40\x20", 4);
        EXPECT_EQ(magic, expectedMagic);
        std::string hostBytes(4, '\0');
        std::memcpy(hostBytes.data(), &host, 4);
        EXPECT_EQ(hello, le32(0xddbb99cc) + le32(1) + le32(1) + hostBytes + std::string(8, '\0'));
        EXPECT_EQ(message.p1, json);
        EXPECT_TRUE(message.p2 == photo);
        EXPECT_TRUE(message.p3.empty());
        EXPECT_EQ(heartbeats, 1);

        EXPECT_EQ(owner.d_calls, (std::vector<std::string>{"up", "payload:1", "payload:3",
                                                           "payload:4", "payload:9", "down"}));
        EXPECT_EQ(owner.d_version, 1u);
        EXPECT_EQ(owner.d_description_at_up, "127.0.2.7 (127.0.0.1)");
        ASSERT_EQ(owner.d_payloads.size(), 4u);
        EXPECT_EQ(owner.d_payloads[0].p1, R"({"ip":"127.0.0.1","user":"u"})");
        EXPECT_EQ(owner.d_payloads[3].p1, "one");
        EXPECT_EQ(owner.d_payloads[3].p3, "three");
        EXPECT_EQ(owner.d_payloads[3].s3, 5u);
        EXPECT_EQ(owner.d_code, 0);
        EXPECT_EQ(owner.d_reason, "Link down - disconnected");
        // Inside handleLinkDown the transport is gone.
        EXPECT_FALSE(owner.d_up_in_down);
        EXPECT_EQ(owner.d_description_in_down, "127.0.2.7 ()");
        EXPECT_EQ(d_checks.count(), 0u);
        // The transport is let go of: nothing is left that could report a second link down.
        EXPECT_EQ(pc.connection(), nullptr);
        EXPECT_EQ(owner.downs(), 1);
    }
}

// The peer's key against the pinned fingerprint, checked before any payload byte is delivered.
TEST_F(PayloadTest, PinnedPeerFingerprint) {
    std::string oneOff = s_peer->fingerprint();
    oneOff[46] = oneOff[46] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string pin;
        bool peerHasKey;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"exact key", s_peer->fingerprint(), true, true},
        {"one character off", oneOff, true, false},
        {"no key", s_peer->fingerprint(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(Mode::Encrypted, PeerFingerprint::parse(c.pin.c_str()));
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        PayloadConnection pc(&owner);
        pc.setConnection(std::move(pair.accepted), pair.peer);
        PeerThread peer([&] {
            PeerSocket socket(pair.peerFd);
            pair.peerFd = -1;
            socket.read(4);
            EvpPeer evp(c.peerHasKey ? s_peer->pkey() : nullptr);
            EncryptedTransport t(socket, evp);
            if (!t.sendHandshake()) return;
            // The hello and a settings payload right behind the handshake.
            t.send(helloBytes() + payloadBytes(1, "{}"));
            if (c.accepted) {
                std::string hello;
                t.readSignature();
                t.recv(hello, 24);
            } else {
                socket.waitClosed();
            }
        });
        ASSERT_TRUE(d_loop.runUntil([&] {
            return peer.done() && (c.accepted ? owner.d_payloads.size() == 1 : owner.downs() == 1);
        }));
        peer.join();
        if (c.accepted) {
            ASSERT_GE(owner.d_calls.size(), 2u);
            EXPECT_EQ(owner.d_calls[0], "up");
            EXPECT_EQ(owner.d_calls[1], "payload:1");
        } else {
            EXPECT_EQ(owner.d_calls, std::vector<std::string>{"down"});
            EXPECT_EQ(owner.d_reason,
                      "Certificate error - failed negotiating crypt (fingerprint:fingerprint "
                      "mismatch)");
        }
    }
}

// Framing cases, all in one segment right behind the hello (Legacy: the plain format).
TEST_F(PayloadTest, FramingCases) {
    install(Mode::Legacy);
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    PayloadConnection pc(&owner);
    std::size_t payloadsAtUp = 99;
    owner.d_on_up = [&](PayloadConnection*) { payloadsAtUp = owner.d_payloads.size(); };
    pc.setConnection(std::move(pair.accepted), pair.peer);
    const std::string reserved = "\x01\x02\x03\x04\x05\x06\x07\x08";
    PeerThread peer([&] {
        PeerSocket s(pair.peerFd);
        pair.peerFd = -1;
        s.read(24);
        s.writeAll(helloBytes(0xddbb99cc, 5, 1, nullptr, reserved) +  // newer peer, no host
                   headerBytes(7, 0, 0, 0) +                          // delivered at once
                   headerBytes(0, 5, 0, 0) + "abcde" +                // dropped like a heartbeat
                   headerBytes(0, 0, 0, 0) +                          // a heartbeat
                   payloadBytes(2, "0123456789", "", "vwxyz") +       // parts 10, 0, 5
                   payloadBytes(3, "", "xyz") +                       // part 2 only
                   payloadBytes(4, "a") + payloadBytes(4, "b"));      // back to back
        s.waitClosed();
    });
    ASSERT_TRUE(d_loop.runUntil([&] { return owner.d_payloads.size() == 5; }));
    EXPECT_EQ(payloadsAtUp, 0u);
    EXPECT_TRUE(owner.d_up_waiting_for_header);
    EXPECT_EQ(owner.d_version, 5u);
    EXPECT_EQ(pc.remoteVersion(), 5u);
    EXPECT_EQ(pc.peerAddressText(), "0.0.0.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pc.peerReserved()), 8), reserved);
    EXPECT_EQ(pc.description(), "0.0.0.0 (127.0.0.1)");
    EXPECT_EQ(owner.d_calls, (std::vector<std::string>{"up", "payload:7", "payload:2", "payload:3",
                                                       "payload:4", "payload:4"}));
    const auto& p = owner.d_payloads;
    EXPECT_TRUE(p[0].p1.empty() && p[0].p2.empty() && p[0].p3.empty());
    EXPECT_EQ(p[0].s1 + p[0].s2 + p[0].s3, 0u);
    EXPECT_EQ(p[1].p1, "0123456789");
    EXPECT_TRUE(p[1].p2.empty());
    EXPECT_EQ(p[1].p3, "vwxyz");
    EXPECT_EQ((std::vector<std::uint32_t>{p[1].s1, p[1].s2, p[1].s3}),
              (std::vector<std::uint32_t>{10, 0, 5}));
    EXPECT_EQ(p[2].p2, "xyz");
    EXPECT_EQ(p[2].s2, 3u);
    EXPECT_EQ(p[3].p1, "a");
    EXPECT_EQ(p[4].p1, "b");
    pc.reset();
    EXPECT_FALSE(pc.isUp());
    EXPECT_EQ(pc.remoteVersion(), 0u);
    EXPECT_TRUE(pc.peerAddressText().empty());
    ASSERT_TRUE(d_loop.runUntil([&] { return peer.done(); }));  // reset closed the socket
    EXPECT_EQ(owner.downs(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

// A Legacy link to a peer that writes `sent` (the hello and what follows) once it has read the
// bridge's hello: the two tests of large parts share it.
struct WrittenLink {
    explicit WrittenLink(const std::string& bytes) : sent(bytes) {
        pc.setConnection(std::move(pair.accepted), pair.peer);
        peer = std::make_unique<WritingPeer>(pair.peerFd, sent);
    }
    // Every byte the peer wrote has reached the connection, and `payloads` were delivered.
    bool received(std::size_t payloads) const {
        const NS_COM2::StreamConnection* stream = pc.connection()->stream();
        return owner.d_payloads.size() == payloads && peer->written &&
               stream->bytesReceived() == sent.size();
    }
    const std::string sent;
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    PayloadConnection pc{&owner};
    std::unique_ptr<WritingPeer> peer;
};

// A part's buffer grows as its bytes arrive: a header announcing a 64 MiB part followed by a
// few bytes leaves the connection holding about one receive piece, not the part's whole size.
// Parts longer than a piece, or of exactly one piece, still arrive whole and in order.
TEST_F(PayloadTest, PartBuffersGrowAsTheBytesArrive) {
    install(Mode::Legacy);
    const std::uint32_t piece = PayloadConnection::kReceiveChunkBytes;
    const std::string longer = pattern(piece + 1, 1);
    const std::string exact = pattern(piece, 2);
    const std::string megabyte = pattern((1u << 20) + 123, 3);
    WrittenLink link(helloBytes() + payloadBytes(2, longer, "x", megabyte) +
                     payloadBytes(3, exact) + headerBytes(1, 64u << 20, 0, 0) + "0123456789");
    PayloadConnection& pc = link.pc;
    // The long part's ten bytes arrive last.
    ASSERT_TRUE(d_loop.runUntil([&] { return link.received(2); }));
    EXPECT_EQ(pc.waitingFor(), PayloadConnection::WaitingFor::Data1);
    EXPECT_GT(pc.receiveCapacity(), 0);
    EXPECT_LE(pc.receiveCapacity(), 2 * static_cast<std::int64_t>(piece));
    const auto& p = link.owner.d_payloads;
    EXPECT_EQ(p[0].s1, longer.size());
    EXPECT_TRUE(p[0].p1 == longer);
    EXPECT_EQ(p[0].p2, "x");
    EXPECT_EQ(p[0].s3, megabyte.size());
    EXPECT_TRUE(p[0].p3 == megabyte);
    EXPECT_EQ(p[1].type, 3u);
    EXPECT_TRUE(p[1].p1 == exact);
    pc.reset();
    EXPECT_EQ(pc.receiveCapacity(), 0);
    ASSERT_TRUE(d_loop.runUntil([&] { return link.peer->thread.done(); }));
    EXPECT_EQ(link.owner.downs(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

// A payload larger than its owner keeps for its type is read and let go as it arrives: the
// owner gets its type and sizes with empty parts, the connection holds about one receive piece
// for it however large it is, and the payloads after it arrive whole.
TEST_F(PayloadTest, PayloadsLargerThanTheOwnerKeepsAreLetGoAsTheyArrive) {
    install(Mode::Legacy);
    const std::uint32_t piece = PayloadConnection::kReceiveChunkBytes;
    const std::string first = pattern(1u << 20, 1), second = pattern((2u << 20) + 7, 2);
    const std::string kept = pattern(3 * piece, 3);
    WrittenLink link(helloBytes() + payloadBytes(1, first, "", second) + payloadBytes(2, kept) +
                     payloadBytes(1, "{}") + headerBytes(1, 60u << 20, 0, 0) +
                     pattern(4u << 20, 4));
    // Asked as each payload's header arrives: the loop has not run yet.
    link.owner.d_keep_limit = [](std::uint32_t type) {
        return type == 1 ? 64u << 10 : PayloadConnection::kMaxPayloadBytes;
    };
    PayloadConnection& pc = link.pc;
    ASSERT_TRUE(d_loop.runUntil([&] { return link.received(3); }));
    const auto& p = link.owner.d_payloads;
    EXPECT_EQ(p[0].type, 1u);
    EXPECT_EQ(p[0].s1, first.size());
    EXPECT_EQ(p[0].s3, second.size());
    EXPECT_TRUE(p[0].p1.empty() && p[0].p2.empty() && p[0].p3.empty());
    EXPECT_EQ(p[1].type, 2u);
    EXPECT_TRUE(p[1].p1 == kept);
    EXPECT_EQ(p[2].p1, "{}");
    // 4 MiB of the 60 MiB one have arrived: nothing of them is held.
    EXPECT_EQ(pc.waitingFor(), PayloadConnection::WaitingFor::Data1);
    EXPECT_LE(pc.receiveCapacity(), 2 * static_cast<std::int64_t>(piece));
    pc.reset();
    ASSERT_TRUE(d_loop.runUntil([&] { return link.peer->thread.done(); }));
    EXPECT_EQ(link.owner.downs(), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(PayloadTest, DescriptionNamesHelloAndTransportAddresses) {
    install(Mode::Legacy);
    struct Case {
        const char* from;
        const char* helloHost;
        std::string atUp;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.5", "127.0.2.7", "127.0.2.7 (127.0.0.5)"},
                                           {"127.0.0.5", "127.0.0.5", "127.0.0.5"}}) {
        LoopbackPair pair = makeLoopbackPair(c.from);
        RecordingOwner owner;
        PayloadConnection pc(&owner);
        pc.setConnection(std::move(pair.accepted), pair.peer);
        EXPECT_EQ(pc.description(), c.from);
        PeerSocket s(pair.peerFd);
        s.writeAll(helloBytes(0xddbb99cc, 1, 1, c.helloHost));
        ASSERT_TRUE(d_loop.runUntil([&] { return owner.count("up") == 1; }));
        EXPECT_EQ(owner.d_description_at_up, c.atUp);
    }
}

TEST_F(PayloadTest, SendRulesAndMisuse) {
    install(Mode::Legacy);
    RecordingOwner owner;
    PayloadConnection pc(&owner);
    // Without a connection.
    EXPECT_FALSE(pc.sendPayload(2, buf("x"), GConstBuf(), GConstBuf()));
    EXPECT_EQ(d_checks.count(), 1u);
    d_checks.clear();

    LoopbackPair pair = makeLoopbackPair();
    pc.setConnection(std::move(pair.accepted), pair.peer);
    // The hello (24 bytes) is still queued: 24 + 15 + 51 = 90 bytes queued.
    pc.setMaxQueuedSendBytes(100);
    EXPECT_TRUE(pc.sendPayload(2, buf(std::string(51, 'a')), GConstBuf(), GConstBuf()));
    EXPECT_EQ(pc.connection()->queuedBytes(), 90u);
    EXPECT_FALSE(pc.sendPayload(2, buf("b"), GConstBuf(), GConstBuf()));  // 15 + 1 + 90 > 100
    EXPECT_EQ(pc.connection()->queuedBytes(), 90u);
    EXPECT_TRUE(pc.isUp());
    pc.setMaxQueuedSendBytes(-1);
    EXPECT_TRUE(pc.sendPayload(2, buf("b"), GConstBuf(), GConstBuf()));
    EXPECT_EQ(d_checks.count(), 0u);

    // A second socket replaces the first after a report.
    LoopbackPair second = makeLoopbackPair();
    pc.setConnection(std::move(second.accepted), second.peer);
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_TRUE(pc.isUp());
    // The first socket closes on a later loop pass; what was queued may or may not have left.
    std::atomic<bool> closed{false};
    PeerThread first([&] {
        PeerSocket socket(pair.peerFd);
        closed = socket.waitClosed();
    });
    ASSERT_TRUE(d_loop.runUntil([&] { return first.done(); }));
    first.join();
    EXPECT_TRUE(closed);
    ::close(second.peerFd);
}

// Keep-alive arithmetic, driven period by period with the counts the transport would report.
TEST_F(PayloadTest, KeepAliveArithmetic) {
    install(Mode::Legacy);
    struct Period {
        std::uint32_t sent, received;
        bool heartbeat;  // expected at the end of this period
        bool closed;     // expected at the end of this period
    };
    struct Case {
        const char* name;
        std::vector<Period> periods;
    };
    const std::vector<Case> cases = {
        {"silent peer: dropped at the end of the third silent period",
         {{24, 0, false, false}, {0, 0, true, false}, {15, 0, false, true}}},
        {"a payload sent but nothing received: silent, and no heartbeat",
         {{100, 0, false, false}, {100, 0, false, false}, {100, 0, false, true}}},
        {"received bytes set the count back",
         {{0, 0, true, false},
          {15, 0, false, false},
          {0, 15, true, false},
          {15, 0, false, false},
          {0, 0, true, false},
          {15, 0, false, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        PayloadConnection pc(&owner);
        pc.setConnection(std::move(pair.accepted), pair.peer);  // its own period never ends here
        LogRecorder log;
        for (std::size_t i = 0; i < c.periods.size(); ++i) {
            const Period& p = c.periods[i];
            SCOPED_TRACE(i);
            ASSERT_EQ(owner.downs(), 0);
            const std::uint32_t before = pc.connection()->queuedBytes();
            pc.handleTransferCounts(pc.connection(), p.sent, p.received);
            EXPECT_EQ(owner.downs(), p.closed ? 1 : 0);
            if (!p.closed) {
                EXPECT_EQ(pc.connection()->queuedBytes() - before, p.heartbeat ? 15u : 0u);
            }
        }
        EXPECT_EQ(owner.d_reason, "Heartbeat timeout");
        EXPECT_EQ(log.labelled(), std::vector<std::string>{"WARN NS_COM::PayloadConnection::"
                                                           "handleTransferCounts(127.0.0.1) - "
                                                           "heartbeat timeout"});
        ::close(pair.peerFd);
    }

    // A peer that writes a heartbeat after every period in which it wrote nothing is never
    // dropped, and an idle bridge writes one every second period.
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    PayloadConnection pc(&owner);
    pc.setConnection(std::move(pair.accepted), pair.peer);
    std::uint32_t sent = 24, received = 0, heartbeats = 0;
    for (int period = 0; period < 100; ++period) {
        const std::uint32_t before = pc.connection()->queuedBytes();
        pc.handleTransferCounts(pc.connection(), sent, received);
        sent = pc.connection()->queuedBytes() - before;  // leaves during the next period
        heartbeats += sent == 15;
        received = received == 0 ? 15 : 0;  // the peer's own rule
    }
    EXPECT_EQ(owner.downs(), 0);
    EXPECT_EQ(heartbeats, 50u);
    ::close(pair.peerFd);
}

// The same on the real loop with a short period: a peer that only reads is dropped with the
// reason and the warning, and sees nothing but the magic, the hello and whole heartbeats (how
// many of them left before the close depends on how the loop was scheduled; the count per
// period is the arithmetic test's business).
TEST_F(PayloadTest, KeepAliveOnTheLoop) {
    install(Mode::Raw);
    LoopbackPair pair = makeLoopbackPair();
    RecordingOwner owner;
    PayloadConnection pc(&owner);
    pc.setKeepAlivePeriod(30);
    LogRecorder log;
    pc.setConnection(std::move(pair.accepted), pair.peer);
    std::string seen;
    PeerThread peer([&] {
        PeerSocket s(pair.peerFd);
        pair.peerFd = -1;
        std::string chunk;
        while (s.readExact(chunk, 1)) seen += chunk;
    });
    ASSERT_TRUE(d_loop.runUntil([&] { return peer.done() && owner.downs() == 1; }));
    EXPECT_EQ(owner.d_reason, "Heartbeat timeout");
    EXPECT_EQ(log.count(NS_CORE::LOG_WARN, "(127.0.0.1) - heartbeat timeout"), 1);
    ASSERT_GE(seen.size(), 28u);
    EXPECT_EQ(seen.substr(0, 4), std::string("\x81\x60\x40\x20", 4));
    const std::string rest = seen.substr(28);
    EXPECT_LE(rest.size(), 15u);
    EXPECT_EQ(rest, headerBytes(0, 0, 0, 0).substr(0, rest.size()));
    EXPECT_TRUE(rest.empty() || rest.size() == 15u);
}

// Reads the accepting side's init message off the socket.
std::string readInit(PeerSocket& socket) {
    std::string header, body;
    if (!socket.readExact(header, 32)) return std::string();
    const std::size_t rest = getLe(header, 6, 2) + getLe(header, 8, 2) + getLe(header, 10, 2) + 4;
    if (!socket.readExact(body, rest)) return std::string();
    return header + body;
}

// Peers that misbehave, each on a real socket in the Encrypted mode: the close reason, the
// warning, exactly one link down, nothing delivered that should not be, nothing leaked.
TEST_F(PayloadTest, EvilPeers) {
    NS_CRYPT::RSAWrapper forger;
    ASSERT_TRUE(forger.generateKeys(1024));
    using Script = std::function<void(PeerSession&)>;
    // Handshake, the bridge's hello read, the own hello sent.
    auto hello = [](PeerSession& s) {
        std::string theirs;
        return s.start() && s.t().recv(theirs, 24) && s.t().send(helloBytes());
    };
    // Ends the peer's sending cleanly (FIN, never RST) and waits for the bridge to close.
    auto finish = [](PeerSession& s) {
        ::shutdown(s.socket().fd(), SHUT_WR);
        s.socket().waitClosed();
    };
    struct Row {
        const char* name;
        Script script;
        bool up;                      // the hello was accepted first
        std::string reason;           // the close reason
        std::string warn;             // a WARN line holding this text ("" for none checked)
        bool checks;                  // failed checks expected (a record that does not open)
        bool payloadFirst = false;    // one payload was delivered before the close
        bool shortKeepAlive = false;  // a 20 ms keep-alive period once the link is up
    };
    const std::vector<Row> rows = {
        {"bad hello magic", [](PeerSession& s) { s.start() && s.t().send(helloBytes(0x12345678)); },
         false, "Invalid initial magic",
         "handleData(127.0.0.1) - invalid initial magic (0x12345678 vs 0xddbb99cc)", false},
        {"peer version below our minimum",
         [](PeerSession& s) { s.start() && s.t().send(helloBytes(0xddbb99cc, 0, 0)); }, false,
         "Version mismatch (1 vs 0)",
         "handleData(127.0.0.1) - version mismatch - local:1(1) remote:0(0)", false},
        {"peer minimum above our version",
         [](PeerSession& s) { s.start() && s.t().send(helloBytes(0xddbb99cc, 5, 2)); }, false,
         "Version mismatch (1 vs 5)", "version mismatch - local:1(1) remote:5(2)", false},
        {"marker written big-endian",
         [&](PeerSession& s) { hello(s) && s.t().send(headerBytes(2, 1, 0, 0, 0x0550) + "x"); },
         true, "Invalid message header", "handleData(127.0.0.1) - header validation failed", false},
        {"part sizes of 3 x 4 GiB",
         [&](PeerSession& s) {
             hello(s) && s.t().send(headerBytes(1, 0xffffffffu, 0xffffffffu, 0xffffffffu));
         },
         true, "Payload too large",
         "(127.0.0.1) - payload too large (4294967295+4294967295+4294967295 bytes)", false},
        {"parts one byte above 64 MiB",
         [&](PeerSession& s) { hello(s) && s.t().send(headerBytes(1, 32u << 20, 32u << 20, 1)); },
         true, "Payload too large", "payload too large (33554432+33554432+1 bytes)", false},
        {"a header announcing bytes that never come",
         [&](PeerSession& s) {
             hello(s) && s.t().send(headerBytes(1, 100, 0, 0) + std::string(10, 'x'));
             s.socket().waitClosed();
         },
         true, "Heartbeat timeout", "(0.0.0.0 (127.0.0.1)) - heartbeat timeout", false, false,
         true},
        {"closes mid-handshake",
         [](PeerSession& s) {
             s.socket().read(4);
             s.evp().accept(readInit(s.socket()));
             s.socket().writeAll(s.evp().init().substr(0, 40));
             s.socket().close();
         },
         false, "Link down - disconnected", "", false},
        {"closes mid-hello",
         [&](PeerSession& s) {
             std::string theirs;
             s.start() && s.t().recv(theirs, 24) && s.t().send(helloBytes().substr(0, 10));
             finish(s);
         },
         false, "Link down - disconnected", "", false},
        {"closes mid-part",
         [&](PeerSession& s) {
             hello(s) && s.t().send(headerBytes(2, 100, 0, 0) + std::string(50, 'x'));
             finish(s);
         },
         true, "Link down - disconnected", "", false},
        {"resets the connection",
         [&](PeerSession& s) {
             hello(s);
             const linger abort{1, 0};
             ::setsockopt(s.socket().fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
             s.socket().close();
         },
         true, "Link down - read error 108", "", false},
        {"garbage after the magic",
         [](PeerSession& s) {
             s.socket().read(4);
             s.socket().writeAll(std::string(200, '\x5a'));
             s.socket().waitClosed();
         },
         false, "Corrupt - failed negotiating crypt (corrupt:Init validation failed)",
         "failed after adding 200 bytes to cipher", false},
        {"signed with another key than the one announced",
         [&](PeerSession& s) {
             s.evp().signWith(forger.pkey());
             s.start();
             s.socket().waitClosed();
         },
         false, "Bad request - failed negotiating crypt (signature:Verification failed)",
         "failed after adding", true},
        {"wrong GCM tag after up",
         [&](PeerSession& s) {
             // Once a first payload was answered, the link is certainly up.
             if (!hello(s) || !s.t().send(payloadBytes(1, "{}"))) return;
             PeerPayload answer;
             while (readPayload(s.t(), answer) && answer.type != 2) {}
             std::string record = s.evp().seal(payloadBytes(1, "{}"));
             record[4 + 12 + 5] = static_cast<char>(record[4 + 12 + 5] ^ 0x40);  // in the tag
             s.socket().writeAll(record);
             s.socket().waitClosed();
         },
         true, "Corrupt - failed decrypting (corrupt:failed pushing ciphertext)", "", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        install(Mode::Encrypted);
        d_checks.clear();
        LogRecorder log;
        LoopbackPair pair = makeLoopbackPair();
        RecordingOwner owner;
        auto* pc = new PayloadConnection(&owner);
        // The period turns short only after the handshake, which a slow (sanitizer) build
        // may stretch over several short periods.
        owner.d_on_up = [&](PayloadConnection* con) {
            if (row.shortKeepAlive) con->connection()->startTransferTimer(20);
        };
        // Like the bridge: a connection that went down is detached and deleted later.
        owner.d_on_down = [&](PayloadConnection* con) {
            con->detachOwner();
            d_loop.kernel().deleteLater().add(con);
        };
        owner.d_on_payload = [](PayloadConnection* con, const Payload&) {
            con->sendPayload(2, GConstBuf("ack", 3), GConstBuf(), GConstBuf());
        };
        pc->setConnection(std::move(pair.accepted), pair.peer);
        PeerThread peer([&] {
            PeerSession s(pair.peerFd, Mode::Encrypted, s_peer->pkey());
            pair.peerFd = -1;
            row.script(s);
        });
        ASSERT_TRUE(d_loop.runUntil([&] { return peer.done() && owner.downs() == 1; }));
        peer.join();
        // The connection is gone: nothing more can reach the owner.
        ASSERT_TRUE(d_loop.runUntil([&] { return d_loop.kernel().deleteLater().queued() == 0; }));
        std::vector<std::string> calls = {"down"};
        if (row.payloadFirst) calls.insert(calls.begin(), "payload:1");
        if (row.up) calls.insert(calls.begin(), "up");
        EXPECT_EQ(owner.d_calls, calls);
        EXPECT_EQ(owner.d_code, 0);
        EXPECT_EQ(owner.d_reason, row.reason);
        if (!row.warn.empty()) {
            EXPECT_EQ(log.count(NS_CORE::LOG_WARN, row.warn), 1) << row.warn;
        }
        EXPECT_EQ(d_checks.count() > 0, row.checks);
    }
}

// Every log type of the connection on, restored afterwards.
class AllLinesOn {
public:
    AllLinesOn() {
        for (NS_CORE::LogType type : kTypes()) {
            d_saved.push_back(NS_CORE::MasterLogger::instance().getLevel(type));
            NS_CORE::MasterLogger::instance().setLevel(type, 8);
        }
    }
    ~AllLinesOn() {
        for (std::size_t i = 0; i < kTypes().size(); ++i)
            NS_CORE::MasterLogger::instance().setLevel(kTypes()[i], d_saved[i]);
    }

private:
    static std::vector<NS_CORE::LogType> kTypes() {
        return {NS_CORE::LOG_NORM, s_log_com_pload};  // INFO, WARN and CRIT are on anyway
    }
    std::vector<std::uint8_t> d_saved;
};

// Connections that come and go as the bridge handles them: one payload connection per accepted
// socket, detached and deleted later when its link goes down.
class Acceptor : public PayloadConnectionOwner {
public:
    void accept(NS_CORE::SmartSocket socket, const sockaddr_in& peer) {
        auto* con = new PayloadConnection(this);
        ++d_accepted;
        con->setConnection(std::move(socket), peer);
    }
    void handleLinkDown(PayloadConnection* con, std::int32_t, const std::string&) override {
        ++d_downs;
        con->detachOwner();
        d_loop->kernel().deleteLater().add(con);
    }
    Loop* d_loop = nullptr;
    int d_accepted = 0;
    int d_downs = 0;
};

// Evil peers that come in numbers: bare connects (connect, close, nothing sent) and peers whose
// first record does not authenticate. Each connection adds lines at several sites (accept,
// mode, close, refusal); flooded, each site writes its burst and no more, whatever the count.
TEST_F(PayloadTest, ConnectFloodsLeaveABoundedNumberOfLines) {
    install(Mode::Encrypted);
    const AllLinesOn on;
    struct Row {
        const char* name;
        int connections;
        std::function<void(PeerSession&)> script;
        std::size_t maxLines;  // at most kBurst per site that a connection reaches
    };
    const std::size_t burst = NS_UTL::RateLimitedLine::kBurst;
    const std::vector<Row> rows = {
        {"bare connects", 300, [](PeerSession& s) { s.socket().close(); }, 3 * burst},
        {"a record that does not authenticate", 12,
         [](PeerSession& s) {
             std::string theirs;
             if (!s.start() || !s.t().recv(theirs, 24) || !s.t().send(helloBytes())) return;
             std::string record = s.evp().seal(payloadBytes(1, "{}"));
             record[4 + 12 + 5] = static_cast<char>(record[4 + 12 + 5] ^ 0x40);  // in the tag
             s.socket().writeAll(record);
             s.socket().waitClosed();
         },
         5 * burst},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NS_UTL::RateLimitedLine::resetAll();
        NS_CORE::RateLimitedCheck::resetAll();
        LogRecorder log;
        Acceptor acceptor;
        acceptor.d_loop = &d_loop;
        for (int i = 0; i < row.connections; ++i) {
            LoopbackPair pair = makeLoopbackPair();
            acceptor.accept(std::move(pair.accepted), pair.peer);
            PeerThread peer([&] {
                PeerSession s(pair.peerFd, Mode::Encrypted, s_peer->pkey());
                pair.peerFd = -1;
                row.script(s);
            });
            ASSERT_TRUE(d_loop.runUntil([&] { return peer.done() && acceptor.d_downs == i + 1; }));
        }
        // Every connection is gone, with whatever its end writes.
        ASSERT_TRUE(d_loop.runUntil([&] { return d_loop.kernel().deleteLater().queued() == 0; }));
        // The stream layer below (COM2) keeps its own lines; these are this library's and the
        // channel's.
        std::vector<std::string> lines;
        for (const auto& line : log.lines())
            if (line.text.rfind("COM2::", 0) != 0) lines.push_back(line.name + " " + line.text);
        EXPECT_GE(lines.size(), 1u);
        EXPECT_LE(lines.size(), row.maxLines) << ::testing::PrintToString(lines);
    }
}

// An owner may reset the connection or hand it to deferred deletion from inside each callback.
TEST_F(PayloadTest, OwnerActionsInsideCallbacks) {
    enum class Where { Up, Payload, Down };
    enum class Action { Reset, DeleteLater, ResetAndDeleteLater };
    for (Mode mode : {Mode::Encrypted, Mode::Legacy}) {
        for (Where where : {Where::Up, Where::Payload, Where::Down}) {
            for (Action action :
                 {Action::Reset, Action::DeleteLater, Action::ResetAndDeleteLater}) {
                SCOPED_TRACE(::testing::Message()
                             << EncryptionPolicy::modeName(mode) << " where "
                             << static_cast<int>(where) << " action " << static_cast<int>(action));
                install(mode);
                d_checks.clear();
                LoopbackPair pair = makeLoopbackPair();
                RecordingOwner owner;
                auto* pc = new PayloadConnection(&owner);
                bool deleted = false;
                auto act = [&](PayloadConnection* con) {
                    if (action != Action::DeleteLater) con->reset();
                    if (action != Action::Reset) {
                        con->detachOwner();
                        d_loop.kernel().deleteLater().add(con);
                        deleted = true;
                    }
                };
                if (where == Where::Up) owner.d_on_up = act;
                if (where == Where::Payload)
                    owner.d_on_payload = [&](PayloadConnection* con, const Payload&) { act(con); };
                if (where == Where::Down) owner.d_on_down = act;
                pc->setConnection(std::move(pair.accepted), pair.peer);
                PeerThread peer([&] {
                    PeerSession s(pair.peerFd, mode, s_peer->pkey());
                    pair.peerFd = -1;
                    if (!s.start()) return;
                    std::string hello;
                    s.t().recv(hello, 24);
                    // Two payloads in one go: the second arrives after the owner acted.
                    s.t().send(helloBytes() + payloadBytes(1, "one") + payloadBytes(3, "two"));
                    if (where == Where::Down)
                        s.socket().close();
                    else
                        s.socket().waitClosed();
                });
                ASSERT_TRUE(d_loop.runUntil(
                    [&] { return peer.done() && (where != Where::Down || owner.downs() == 1); }));
                // A connection handed to deferred deletion is gone: no call can follow.
                ASSERT_TRUE(
                    d_loop.runUntil([&] { return d_loop.kernel().deleteLater().queued() == 0; }));
                const std::vector<std::string> expected =
                    where == Where::Up ? std::vector<std::string>{"up"}
                    : where == Where::Payload
                        ? std::vector<std::string>{"up", "payload:1"}
                        : std::vector<std::string>{"up", "payload:1", "payload:3", "down"};
                EXPECT_EQ(owner.d_calls, expected);
                EXPECT_EQ(d_checks.count(), 0u);
                if (!deleted) delete pc;
            }
        }
    }
}

}  // namespace
}  // namespace NS_COM
