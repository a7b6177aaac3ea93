#include "wrapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "com2_cryptstreamconnection.h"
#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_smartsocket.h"
#include "core_constbuf.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_time.h"
#include "core_wrapper.h"
#include "json_compressor.h"
#include "serialize.h"

using NS_GANTREL::ConnectionState;
using NS_GANTREL::MessageType;

namespace {

constexpr std::uint32_t kInitialMagic = 0xddbb99cc;
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMinVersion = 1;

std::string dottedAddress(const sockaddr* peer, std::int32_t length) {
    if (peer == nullptr || length < static_cast<std::int32_t>(sizeof(sockaddr_in)) ||
        peer->sa_family != AF_INET)
        return std::string();
    sockaddr_in in;
    std::memcpy(&in, peer, sizeof in);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// With a pinned peer key only the peer can come up, so a replacement from another address is
// the peer moving; without one, anybody who can connect can come up.
bool peerKeyPinned() {
    return NS_COMIF::EncryptionPolicy::peerFingerprintCheck().policy ==
           NS_CRYPT::FingerprintPolicy::Reject;
}

// The pinned peer key's fingerprint, which proofs are made under; empty when none is pinned.
std::string pinnedPeerKey() {
    const NS_CRYPT::FingerprintCheck check = NS_COMIF::EncryptionPolicy::peerFingerprintCheck();
    return check.policy == NS_CRYPT::FingerprintPolicy::Reject ? check.expected : std::string();
}

// How far a waiting connection's handshake got, as its channel says: a channel that is up
// with the peer's key has verified its signature. Whether that proves anything is admission's
// to decide (only with a pinned key); a keyless init goes straight to up without one.
NS_VESSMAR::PendingPlaces::Stage handshakeStage(const NS_COM::PayloadConnection& connection) {
    using Stage = NS_VESSMAR::PendingPlaces::Stage;
    const NS_COM::EncryptedTcpConnection* transport = connection.connection();
    if (transport == nullptr) return Stage::Waiting;
    const auto* crypt = dynamic_cast<const NS_COM2::CryptStreamConnection*>(transport->stream());
    if (crypt == nullptr) return Stage::Waiting;
    switch (crypt->cipher().state()) {
        case NS_CRYPT::CipherChannel::AwaitSignature:
            return Stage::InitReceived;
        case NS_CRYPT::CipherChannel::Up:
            return !crypt->cipher().remoteFingerprint().empty() ? Stage::SignatureVerified
                                                                : Stage::InitReceived;
        default:
            return Stage::Waiting;
    }
}

// What closed an address at accept. With a pinned peer key its failed handshakes are charged
// (and newcomers turned away for room); without one every connection it made is, since none
// can prove itself: the reason says so, and why.
const char* blockReason(bool pinned) {
    return pinned ? "failed handshakes" : "too many connections, no peer key pinned";
}

// Why a newcomer was closed at accept, as its line says.
const char* refusalReason(NS_VESSMAR::Admission::Verdict verdict, bool pinned) {
    switch (verdict) {
        case NS_VESSMAR::Admission::Verdict::Blocked:
            return blockReason(pinned);
        case NS_VESSMAR::Admission::Verdict::Busy:
            return "too many handshakes";
        default:
            return "too many pending";
    }
}

// A photo as the queue keeps it: the record's texts, and its bytes in a block of their own
// that the send shares, so that nothing copies them again on their way to the peer.
struct QueuedPhoto : NS_GANTREL::Photo {
    GConstBuf bytes;
};

// A record's kind as the line of one dropped for its size names it.
const char* messageKind(MessageType type) {
    switch (type) {
        case MessageType::UserMessage:
            return "untranslated object";
        case MessageType::ReaderStatus:
            return "reader status";
        case MessageType::DhsMessage:
            return "access event";
        case MessageType::ConnectionStatus:
            return "connection status";
        case MessageType::ReaderCollection:
            return "reader list";
        case MessageType::Photo:
            return "cardholder photo";
        case MessageType::ControlPointCollection:
            return "control-point list";
        case MessageType::MonitorPointCollection:
            return "monitor-point list";
        case MessageType::ControlPointStatus:
            return "control-point status";
        case MessageType::MonitorPointStatus:
            return "monitor-point status";
    }
    return "unknown";
}

// What a queued message counts against the queue's byte bound.
std::int64_t queueBytes(const NS_GANTREL::Message& message) {
    auto bytes = static_cast<std::int64_t>(approximateMessageBytes(message));
    if (const auto* queued = dynamic_cast<const QueuedPhoto*>(&message))
        bytes += queued->bytes.size();
    return bytes;
}

// A message as the peer receives it: the payload's header, the JSON record (counted from its
// texts, see serializedMessageBytes) and a photo's bytes.
std::int64_t sentBytes(const NS_GANTREL::Message& message) {
    std::int64_t bytes =
        NS_COM::PayloadHeader::kSize + static_cast<std::int64_t>(serializedMessageBytes(message));
    if (const auto* queued = dynamic_cast<const QueuedPhoto*>(&message))
        bytes += queued->bytes.size();
    else if (message.messageType() == MessageType::Photo)
        if (const auto* photo = dynamic_cast<const NS_GANTREL::Photo*>(&message))
            bytes += static_cast<std::int64_t>(photo->photo_file.size());
    return bytes;
}

// A device id from the peer as a log line shows it: quoted, with quotes and backslashes escaped
// and control characters written as the library writes those of a command word (\n, \x01),
// cut after at most 64 bytes (on a character's boundary).
std::string quotedId(const std::string& id) {
    constexpr std::size_t kMaxBytes = 64;
    std::size_t end = std::min(id.size(), kMaxBytes);
    if (end < id.size())
        while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xc0) == 0x80) --end;
    std::string out = "\"";
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (id.size() > kMaxBytes) out += "... (" + std::to_string(id.size()) + " bytes)";
    return out;
}

}  // namespace

std::string Wrapper::defaultProvenFile() {
    const char* work = NS_CORE::Paths::rawPath(NS_CORE::Work);
    if (work == nullptr || *work == '\0') return std::string();
    return std::string(work) + "/" + NS_VESSMAR::ProvenFile::kFileName;
}

Wrapper::Wrapper(std::int32_t port, std::uint32_t address, std::string provenFile)
    : d_proven_file(std::move(provenFile)),
      d_client_factory([](NS_GANTREL::CallbackInterface* callback,
                          const NS_GANTREL::ConnectionSettings& settings) {
          return NS_GANTREL::Interface::createInterface(callback, settings);
      }) {
    d_listener = std::make_unique<NS_KUTL::TcpListen>(this);
    // A flood's connections wait in the backlog rather than pushing the peer's out, and are
    // taken a burst at a time, so that each refusal does not cost a whole pass of the loop, and
    // no faster than the accept rate.
    d_listener->setConcurrency(kListenBacklog);
    d_listener->setAcceptBurst(kAcceptBurst);
    d_listener->setAcceptRate(kAcceptRate);
    d_listener->listen(port, address);

    d_client_timer.d_callback = [this] {
        createClient();
        return true;
    };
    d_login_timer.d_callback = [this] { return !takeLoginResult(); };
    d_forward_timer.d_callback = [this] {
        watchHostLink();
        return forwardMessages();
    };
    d_forward_more_timer.d_callback = [this] { forwardMessages(); };
    d_pending_timer.d_callback = [this] { return checkPending(); };
    d_admission.d_on_proven = [this] { storeProven(); };
    restoreProven();
    d_admission.d_on_block = [this](const std::string& address, std::int64_t backoffMs) {
        if (d_closing_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                       "closing connections from %s at accept for %d ms (%s)", address, backoffMs,
                       blockReason(peerKeyPinned()));
    };

    d_pipe = std::make_shared<MessagePipe>();

    d_devices_timer.d_callback = [this] {
        if (!d_client) {
            NS_LOG_AT(NS_CORE::LOG_WARN);
            return false;
        }
        d_client->getDevices();
        return true;
    };
    d_reader_status_timer.d_callback = [this] {
        if (!d_client) {
            NS_LOG_AT(NS_CORE::LOG_WARN);
            return false;
        }
        d_client->getReaderStatus();
        return true;
    };
    d_control_point_status_timer.d_callback = [this] {
        if (!d_client) {
            NS_LOG_AT(NS_CORE::LOG_WARN);
            return false;
        }
        d_control_point_status_timer.start(60000);
        d_client->getControlPointStatus();
        return true;
    };
    d_monitor_point_status_timer.d_callback = [this] {
        if (!d_client) {
            NS_LOG_AT(NS_CORE::LOG_WARN);
            return false;
        }
        d_monitor_point_status_timer.start(60000);
        d_client->getMonitorPointStatus();
        return true;
    };
    d_first_status_timer.d_callback = [this] {
        if (!d_client) {
            NS_LOG_AT(NS_CORE::LOG_WARN);
            return;
        }
        d_client->getReaderStatus();
        d_client->getControlPointStatus();
        d_client->getMonitorPointStatus();
    };
}

Wrapper::~Wrapper() {
    d_first_status_timer.stop();
    d_monitor_point_status_timer.stop();
    d_control_point_status_timer.stop();
    d_reader_status_timer.stop();
    d_devices_timer.stop();
    d_forward_timer.stop();
    d_forward_more_timer.stop();
    d_client_timer.stop();
    d_login_timer.stop();
    // Logged out first: from here on the library calls handleMessage no more.
    d_client.reset();
    clearMessages();
    // Connections do not call their owner from their destructors.
    d_pending_timer.stop();
    for (Pending& pending : d_pending) pending.connection->detachOwner();
    d_pending.clear();
}

// ---- peer connections -----------------------------------------------------------------------

void Wrapper::handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET socket,
                                    const sockaddr* peer, std::int32_t length) {
    const std::string address = dottedAddress(peer, length);
    if (d_accept_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable", "%s", address);
    const std::int64_t now = NS_CORE::monotonicMs();
    // The stages of those waiting decide who may give way; a newcomer closed at accept needs
    // none, and under a flood most are, so they cost no look at every waiting connection.
    if (!d_admission.closedAtAccept(address, now)) checkPending();
    const bool pinned = peerKeyPinned();
    const NS_VESSMAR::Admission::Answer answer = d_admission.arrive(address, pinned, now);
    if (answer.verdict != NS_VESSMAR::Admission::Verdict::Admitted) {
        // Closed before any handshake work. An address that keeps failing costs an accept and
        // nothing more: no line beyond the limited ones, nothing kept but its record.
        NS_CORE::SmartSocket refused(socket);
        ++d_refused_at_accept;
        if (d_refusal_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                       "refusing connection from %s (%s)", address,
                       refusalReason(answer.verdict, pinned));
        return;
    }
    if (answer.victim) {
        for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
            if (it->id != *answer.victim) continue;
            dropPending(it, PendingEnd::DroppedForRoom);
            ++d_dropped_for_room;
            break;
        }
    }
    auto connection =
        std::make_unique<NS_COM::PayloadConnection>(this, kInitialMagic, kVersion, kMinVersion);
    connection->setMaxQueuedSendBytes(d_limits.maxSendQueueBytes);
    NS_COM::PayloadConnection* started = connection.get();
    // Even on an idle bridge a newcomer becomes the connection only once it has come up
    // (handshake and hello; in the encrypted mode after the peer key check), so that a bare
    // TCP connect can neither cut the link nor hold the place.
    auto timeout = std::make_unique<NS_KERN::SingleShotTimer>(NS_KERN_TIMER_NAME);
    timeout->d_callback = [this, started] { handshakeTimedOut(started); };
    timeout->start(kHandshakeTimeoutMs);
    d_pending.push_back({std::move(connection), address, std::move(timeout), answer.id});
    ++d_handshakes_started;
    if (!d_pending_timer.isRunning()) d_pending_timer.start(kPendingCheckMs);
    started->setConnection(socket, peer, length);
}

namespace {
std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void Wrapper::restoreProven() {
    std::vector<NS_VESSMAR::ProvenFile::Entry> entries;
    std::string key;
    std::string why;
    if (!d_proven_file.read(entries, key, why)) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::provenAddresses",
                   "proven addresses not read from %s (%s)", d_proven_file.path(), why);
        return;
    }
    const std::string pinned = pinnedPeerKey();
    // Without a pinned key nothing proves anything; under another key (or none named: an
    // earlier version's file) the proofs are not this key's.
    if (pinned.empty() || entries.empty()) return;
    if (key != pinned) {
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::provenAddresses",
                   "proven addresses in %s were proven under another key: none restored",
                   d_proven_file.path());
        return;
    }
    const std::int64_t now = NS_CORE::monotonicMs();
    const std::int64_t wall = wallClockMs();
    std::string ahead;
    std::vector<std::pair<std::string, std::int64_t>> proofs;
    for (const NS_VESSMAR::ProvenFile::Entry& entry : entries) {
        // A clock that was wrong once must not make a proof last for ever: a time well ahead
        // of this clock is not believed. Those a little ahead are moved back together.
        if (entry.provenAtMs - wall > NS_VESSMAR::ProvenFile::kMaxAheadMs) {
            ahead += (ahead.empty() ? "" : ", ") + entry.address;
            continue;
        }
        proofs.emplace_back(entry.address, now - (wall - entry.provenAtMs));
    }
    d_admission.restoreProven(proofs, true, now);
    std::string restored;
    std::vector<std::string> named;
    for (const auto& [address, when] : proofs) {
        if (!d_admission.proven(address, now) ||
            std::find(named.begin(), named.end(), address) != named.end())
            continue;
        named.push_back(address);
        restored += (restored.empty() ? "" : ", ") + address;
    }
    if (!ahead.empty())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::provenAddresses",
                   "proven addresses in %s dated ahead of the clock, not restored: %s",
                   d_proven_file.path(), ahead);
    if (!restored.empty())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::provenAddresses",
                   "proven addresses read from %s: %s", d_proven_file.path(), restored);
}

void Wrapper::storeProven() {
    const std::int64_t now = NS_CORE::monotonicMs();
    const std::int64_t wall = wallClockMs();
    std::vector<NS_VESSMAR::ProvenFile::Entry> entries;
    for (const auto& [address, when] : d_admission.provenAddresses(now))
        entries.push_back({address, wall - (now - when)});
    bool written = false;
    std::string why;
    if (d_proven_file.store(entries, pinnedPeerKey(), written, why)) {
        if (written) d_proven_write_failed = false;
        return;
    }
    if (d_proven_write_failed) return;
    d_proven_write_failed = true;
    NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::provenAddresses",
               "proven addresses not written to %s (%s)", d_proven_file.path(), why);
}

bool Wrapper::checkPending() {
    const bool pinned = peerKeyPinned();
    const std::int64_t now = NS_CORE::monotonicMs();
    for (const Pending& pending : d_pending)
        d_admission.progress(pending.id, handshakeStage(*pending.connection), pinned, now);
    for (std::uint64_t id : d_admission.overdue(now)) {
        for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
            if (it->id != id) continue;
            dropPending(it, PendingEnd::TimedOut);
            d_admission.failed(id, pinned, now);
            break;
        }
    }
    return !d_pending.empty();
}

void Wrapper::dropPending(std::deque<Pending>::iterator it, PendingEnd end) {
    Pending gone = std::move(*it);
    d_pending.erase(it);
    if (end == PendingEnd::DroppedForRoom) {
        if (d_dropped_pending_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                       "dropping pending connection from %s", gone.address);
    } else if (d_pending_timeout_lines.admit()) {
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                   "handshake time-out of pending connection from %s", gone.address);
    }
    gone.timeout.reset();
    gone.connection->detachOwner();
    gone.connection->reset();
    d_delete_later.add(gone.connection.release());
}

void Wrapper::handshakeTimedOut(NS_COM::PayloadConnection* connection) {
    for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
        if (it->connection.get() != connection) continue;
        const std::uint64_t id = it->id;
        dropPending(it, PendingEnd::TimedOut);
        d_admission.failed(id, peerKeyPinned(), NS_CORE::monotonicMs());
        return;
    }
}

void Wrapper::retireClient() {
    if (!d_client) return;
    std::shared_ptr<const std::atomic<bool>> finished = d_client->loginFinished();
    if (finished && !finished->load()) d_winding_down.push_back(std::move(finished));
    d_client.reset();
    // It reports nothing more (its destruction waited for a report under way): what it
    // reported of the host link is no news for the next client.
    std::lock_guard<std::mutex> lock(d_host_link_mutex);
    d_host_link_news = HostLinkNews();
}

std::size_t Wrapper::loginsWindingDown() {
    d_winding_down.erase(
        std::remove_if(d_winding_down.begin(), d_winding_down.end(),
                       [](const std::shared_ptr<const std::atomic<bool>>& f) { return f->load(); }),
        d_winding_down.end());
    return d_winding_down.size();
}

void Wrapper::dropClient() {
    stopPolling();
    d_first_status_timer.stop();
    retireClient();
}

void Wrapper::logOut() {
    stopPolling();
    retireClient();
    d_forward_timer.stop();
    d_forward_more_timer.stop();
    clearMessages();
}

void Wrapper::dropLogin() {
    logOut();
    d_client_timer.stop();
    d_login_timer.stop();
    d_newer_settings = false;
    d_settings = NS_GANTREL::ConnectionSettings();
    // No login is wanted any more, so none is missing.
    d_host_link_down = false;
}

void Wrapper::handleLinkUp(NS_COM::PayloadConnection* connection, std::uint32_t) {
    for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
        if (it->connection.get() != connection) continue;
        d_admission.progress(it->id, handshakeStage(*connection), peerKeyPinned(),
                             NS_CORE::monotonicMs());
        d_admission.cameUp(it->id);
        Pending newcomer = std::move(*it);
        d_pending.erase(it);
        newcomer.timeout.reset();
        if (d_connection) {
            std::unique_ptr<NS_COM::PayloadConnection> old = std::move(d_connection);
            old->detachOwner();
            if (!peerKeyPinned()) {
                // Nobody proved to be the peer: whoever comes up starts from nothing, from this
                // address or another.
                if (d_replacing_lines.admit())
                    NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                               "Closing old connection");
                dropLogin();
                old->reset();
            } else if (newcomer.address == d_peer_address) {
                NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable",
                           "Closing old connection");
                // The old login's machinery goes with its client; the queue and the forwarding
                // stay for the newcomer, as does the login's retry with the stored settings.
                dropClient();
            } else {
                // The pinned peer moved: the client, the settings, the queue and the timers
                // stay, an established login goes on and its messages go to the new peer.
                old->reset();
            }
            d_delete_later.add(old.release());
        }
        d_peer_address = newcomer.address;
        d_connection = std::move(newcomer.connection);
        noteConnectionBytes();
        // Without a pinned key coming up proves nothing: the address's count and the login
        // pacing stay as they are.
        if (d_setting_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable", "Setting connection");
        break;
    }
    if (d_up_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleLinkUp", "%s", connection->description());
}

void Wrapper::handleLinkDown(NS_COM::PayloadConnection* connection, std::int32_t,
                             const std::string&) {
    if (d_down_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handleLinkDown", "%s", connection->description());
    for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
        if (it->connection.get() != connection) continue;
        // A newcomer that never came up leaves everything as it was, and spends some of its
        // address's handshake budget.
        const std::uint64_t id = it->id;
        connection->detachOwner();
        d_delete_later.add(it->connection.release());
        d_pending.erase(it);
        d_admission.failed(id, peerKeyPinned(), NS_CORE::monotonicMs());
        return;
    }
    // Without a pinned key the next one to come up may be anybody: a login still being retried
    // with these credentials would be handed to it.
    if (peerKeyPinned())
        logOut();
    else
        dropLogin();
    connection->detachOwner();
    if (connection == d_connection.get()) {
        d_delete_later.add(d_connection.release());
        noteConnectionBytes();
    } else {
        // Only the current and pending connections have this object as owner.
        CHECKF("link down from an unknown connection");
    }
}

void Wrapper::handlePayload(NS_COM::PayloadConnection* connection, const NS_COM::Payload& payload) {
    if (d_payload_lines.admit()) NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::handlePayload", "");
    if (connection != d_connection.get()) {
        if (d_old_payload_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_NORM, "Wrapper::handlePayload", "Closing old connection");
        connection->reset();
        return;
    }
    switch (payload.type) {
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::Settings):
            handleSettingsPayload(payload);
            break;
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::ReaderControl):
            handleReaderControl(payload);
            break;
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::ControlPointControl):
            handleControlPointControl(payload);
            break;
        default:
            if (d_unexpected_lines.admit())
                NS_LOG_CTX(NS_CORE::LOG_CRIT, "Wrapper::handlePayload",
                           "Unexpected payload type %u", payload.type);
            break;
    }
}

std::uint64_t Wrapper::maxKeptPayloadBytes(NS_COM::PayloadConnection*, std::uint32_t type) {
    switch (type) {
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::Settings):
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::ReaderControl):
        case static_cast<std::uint32_t>(NS_GANTREL::PayloadType::ControlPointControl):
            return kMaxPeerTextBytes;
        default:
            // Nothing reads it: let go as it arrives (handlePayload still hears of it).
            return 0;
    }
}

bool Wrapper::peerTextFits(const NS_COM::Payload& payload, const char* context, LineLimit& lines) {
    const GBufView view = payload.data1.view();
    // As sent: the connection keeps none of the bytes of a payload larger than it may keep
    // (maxKeptPayloadBytes), so the parts' sizes tell.
    std::int64_t bytes = std::max<std::int64_t>(
        view.size(), std::int64_t{payload.size1} + payload.size2 + payload.size3);
    const char* kind = "";
    if (NS_CORE::Compressor::isCompressed(view)) {
        // The declared size follows the magic, little-endian.
        const auto* header = reinterpret_cast<const std::uint8_t*>(view.data());
        const std::int64_t declared =
            static_cast<std::int64_t>(header[4]) | static_cast<std::int64_t>(header[5]) << 8 |
            static_cast<std::int64_t>(header[6]) << 16 | static_cast<std::int64_t>(header[7]) << 24;
        if (declared > bytes) {
            bytes = declared;
            kind = " (declared)";
        }
    }
    if (bytes <= static_cast<std::int64_t>(kMaxPeerTextBytes)) return true;
    if (lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_WARN, context, "payload of %d bytes%s refused (more than %u)",
                   bytes, kind, kMaxPeerTextBytes);
    return false;
}

void Wrapper::handleSettingsPayload(const NS_COM::Payload& payload) {
    const GSharedBuf& data1 = payload.data1;
    if (!peerTextFits(payload, "Wrapper::handleSettingsPayload", d_oversized_settings_lines))
        return;
    NS_GANTREL::ConnectionSettings settings;
    std::string reason;
    if (!parseConnectionSettings(data1.view(), settings, &reason)) {
        // A peer's mistake, not the program's: one WARN line. The payload holds the host
        // password: the line names its size and the reason (the members at fault) only.
        if (d_bad_settings_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleSettingsPayload",
                       "settings rejected: %s (%d bytes)", reason, data1.size());
        return;
    }
    d_settings = std::move(settings);
    // The host runs on this machine, whatever address the peer names.
    d_settings.ip = "127.0.0.1";
    d_newer_settings = true;
    d_client_timer.start(50);
    d_forward_timer.start(250);
}

void Wrapper::handleReaderControl(const NS_COM::Payload& payload) {
    const GSharedBuf& data1 = payload.data1;
    if (!peerTextFits(payload, "Wrapper::handleReaderControl", d_oversized_command_lines)) return;
    PeerCommand command;
    std::string why;
    if (!parseCommand(data1.view(), "reader_id", command, &why)) {
        // A peer's mistake, not the program's: one WARN line naming the reason and the size.
        if (d_bad_command_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleReaderControl",
                       "command rejected: %s (%d bytes)", why, data1.size());
        return;
    }
    if (!d_client) {
        if (d_reader_lines.admit()) NS_LOG_AT(NS_CORE::LOG_WARN);
        return;
    }
    d_client->readerControl(command.id, command.command);
    // The library writes its reason to standard output only; the log keeps it too.
    const std::string refusal = d_client->commandRefusal();
    if (!refusal.empty() && d_command_refusal_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleReaderControl", "%s, for reader %s", refusal,
                   quotedId(command.id));
}

void Wrapper::handleControlPointControl(const NS_COM::Payload& payload) {
    const GSharedBuf& data1 = payload.data1;
    if (!peerTextFits(payload, "Wrapper::handleControlPointControl", d_oversized_command_lines))
        return;
    PeerCommand command;
    std::string why;
    if (!parseCommand(data1.view(), "id", command, &why)) {
        if (d_bad_command_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleControlPointControl",
                       "command rejected: %s (%d bytes)", why, data1.size());
        return;
    }
    if (!d_client) {
        if (d_control_point_lines.admit()) NS_LOG_AT(NS_CORE::LOG_WARN);
        return;
    }
    d_client->controlPointControl(command.id, command.command);
    const std::string refusal = d_client->commandRefusal();
    if (!refusal.empty() && d_command_refusal_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleControlPointControl",
                   "%s, for control point %s", refusal, quotedId(command.id));
}

// ---- access-control client ------------------------------------------------------------------

void Wrapper::createClient() {
    const std::int64_t now = NS_CORE::monotonicMs();
    const std::int64_t due = d_pacer.nextStartMs(peerKeyPinned(), now);
    if (due > now) {
        // Nobody proved to be the peer: the next login waits for the pacing, whatever settings
        // arrive meanwhile (the newest are used then).
        d_client_timer.start(due - now);
        return;
    }
    // Starting a login while one is under way makes that one wind down beside it.
    if (loginsWindingDown() + (d_login_timer.isRunning() ? 1 : 0) >= kMaxLoginsUnderWay) {
        d_client_timer.start(kLoginPollMs);
        return;
    }
    d_newer_settings = false;
    stopPolling();
    d_login_timer.stop();
    std::unique_ptr<NS_GANTREL::Interface> created;
    bool threw = false;
    try {
        created = d_client_factory(this, d_settings);
    } catch (...) {
        threw = true;
    }
    // The new client replaces the old one, which logs out now.
    retireClient();
    d_client = std::move(created);
    if (threw)
        NS_LOG_CTX(NS_CORE::LOG_CRIT, "Wrapper::createClient", "Exception while creating client");
    d_login_started_ms = now;
    d_pacer.started(now);
    d_login_host = d_settings.ip;
    d_login_port = d_settings.remote_port;
    if (!d_client) {
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::createClient", "Failed while creating client");
        reportLogin(ConnectionState::Failed);
        return;
    }
    // The login runs on the library's threads: a host that does not answer must not hold the
    // loop (the peer's link, its heartbeats, the stop datagram) for the login's time limit.
    // The next attempt is due 20 s after its result.
    d_client_timer.stop();
    if (!takeLoginResult()) d_login_timer.start(kLoginPollMs);
}

// True once the current client's login has ended and been reported, or the client is gone.
bool Wrapper::takeLoginResult() {
    if (!d_client) {
        // Logged out before its login ended (link down, a same-address replacement): as after
        // a failed attempt, the next one is due in 20 s, or at once for newer settings.
        d_client_timer.start(d_newer_settings ? kLoginPollMs : kLoginRetryMs);
        return true;
    }
    ConnectionState state = ConnectionState::Failed;
    if (!d_client->pollConnect(state)) return false;
    switch (state) {
        case ConnectionState::Authenticated:
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::createClient", "Authenticated");
            if (d_host_link_down) hostLinkBack();
            d_client->getDevices();
            startPolling();
            break;
        case ConnectionState::Failed:
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::createClient", "Failed");
            break;
        case ConnectionState::AuthenticationFailed:
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::createClient", "AuthenticationFailed");
            break;
    }
    d_pacer.ended(state == ConnectionState::Authenticated);
    if (state != ConnectionState::Authenticated) {
        // What an operator needs to act on it: where, and why (never the password).
        std::string reason = d_client->loginFailureReason();
        if (reason.empty()) reason = "failed";
        if (d_login_failure_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::createClient", "login to host %s port %d: %s",
                       d_login_host, d_login_port, reason);
    }
    reportLogin(state);
    return true;
}

void Wrapper::reportLogin(ConnectionState state) {
    // The client stays in place after a failed login; the next attempt replaces it. Newer
    // settings that waited for this login start now.
    if (d_newer_settings)
        d_client_timer.start(kLoginPollMs);
    else if (state != ConnectionState::Authenticated)
        d_client_timer.start(kLoginRetryMs);
    else
        d_client_timer.stop();
    NS_GANTREL::ConnectionStatus status;
    status.state = state;
    NS_CORE::DateTime now;
    now.setNow();
    status.time = now.toString();
    if (d_connection && d_connection->isUp()) {
        GUniqueBuf json = serializeMessage(status);
        d_connection->sendPayload(static_cast<std::uint8_t>(NS_GANTREL::PayloadType::Message),
                                  GConstBuf(std::move(json)), GConstBuf(), GConstBuf());
    }
}

void Wrapper::startPolling() {
    d_devices_timer.start(300000);
    d_reader_status_timer.start(60000);
    d_control_point_status_timer.start(40000);
    d_monitor_point_status_timer.start(20000);
    d_first_status_timer.start(5000);
}

void Wrapper::stopPolling() {
    d_devices_timer.stop();
    d_reader_status_timer.stop();
    d_control_point_status_timer.stop();
    d_monitor_point_status_timer.stop();
}

void Wrapper::watchHostLink() {
    HostLinkNews news;
    {
        std::lock_guard<std::mutex> lock(d_host_link_mutex);
        news = std::exchange(d_host_link_news, HostLinkNews());
    }
    if (!d_client) return;
    if (news.went_down && !d_host_link_down) {
        // The library's connection ends with its link and never comes back by itself: the
        // bridge logs in again, as after a failed login, until the host takes it. The peer has
        // had the library's report (state 1); it gets each attempt's, as after settings.
        d_host_link_down = true;
        if (d_host_link_down_lines.admit())
            NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::watchHostLink",
                       "Host link down: logging in again every %d s", kLoginRetryMs / 1000);
        if (!d_client_timer.isRunning() && !d_login_timer.isRunning())
            d_client_timer.start(kLoginRetryMs);
    }
    if (news.up.value_or(false) && d_host_link_down) {
        // The library's own link came back before the next login: that login is not needed.
        hostLinkBack();
        if (!d_newer_settings && !d_login_timer.isRunning()) d_client_timer.stop();
    }
}

void Wrapper::hostLinkBack() {
    d_host_link_down = false;
    if (d_host_link_up_lines.admit())
        NS_LOG_CTX(NS_CORE::LOG_INFO, "Wrapper::watchHostLink", "Host link up again");
}

// ---- messages from the library to the peer --------------------------------------------------

void Wrapper::handleMessage(MessagePtr message) {
    if (!message) return;
    // The library's only ConnectionStatus records are its host link reports (the bridge sends
    // its login reports itself); the loop acts on them at its next forwarding pass.
    if (message->messageType() == MessageType::ConnectionStatus)
        if (const auto* status = dynamic_cast<const NS_GANTREL::ConnectionStatus*>(message.get())) {
            std::lock_guard<std::mutex> lock(d_host_link_mutex);
            const bool up = status->state == ConnectionState::Authenticated;
            d_host_link_news.went_down |= !up;
            d_host_link_news.up = up;
        }
    const std::int64_t bytes = queueBytes(*message);
    // The bound of one message is judged on the message as it will be sent, before anything
    // encodes it and outside the lock: its texts grow with their escapes (a control character
    // sixfold), while a list of short ids holds more on the heap than it sends.
    const std::int64_t sent = sentBytes(*message);
    std::deque<MessagePtr> dropped;  // freed under the lock, before the photo's block is made
    std::unique_lock<std::mutex> lock(d_queue_mutex);
    if (message->messageType() == MessageType::DhsMessage)
        if (const auto* event = dynamic_cast<const NS_GANTREL::DhsMessage*>(message.get());
            event != nullptr && !event->cardholder_id.empty()) {
            CardholderEvent& slot = d_cardholder_events[d_next_cardholder_event];
            slot.cardholder_id = event->cardholder_id;
            slot.time = event->time;
            d_next_cardholder_event = (d_next_cardholder_event + 1) % kRecentCardholderEvents;
        }
    if (sent > d_limits.maxMessageBytes) {
        // Not the queue's doing: counted and told apart from the drops for room.
        d_dropped_for_size.fetch_add(1);
        const auto* photo = message->messageType() == MessageType::Photo
                                ? dynamic_cast<const NS_GANTREL::Photo*>(message.get())
                                : nullptr;
        if (photo == nullptr) {
            const std::int64_t max = d_limits.maxMessageBytes;
            lock.unlock();
            if (d_large_message_lines.admit())
                NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleMessage",
                           "%s message of %d bytes dropped (it would exceed %d bytes)",
                           messageKind(message->messageType()), sent, max);
            return;
        }
        // The peer gets the photo's event without it: the line says which.
        std::optional<std::string> eventTime;
        for (std::size_t i = 1; i <= kRecentCardholderEvents && !eventTime; ++i) {
            const CardholderEvent& seen =
                d_cardholder_events[(d_next_cardholder_event + kRecentCardholderEvents - i) %
                                    kRecentCardholderEvents];
            if (!seen.cardholder_id.empty() && seen.cardholder_id == photo->cardholder_id)
                eventTime = seen.time;
        }
        const std::int64_t max = d_limits.maxMessageBytes;
        lock.unlock();
        if (d_large_photo_lines.admit()) {
            // The time is the library's own text (a date and a clock time).
            const std::string event =
                eventTime ? ", access event of " + eventTime->substr(0, 32) : std::string();
            NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::handleMessage",
                       "photo of %d bytes dropped (its message would exceed %d bytes), "
                       "cardholder %s%s",
                       static_cast<std::int64_t>(photo->photo_file.size()), max,
                       quotedId(photo->cardholder_id), event);
        }
        return;
    }
    MessagePtr oldest;
    while ((static_cast<std::size_t>(d_pipe->size()) >= d_limits.maxQueuedMessages ||
            d_queued_bytes.load() + d_connection_bytes.load() + bytes > d_limits.maxQueuedBytes) &&
           d_pipe->tryPop(oldest)) {
        d_queued_bytes -= queueBytes(*oldest);
        d_dropped_for_queue.fetch_add(1);
        dropped.push_back(std::move(oldest));
    }
    // The room is made before the photo's block is: the dropped ones go first.
    dropped.clear();
    const auto* photo = dynamic_cast<const NS_GANTREL::Photo*>(message.get());
    if (photo != nullptr && dynamic_cast<const QueuedPhoto*>(photo) == nullptr) {
        auto queued = std::make_shared<QueuedPhoto>();
        queued->cardholder_id = photo->cardholder_id;
        if (!photo->photo_file.empty())
            queued->bytes = GConstBuf(photo->photo_file.data(),
                                      static_cast<std::int32_t>(photo->photo_file.size()));
        // The library's record goes as soon as the library lets it go.
        message = std::move(queued);
    }
    d_queued_bytes += bytes;
    d_pipe->push(std::move(message));
}

void Wrapper::setLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(d_queue_mutex);
    d_limits = limits;
}

std::size_t Wrapper::queuedMessages() const {
    return static_cast<std::size_t>(d_pipe->size()) + (d_unsent ? 1 : 0);
}

void Wrapper::clearMessages() {
    std::lock_guard<std::mutex> lock(d_queue_mutex);
    d_pipe->clear();
    d_queued_bytes = 0;
    d_unsent.reset();
}

void Wrapper::noteConnectionBytes() {
    const NS_COM::EncryptedTcpConnection* transport =
        d_connection ? d_connection->connection() : nullptr;
    d_connection_bytes =
        transport != nullptr ? static_cast<std::int64_t>(transport->queuedBytes()) : 0;
}

void Wrapper::reportDrops() {
    // Only the drops for room: those of messages too large have lines of their own.
    const std::uint64_t dropped = d_dropped_for_queue.load();
    if (dropped == d_dropped_reported) return;
    const std::int64_t now = NS_CORE::monotonicMs();
    if (d_last_drop_warning_ms != 0 && now - d_last_drop_warning_ms < kDropWarningIntervalMs)
        return;
    NS_LOG_CTX(NS_CORE::LOG_WARN, "Wrapper::forwardMessages",
               "message queue full: %u messages dropped (%u in all)", dropped - d_dropped_reported,
               dropped);
    d_dropped_reported = dropped;
    d_last_drop_warning_ms = now;
}

bool Wrapper::forwardMessages() {
    reportDrops();
    // The link state is tested before each send: once a send fails the connection is reset,
    // and what is left stays queued for the next peer instead of being thrown away.
    for (int sent = 0; d_connection && d_connection->isUp(); ++sent) {
        if (sent == kMaxMessagesPerPass) {
            if (d_unsent || !d_pipe->empty()) d_forward_more_timer.start(0);
            break;
        }
        if (!d_unsent) {
            MessagePtr message;
            if (!d_pipe->tryPop(message)) break;
            const std::int64_t bytes = queueBytes(*message);
            d_unsent = Unsent{std::move(message), GConstBuf(), GConstBuf(), bytes};
        }
        Unsent& out = *d_unsent;
        const std::uint64_t size =
            out.record ? static_cast<std::uint64_t>(out.bytes)
                       : static_cast<std::uint64_t>(out.json.size()) + out.data2.size();
        // Nothing is encoded for a connection that has no room for it: the message waits.
        if (!d_connection->hasRoomFor(size)) break;
        if (out.record) {
            out.json = GConstBuf(serializeMessage(*out.record));
            if (auto* queued = dynamic_cast<QueuedPhoto*>(out.record.get())) {
                out.data2 = std::move(queued->bytes);
            } else if (out.record->messageType() == MessageType::Photo) {
                if (auto* photo = dynamic_cast<const NS_GANTREL::Photo*>(out.record.get()))
                    out.data2 = GConstBuf(photo->photo_file.data(),
                                          static_cast<std::int32_t>(photo->photo_file.size()));
            }
            // The bytes travel in data2 from here on.
            out.record.reset();
        }
        // The parts are shared, not copied: a send that is refused leaves them here.
        if (!d_connection->sendPayload(static_cast<std::uint8_t>(NS_GANTREL::PayloadType::Message),
                                       out.json.share(), out.data2.share(), GConstBuf()))
            break;
        d_queued_bytes -= out.bytes;
        d_unsent.reset();
    }
    noteConnectionBytes();
    return true;
}
