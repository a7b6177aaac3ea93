// An authenticated encrypted channel over any ordered byte stream, as a pure byte transformer:
// Diffie-Hellman key agreement, RSA-signed handshake with fingerprint check, cipher
// negotiation, then AES-128-GCM or framed cleartext records. Both ends run the same code.
//
// Use: pull the own init message with txPull() and send it; feed every received byte to
// rxPush(); after each call send what txPull() gives while hasTxCipherText(). Plaintext goes
// in with txPush() (queued until Up) and comes out with rxPull(). Any failure makes the
// channel Down for good; errorText() tells why.
//
// Example (crypt_cipherchannel_test.cpp, ChannelTest.HeaderExample):
//     NS_CRYPT::CipherChannel::Config serverConfig{
//         NS_CRYPT::CipherPolicy({NS_CRYPT::CipherGcm128}, {NS_CRYPT::CipherGcm128})};
//     serverConfig.setRsaKey(std::move(key));  // signs the handshake
//     NS_CRYPT::CipherChannel::Config clientConfig{
//         NS_CRYPT::CipherPolicy({}, {NS_CRYPT::CipherGcm128})};
//     clientConfig.setFingerprint(NS_CRYPT::FingerprintCheck{
//         fingerprint, false, NS_CRYPT::FingerprintPolicy::Reject, nullptr});
//     NS_CRYPT::CipherChannel server(std::move(serverConfig));
//     NS_CRYPT::CipherChannel client(std::move(clientConfig));
//
//     server.txPush(GBufView(std::string("hello")));  // queued until Up
//     std::int32_t plain = 0;
//     // What one end pulls travels to the other (over a socket in real use).
//     client.rxPush(GConstBuf(server.txPull()), plain);  // server's init
//     server.rxPush(GConstBuf(client.txPull()), plain);  // client's init: server Up
//     while (server.hasTxCipherText())  // its signature, then the records: client Up
//         client.rxPush(GConstBuf(server.txPull()), plain);
//     GUniqueBuf out(client.rxPlainTextSize());
//     client.rxPull(out);  // "hello"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_bufview.h"
#include "core_constbuf.h"
#include "core_uniquebuf.h"
#include "crypt_cipherpolicy.h"
#include "crypt_cipherstream.h"
#include "crypt_decipherstream.h"
#include "crypt_evppkey.h"
#include "crypt_rsawrapper.h"

namespace NS_CRYPT {

class CipherChannel {
public:
    using CipherPolicy = NS_CRYPT::CipherPolicy;
    using FingerprintPolicy = NS_CRYPT::FingerprintPolicy;
    using FingerprintCheck = NS_CRYPT::FingerprintCheck;
    using Config = CipherChannelConfig;
    using Cipher = CipherId;

    enum State : std::int32_t { AwaitInit = 0, AwaitSignature = 1, Up = 2, Down = 3 };
    enum Error : std::int32_t {
        ErrorNone = 0,
        Corrupt = 1,
        Unsupported = 2,
        Signature = 3,
        Fingerprint = 4
    };

    // Handshake wire constants (little-endian on the wire).
    static constexpr std::uint32_t kInitMagic = 0x32132100;
    static constexpr std::uint32_t kSignatureMagic = 0x3213210f;
    static constexpr std::int32_t kInitHeaderSize = 32;
    static constexpr std::int32_t kTrailerSize = 4;
    static constexpr std::int64_t kMaxInitBody =
        102400;  // dhLen + pubLen + extraLen must stay below
    static constexpr std::int32_t kSignatureHeaderSize = 8;
    static constexpr std::uint32_t kMaxSignature = 1023;
    static constexpr std::int32_t kHashSize = 64;  // SHA-512
    // Peer bytes shown in a log line at most, so that a peer cannot flood the log.
    static constexpr std::int32_t kMaxLoggedPeerBytes = 256;
    // Plaintext held before Up at most (4 MiB). A payload link sends only its hello and perhaps
    // a heartbeat before the handshake ends, far below this; the bound keeps a writer whose
    // peer never completes the handshake from growing the queue without end.
    static constexpr std::int64_t kMaxQueuedPlainText = std::int64_t{4} << 20;

    // Builds the own init message at once (pending for txPull); state AwaitInit.
    explicit CipherChannel(Config config);
    ~CipherChannel();
    CipherChannel(const CipherChannel&) = delete;
    CipherChannel& operator=(const CipherChannel&) = delete;

    State state() const { return d_state; }
    bool isUp() const { return d_state == Up; }
    bool isDown() const { return d_state == Down; }

    // Feeds received bytes; plainText := plaintext bytes that became available in this call.
    // False: the channel is Down.
    bool rxPush(GConstBuf data, std::int32_t& plainText);
    // Plaintext waiting to be pulled (0 unless Up).
    std::int32_t rxPlainTextSize() const;
    // Fills out from the plaintext, cutting it down first to what is available (to 0 when
    // nothing is). Not Up: reported, out cut to 0.
    void rxPull(GUniqueBuf& out);
    std::uint64_t rxPlainTextDelivered() const { return d_rx_delivered; }

    // Up: encrypts now (a refusal takes the channel Down and returns false). Before Up: queued
    // and sent right after the handshake; a push that would take the queue past
    // kMaxQueuedPlainText is refused with false and nothing of it queued (the channel stays as
    // it is). Down: refused with false, nothing queued.
    bool txPush(const void* data, std::int32_t length);
    bool txPush(GBufView plain) { return txPush(plain.data(), plain.size()); }
    // Whether txPull has bytes (handshake bytes before Up, records once Up).
    bool hasTxCipherText() const;
    std::int32_t txCipherTextSize() const;
    // Before Up: all pending handshake bytes. Up: the oldest queued record, else the open
    // record closed now. plainTextPulled := plaintext bytes that piece carried.
    GUniqueBuf txPull();
    GUniqueBuf txPull(std::int32_t& plainTextPulled);

    Error error() const { return d_error; }
    // "<kind>:<text>", for example "corrupt:Init validation failed".
    std::string errorText() const;
    static std::string errorName(Error error);

    // The selected cipher id (CipherNone until the peer's init message is accepted).
    int cipher() const { return d_cipher; }
    // The peer key's fingerprint; empty until a peer key arrived.
    const std::string& remoteFingerprint() const { return d_remote_fingerprint; }
    const Config& config() const { return d_config; }

    // The check of the peer's public key text against the configured fingerprint settings;
    // peerFingerprint := the text's fingerprint (empty for an empty text). A text already read
    // comes with its fingerprint (known), which is then not worked out again.
    static bool checkRemotePublicKey(const FingerprintCheck& check, GBufView keyText,
                                     std::string& peerFingerprint,
                                     const std::string* known = nullptr);
    // 16 key bytes: secret[i] XOR hash[i] while the secret lasts, hash[i] after it.
    static GUniqueBuf deriveKey(GBufView secret, GBufView hash);

private:
    bool fail(Error error, const char* text);
    bool handleInit();
    bool handleSignature();
    bool setUp();
    void dropReceived(std::int32_t n);

    State d_state = AwaitInit;
    Config d_config;

    // Handshake, sending side.
    EvpPkey d_own_dh;
    GUniqueBuf d_own_hash;
    std::vector<GUniqueBuf> d_queued;
    std::int64_t d_queued_bytes = 0;  // held in d_queued
    GUniqueBuf d_pending;

    // Handshake, receiving side.
    GUniqueBuf d_received;
    GUniqueBuf d_h2;
    RSAWrapper d_peer_key;

    int d_cipher = CipherNone;
    std::string d_remote_fingerprint;

    std::unique_ptr<CipherStream> d_tx;
    std::unique_ptr<DecipherStream> d_rx;

    Error d_error = ErrorNone;
    std::string d_error_text;
    std::uint64_t d_rx_delivered = 0;
};

}  // namespace NS_CRYPT
