/*
 * Tests CipherChannel by running two channels against each other, by feeding a channel the output
 * of an independent peer (EvpPeer), and by feeding it hand-altered wire bytes. drain and pump move
 * whatever txPull gives from one end into the other's rxPush until both ends are quiet, and
 * pullAll empties the received plaintext, so most tests only build configs and compare what
 * arrived. SetUpTestSuite makes the RSA keys once and clones them into each config. SetUp resets
 * the rate-limited check sites so that each test counts only its own log lines. The refusal tests
 * pin the exact errorText, the captured check reports and the recorded log lines, so a change in
 * wording, or in which failure comes first, fails here.
 */
#include "crypt_cipherchannel.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dh.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_testlog.h"
#include "core_time.h"
#include "core_varargs.h"
#include "crypt_evppeer_testsupport.h"
#include "crypt_testsupport.h"
#include "utl_ratelimitedline.h"

namespace NS_CRYPT {
namespace {

using namespace test;

// Everything a channel has to send right now.
std::string drain(CipherChannel& c) {
    std::string out;
    // The loop stops once the channel is Down, so nothing is pulled from a failed channel.
    while (!c.isDown() && c.hasTxCipherText()) {
        const GUniqueBuf piece = c.txPull();
        // An empty piece also ends the loop, so a channel that reports bytes but gives none cannot
        // make this spin forever.
        if (piece.empty()) break;
        out += str(piece);
    }
    return out;
}

std::string pullAll(CipherChannel& c) {
    // The buffer is sized to exactly what is waiting, so rxPull fills it whole and the returned
    // string holds all the plaintext received so far.
    GUniqueBuf out(c.rxPlainTextSize());
    c.rxPull(out);
    return str(out);
}

// Carries bytes both ways until neither end has more; collects what each end received.
void pump(CipherChannel& a, CipherChannel& b, std::string& aGot, std::string& bGot) {
    // The ten rounds bound the exchange: a handshake needs only a few round trips, so if bytes are
    // still flowing after ten, the two ends are looping and the test fails below.
    for (int round = 0; round < 10; ++round) {
        const std::string ab = drain(a);
        const std::string ba = drain(b);
        // The exchange is done once neither end produced anything in a round, for example after
        // both are Up and every queued record has been pulled.
        if (ab.empty() && ba.empty()) return;
        std::int32_t n = 0;
        // Empty pushes are skipped. The ASSERT reports the receiver's errorText at once when it
        // goes Down.
        if (!ab.empty()) {
            ASSERT_TRUE(b.rxPush(buf(ab), n)) << b.errorText();
        }
        if (!ba.empty()) {
            ASSERT_TRUE(a.rxPush(buf(ba), n)) << a.errorText();
        }
        // Plaintext is pulled only from an end that is Up, because rxPull on a channel that is not
        // Up is reported as a refused operation.
        if (a.isUp()) aGot += pullAll(a);
        if (b.isUp()) bGot += pullAll(b);
    }
    FAIL() << "channels keep talking";
}

// ---------------------------------------------------------------------------------------------
// Shared RSA keys (generation is slow)

class ChannelTest : public ::testing::Test {
protected:
    // Each test sees the peer-caused check sites with fresh log limits.
    void SetUp() override { NS_CORE::RateLimitedCheck::resetAll(); }
    // The server key is 2048 bits, and the client and stranger keys are 1024 bits. The 1024-bit
    // client key gives a 128-byte signature, which SignatureBlockIsSentAlone depends on.
    static void SetUpTestSuite() {
        s_server = new RSAWrapper();
        ASSERT_TRUE(s_server->generateKeys(2048));
        s_client = new RSAWrapper();
        ASSERT_TRUE(s_client->generateKeys(1024));
        s_stranger = new RSAWrapper();
        ASSERT_TRUE(s_stranger->generateKeys(1024));
    }
    static void TearDownTestSuite() {
        // The shared keys live for the whole suite and are freed only here. Tests clone them into
        // configs, so no channel owns them.
        delete s_server;
        delete s_client;
        delete s_stranger;
        s_server = s_client = s_stranger = nullptr;
    }

    // The server config puts the given cipher first in its priority list and supports both
    // CipherGcm128 and CipherRaw. A null key gives a channel that sends no RSA key and so signs
    // nothing.
    static CipherChannel::Config serverConfig(int cipher, const RSAWrapper* key = s_server) {
        CipherChannel::Config config{CipherPolicy({cipher}, {CipherGcm128, CipherRaw})};
        if (key != nullptr) {
            EXPECT_TRUE(config.setRsaKey(key->clone()));
        }
        return config;
    }
    // The client config has an empty priority list, so the cipher choice comes from the server's
    // priority. An RSA key is attached only when one is given.
    static CipherChannel::Config clientConfig(const RSAWrapper* key = nullptr,
                                              std::unordered_set<int> supported = {1, 2}) {
        CipherChannel::Config config{CipherPolicy({}, std::move(supported))};
        if (key != nullptr) {
            EXPECT_TRUE(config.setRsaKey(key->clone()));
        }
        return config;
    }
    static FingerprintCheck expect(const RSAWrapper& key,
                                   FingerprintPolicy policy = FingerprintPolicy::Reject) {
        // Builds a check that pins the key's own fingerprint and, by default, refuses a mismatch.
        return FingerprintCheck{key.fingerprint(), false, policy, nullptr};
    }

    static RSAWrapper* s_server;
    static RSAWrapper* s_client;
    static RSAWrapper* s_stranger;
};
RSAWrapper* ChannelTest::s_server = nullptr;
RSAWrapper* ChannelTest::s_client = nullptr;
RSAWrapper* ChannelTest::s_stranger = nullptr;

// ---------------------------------------------------------------------------------------------
// Two channels back to back

TEST_F(ChannelTest, BackToBackChannelsCarryDataBothWays) {
    struct Case {
        const char* what;
        int cipher;
        const RSAWrapper* serverKey;
        const RSAWrapper* clientKey;
    } cases[] = {
        {"gcm, server key", CipherGcm128, s_server, nullptr},
        {"raw, server key", CipherRaw, s_server, nullptr},
        {"gcm, both keys", CipherGcm128, s_server, s_client},
        {"raw, no keys", CipherRaw, nullptr, nullptr},
    };
    // Each case runs a full handshake and then two-way traffic. The cases cover GCM and raw
    // records, keys on one side, keys on both sides, and no keys at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CipherChannel::Config sc = serverConfig(c.cipher, c.serverKey);
        CipherChannel::Config cc = clientConfig(c.clientKey);
        // Each side pins a fingerprint only when the other side has a key. With Reject, a wrong
        // key would end the handshake.
        if (c.clientKey != nullptr) sc.setFingerprint(expect(*c.clientKey));
        if (c.serverKey != nullptr) cc.setFingerprint(expect(*c.serverKey));
        CipherChannel server(std::move(sc));
        CipherChannel client(std::move(cc));

        // Plaintext handed over before Up leaves as the first records, in order.
        const std::string early1 = patterned(5000, 1), early2 = "second";
        // All three pushes happen before either end is Up, so they sit in the queues. They must
        // come out in push order as the first records after the handshake.
        ASSERT_TRUE(server.txPush(GBufView(early1)));
        ASSERT_TRUE(server.txPush(GBufView(early2)));
        ASSERT_TRUE(client.txPush(GBufView(std::string("hello server"))));

        std::string serverGot, clientGot;
        pump(server, client, serverGot, clientGot);
        ASSERT_TRUE(server.isUp());
        ASSERT_TRUE(client.isUp());
        EXPECT_EQ(server.cipher(), c.cipher);
        EXPECT_EQ(client.cipher(), c.cipher);
        // A side whose peer sent no RSA key keeps an empty remoteFingerprint.
        EXPECT_EQ(server.remoteFingerprint(), c.clientKey ? c.clientKey->fingerprint() : "");
        EXPECT_EQ(client.remoteFingerprint(), c.serverKey ? c.serverKey->fingerprint() : "");
        EXPECT_EQ(clientGot, early1 + early2);
        EXPECT_EQ(serverGot, "hello server");

        const std::string big = patterned(20000, 2), small = "x";
        ASSERT_TRUE(client.txPush(GBufView(big)));
        ASSERT_TRUE(server.txPush(GBufView(small)));
        serverGot.clear();
        clientGot.clear();
        pump(server, client, serverGot, clientGot);
        EXPECT_EQ(serverGot, big);
        EXPECT_EQ(clientGot, small);
        // The count adds up everything the server ever pulled: the 12 bytes of "hello server" from
        // the first pump plus the 20000 bytes of big, giving 20012.
        EXPECT_EQ(server.rxPlainTextDelivered(), 12u + big.size());
    }
}

// One end's whole output fed to the other in every split: one byte at a time (every boundary
// at once), and in two pieces cut around each message boundary. The receiver's state after
// the first piece follows from where the cut lies.
TEST_F(ChannelTest, InputSplitAtEveryBoundary) {
    // Both record formats are run, because the byte offsets of the record stream differ only after
    // the signature.
    for (int cipher : {CipherGcm128, CipherRaw}) {
        SCOPED_TRACE(cipherName(cipher));
        const std::string early = patterned(6000, 3);

        // Builds a server whose whole output (init, signature, records) has been produced for a
        // given client, and the client ready to read it.
        struct Pair {
            std::unique_ptr<CipherChannel> server, client;
            std::string serverOut;
            std::size_t initEnd = 0, sigEnd = 0;
        };
        // Each pair is fresh, so every split below starts from the same server output. The
        // server's early plaintext is queued before its init is taken.
        auto makePair = [&]() {
            Pair p;
            p.server = std::make_unique<CipherChannel>(serverConfig(cipher));
            p.client = std::make_unique<CipherChannel>(clientConfig());
            EXPECT_TRUE(p.server->txPush(GBufView(early)));
            const std::string serverInit = str(p.server->txPull());
            const std::string clientInit = str(p.client->txPull());
            std::int32_t n = -1;
            EXPECT_TRUE(p.server->rxPush(buf(clientInit), n));
            // The client config has no RSA key, so the server receives no key. It needs no peer
            // signature and goes Up on the client's init alone, with no plaintext arriving yet.
            EXPECT_TRUE(p.server->isUp());  // the client sent no key: no signature to wait for
            EXPECT_EQ(n, 0);
            p.serverOut = serverInit + drain(*p.server);
            p.initEnd = serverInit.size();
            // The signature block's length field is the 4 bytes at offset 4 of its 8-byte header,
            // read little-endian. sigEnd = initEnd + 8 + that length; with the 2048-bit server key
            // that is initEnd + 264.
            p.sigEnd = p.initEnd + 8 + getLe(p.serverOut, p.initEnd + 4, 4);
            return p;
        };

        {
            Pair p = makePair();
            std::int32_t total = 0;
            // Feeding one byte per push puts a cut at every offset of the stream. After byte i, i
            // + 1 bytes have arrived, and that count decides the expected state.
            for (std::size_t i = 0; i < p.serverOut.size(); ++i) {
                std::int32_t n = -1;
                ASSERT_TRUE(p.client->rxPush(GConstBuf(p.serverOut.data() + i, 1), n)) << i;
                total += n;
                // The client reaches AwaitSignature only when the last init byte arrives, and Up
                // only when the last signature byte arrives. A state change one byte early or late
                // shows up here.
                const CipherChannel::State want = i + 1 < p.initEnd  ? CipherChannel::AwaitInit
                                                  : i + 1 < p.sigEnd ? CipherChannel::AwaitSignature
                                                                     : CipherChannel::Up;
                ASSERT_EQ(p.client->state(), want) << i;
            }
            // The plaintext counts from all the pushes must add up to the early data exactly once,
            // however the records were split.
            EXPECT_EQ(total, static_cast<std::int32_t>(early.size()));
            EXPECT_EQ(pullAll(*p.client), early);
        }

        // Boundaries: initial header field end, init message end, signature header end,
        // signature end, record stream header end, first record header end.
        for (int edge = 0; edge < 6; ++edge) {
            for (int delta = -5; delta <= 5; ++delta) {
                Pair p = makePair();
                // The first edge, 32, is kInitHeaderSize. The last two lie 32 and 36 bytes past
                // the signature's end.
                const std::size_t edges[] = {32,       p.initEnd,     p.initEnd + 8,
                                             p.sigEnd, p.sigEnd + 32, p.sigEnd + 36};
                // The cut goes through a signed type, so that a delta of -5 cannot wrap below
                // zero. Every edge here is at least 27 after the shift.
                const std::size_t cut =
                    static_cast<std::size_t>(static_cast<std::int64_t>(edges[edge]) + delta);
                std::int32_t first = -1, second = -1;
                ASSERT_TRUE(p.client->rxPush(
                    GConstBuf(p.serverOut.data(), static_cast<std::int32_t>(cut)), first))
                    << cut;
                // The state after the first piece depends only on which whole messages that piece
                // contains.
                const CipherChannel::State want = cut < p.initEnd  ? CipherChannel::AwaitInit
                                                  : cut < p.sigEnd ? CipherChannel::AwaitSignature
                                                                   : CipherChannel::Up;
                EXPECT_EQ(p.client->state(), want) << cut;
                // Below sigEnd + 68 no whole record has arrived, so the first push must yield no
                // plaintext. With deltas of at most 5, every cut here, at most sigEnd + 41, falls
                // below that.
                if (cut < p.sigEnd + 32 + 36) {
                    EXPECT_EQ(first, 0) << cut;  // no whole record yet
                }
                ASSERT_TRUE(
                    p.client->rxPush(GConstBuf(p.serverOut.data() + cut,
                                               static_cast<std::int32_t>(p.serverOut.size() - cut)),
                                     second))
                    << cut;
                // The second push must bring exactly the rest, so no plaintext is lost or counted
                // twice at the cut.
                EXPECT_EQ(first + second, static_cast<std::int32_t>(early.size())) << cut;
                EXPECT_EQ(pullAll(*p.client), early) << cut;
            }
        }
    }
}

TEST_F(ChannelTest, SignatureBlockIsSentAlone) {
    CipherChannel server(serverConfig(CipherGcm128));
    CipherChannel client(clientConfig(s_client));
    const std::string serverInit = str(server.txPull());
    const std::string clientInit = str(client.txPull());
    // A channel has nothing to send beyond its init until it has read the peer's init, because its
    // signature covers data from both sides.
    EXPECT_FALSE(client.hasTxCipherText());

    std::int32_t n = -1;
    ASSERT_TRUE(client.rxPush(buf(serverInit), n));
    // The server holds a key, so the client must wait for the server's signature before it can go
    // Up.
    EXPECT_EQ(client.state(), CipherChannel::AwaitSignature);
    // The client holds the 1024-bit key, so its pending output is the 8-byte signature header plus
    // a 128-byte signature, and nothing else.
    EXPECT_EQ(client.txCipherTextSize(), 8 + 128);
    const std::string sig = str(client.txPull());
    ASSERT_EQ(sig.size(), 8u + 128);
    // The header bytes are compared with a fixed value, so any change in the signature magic or in
    // how the length is written fails here.
    EXPECT_EQ(sig.substr(0, 8), fromHex("0f21133280000000"));
    EXPECT_FALSE(client.hasTxCipherText());

    // The signature arrives; the records follow in a later push.
    ASSERT_TRUE(server.rxPush(buf(clientInit), n));
    // The client is not Up yet, so "after" is queued and cannot travel with the signature already
    // pulled.
    ASSERT_TRUE(client.txPush(GBufView(std::string("after"))));
    ASSERT_TRUE(server.rxPush(buf(sig), n));
    EXPECT_TRUE(server.isUp());
    // The signature alone brings the server Up with no plaintext, because the client's records
    // have not been sent yet.
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(client.rxPush(buf(drain(server)), n));
    ASSERT_TRUE(client.isUp());
    ASSERT_TRUE(server.rxPush(buf(drain(client)), n));
    // Only after the client went Up on the server's signature does its queued "after" leave as a
    // record: 5 plaintext bytes.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(pullAll(server), "after");
}

TEST_F(ChannelTest, RxPullCutsTheBufferToWhatIsAvailable) {
    // Raw records with no keys keep this test about the buffer cutting rather than about the
    // handshake.
    CipherChannel server(serverConfig(CipherRaw, nullptr));
    CipherChannel client(clientConfig());
    ASSERT_TRUE(server.txPush(GBufView(std::string("0123456789"))));
    std::string ignored, ignored2;
    pump(server, client, ignored, ignored2);
    ASSERT_TRUE(client.isUp());
    ASSERT_TRUE(server.txPush(GBufView(std::string("abcdefghij"))));
    std::int32_t n = 0;
    ASSERT_TRUE(client.rxPush(buf(drain(server)), n));
    // A 4-byte buffer takes only the first 4 of the 10 waiting bytes. The remaining 6 stay for the
    // next pull.
    GUniqueBuf four(4);
    client.rxPull(four);
    EXPECT_EQ(str(four), "abcd");
    GUniqueBuf big(100);
    // A buffer larger than what is left is cut down to the 6 remaining bytes, so its size
    // afterwards tells how much was delivered.
    client.rxPull(big);
    EXPECT_EQ(str(big), "efghij");
    GUniqueBuf none(8);
    // With nothing waiting, the buffer is cut to zero rather than left with its 8 bytes.
    client.rxPull(none);
    EXPECT_TRUE(none.empty());
    // The delivered count covers both pulls: 10 bytes from the pump plus the 10 pulled here.
    EXPECT_EQ(client.rxPlainTextDelivered(), 20u);
}

TEST(ChannelKeys, DerivedFromSecretAndHash) {
    // The hash is 16 given bytes plus 96 hex characters, 64 bytes in all, matching kHashSize. Only
    // its first 16 bytes can reach a key.
    const std::string hash = fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f" + std::string(96, 'a'));
    struct Case {
        std::string secret;
        std::string key;
    } cases[] = {
        {fromHex("00112233445566778899aabbccddeeff") + std::string(240, '\x55'),
         "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"},
        {fromHex("0011223344"), "f0f0f0f0f0a5968778695a4b3c2d1e0f"},  // a short shared value
        {"", "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
    };
    // First case: each secret byte XORed with the matching hash byte gives f0 (0x00^0xf0,
    // 0x11^0xe1, and so on), and bytes past 16 are ignored. Second: the 5-byte secret changes only
    // the first five bytes, and the rest are the hash bytes. Third: the hash's first 16 bytes
    // appear unchanged.
    for (const Case& c : cases) {
        const GUniqueBuf key = CipherChannel::deriveKey(GBufView(c.secret), GBufView(hash));
        EXPECT_EQ(toHex(key.data(), static_cast<std::size_t>(key.size())), c.key)
            << c.secret.size();
    }
}

TEST_F(ChannelTest, WireFormatAgainstAnIndependentPeer) {
    for (int cipher : {CipherGcm128, CipherRaw}) {
        SCOPED_TRACE(cipherName(cipher));
        // The peer signs with a clone of the client key, and the channel pins the fingerprint the
        // peer reports for it.
        RSAWrapper peerKey = s_client->clone();
        EvpPeer peer(peerKey.pkey());

        CipherChannel::Config config = serverConfig(cipher);
        config.setFingerprint(
            FingerprintCheck{peer.fingerprint(), false, FingerprintPolicy::Reject, nullptr});
        CipherChannel channel(std::move(config));
        const std::string early = patterned(5000, 4);
        ASSERT_TRUE(channel.txPush(GBufView(early)));

        const std::string channelInit = str(channel.txPull());
        const InitMessage fields = InitMessage::parse(channelInit);
        // The channel's init is parsed field by field. The supported set {CipherGcm128, CipherRaw}
        // must appear as mask 0x6, and the priority as the one configured id followed by three
        // zero bytes.
        EXPECT_EQ(fields.mask, 0x6u);
        EXPECT_EQ(fields.priority, std::string({static_cast<char>(cipher), 0, 0, 0}));
        EXPECT_EQ(fields.rsa, str(s_server->publicKeyPem()));
        // accept lets the independent peer read the channel's init. A fatal failure inside it ends
        // this case before anything is sent back.
        peer.accept(channelInit);
        if (HasFatalFailure()) return;

        // Init, signature and two records in one push bring the channel Up with their plaintext.
        const std::string r1 = "first record from the peer", r2 = patterned(3000, 5);
        std::int32_t n = -1;
        // Init, signature and records travel in one buffer. The channel must walk through every
        // state within a single rxPush.
        std::string wire = peer.init() + peer.signatureBlock();
        wire += peer.seal(r1);  // sealed in order: the first record carries the initial header
        wire += peer.seal(r2);
        ASSERT_TRUE(channel.rxPush(buf(wire), n)) << channel.errorText();
        EXPECT_TRUE(channel.isUp());
        // The count covers both records, which arrived in the same push as the handshake.
        EXPECT_EQ(n, static_cast<std::int32_t>(r1.size() + r2.size()));
        EXPECT_EQ(pullAll(channel), r1 + r2);
        EXPECT_EQ(channel.cipher(), cipher);
        EXPECT_EQ(channel.remoteFingerprint(), peer.fingerprint());

        // The channel's signature block leaves first, then its records.
        std::string out = drain(channel);
        ASSERT_TRUE(peer.takeSignature(out));
        std::string plain;
        ASSERT_TRUE(peer.open(out, plain));
        EXPECT_EQ(plain, early);

        // Once Up, a push is sealed at once, so the next drain carries it with no handshake bytes
        // in front.
        ASSERT_TRUE(channel.txPush(GBufView(std::string("later"))));
        plain.clear();
        ASSERT_TRUE(peer.open(drain(channel), plain));
        EXPECT_EQ(plain, "later");
        ASSERT_TRUE(channel.rxPush(buf(peer.seal("again")), n));
        EXPECT_EQ(pullAll(channel), "again");
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(ChannelTest, HandshakeFailures) {
    RSAWrapper peerKey = s_client->clone();
    // A DH key from a different named group, used below to give a value that cannot pair with the
    // channel's own DH key.
    const Pkey otherGroup = evpDhKey("ffdhe2048");
    struct Case {
        const char* what;
        std::function<void(InitMessage&)> change;              // on a good peer init message
        std::function<std::string(const std::string&)> forge;  // on the whole wire text, after
        std::string error;                                     // empty: still waiting
        NS_CORE::LogType logType;
        std::string logText;
        std::vector<std::string> checks;
        // Most cases leave the fingerprint at Ignore, so the stranger fingerprint pinned below
        // refuses nothing unless a case asks for Reject.
        FingerprintPolicy fingerprint = FingerprintPolicy::Ignore;
    };
    auto none = [](InitMessage&) {};
    auto same = [](const std::string& s) { return s; };
    std::vector<Case> cases = {
        {"bad magic",
         [](InitMessage& m) { m.magic = 0x32132101; },
         same,
         "corrupt:Init validation failed",
         0,
         "",
         {}},
        {"no DH text",
         [](InitMessage& m) { m.dhLen = 0; },
         same,
         "corrupt:Init validation failed",
         0,
         "",
         {}},
        {"body of 102400",
         [](InitMessage& m) {
             // 65535 + 36865 + 0 = 102400, which is not below kMaxInitBody, so the header alone is
             // refused.
             m.dhLen = 65535;
             m.pubLen = 36865;
             m.extraLen = 0;
         },
         same,
         "corrupt:Init validation failed",
         0,
         "",
         {}},
        {"body of 102399 waits",
         [](InitMessage& m) {
             // 65535 + 36864 = 102399 passes the bound. The bytes sent fall short of that length,
             // so the channel only waits: no error, still in AwaitInit.
             m.dhLen = 65535;
             m.pubLen = 36864;
             m.extraLen = 0;
         },
         same,
         "",
         0,
         "",
         {}},
        {"body byte changed",
         none,
         [](const std::string& s) {
             std::string t = s;
             // Byte 40 lies past the 32-byte init header, inside the body, so the header still
             // reads as valid and only the hash comparison catches the change.
             t[40] ^= 1;
             return t;
         },
         "corrupt:init hash failed",
         0,
         "",
         {}},
        {"trailer changed",
         none,
         [](const std::string& s) {
             std::string t = s;
             // The last byte belongs to the 4-byte trailer (kTrailerSize). Changing it alone also
             // fails the init hash.
             t.back() ^= 1;
             return t;
         },
         "corrupt:init hash failed",
         0,
         "",
         {}},
        {"unknown cipher ids",
         [](InitMessage& m) {
             m.mask = 0x8;
             m.priority = std::string("\x09\0\0\0", 4);
         },
         same,
         "corrupt:invalid cipher policy",
         0,
         "",
         {"9", "3", "invalid cipher policy"}},
        {"no common cipher",
         [](InitMessage& m) { m.mask = 0x4; },
         same,
         "unsupported:no cipher match",
         NS_CORE::LOG_CRIT,
         "CRYPT::CipherChannel::handleInit - ",
         {"no cipher match - local=(supported:gcm128, priority:gcm128,), remote=(supported:raw, "
          "priority:-)"}},
        {"DH method 2",
         [](InitMessage& m) { m.method = 2; },
         same,
         "unsupported:unhandled dh method",
         NS_CORE::LOG_WARN,
         "CRYPT::CipherChannel::handleInit - unhandled dh_method (2)",
         {}},
        {"DH text unreadable",
         [](InitMessage& m) {
             m.dh = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
         },
         same,
         "corrupt:bad peer key",
         NS_CORE::LOG_WARN,
         "CRYPT::CipherChannel::handleInit - failed loading peer_key",
         {}},
        {"DH key of another group",
         [&otherGroup](InitMessage& m) { m.dh = dhPem(otherGroup.get()); },
         same,
         "corrupt:could not construct secret",
         NS_CORE::LOG_WARN,
         "CRYPT::CipherChannel::handleInit - failed making DH secret",
         {}},
        {"fingerprint mismatch",
         none,
         same,
         "fingerprint:fingerprint mismatch",
         NS_CORE::LOG_WARN,
         "rejecting mismatched fingerprint",
         {},
         FingerprintPolicy::Reject},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EvpPeer peer(peerKey.pkey());
        // The channel has gcm128 as its only cipher, so a peer mask that leaves gcm128 out gives
        // "no cipher match".
        CipherChannel::Config config{CipherPolicy({CipherGcm128}, {CipherGcm128})};
        ASSERT_TRUE(config.setRsaKey(s_server->clone()));
        // The pinned fingerprint is the stranger's, while the peer signs with the client key. It
        // refuses the peer only in the case that sets Reject.
        config.setFingerprint(
            FingerprintCheck{s_stranger->fingerprint(), false, c.fingerprint, nullptr});
        CipherChannel channel(std::move(config));
        InitMessage m = peer.initFields();
        c.change(m);
        // change edits the fields before they are written out, and forge edits the written bytes,
        // so hash and trailer checks can be hit on a header that is otherwise valid.
        const std::string wire = c.forge(m.bytes());

        NS_CORE::testing::LogRecorder logs;
        NS_CORE::AssertCapture checks;
        std::int32_t n = -1;
        const bool ok = channel.rxPush(buf(wire), n);
        // rxPush returns false exactly when the case names an error, and the channel is Down in
        // the same cases. n stays 0 because no case gets as far as a record.
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(channel.isDown(), !c.error.empty());
        EXPECT_EQ(n, 0);
        if (!c.error.empty()) {
            EXPECT_EQ(channel.errorText(), c.error);
        }
        if (c.logType != 0) {
            EXPECT_EQ(logs.count(c.logType, c.logText), 1);
        }
        std::vector<std::string> messages;
        for (const auto& r : checks.reports()) messages.push_back(r.message);
        // The captured check reports must match the case's list exactly and in order. Most cases
        // expect none.
        EXPECT_EQ(messages, c.checks);
    }
}

TEST_F(ChannelTest, SignatureFailures) {
    RSAWrapper peerKey = s_client->clone();
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> forge;  // on the peer's signature block
        std::string error;
        bool verifyCheck;
    } cases[] = {
        {"good", [](const std::string& s) { return s; }, "", false},
        {"signature byte changed",
         [](const std::string& s) {
             std::string t = s;
             // Byte 50 lies past the 8-byte signature header, inside the signature, so the header
             // checks pass and the RSA verification fails with one check report.
             t[50] ^= 4;
             return t;
         },
         "signature:Verification failed", true},
        {"bad magic", [](const std::string& s) { return le32(0x3213210e) + s.substr(4); },
         "signature:Signature validation failed", false},
        {"length 0", [](const std::string& s) { return s.substr(0, 4) + le32(0) + s.substr(8); },
         "signature:Signature validation failed", false},
        {"length 1024",
         [](const std::string& s) { return s.substr(0, 4) + le32(1024) + s.substr(8); },
         "signature:Signature validation failed", false},
        {"length 1023 waits",
         [](const std::string& s) { return s.substr(0, 4) + le32(1023) + s.substr(8); }, "wait",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EvpPeer peer(peerKey.pkey());
        CipherChannel channel(serverConfig(CipherGcm128));
        peer.accept(str(channel.txPull()));
        NS_CORE::AssertCapture checks;
        std::int32_t n = -1;
        // One push carries the peer's init and the altered signature block. The client key's
        // signature is 128 bytes, so a declared length of 1023 leaves the channel waiting for
        // bytes that never come.
        const bool ok = channel.rxPush(buf(peer.init() + c.forge(peer.signatureBlock())), n);
        if (c.error.empty()) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(channel.isUp());
        } else if (c.error == "wait") {
            EXPECT_TRUE(ok);
            EXPECT_EQ(channel.state(), CipherChannel::AwaitSignature);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(channel.errorText(), c.error);
        }
        // Only a failed verification raises a check report. Header refusals fail without one.
        EXPECT_EQ(checks.count(), c.verifyCheck ? 1u : 0u);
    }
}

// The pinned key's text is read once per thread and its key shared after that; every peer is
// still checked as before: another key, the pinned key's text where another key is pinned, and
// a signature that does not verify are each refused, before and after the key was kept.
TEST_F(ChannelTest, ThePinnedKeyIsReadOnceAndEveryPeerStillChecked) {
    struct Step {
        const char* what;
        const RSAWrapper* pinned;
        const RSAWrapper* peer;
        bool forged;
        std::string error;  // empty: up
    };
    // The steps run in order within one test and alternate refusals with successes. They show that
    // refusals keep working after the pinned key's text has been read and its key shared.
    const Step steps[] = {
        {"another key first", s_client, s_stranger, false, "fingerprint:fingerprint mismatch"},
        {"the pinned key", s_client, s_client, false, ""},
        {"the pinned key again", s_client, s_client, false, ""},
        {"its text where another key is pinned", s_stranger, s_client, false,
         "fingerprint:fingerprint mismatch"},
        {"another key", s_client, s_stranger, false, "fingerprint:fingerprint mismatch"},
        {"the pinned key, signature changed", s_client, s_client, true,
         "signature:Verification failed"},
        {"the pinned key once more", s_client, s_client, false, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        RSAWrapper peerKey = step.peer->clone();
        EvpPeer peer(peerKey.pkey());
        CipherChannel::Config config = serverConfig(CipherGcm128);
        config.setFingerprint(expect(*step.pinned));
        CipherChannel channel(std::move(config));
        peer.accept(str(channel.txPull()));
        std::string signature = peer.signatureBlock();
        // The signature is changed after it is built, so the init, key and fingerprint stay valid
        // and only verification can refuse this step.
        if (step.forged) signature[50] ^= 4;
        NS_CORE::AssertCapture checks;
        NS_CORE::testing::LogRecorder logs;
        std::int32_t n = -1;
        const bool ok = channel.rxPush(buf(peer.init() + signature), n);
        if (step.error.empty()) {
            EXPECT_TRUE(ok) << channel.errorText();
            EXPECT_TRUE(channel.isUp());
            EXPECT_EQ(channel.remoteFingerprint(), s_client->fingerprint());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(channel.errorText(), step.error);
        }
    }
}

// The pinned peer's init whose key agreement value is no key of the group (out of range, or
// outside the subgroup of order q) is refused at the init, before any signature is looked at,
// with the limited lines of a peer key that gives no secret and no report; a good value before
// and after links up (the pinned key's text already read does not skip the test).
TEST_F(ChannelTest, PeerKeyAgreementValuesOutsideTheGroupAreRefusedAtTheInit) {
    RSAWrapper peerKey = s_client->clone();
    // A full handshake with an unaltered peer, run before and after the foreign values, so a
    // refusal cannot leave state behind that blocks a good peer.
    const auto linkUp = [&](const char* what) {
        SCOPED_TRACE(what);
        EvpPeer peer(peerKey.pkey());
        CipherChannel::Config config = serverConfig(CipherGcm128);
        config.setFingerprint(expect(*s_client));
        CipherChannel channel(std::move(config));
        peer.accept(str(channel.txPull()));
        std::int32_t n = -1;
        EXPECT_TRUE(channel.rxPush(buf(peer.init() + peer.signatureBlock()), n))
            << channel.errorText();
        EXPECT_TRUE(channel.isUp());
    };
    linkUp("a good value first");
    for (const ForeignDhValue& v : foreignDhValues()) {
        SCOPED_TRACE(v.what);
        EvpPeer peer(peerKey.pkey());
        CipherChannel::Config config = serverConfig(CipherGcm128);
        config.setFingerprint(expect(*s_client));
        CipherChannel channel(std::move(config));
        peer.accept(str(channel.txPull()));
        InitMessage m = peer.initFields();
        // Only the DH key text is replaced, now carrying the foreign value. The signature block
        // from the unaltered peer follows, so a refusal must come at the init, before the
        // signature is read.
        m.dh = dhPem(dhKeyWithValue(v.value.get()).get());
        // Limited lines are reset for each row, so the single warning expected below is counted
        // fresh every time.
        NS_CORE::RateLimitedLine::resetAll();  // each row's lines counted
        NS_CORE::AssertCapture checks;
        NS_CORE::testing::LogRecorder logs;
        std::int32_t n = -1;
        EXPECT_FALSE(channel.rxPush(buf(m.bytes() + peer.signatureBlock()), n));
        EXPECT_TRUE(channel.isDown());
        EXPECT_EQ(channel.errorText(), "corrupt:could not construct secret");
        EXPECT_EQ(logs.count(NS_CORE::LOG_WARN,
                             "CRYPT::CipherChannel::handleInit - failed making DH secret"),
                  1);
        EXPECT_EQ(checks.count(), 0u);
    }
    linkUp("a good value after");
}

// An RSA public key made from its two numbers alone (no primes behind them): what a peer can
// put into its init message at no cost of its own.
Pkey rsaPublicFromNumbers(const BIGNUM* n, const BIGNUM* e) {
    return publicKeyFromNumbers("RSA", {{OSSL_PKEY_PARAM_RSA_N, n}, {OSSL_PKEY_PARAM_RSA_E, e}});
}

// A peer key outside the sizes a peer can sensibly use (modulus 1024 to 4096 bits, public
// exponent at most 2^32) is refused as soon as the init message is read, with one limited
// line: before the key agreement, this end's signature or the check of the peer's. The peer
// texts here carry a DH key text that cannot be read, so a key that is accepted fails on it
// next ("bad peer key"): the refusal comes first.
TEST_F(ChannelTest, PeerKeysOfUnusableSizesAreRefusedFirst) {
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    // power2plus(bit, add) gives 2^bit + add. For example, power2plus(4095, 1) has exactly 4096
    // bits, and power2plus(32, 0) is 2^32, 33 bits long.
    auto power2plus = [](int bit, unsigned long add) {
        Bn bn(BN_new(), &BN_free);
        BN_zero(bn.get());
        BN_set_bit(bn.get(), bit);
        BN_add_word(bn.get(), add);
        return bn;
    };
    auto word = [](unsigned long value) {
        Bn bn(BN_new(), &BN_free);
        BN_set_word(bn.get(), value);
        return bn;
    };
    // Reads the modulus out of the 2048-bit server key, so the exponent cases below differ from a
    // usable key only in their exponent.
    auto modulusOf = [](EVP_PKEY* key) {
        BIGNUM* n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        return Bn(n, &BN_free);
    };
    // A real 512-bit pair, made here (fast at that size).
    EVP_PKEY* small = nullptr;
    {
        // The 512-bit key is made here because no shared key is that small. The key that comes out
        // is handed to smallKey below.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        ASSERT_GT(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512), 0);
        ASSERT_EQ(EVP_PKEY_keygen(ctx, &small), 1);
        EVP_PKEY_CTX_free(ctx);
    }
    const Pkey smallKey(small);
    const Bn n2048 = modulusOf(s_server->pkey());
    const Bn f4 = word(65537);
    struct Case {
        const char* what;
        Pkey key;
        std::string error;
        std::string line;  // the refusal's line, when refused
    };
    std::vector<Case> cases;
    cases.push_back({"512-bit modulus", readRsaPublicPem(rsaPublicPem(smallKey.get())),
                     "unsupported:unsupported public key", "(modulus 512 bits, exponent 17 bits)"});
    cases.push_back({"1024-bit modulus", readRsaPublicPem(rsaPublicPem(s_client->pkey())),
                     "corrupt:bad peer key", ""});
    // 2^4095 + 1 has 4096 bits, the top of the allowed range, so the key passes and the case fails
    // later on the unreadable DH text.
    cases.push_back({"4096-bit modulus", rsaPublicFromNumbers(power2plus(4095, 1).get(), f4.get()),
                     "corrupt:bad peer key", ""});
    // 2^8191 + 1 has 8192 bits, above 4096, so it is refused before the DH text is read.
    cases.push_back({"8192-bit modulus", rsaPublicFromNumbers(power2plus(8191, 1).get(), f4.get()),
                     "unsupported:unsupported public key",
                     "(modulus 8192 bits, exponent 17 bits)"});
    cases.push_back({"exponent 2^32 - 1",
                     rsaPublicFromNumbers(n2048.get(), word(0xFFFFFFFFul).get()),
                     "corrupt:bad peer key", ""});
    // 2^32 is 33 bits long yet accepted, so the bound is on the exponent's value, at most 2^32,
    // not on its bit count. 2^32 + 1 is refused and logged as 33 bits.
    cases.push_back({"exponent 2^32", rsaPublicFromNumbers(n2048.get(), power2plus(32, 0).get()),
                     "corrupt:bad peer key", ""});
    cases.push_back(
        {"exponent 2^32 + 1", rsaPublicFromNumbers(n2048.get(), power2plus(32, 1).get()),
         "unsupported:unsupported public key", "(modulus 2048 bits, exponent 33 bits)"});
    cases.push_back(
        {"3071-bit exponent", rsaPublicFromNumbers(n2048.get(), power2plus(3070, 1).get()),
         "unsupported:unsupported public key", "(modulus 2048 bits, exponent 3071 bits)"});
    // A peer built without an RSA key supplies the other init fields. Each case then puts its own
    // RSA public key text in.
    EvpPeer model(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.key);
        NS_UTL::RateLimitedLine::resetAll();
        NS_CORE::testing::LogRecorder log;
        InitMessage m = model.initFields();
        // The DH text cannot be read, so any RSA key that passes the size check ends in "bad peer
        // key". A size refusal shows that it came first.
        m.dh = "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n";
        m.rsa = rsaPublicPem(c.key.get());
        CipherChannel channel(serverConfig(CipherGcm128));
        // The channel's own init is pulled and dropped, as it would be sent before the peer's
        // bytes arrive.
        channel.txPull();
        NS_CORE::AssertCapture checks;
        std::int32_t n = 0;
        EXPECT_FALSE(channel.rxPush(buf(m.bytes()), n));
        EXPECT_EQ(channel.errorText(), c.error);
        EXPECT_EQ(checks.count(), 0u);
        // Refusal lines are counted by their prefix, so an accepted key must log none and a
        // refused one exactly one.
        const int refusals = log.count(NS_CORE::LOG_WARN, "refusing peer key (");
        EXPECT_EQ(refusals, c.line.empty() ? 0 : 1);
        if (!c.line.empty()) {
            EXPECT_EQ(log.count(NS_CORE::LOG_WARN, c.line), 1);
        }
    }
}

// A failed handshake dumps only a capped part of the peer's bytes, and says how much it left out.
TEST_F(ChannelTest, PeerBytesInTheLogAreCapped) {
    RSAWrapper peerKey = s_client->clone();
    // The peer offers mask 0x4 against the channel's gcm128-only policy, which leads to "no cipher
    // match", the failure whose LOG_CRIT line shows the peer's bytes.
    EvpPeer peer(peerKey.pkey(), 0x4);
    InitMessage m = peer.initFields();
    // 60000 bytes of extra data make the init far longer than the kMaxLoggedPeerBytes cap of 256.
    m.extra = std::string(60000, '\n');
    const std::string wire = m.bytes();
    CipherChannel channel(CipherChannel::Config{CipherPolicy({CipherGcm128}, {CipherGcm128})});
    NS_CORE::testing::LogRecorder logs;
    NS_CORE::AssertCapture checks;
    std::int32_t n = 0;
    EXPECT_FALSE(channel.rxPush(buf(wire), n));
    EXPECT_EQ(channel.errorText(), "unsupported:no cipher match");
    std::size_t logged = 0;
    for (const auto& line : logs.lines()) logged += line.text.size();
    // All recorded log text together stays under 2500 bytes, although the peer sent more than
    // 60000.
    EXPECT_LT(logged, 2500u);
    // For a wire of W bytes, the line reads "W - 256 of W bytes not shown". For example, W = 60500
    // gives "60244 of 60500".
    EXPECT_EQ(logs.count(NS_CORE::LOG_CRIT, NS_CORE::format("\n... %d of %d bytes not shown",
                                                            static_cast<int>(wire.size()) - 256,
                                                            static_cast<int>(wire.size()))),
              1);
}

// Down is final: nothing is taken any more, and a push says so instead of queueing bytes that
// could never leave.
TEST_F(ChannelTest, DownIsFinal) {
    CipherChannel server(serverConfig(CipherGcm128));
    CipherChannel client(clientConfig());
    std::string a, b;
    pump(server, client, a, b);
    ASSERT_TRUE(client.isUp());
    ASSERT_TRUE(server.txPush(GBufView(std::string("kept"))));
    std::string records = drain(server);
    // Flipping the last byte changes record data, not a header, so the channel reads the record
    // whole and then fails to authenticate it.
    records[records.size() - 1] ^= 1;  // a record whose ciphertext fails authentication

    NS_CORE::testing::LogRecorder logs;
    NS_CORE::AssertCapture checks;
    std::int32_t n = -1;
    // The failed record takes the client Down with one check report. That report is cleared so the
    // calls below are counted alone.
    EXPECT_FALSE(client.rxPush(buf(records), n));
    EXPECT_EQ(client.errorText(), "corrupt:failed pushing ciphertext");
    EXPECT_EQ(checks.count(), 1u);
    checks.clear();

    // txPush on a Down channel returns false without a check report.
    EXPECT_FALSE(client.txPush(GBufView(std::string("never sent"))));
    EXPECT_EQ(checks.count(), 0u);
    EXPECT_FALSE(client.hasTxCipherText());
    EXPECT_EQ(client.txCipherTextSize(), 0);
    EXPECT_TRUE(client.txPull().empty());
    EXPECT_FALSE(client.rxPush(buf("more"), n));
    GUniqueBuf out(10);
    client.rxPull(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(client.rxPlainTextSize(), 0);
    // Five reports come from the refused calls after the failure. txPush and the plain state
    // accessors add none.
    EXPECT_EQ(checks.count(), 5u);  // every refused operation but txPush and the accessors
    EXPECT_EQ(client.errorText(), "corrupt:failed pushing ciphertext");

    // A handshake failure is as final.
    CipherChannel early(clientConfig());
    // 32 bytes of 'x' fill exactly kInitHeaderSize. That is enough to read a wrong magic, so the
    // channel goes Down in the first push.
    EXPECT_FALSE(early.rxPush(buf(std::string(32, 'x')), n));
    EXPECT_EQ(early.errorText(), "corrupt:Init validation failed");
    EXPECT_FALSE(early.txPush(GBufView(std::string("queued?"))));
}

// Plaintext handed over before Up is held up to the documented bound: a push past it is
// refused (nothing of it kept, the channel still usable), and what was held arrives whole.
TEST_F(ChannelTest, PlaintextQueuedBeforeUpIsBounded) {
    // kLimit is 4 MiB. The cases probe it exactly: two halves fill it, and one byte more is
    // refused.
    constexpr std::int64_t kLimit = CipherChannel::kMaxQueuedPlainText;
    struct Case {
        const char* what;
        std::vector<std::int64_t> pushes;
        std::vector<bool> accepted;
    } cases[] = {
        {"up to the bound", {kLimit / 2, kLimit / 2}, {true, true}},
        {"one byte past it", {kLimit, 1}, {true, false}},
        {"one large push", {kLimit + 1, 10}, {false, true}},
        {"a refused push leaves room for a smaller one", {kLimit - 5, 6, 5}, {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CipherChannel server(serverConfig(CipherRaw));
        CipherChannel client(clientConfig());
        std::string expected;
        // Each piece has its own pattern seed, so a dropped or reordered piece would change the
        // received text.
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            const std::string piece =
                patterned(static_cast<std::size_t>(c.pushes[i]), static_cast<int>(i));
            // Whether each push is taken depends on the total already queued. After kLimit - 5, a
            // push of 6 would reach kLimit + 1 and is refused, while 5 reaches kLimit exactly and
            // fits.
            EXPECT_EQ(server.txPush(GBufView(piece)), c.accepted[i]) << i;
            if (c.accepted[i]) expected += piece;
            // A refused push leaves the channel in AwaitInit, so it can still complete the
            // handshake.
            EXPECT_EQ(server.state(), CipherChannel::AwaitInit);
        }
        std::string serverGot, clientGot;
        pump(server, client, serverGot, clientGot);
        ASSERT_TRUE(client.isUp());
        // The comparison uses EXPECT_TRUE so that a failure prints only the two sizes, not strings
        // of megabytes.
        EXPECT_TRUE(clientGot == expected) << clientGot.size() << " of " << expected.size();
    }
}

// A peer that fails the same way on every reconnect keeps every check report (the counts stay
// true) but only a burst of log lines per site; the first failure after the window writes one
// summary with the count held back.
TEST_F(ChannelTest, RepeatedPeerFailuresAreReportedButTheirLinesLimited) {
    RSAWrapper peerKey = s_client->clone();
    // Three attempts beyond the burst at each site, so exactly three reports per site go without a
    // log line.
    constexpr int kAttempts = NS_CORE::RateLimitedCheck::kBurst + 3;
    NS_CORE::ManualMonotonicClock clock;
    NS_CORE::testing::LogRecorder logs;
    test::CheckRecorder checks;
    // Each attempt is a new channel, so the counts below come from the rate-limited sites, not
    // from any one channel.
    auto attempt = [&](std::uint32_t mask, const std::string& priority) {
        EvpPeer peer(peerKey.pkey(), mask);
        InitMessage m = peer.initFields();
        m.priority = priority;
        CipherChannel channel(CipherChannel::Config{CipherPolicy({CipherGcm128}, {CipherGcm128})});
        std::int32_t n = 0;
        EXPECT_FALSE(channel.rxPush(buf(m.bytes()), n));
    };
    const std::string noMatch =
        "no cipher match - local=(supported:gcm128, priority:gcm128,), remote=(supported:raw, "
        "priority:-)";
    for (int i = 0; i < kAttempts; ++i) {
        attempt(0x4, std::string(4, '\0'));          // no common cipher
        // Two failure kinds alternate. Each of their sites must keep its own count and its own
        // burst.
        attempt(0x8, std::string("\x09\0\0\0", 4));  // unknown ids: invalid policy
    }
    // Every attempt is reported, and only the last three of the no-match reports are quiet.
    EXPECT_EQ(checks.count(noMatch), kAttempts);
    EXPECT_EQ(checks.quiet(noMatch), 3);
    // The LOG_CRIT lines of the no-match site stop at the burst size.
    EXPECT_EQ(logs.count(NS_CORE::LOG_CRIT, "CRYPT::CipherChannel::handleInit - "),
              NS_CORE::RateLimitedCheck::kBurst);
    for (const char* message : {"invalid cipher policy", "9", "3"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(checks.count(message), kAttempts);
        EXPECT_EQ(checks.quiet(message), 3);
    }

    // The clock is moved past the whole window, so the next failure at the site is logged again.
    clock.advanceMs(NS_CORE::RateLimitedCheck::kWindowSeconds * 1000);
    logs.clear();
    attempt(0x4, std::string(4, '\0'));
    // The first failure after the window logs one summary line with the three held-back reports,
    // besides its own line.
    EXPECT_EQ(logs.count(NS_CORE::LOG_CRIT, "(CHECKF) [3 more times in 60 seconds]"), 1);
    EXPECT_EQ(logs.count(NS_CORE::LOG_CRIT, "CRYPT::CipherChannel::handleInit - "), 1);
    // The quiet count stays at 3: the summary does not reset what was held back before.
    EXPECT_EQ(checks.quiet(noMatch), 3);
}

// The example of the header's opening comment: two channels straight across, the server with
// a key that the client checks by fingerprint.
TEST_F(ChannelTest, HeaderExample) {
    RSAWrapper key = s_server->clone();
    const std::string fingerprint = key.fingerprint();

    NS_CRYPT::CipherChannel::Config serverConfig{
        NS_CRYPT::CipherPolicy({NS_CRYPT::CipherGcm128}, {NS_CRYPT::CipherGcm128})};
    serverConfig.setRsaKey(std::move(key));  // signs the handshake
    NS_CRYPT::CipherChannel::Config clientConfig{
        NS_CRYPT::CipherPolicy({}, {NS_CRYPT::CipherGcm128})};
    clientConfig.setFingerprint(NS_CRYPT::FingerprintCheck{
        fingerprint, false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
    NS_CRYPT::CipherChannel server(std::move(serverConfig));
    NS_CRYPT::CipherChannel client(std::move(clientConfig));

    server.txPush(GBufView(std::string("hello")));  // queued until Up
    std::int32_t plain = 0;
    // What one end pulls travels to the other (over a socket in real use).
    client.rxPush(GConstBuf(server.txPull()), plain);  // server's init
    // The client holds no RSA key, so the server needs no client signature and goes Up on the
    // client's init alone.
    server.rxPush(GConstBuf(client.txPull()), plain);  // client's init: server Up
    // The server's output is its signature and then the queued "hello" record. The client goes Up
    // on the signature and reads the record in the same pass.
    while (server.hasTxCipherText())                   // its signature, then the records: client Up
        client.rxPush(GConstBuf(server.txPull()), plain);
    GUniqueBuf out(client.rxPlainTextSize());
    client.rxPull(out);

    EXPECT_TRUE(server.isUp());
    EXPECT_TRUE(client.isUp());
    EXPECT_EQ(str(out), "hello");
    EXPECT_EQ(client.remoteFingerprint(), fingerprint);
}

}  // namespace
}  // namespace NS_CRYPT
