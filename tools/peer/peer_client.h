// The test peer's connection: it plays the video-management server that connects to the
// bridge. It reads the bridge's start magic, runs the encrypted channel in the connecting role
// (or speaks plain bytes after the raw magic or with no magic), and frames hellos, payload
// headers and heartbeats with its own few lines of code, independent of the bridge's payload
// connection, so that a misreading of the format cannot hide on both ends.
//
// Single-threaded and non-blocking: pump() does all socket work that is possible now. A
// program polls fd() (wantsWrite() tells whether to poll for writing); in-process tests call
// pump() from their own loop.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "crypt_cipherchannel.h"
#include "crypt_rsawrapper.h"

namespace NS_PEER {

struct Payload {
    std::uint32_t type = 0;
    std::string data1, data2, data3;
};

class PeerClient {
public:
    enum class Mode { Unknown, Legacy, Raw, Encrypted };
    enum class State { Closed, AwaitMagic, AwaitHello, Up, Down };

    static constexpr std::uint32_t kInitialMagic = 0xddbb99cc;
    static constexpr std::uint32_t kEncryptMagic = 0x20406080;
    static constexpr std::uint32_t kRawMagic = 0x20406081;
    static constexpr std::uint16_t kHeaderMarker = 0x5005;
    static constexpr std::size_t kHelloSize = 24;
    static constexpr std::size_t kHeaderSize = 15;
    // The largest payload this peer accepts; a header announcing more ends the link.
    static constexpr std::uint64_t kMaxPayloadBytes = 256ull * 1024 * 1024;

    struct Options {
        std::uint32_t version = 1;
        std::uint32_t minVersion = 1;
        std::uint32_t helloAddress = 0;  // network byte order, as in the hello
        // The key this peer signs its handshake with; empty: the handshake carries no key.
        std::shared_ptr<const NS_CRYPT::RSAWrapper> key;
        // When set, the bridge's key must have this fingerprint.
        std::string expectedFingerprint;
    };

    explicit PeerClient(Options options);
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    // Connects (blocking, then non-blocking) from bindAddress (empty: any) to address:port.
    bool connect(const std::string& address, int port, const std::string& bindAddress = "");
    // Reads, decrypts, parses and writes whatever can be done without waiting. False once the
    // link is down (error() says why).
    bool pump();
    // Closes the socket at once.
    void close();

    // Queued until the link allows it (the hello goes first); false once down.
    bool sendPayload(std::uint32_t type, const std::string& data1, const std::string& data2 = "",
                     const std::string& data3 = "");
    bool sendHeartbeat();
    // Raw bytes above the channel, unframed: lets tests send a broken hello or header.
    bool sendRaw(const std::string& bytes);

    int fd() const { return d_fd; }
    State state() const { return d_state; }
    Mode mode() const { return d_mode; }
    bool isUp() const { return d_state == State::Up; }
    bool wantsWrite() const { return !d_out.empty(); }
    const std::string& error() const { return d_error; }
    // The link went down because the bridge closed or reset the connection, not because this
    // end refused something (the bridge's key, its records).
    bool closedByBridge() const { return d_closed_by_bridge; }
    // The bridge's hello: version and host address text.
    std::uint32_t remoteVersion() const { return d_remote_version; }
    const std::string& remoteHelloAddress() const { return d_remote_address; }
    std::string remoteFingerprint() const;

    // Payloads received (heartbeats are counted, not queued).
    std::deque<Payload>& inbox() { return d_inbox; }
    std::uint64_t heartbeatsReceived() const { return d_heartbeats; }
    std::uint64_t bytesSent() const { return d_bytes_sent; }
    std::uint64_t plainBytesReceived() const { return d_plain_received; }
    // Bytes written to the socket that the bridge's host has not yet taken (SIOCOUTQ).
    int unacknowledgedBytes() const;

    static const char* modeName(Mode mode);
    static std::string helloBytes(std::uint32_t magic, std::uint32_t version,
                                  std::uint32_t minVersion, std::uint32_t address);
    static std::string headerBytes(std::uint8_t type, std::uint32_t size1, std::uint32_t size2,
                                   std::uint32_t size3);

private:
    bool fail(std::string why);
    bool failClosedByBridge(std::string why);
    bool readSocket();
    bool flush();
    bool startMode(const std::string& magic);
    bool takePlain(const std::string& bytes);
    bool parsePlain();
    bool writePlain(const std::string& bytes);
    bool moveChannelOutput();

    Options d_options;
    int d_fd = -1;
    State d_state = State::Closed;
    Mode d_mode = Mode::Unknown;
    std::string d_error;
    bool d_closed_by_bridge = false;
    std::unique_ptr<NS_CRYPT::CipherChannel> d_channel;
    std::string d_magic;    // start bytes read so far
    std::string d_plain;    // plaintext not parsed yet
    std::string d_pending;  // plaintext written before the mode is known
    std::string d_out;      // bytes for the socket
    std::uint32_t d_remote_version = 0;
    std::string d_remote_address;
    std::deque<Payload> d_inbox;
    std::uint64_t d_heartbeats = 0;
    std::uint64_t d_bytes_sent = 0;
    std::uint64_t d_plain_received = 0;
};

}  // namespace NS_PEER
