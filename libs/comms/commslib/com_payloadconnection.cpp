/*
 * Frames typed payloads of up to three parts over an EncryptedTcpConnection, whose mode, key and
 * peer-fingerprint check come from EncryptionPolicy. setConnection creates the transport, starts
 * its transfer timer and sends a hello. From then on every read is asked for through request,
 * which sets d_waiting_for and d_expected before asking the transport for exactly that many bytes.
 * handleData checks each delivery against d_expected and then advances from Hello to Header, then
 * through the Data parts that have bytes, then back to Header. Parts longer than
 * kReceiveChunkBytes are gathered piece by piece in collectPiece. Payloads over the owner's limit
 * are read and dropped. Transports are detached and deleted on a later loop pass. Transfer-count
 * ticks drive heartbeats and the silence timeout.
 */
#include "com_payloadconnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "utl_inetinterfaces.h"
#include "utl_ratelimitedline.h"

namespace NS_COM {

// Per-category log levels, registered by name just below.
constinit NS_CORE::LogType s_log_com_tcpcon = NS_CORE::LOG_NORM;
constinit NS_CORE::LogType s_log_com_pload = NS_CORE::LOG_NORM;
constinit NS_CORE::LogType s_log_com_nwtok = NS_CORE::LOG_NORM;

namespace {

const NS_CORE::LibraryLogType s_register_tcpcon(s_log_com_tcpcon, "COM_TCPCON");
const NS_CORE::LibraryLogType s_register_pload(s_log_com_pload, "COM_PLOAD");
const NS_CORE::LibraryLogType s_register_nwtok(s_log_com_nwtok, "COM_NWTOK");

// Shared context string for the log lines of handleData.
constexpr const char* kHandleData = "NS_COM::PayloadConnection::handleData";

}  // namespace

// ---- PayloadConnectionOwner -----------------------------------------------------------------

void PayloadConnectionOwner::handlePayload(PayloadConnection*, const Payload&) { CHECKF(""); }

// Owners that receive payloads must override these two: the defaults raise a check. The remaining
// handlers default to doing nothing.
void PayloadConnectionOwner::handlePayloadQueued(PayloadConnection*) { CHECKF(""); }

void PayloadConnectionOwner::handleLinkUp(PayloadConnection*, std::uint32_t) {}

void PayloadConnectionOwner::handleDataSent(PayloadConnection*) {}

void PayloadConnectionOwner::handleSendQueueBelow(PayloadConnection*, std::uint32_t) {}

// By default payloads are kept up to the hard limit; handleData already closes the link for
// anything larger, so with this default nothing is discarded.
std::uint64_t PayloadConnectionOwner::maxKeptPayloadBytes(PayloadConnection*, std::uint32_t) {
    return PayloadConnection::kMaxPayloadBytes;
}

// ---- PayloadConnection ----------------------------------------------------------------------

PayloadConnection::PayloadConnection(PayloadConnectionOwner* owner, std::uint32_t initialMagic,
                                     std::uint32_t version, std::uint32_t minVersion)
    : d_owner(owner),
      d_initial_magic(initialMagic),
      d_version(version),
      d_min_version(minVersion) {}

// Detaches this object from any transport it still holds, so the transport stops calling back into
// it.
PayloadConnection::~PayloadConnection() {
    if (d_connection) d_connection->detachOwner();
}

// A null owner is a fault unless detachOwner cleared it. Either way the result is false, and
// callers then skip the owner call.
bool PayloadConnection::ownerPresent() const {
    if (d_owner != nullptr) return true;
    GCHECK(d_owner_can_be_null);
    return false;
}

void PayloadConnection::setConnection(NS_PLATFORM::SOCKET socket, const sockaddr* peer,
                                      std::int32_t length) {
    // The socket is wrapped before any check, so on the refused path it is owned by SmartSocket
    // too.
    NS_CORE::SmartSocket owned(socket);
    sockaddr_in address{};
    // Only a full IPv4 address is taken. A null, short or non-IPv4 peer raises a check carrying
    // the given length and starts nothing.
    if (peer == nullptr || length < static_cast<std::int32_t>(sizeof(sockaddr_in)) ||
        peer->sa_family != AF_INET) {
        // Without the peer's IPv4 address there is nothing to name the connection by.
        CHECKF(NS_CORE::format("%d", length));
        return;
    }
    // Copies exactly sizeof(sockaddr_in) bytes, which the length check above guarantees are there.
    std::memcpy(&address, peer, sizeof address);
    setConnection(std::move(owned), address);
}

void PayloadConnection::setConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer) {
    using Mode = NS_COMIF::EncryptionPolicy::Mode;
    const Mode mode =
        NS_COMIF::EncryptionPolicy::mode(NS_COMIF::EncryptionPolicy::PayloadConnectionKind);
    // The per-connection lines below, and the refusals of what a peer sent, are the peer's to
    // cause at will: each is limited at its site.
    NS_LOG_CTX_LIMITED(s_log_com_pload, "NS_COM::PayloadConnection::setConnection", "(%u,%s,%s:%s)",
                       static_cast<std::uint32_t>(socket.get()),
                       NS_CORE::ipText(peer.sin_addr.s_addr), "Secure",
                       NS_COMIF::EncryptionPolicy::modeName(mode));
    // Calling this while a transport exists is a fault; the old transport is dropped and all state
    // reset before the new one is built.
    if (d_connection) {
        CHECKF("");
        reset();
    }
    d_connection = std::make_unique<EncryptedTcpConnection>(this);
    bool started = false;
    switch (mode) {
        case Mode::Legacy:
            started = d_connection->setLegacyConnection(std::move(socket), peer);
            break;
        case Mode::Raw:
            started = d_connection->setRawConnection(std::move(socket), peer);
            break;
        case Mode::Encrypted:
            // In the Encrypted mode the key and the fingerprint check must be set before the
            // connection starts.
            d_connection->setKey(NS_COMIF::EncryptionPolicy::privateKey());
            d_connection->setPeerFingerprint(NS_COMIF::EncryptionPolicy::peerFingerprintCheck());
            started = d_connection->setEncryptedConnection(std::move(socket), peer);
            break;
    }
    if (!started) {
        // The socket could not be used (reported where it failed): nothing to run.
        reset();
        return;
    }
    // The keep-alive period doubles as the transfer-count period, which also paces heartbeats and
    // the silence timeout in handleTransferCounts.
    d_connection->startTransferTimer(static_cast<std::uint32_t>(d_keep_alive_ms));
    // A zero threshold leaves the transport at its own setting.
    if (d_send_threshold != 0) d_connection->setSendThreshold(d_send_threshold);
    sendHello();
}

// Sends this side's magic, versions and cached local address, then asks for a hello of the same
// fixed size from the peer.
void PayloadConnection::sendHello() {
    if (!d_connection) {
        CHECKF("");
        return;
    }
    PayloadHello hello;
    hello.magic = d_initial_magic;
    hello.version = d_version;
    hello.min_version = d_min_version;
    hello.host_address = NS_UTL::InetInterfaces::cachedLocalAddressValue();
    std::uint8_t bytes[PayloadHello::kSize];
    hello.write(bytes);
    d_connection->send(GConstBuf(bytes, PayloadHello::kSize));
    request(PayloadHello::kSize, WaitingFor::Hello);
}

// The state is set first, so d_waiting_for and d_expected describe the request even when there is
// no transport or it refuses; the result is then false.
bool PayloadConnection::request(std::uint32_t n, WaitingFor what) {
    d_waiting_for = what;
    d_expected = n;
    return d_connection && d_connection->waitFor(n);
}

// A limit of zero or below means no limit. Otherwise the header, the parts and what is already
// queued must fit: with a limit of 1000 and 900 bytes queued, 100 bytes of parts do not fit,
// because the header adds to the sum.
bool PayloadConnection::hasRoomFor(std::uint64_t partBytes) const {
    if (!d_connection) return false;
    return d_max_queued <= 0 || PayloadHeader::kSize + partBytes + d_connection->queuedBytes() <=
                                    static_cast<std::uint64_t>(d_max_queued);
}

bool PayloadConnection::sendPayload(std::uint8_t type, GConstBuf data1, GConstBuf data2,
                                    GConstBuf data3) {
    if (!d_connection) {
        CHECKF("");
        return false;
    }
    const std::uint64_t parts = static_cast<std::uint64_t>(data1.size()) +
                                static_cast<std::uint64_t>(data2.size()) +
                                static_cast<std::uint64_t>(data3.size());
    // A full queue refuses the payload without resetting, so the connection stays usable once the
    // queue drains.
    if (d_max_queued > 0 && PayloadHeader::kSize + parts + d_connection->queuedBytes() >
                                static_cast<std::uint64_t>(d_max_queued))
        return false;
    PayloadHeader header;
    header.type = type;
    header.size1 = static_cast<std::uint32_t>(data1.size());
    header.size2 = static_cast<std::uint32_t>(data2.size());
    header.size3 = static_cast<std::uint32_t>(data3.size());
    std::uint8_t bytes[PayloadHeader::kSize];
    header.write(bytes);
    // The header carries all three sizes, so the parts follow with nothing between them. Any
    // failed send logs and resets without telling the owner.
    if (!d_connection->send(GConstBuf(bytes, PayloadHeader::kSize))) {
        NS_LOG_CTX(d_log_type, "NS_COM::PayloadConnection::sendPayload",
                   "(%s) - failed sending message header", d_connection->addressText());
        reset();
        return false;
    }
    // Pointers, so each part can be moved into send.
    GConstBuf* parts_[3] = {&data1, &data2, &data3};
    for (int i = 0; i < 3; ++i) {
        GConstBuf& part = *parts_[i];
        if (part.empty()) continue;
        // Size taken before the move, for the log line.
        const auto size = static_cast<std::uint32_t>(part.size());
        if (!d_connection->send(std::move(part))) {
            NS_LOG_CTX(d_log_type, "NS_COM::PayloadConnection::sendPayload",
                       "(%s) - failed sending data%d (%uB)", d_connection->addressText(), i + 1,
                       size);
            reset();
            return false;
        }
    }
    return true;
}

void PayloadConnection::dropTransport() {
    if (!d_connection) return;
    // The transport may be on the call stack (this can run inside one of its callbacks): it
    // stops calling and is deleted on the next loop pass, which closes the socket.
    d_connection->detachOwner();
    // Ownership moves to d_delete_later.
    d_delete_later.add(d_connection.release());
}

// Clears the peer's version, host and reserved bytes as well. Unlike close, it tells the owner
// nothing.
void PayloadConnection::reset() {
    dropTransport();
    d_waiting_for = WaitingFor::Hello;
    d_expected = 0;
    d_remote_version = 0;
    d_peer_address.clear();
    std::fill(std::begin(d_reserved), std::end(d_reserved), std::uint8_t{0});
    d_payload.clear();
    d_part = GUniqueBuf();
    d_part_size = 0;
    d_silent_periods = 0;
}

bool PayloadConnection::isUp() const { return d_connection && d_connection->isUp(); }

// Example: if the peer reported host A and the socket's address is B, the result is "A (B)". When
// the peer reported nothing, or reported B itself, the result is just B.
std::string PayloadConnection::description() const {
    const std::string a = d_connection ? d_connection->addressText() : std::string();
    if (d_peer_address.empty()) return a;
    if (d_peer_address == a) return a;
    return NS_CORE::format("%s (%s)", d_peer_address, a);
}

// From here on, a null owner is expected and no longer a fault.
void PayloadConnection::detachOwner() {
    d_owner = nullptr;
    d_owner_can_be_null = true;
}

// Keeps d_peer_address and d_remote_version, which reset clears, so description still names the
// peer. The owner is told last, when the state is already back at Hello.
void PayloadConnection::close(std::int32_t code, const std::string& reason) {
    if (!d_connection) {
        CHECKF("");
        return;
    }
    dropTransport();
    d_waiting_for = WaitingFor::Hello;
    d_expected = 0;
    d_payload.clear();
    d_part = GUniqueBuf();
    d_part_size = 0;
    d_silent_periods = 0;
    if (ownerPresent()) d_owner->handleLinkDown(this, code, reason);
}

void PayloadConnection::handleConnectionUp(EncryptedTcpConnection*) {}

void PayloadConnection::handleConnectionDown(EncryptedTcpConnection* con,
                                             const std::string& address, std::int32_t code,
                                             const std::string& reason) {
    // Calls from any transport other than the current one are a fault.
    GCHECK(con == d_connection.get());
    NS_LOG_OBJ_LIMITED(
        s_log_com_pload, NS_CORE::classContext("NS_COM::PayloadConnection::handleConnectionDown"),
        address, "handleConnectionDown", "(%u,%s)", static_cast<std::uint32_t>(code), reason);
    close(code, reason);
}

// Every delivery must be exactly the size last requested. A mismatch raises a check and, for a
// state in 0..4, closes with that state's reason.
void PayloadConnection::handleData(EncryptedTcpConnection*, GConstBuf data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    if (size != d_expected) {
        static const char* const kReasons[] = {"Internal Error 1", "Internal error 2",
                                               "Internal error 3", "Internal error 4",
                                               "Internal error 5"};
        const auto state = static_cast<std::int32_t>(d_waiting_for);
        CHECKF(NS_CORE::format("%u != %u", size, d_expected));
        if (state >= 0 && state <= 4) close(0, kReasons[state]);
        return;
    }
    // Taken before any close below, since close drops the transport.
    const std::string address = d_connection ? d_connection->addressText() : std::string();
    switch (d_waiting_for) {
        case WaitingFor::Hello: {
            const PayloadHello peer = PayloadHello::read(data.data());
            if (peer.magic != d_initial_magic) {
                NS_LOG_CTX_LIMITED(d_log_type, kHandleData,
                                   "(%s) - invalid initial magic (0x%x vs 0x%x)", address,
                                   peer.magic, d_initial_magic);
                close(0, "Invalid initial magic");
                return;
            }
            PayloadHello own;
            own.version = d_version;
            own.min_version = d_min_version;
            // Compared against a hello built from this side's versions; the peer's is rejected
            // unless the two version ranges overlap.
            if (!own.versionsOverlap(peer)) {
                NS_LOG_CTX_LIMITED(d_log_type, kHandleData,
                                   "(%s) - version mismatch - local:%u(%u) remote:%u(%u)", address,
                                   d_version, d_min_version, peer.version, peer.min_version);
                close(0, NS_CORE::format("Version mismatch (%u vs %u)", d_version, peer.version));
                return;
            }
            d_remote_version = peer.version;
            d_peer_address = peer.hostText();
            std::copy(std::begin(peer.reserved), std::end(peer.reserved), d_reserved);
            // The header read is already requested when the owner hears that the link is up.
            request(PayloadHeader::kSize, WaitingFor::Header);
            if (ownerPresent()) d_owner->handleLinkUp(this, d_remote_version);
            return;
        }
        case WaitingFor::Header: {
            const PayloadHeader header = PayloadHeader::read(data.data());
            if (header.marker != HEADER_MARKER) {
                NS_LOG_CTX_LIMITED(d_log_type, kHandleData, "(%s) - header validation failed",
                                   address);
                close(0, "Invalid message header");
                return;
            }
            // The sizes come from the peer: nothing is reserved for a payload that no
            // legitimate peer sends.
            if (header.total() > kMaxPayloadBytes) {
                NS_LOG_CTX_LIMITED(d_log_type, kHandleData,
                                   "(%s) - payload too large (%u+%u+%u bytes)", address,
                                   header.size1, header.size2, header.size3);
                close(0, "Payload too large");
                return;
            }
            // Without an owner nothing is discarded. Otherwise a payload over the owner's limit
            // for its type is still read in full, but its bytes are thrown away.
            d_discarding = d_owner != nullptr &&
                           header.total() > d_owner->maxKeptPayloadBytes(this, header.type);
            d_payload.start(header.type, header.size1, header.size2, header.size3);
            // Set so that requestNextPart starts its search from the first part.
            d_waiting_for = WaitingFor::Header;
            requestNextPart();
            return;
        }
        // collectPiece returns false while more pieces of the part are still to come; on true,
        // data holds the whole part, or is empty when discarding.
        case WaitingFor::Data1:
            if (!collectPiece(data)) return;
            d_payload.data1 = data.toShared();
            requestNextPart();
            return;
        case WaitingFor::Data2:
            if (!collectPiece(data)) return;
            d_payload.data2 = data.toShared();
            requestNextPart();
            return;
        case WaitingFor::Data3:
            if (!collectPiece(data)) return;
            d_payload.data3 = data.toShared();
            requestNextPart();
            return;
    }
    // Reached only for a d_waiting_for value that none of the cases handles.
    CHECKF("");
}

bool PayloadConnection::collectPiece(GConstBuf& data) {
    // Discarded bytes are only counted, and the part given back is empty.
    if (d_discarding) {
        d_part_received += static_cast<std::uint32_t>(data.size());
        data = GConstBuf();
        if (d_part_received >= d_part_size) return true;
        request(std::min(d_part_size - d_part_received, kReceiveChunkBytes), d_waiting_for);
        return false;
    }
    // A part that fits one piece arrives whole, without a copy.
    if (d_part_size <= kReceiveChunkBytes) return true;
    const auto have = static_cast<std::uint32_t>(d_part.size());
    const auto piece = static_cast<std::uint32_t>(data.size());
    // Example: a 10000-byte part in 4096-byte pieces reserves 4096, then 8192, then min(10000,
    // max(16384, 10000)) = 10000.
    if (static_cast<std::uint32_t>(d_part.tailroom()) < piece) {
        // Doubling, so that a long part costs few reallocations; never beyond the part.
        const std::uint64_t wanted = std::min<std::uint64_t>(
            d_part_size, std::max<std::uint64_t>(2ull * have, std::uint64_t{have} + piece));
        d_part.reserve(0, static_cast<std::int32_t>(wanted - have));
    }
    d_part.append(data.view());
    const std::uint32_t received = have + piece;
    if (received < d_part_size) {
        request(std::min(d_part_size - received, kReceiveChunkBytes), d_waiting_for);
        return false;
    }
    // Hands the gathered part back through data and leaves d_part empty for the next part.
    data = GConstBuf(std::move(d_part));
    d_part = GUniqueBuf();
    return true;
}

// Bytes held in the part being gathered, plus what the transport holds for receiving.
std::int64_t PayloadConnection::receiveCapacity() const {
    return static_cast<std::int64_t>(d_part.blockSize()) +
           (d_connection ? d_connection->receiveBufferBytes() : 0);
}

// Maps the part just finished to the index to search from, skips parts of size 0 and requests the
// next one; with none left, the payload is complete. Example: sizes {0, 5, 0} after Header skip
// part 1 and request 5 bytes as Data2; after Data2 the search starts at index 2, finds 0, and
// completes.
void PayloadConnection::requestNextPart() {
    // The part after the one just read (or the first after the header) that has bytes.
    const std::uint32_t sizes[3] = {d_payload.size1, d_payload.size2, d_payload.size3};
    int next = 0;
    switch (d_waiting_for) {
        case WaitingFor::Header:
            next = 0;
            break;
        case WaitingFor::Data1:
            next = 1;
            break;
        case WaitingFor::Data2:
            next = 2;
            break;
        default:
            next = 3;
            break;
    }
    for (; next < 3; ++next) {
        if (sizes[next] != 0) {
            d_part_size = sizes[next];
            d_part_received = 0;
            d_part = GUniqueBuf();
            request(std::min(sizes[next], kReceiveChunkBytes),
                    static_cast<WaitingFor>(static_cast<std::int32_t>(WaitingFor::Data1) + next));
            return;
        }
    }
    d_part_size = 0;
    completePayload();
}

void PayloadConnection::completePayload() {
    // The next header is requested before the owner runs. Heartbeat payloads stop here and never
    // reach the owner.
    request(PayloadHeader::kSize, WaitingFor::Header);
    if (d_payload.type == PAYLOAD_HEARTBEAT) return;
    if (ownerPresent()) d_owner->handlePayload(this, d_payload);
}

void PayloadConnection::handleDataSent(EncryptedTcpConnection* con) {
    GCHECK(con == d_connection.get());
    if (ownerPresent()) d_owner->handleDataSent(this);
}

void PayloadConnection::handleSendQueueBelow(EncryptedTcpConnection* con, std::uint32_t queued) {
    GCHECK(con == d_connection.get());
    if (ownerPresent()) d_owner->handleSendQueueBelow(this, queued);
}

void PayloadConnection::handleTransferCounts(EncryptedTcpConnection* con, std::uint32_t sent,
                                             std::uint32_t received) {
    GCHECK(con == d_connection.get());
    if (!d_connection) return;
    // A tick counts as silent only while a read is outstanding and nothing arrived. Example: with
    // d_silent_limit 3, the third silent tick in a row closes the link; any tick with received
    // bytes, or with no read pending, sets the count back to 0.
    if (received == 0 && d_connection->state() != EncryptedTcpConnection::State::Closed &&
        d_connection->pendingReceive() != 0) {
        if (++d_silent_periods >= d_silent_limit) {
            NS_LOG_CTX(d_log_type, "NS_COM::PayloadConnection::handleTransferCounts",
                       "(%s) - heartbeat timeout", description());
            close(0, "Heartbeat timeout");
            return;
        }
    } else {
        d_silent_periods = 0;
    }
    // A period in which nothing was sent gets a default-built header as a heartbeat; a failed send
    // is only logged.
    if (sent == 0) {
        PayloadHeader heartbeat;
        std::uint8_t bytes[PayloadHeader::kSize];
        heartbeat.write(bytes);
        if (!d_connection->send(GConstBuf(bytes, PayloadHeader::kSize)))
            NS_LOG_CTX(d_log_type, "NS_COM::PayloadConnection::handleTransferCounts",
                       "(%s) - failed sending heartbeat", description());
    }
}

}  // namespace NS_COM
