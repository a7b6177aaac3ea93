/*
 * Checks PeerClient against a bridge played by hand. FakeBridge accepts the peer's connection on a
 * loopback listener and writes and reads raw bytes, pumping the peer while it waits, since the
 * peer does socket work only inside pump(). The plain cases build the expected bytes from hex, so
 * the peer's framing is compared with a fixed layout rather than with its own helpers. The
 * encrypted cases run a CipherChannel in the server role beside the peer and compare the plaintext
 * it yields.
 */
#include "peer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "com_loopback_testsupport.h"
#include "crypt_cipherchannel.h"
#include "crypt_rsawrapper.h"

namespace {

using NS_PEER::PeerClient;

// Turns pairs of hex digits into bytes and skips spaces between groups; a lone digit at the end is
// dropped, because the loop needs two characters left.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The bridge's side, played by hand over a loopback socket.
class FakeBridge {
public:
    ~FakeBridge() {
        if (d_fd >= 0) ::close(d_fd);
    }
    int port() const { return d_listen.port(); }
    void accept() { d_fd = d_listen.accept(); }
    void write(const std::string& bytes) {
        ASSERT_EQ(::send(d_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Whatever arrives within a short time, pumping the peer meanwhile.
    std::string read(PeerClient& peer, std::size_t want, int rounds = 200) {
        std::string got;
        // Each round pumps the peer first, because its queued bytes reach the socket only then; at
        // most `rounds` polls of 10 ms, stopping early once `want` bytes arrived or recv reports
        // end of stream or an error.
        for (int round = 0; round < rounds && got.size() < want; ++round) {
            peer.pump();
            pollfd p{d_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(d_fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    NS_COM::test::LoopbackListener d_listen;
    int d_fd = -1;
};

// 127.1.2.3 as the bridge's host address in its hello.
const std::string kBridgeHello = unhex("cc99bbdd 01000000 01000000 7f010203 0102030405060708");
// The peer's own hello under default Options: version and minVersion 1, address 0, 24 bytes as
// kHelloSize requires.
const std::string kPeerHello = unhex("cc99bbdd 01000000 01000000 00000000 0000000000000000");

TEST(PeerClient, PlainModesFrameHelloPayloadsAndHeartbeats) {
    struct Case {
        const char* what;
        std::string magic;
        PeerClient::Mode mode;
    } cases[] = {
        {"raw", unhex("81604020"), PeerClient::Mode::Raw},
        {"legacy", "", PeerClient::Mode::Legacy},
    };
    // The raw case sends the raw magic first; the legacy case sends none, so the bridge's hello
    // opens the stream, and the first four bytes read decide the mode.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBridge bridge;
        PeerClient peer({});
        ASSERT_TRUE(peer.connect("127.0.0.1", bridge.port()));
        bridge.accept();
        // Written before the mode is known: it follows the hello.
        ASSERT_TRUE(peer.sendPayload(1, R"({"ip":"x"})"));
        // Only five hello bytes: enough for the start bytes to fix the mode, not enough for the
        // hello, so the link is not up yet.
        bridge.write(c.magic + kBridgeHello.substr(0, 5));
        peer.pump();
        EXPECT_EQ(peer.mode(), c.mode);
        EXPECT_FALSE(peer.isUp());
        bridge.write(kBridgeHello.substr(5));
        const std::string expected =
            kPeerHello + unhex("0550 01 0a000000 00000000 00000000") + R"({"ip":"x"})";
        EXPECT_EQ(bridge.read(peer, expected.size()), expected);
        EXPECT_TRUE(peer.isUp());
        EXPECT_EQ(peer.remoteHelloAddress(), "127.1.2.3");

        // A message with parts of 10, 0 and 5 bytes, one byte at a time; a heartbeat that
        // carries 5 bytes; an empty payload of type 7.
        const std::string stream = unhex("0550 02 0a000000 00000000 05000000") + "0123456789" +
                                   "abcde" + unhex("0550 00 05000000 00000000 00000000") + "zzzzz" +
                                   unhex("0550 07 00000000 00000000 00000000");
        // One byte per write and pump, so each header and part is parsed across reads that split
        // it at every point.
        for (char ch : stream) {
            bridge.write(std::string(1, ch));
            peer.pump();
        }
        // Bytes may still be in flight after the loop, so the peer is pumped a little longer.
        for (int i = 0; i < 50 && peer.inbox().size() < 2; ++i) {
            ::usleep(2000);
            peer.pump();
        }
        // Two payloads, not three: the type-0 header is a heartbeat, counted, and its 5 bytes are
        // consumed without reaching the inbox.
        ASSERT_EQ(peer.inbox().size(), 2u);
        EXPECT_EQ(peer.inbox()[0].type, 2u);
        EXPECT_EQ(peer.inbox()[0].data1, "0123456789");
        EXPECT_EQ(peer.inbox()[0].data2, "");
        EXPECT_EQ(peer.inbox()[0].data3, "abcde");
        EXPECT_EQ(peer.inbox()[1].type, 7u);
        EXPECT_EQ(peer.heartbeatsReceived(), 1u);

        ASSERT_TRUE(peer.sendHeartbeat());
        EXPECT_EQ(bridge.read(peer, 15), unhex("0550 00 00000000 00000000 00000000"));
        // Marker bytes swapped: the peer rejects the header and closes, so the bridge reads end of
        // stream and an empty result.
        bridge.write(unhex("5005 02 00000000 00000000 00000000"));
        EXPECT_EQ(bridge.read(peer, 1, 20), "");
        EXPECT_EQ(peer.state(), PeerClient::State::Down);
        EXPECT_EQ(peer.error(), "invalid payload header");
    }
}

// Each hello but the last follows the raw magic; against the peer's version 1 and minVersion 1, a
// bridge of version 0 is too old and one with minVersion 2 too new; unknown start bytes are read
// little-endian, as the expected error text shows.
TEST(PeerClient, RefusesABadHello) {
    struct Case {
        const char* what;
        std::string hello;
        const char* error;
    } cases[] = {
        {"magic", unhex("81604020 cc99bbde 01000000 01000000 00000000 0000000000000000"),
         "invalid hello magic"},
        {"bridge too old", unhex("81604020 cc99bbdd 00000000 00000000 00000000 0000000000000000"),
         "version mismatch"},
        {"bridge too new", unhex("81604020 cc99bbdd 05000000 02000000 00000000 0000000000000000"),
         "version mismatch"},
        {"unknown start", unhex("11223344"), "unknown start magic 0x44332211"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBridge bridge;
        PeerClient peer({});
        ASSERT_TRUE(peer.connect("127.0.0.1", bridge.port()));
        bridge.accept();
        bridge.write(c.hello);
        // Only drives the peer until it gives up; what arrives here is not checked.
        bridge.read(peer, 1000, 20);
        EXPECT_EQ(peer.state(), PeerClient::State::Down);
        EXPECT_EQ(peer.error(), c.error);
    }
}

class EncryptedPeer : public ::testing::Test {
protected:
    // Both keys are made once and shared by every test of the suite; the peer's is a shared_ptr
    // because Options::key takes one.
    static void SetUpTestSuite() {
        s_bridgeKey = new NS_CRYPT::RSAWrapper();
        ASSERT_TRUE(s_bridgeKey->generateKeys(1024));
        s_peerKey = std::make_shared<NS_CRYPT::RSAWrapper>();
        ASSERT_TRUE(s_peerKey->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        delete s_bridgeKey;
        s_peerKey.reset();
    }

    // Runs the bridge's end of the channel (server role) against the peer until nothing moves.
    void exchange(FakeBridge& bridge, PeerClient& peer, NS_CRYPT::CipherChannel& channel,
                  std::string& plain) {
        // Each round sends the channel's ciphertext, takes what the peer wrote, feeds it to the
        // channel and collects plaintext; the handshake may leave early rounds empty, so only an
        // empty read after round 5 ends the loop, as does a failing rxPush.
        for (int round = 0; round < 100; ++round) {
            while (channel.hasTxCipherText()) {
                GUniqueBuf out = channel.txPull();
                bridge.write(std::string(out.chars(), out.size()));
            }
            const std::string in = bridge.read(peer, 1, 5);
            if (in.empty() && round > 5) break;
            std::int32_t n = 0;
            if (!in.empty() && !channel.rxPush(GConstBuf(in.data(), in.size()), n)) break;
            if (channel.rxPlainTextSize() > 0) {
                GUniqueBuf out(channel.rxPlainTextSize());
                channel.rxPull(out);
                plain.append(out.chars(), out.size());
            }
        }
    }

    static NS_CRYPT::RSAWrapper* s_bridgeKey;
    static std::shared_ptr<NS_CRYPT::RSAWrapper> s_peerKey;
};
NS_CRYPT::RSAWrapper* EncryptedPeer::s_bridgeKey = nullptr;
std::shared_ptr<NS_CRYPT::RSAWrapper> EncryptedPeer::s_peerKey;

TEST_F(EncryptedPeer, RunsTheChannelAndCarriesThePayloadFormatInside) {
    FakeBridge bridge;
    PeerClient::Options options;
    options.key = s_peerKey;
    options.expectedFingerprint = s_bridgeKey->fingerprint();
    PeerClient peer(options);
    ASSERT_TRUE(peer.connect("127.0.0.1", bridge.port()));
    bridge.accept();
    NS_CRYPT::CipherChannel::Config config{NS_CRYPT::CipherPolicy({1}, {1})};
    ASSERT_TRUE(config.setRsaKey(s_bridgeKey->clone()));
    // The bridge pins the fingerprint of the peer's key and rejects any other, so the peer must
    // present s_peerKey.
    config.setFingerprint(
        {s_peerKey->fingerprint(), false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    NS_CRYPT::CipherChannel channel(std::move(config));
    // Pushed before any handshake byte is exchanged; the peer receives it through the channel once
    // the handshake is done.
    ASSERT_TRUE(channel.txPush(kBridgeHello.data(), kBridgeHello.size()));
    // The encrypt magic makes the peer start the channel in the connecting role.
    bridge.write(unhex("80604020"));
    ASSERT_TRUE(peer.sendPayload(3, R"({"command":"unlock","reader_id":"R1"})"));

    std::string plain;
    exchange(bridge, peer, channel, plain);
    ASSERT_TRUE(channel.isUp()) << channel.errorText();
    EXPECT_EQ(peer.mode(), PeerClient::Mode::Encrypted);
    EXPECT_TRUE(peer.isUp());
    EXPECT_EQ(peer.remoteFingerprint(), s_bridgeKey->fingerprint());
    EXPECT_EQ(channel.remoteFingerprint(), s_peerKey->fingerprint());
    const std::string command = R"({"command":"unlock","reader_id":"R1"})";
    // The plaintext the bridge decrypted: the peer's hello first, then the payload queued before
    // the mode was known.
    EXPECT_EQ(plain, kPeerHello + PeerClient::headerBytes(3, command.size(), 0, 0) + command);

    // The photo bytes hold a zero byte, so the explicit length keeps all four; the header's sizes
    // 2 and 4 frame "{}" and the photo.
    const std::string photo("\xff\xd8\x00\x01", 4);
    const std::string message = PeerClient::headerBytes(2, 2, 4, 0) + "{}" + photo;
    ASSERT_TRUE(channel.txPush(message.data(), message.size()));
    exchange(bridge, peer, channel, plain);
    ASSERT_EQ(peer.inbox().size(), 1u);
    EXPECT_EQ(peer.inbox()[0].data2, photo);
}

TEST_F(EncryptedPeer, RefusesABridgeKeyWithAnotherFingerprint) {
    FakeBridge bridge;
    PeerClient::Options options;
    // The peer carries no key and expects its own key's fingerprint, which the bridge's key never
    // has, so the peer refuses the bridge during the handshake.
    options.expectedFingerprint = s_peerKey->fingerprint();  // not the bridge's
    PeerClient peer(options);
    ASSERT_TRUE(peer.connect("127.0.0.1", bridge.port()));
    bridge.accept();
    NS_CRYPT::CipherChannel::Config config{NS_CRYPT::CipherPolicy({1}, {1})};
    ASSERT_TRUE(config.setRsaKey(s_bridgeKey->clone()));
    NS_CRYPT::CipherChannel channel(std::move(config));
    bridge.write(unhex("80604020"));
    std::string plain;
    exchange(bridge, peer, channel, plain);
    EXPECT_EQ(peer.state(), PeerClient::State::Down);
    EXPECT_NE(peer.error().find("fingerprint"), std::string::npos) << peer.error();
}

}  // namespace
