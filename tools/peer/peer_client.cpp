/*
 * A non-blocking IPv4 TCP client for a bridge protocol with three wire modes and framed payloads.
 * connect() queues a hello in d_pending, and pump() then drives all I/O by flushing d_out,
 * reading, and flushing again. The first four bytes received choose the mode: Encrypted sends
 * everything through a CipherChannel, Raw passes bytes as they are, and Legacy treats those bytes
 * as the start of the bridge's hello. Decoded bytes collect in d_plain, where parsePlain checks
 * the hello and then splits frames into d_inbox. Any error moves the client to State::Down, and
 * only the first reason is kept.
 */
#include "peer_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core_constbuf.h"
#include "core_uniquebuf.h"

namespace NS_PEER {

namespace {

// Appends v least significant byte first, so 0x12345678 becomes the bytes 78 56 34 12.
void putLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reverses putLe32 by folding bytes 3 down to 0, so 78 56 34 12 reads back as 0x12345678.
std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    return v;
}

}  // namespace

PeerClient::PeerClient(Options options) : d_options(std::move(options)) {}

PeerClient::~PeerClient() { close(); }

const char* PeerClient::modeName(Mode mode) {
    switch (mode) {
        case Mode::Legacy:
            return "Legacy";
        case Mode::Raw:
            return "Raw";
        case Mode::Encrypted:
            return "Encrypted";
        default:
            return "Unknown";
    }
}

// Builds a 24-byte hello: magic, version and minVersion as little-endian words, four address
// bytes, and eight zero bytes.
std::string PeerClient::helloBytes(std::uint32_t magic, std::uint32_t version,
                                   std::uint32_t minVersion, std::uint32_t address) {
    std::string out;
    putLe32(out, magic);
    putLe32(out, version);
    putLe32(out, minVersion);
    // The address is in network byte order: its octets in dotted order.
    out.append(reinterpret_cast<const char*>(&address), 4);
    out.append(8, '\0');
    return out;
}

// Builds a 15-byte frame header: the marker low byte first, one type byte, then three
// little-endian sizes that give the lengths of the three data parts that follow.
std::string PeerClient::headerBytes(std::uint8_t type, std::uint32_t size1, std::uint32_t size2,
                                    std::uint32_t size3) {
    std::string out;
    out.push_back(static_cast<char>(kHeaderMarker & 0xff));
    out.push_back(static_cast<char>(kHeaderMarker >> 8));
    out.push_back(static_cast<char>(type));
    putLe32(out, size1);
    putLe32(out, size2);
    putLe32(out, size3);
    return out;
}

// Calling close() first lets one object reconnect. Each failure goes through fail(), so the client
// is left Down with a reason.
bool PeerClient::connect(const std::string& address, int port, const std::string& bindAddress) {
    close();
    d_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (d_fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Binding before connect fixes the local source address. An empty bindAddress leaves the
    // choice to the kernel.
    if (!bindAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1)
            return fail("bad bind address " + bindAddress);
        if (::bind(d_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return fail(std::string("bind: ") + std::strerror(errno));
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &remote.sin_addr) != 1)
        return fail("bad address " + address);
    if (::connect(d_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));
    // The connect above blocks. The socket becomes non-blocking only afterwards, so pump() can
    // return on EAGAIN. TCP_NODELAY sends small frames without waiting to batch them.
    int one = 1;
    ::setsockopt(d_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(d_fd, F_SETFL, ::fcntl(d_fd, F_GETFL) | O_NONBLOCK);
    // Clears every piece of per-connection state, so nothing from a previous session leaks into
    // the new one.
    d_state = State::AwaitMagic;
    d_mode = Mode::Unknown;
    d_error.clear();
    d_closed_by_bridge = false;
    d_magic.clear();
    d_plain.clear();
    d_out.clear();
    d_channel.reset();
    // The hello is the first thing on the payload level; it leaves once the mode is known.
    d_pending =
        helloBytes(kInitialMagic, d_options.version, d_options.minVersion, d_options.helloAddress);
    return true;
}

// Leaves a Down state unchanged, so a close after a failure keeps the error and the
// closed-by-bridge flag readable.
void PeerClient::close() {
    if (d_fd >= 0) ::close(d_fd);
    d_fd = -1;
    if (d_state != State::Down) d_state = State::Closed;
}

// Only the first failure's reason is stored. Later calls while already Down just close again and
// return false, so callers can write `return fail(...)`.
bool PeerClient::fail(std::string why) {
    if (d_state != State::Down) d_error = std::move(why);
    d_state = State::Down;
    if (d_fd >= 0) ::close(d_fd);
    d_fd = -1;
    return false;
}

// The flag is set only if the bridge's close is the first failure, not one that follows an earlier
// local error.
bool PeerClient::failClosedByBridge(std::string why) {
    if (d_state != State::Down) d_closed_by_bridge = true;
    return fail(std::move(why));
}

// The first flush sends output queued by callers. The second sends output created while reading,
// such as ciphertext the channel made in answer to received data.
bool PeerClient::pump() {
    if (d_state == State::Down || d_fd < 0) return false;
    if (!flush()) return false;
    if (!readSocket()) return false;
    return flush();
}

// Reads until the socket would block, so one pump drains everything that is available. Each chunk
// is decoded and any reply is flushed before the next recv.
bool PeerClient::readSocket() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(d_fd, buffer, sizeof buffer, 0);
        if (n == 0) return failClosedByBridge("closed by the bridge");
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == EINTR) continue;
            // A reset, like an orderly EOF, counts as the bridge closing the connection. Other
            // errors are local failures.
            if (errno == ECONNRESET)
                return failClosedByBridge(std::string("recv: ") + std::strerror(errno));
            return fail(std::string("recv: ") + std::strerror(errno));
        }
        std::string chunk(buffer, static_cast<std::size_t>(n));
        // The magic may arrive split across reads. For example, a 2-byte chunk adds 2 bytes and
        // continues. A following 6-byte chunk completes the magic with 2 bytes and passes the
        // other 4 on to takePlain.
        if (d_state == State::AwaitMagic) {
            const std::size_t need = 4 - d_magic.size();
            d_magic += chunk.substr(0, need);
            chunk.erase(0, need);
            if (d_magic.size() < 4) continue;
            if (!startMode(d_magic)) return false;
        }
        if (!chunk.empty() && !takePlain(chunk)) return false;
        if (!flush()) return false;
    }
}

// Chooses the mode from the magic and then moves the pending hello onto the wire in the form that
// mode needs.
bool PeerClient::startMode(const std::string& magic) {
    const std::uint32_t value = le32(magic.data());
    d_state = State::AwaitHello;
    if (value == kEncryptMagic) {
        d_mode = Mode::Encrypted;
        // The cipher policy allows only GCM-128. A key is installed only when one is present and
        // non-empty, and an expected fingerprint, if configured, is checked with the Reject
        // policy.
        NS_CRYPT::CipherChannel::Config config{
            NS_CRYPT::CipherPolicy({}, {NS_CRYPT::CipherGcm128})};
        if (d_options.key && !d_options.key->empty() && !config.setRsaKey(d_options.key->clone()))
            return fail("the peer key was refused");
        if (!d_options.expectedFingerprint.empty())
            config.setFingerprint(NS_CRYPT::FingerprintCheck{d_options.expectedFingerprint, false,
                                                             NS_CRYPT::FingerprintPolicy::Reject,
                                                             nullptr});
        d_channel = std::make_unique<NS_CRYPT::CipherChannel>(std::move(config));
        // Ships whatever the new channel has already produced. Only after that does the hello go
        // through the channel as plaintext.
        if (!moveChannelOutput()) return false;
        std::string pending;
        pending.swap(d_pending);
        return writePlain(pending);
    }
    if (value == kRawMagic) {
        d_mode = Mode::Raw;
    } else if (value == kInitialMagic) {
        // No start magic: these four bytes already open the bridge's hello.
        d_mode = Mode::Legacy;
        // Seeds d_plain so parsePlain sees a complete hello once the remaining bytes arrive.
        d_plain = magic;
    } else {
        return fail("unknown start magic 0x" + [&] {
            char text[16];
            std::snprintf(text, sizeof text, "%08x", value);
            return std::string(text);
        }());
    }
    // In Raw and Legacy modes the pending bytes go straight out as wire bytes.
    d_out += d_pending;
    d_pending.clear();
    return true;
}

// Receiving can make the channel produce ciphertext to send, so its output is moved to d_out
// before all available plaintext is pulled into d_plain.
bool PeerClient::takePlain(const std::string& bytes) {
    if (d_mode == Mode::Encrypted) {
        std::int32_t plain = 0;
        if (!d_channel->rxPush(GConstBuf(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                               plain))
            return fail("encrypted channel: " + d_channel->errorText());
        if (!moveChannelOutput()) return false;
        const std::int32_t available = d_channel->rxPlainTextSize();
        if (available > 0) {
            GUniqueBuf out(available);
            d_channel->rxPull(out);
            d_plain.append(out.chars(), static_cast<std::size_t>(out.size()));
            d_plain_received += static_cast<std::uint64_t>(out.size());
        }
    } else {
        d_plain += bytes;
        d_plain_received += bytes.size();
    }
    return parsePlain();
}

// Consumes the hello once, then every complete frame. Any partial frame is left in d_plain until
// more bytes arrive.
bool PeerClient::parsePlain() {
    std::size_t at = 0;
    if (d_state == State::AwaitHello) {
        if (d_plain.size() < kHelloSize) return true;
        const std::uint32_t magic = le32(d_plain.data());
        const std::uint32_t version = le32(d_plain.data() + 4);
        const std::uint32_t minVersion = le32(d_plain.data() + 8);
        if (magic != kInitialMagic) return fail("invalid hello magic");
        // The two version ranges must overlap. For example, with ours at version 5, min 3, a
        // remote at version 4, min 2 passes, but a remote at version 2 fails because 2 < 3.
        if (version < d_options.minVersion || d_options.version < minVersion)
            return fail("version mismatch");
        d_remote_version = version;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, d_plain.data() + 12, text, sizeof text);
        d_remote_address = text;
        d_state = State::Up;
        at = kHelloSize;
    }
    while (d_plain.size() - at >= kHeaderSize) {
        const char* h = d_plain.data() + at;
        const std::uint16_t marker = static_cast<std::uint16_t>(
            static_cast<std::uint8_t>(h[0]) | (static_cast<std::uint8_t>(h[1]) << 8));
        if (marker != kHeaderMarker) return fail("invalid payload header");
        // The sizes are widened to 64 bits so that the sum of three 32-bit sizes cannot overflow.
        const std::uint64_t size1 = le32(h + 3), size2 = le32(h + 7), size3 = le32(h + 11);
        const std::uint64_t total = size1 + size2 + size3;
        // The limit is checked before waiting for the body, so an oversized declared length fails
        // at once instead of being buffered.
        if (total > kMaxPayloadBytes) return fail("payload too large");
        if (d_plain.size() - at < kHeaderSize + total) break;
        const std::uint32_t type = static_cast<std::uint8_t>(h[2]);
        // Type 0 frames are heartbeats. They are counted and never queued.
        if (type == 0) {
            ++d_heartbeats;
        } else {
            Payload payload;
            payload.type = type;
            std::size_t p = at + kHeaderSize;
            payload.data1.assign(d_plain, p, size1);
            payload.data2.assign(d_plain, p + size1, size2);
            payload.data3.assign(d_plain, p + size1 + size2, size3);
            d_inbox.push_back(std::move(payload));
        }
        at += kHeaderSize + total;
    }
    // Drops the consumed prefix in one step rather than once per frame.
    d_plain.erase(0, at);
    return true;
}

// Before the mode is known, bytes wait in d_pending, and startMode later sends them in the right
// form.
bool PeerClient::writePlain(const std::string& bytes) {
    if (d_state == State::Down) return false;
    d_bytes_sent += bytes.size();
    if (d_mode == Mode::Unknown) {
        d_pending += bytes;
        return true;
    }
    if (d_mode == Mode::Encrypted) {
        if (!d_channel->txPush(bytes.data(), static_cast<std::int32_t>(bytes.size())))
            return fail("encrypted channel refused data: " + d_channel->errorText());
        return moveChannelOutput();
    }
    d_out += bytes;
    return true;
}

// A channel that has gone down fails the client. Otherwise all of its pending ciphertext pieces
// are appended to d_out.
bool PeerClient::moveChannelOutput() {
    if (d_channel->isDown()) return fail("encrypted channel: " + d_channel->errorText());
    while (d_channel->hasTxCipherText()) {
        GUniqueBuf piece = d_channel->txPull();
        d_out.append(piece.chars(), static_cast<std::size_t>(piece.size()));
    }
    return true;
}

// Partial sends drop only the bytes that were sent. EAGAIN leaves the rest for the next pump.
bool PeerClient::flush() {
    while (!d_out.empty() && d_fd >= 0) {
        // MSG_NOSIGNAL makes a broken pipe return EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(d_fd, d_out.data(), d_out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == EINTR) continue;
            if (errno == ECONNRESET || errno == EPIPE)
                return failClosedByBridge(std::string("send: ") + std::strerror(errno));
            return fail(std::string("send: ") + std::strerror(errno));
        }
        d_out.erase(0, static_cast<std::size_t>(n));
    }
    // A failure recorded while decoding or sending shows up here as false.
    return d_state != State::Down;
}

// The type is narrowed to one byte, so 256 goes out as 0, which parsePlain on this side would read
// as a heartbeat.
bool PeerClient::sendPayload(std::uint32_t type, const std::string& data1, const std::string& data2,
                             const std::string& data3) {
    std::string bytes = headerBytes(
        static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(data1.size()),
        static_cast<std::uint32_t>(data2.size()), static_cast<std::uint32_t>(data3.size()));
    bytes += data1;
    bytes += data2;
    bytes += data3;
    return writePlain(bytes) && flush();
}

bool PeerClient::sendHeartbeat() { return writePlain(headerBytes(0, 0, 0, 0)) && flush(); }

bool PeerClient::sendRaw(const std::string& bytes) { return writePlain(bytes) && flush(); }

// Empty unless the Encrypted mode created a channel.
std::string PeerClient::remoteFingerprint() const {
    return d_channel ? d_channel->remoteFingerprint() : std::string();
}

// Adds the kernel's unacknowledged send queue (SIOCOUTQ) to the bytes still waiting in d_out.
// Returns 0 when there is no socket or the ioctl fails.
int PeerClient::unacknowledgedBytes() const {
    int n = 0;
    if (d_fd < 0 || ::ioctl(d_fd, SIOCOUTQ, &n) != 0) return 0;
    return n + static_cast<int>(d_out.size());
}

}  // namespace NS_PEER
