/*
 * Wraps one TCP socket as a byte stream for an owner. The three set*Connection entries go through
 * start, which builds a TcpStreamConnection and, in Encrypted mode, writes the plain magic and
 * puts a server-role CryptStreamConnection on top of it. setMagicConnection instead waits for the
 * peer's magic through a WaitForTcpMagic, holding back sends and a receive request until
 * handleMagic builds the same stack and replays them. Stream callbacks are relayed to the owner
 * through the d_owner guard. tearDown hands the stream and the waiter to d_delete_later, because
 * it can be reached from inside their own callbacks, and close adds the owner's
 * handleConnectionDown.
 */
#include "com_encryptedtcpconnection.h"

#include <stdexcept>
#include <utility>

#include "com2_cryptstreamconnection.h"
#include "com2_status.h"
#include "com2_tcpstreamconnection.h"
#include "core_assert.h"
#include "core_log.h"
#include "crypt_cryptinit.h"
#include "utl_ratelimitedline.h"

namespace NS_COM {

namespace {

// Lays the magic out low byte first, to match the byte table in the header: RAW_MAGIC 0x20406081
// becomes 81 60 40 20.
GConstBuf magicBytes(std::uint32_t magic) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(magic), static_cast<std::uint8_t>(magic >> 8),
        static_cast<std::uint8_t>(magic >> 16), static_cast<std::uint8_t>(magic >> 24)};
    return GConstBuf(bytes, 4);
}

}  // namespace

EncryptedTcpConnection::EncryptedTcpConnection(Owner* owner) : d_owner(owner) {
    NS_CRYPT::cryptInit();
    // The repeat timer runs transferTick once per period set by startTransferTimer.
    d_transfer_timer.d_callback = [this] {
        transferTick();
        return true;
    };
}

// Both timers are stopped so that no tick reaches a dying object, and the stream loses its owner
// before it is destroyed with the members after this body.
EncryptedTcpConnection::~EncryptedTcpConnection() {
    d_transfer_timer.stop();
    d_magic_timer.stop();
    if (d_connection) d_connection->clearOwner();
}

bool EncryptedTcpConnection::setLegacyConnection(NS_CORE::SmartSocket socket,
                                                 const sockaddr_in& peer) {
    NS_LOG_CTX_LIMITED(NS_CORE::LOG_NORM, "COM::EncryptedTcpConnection::setLegacyConnection",
                       "(%p)", static_cast<const void*>(this));
    return start(Mode::Legacy, std::move(socket), peer);
}

bool EncryptedTcpConnection::setRawConnection(NS_CORE::SmartSocket socket,
                                              const sockaddr_in& peer) {
    NS_LOG_CTX_LIMITED(NS_CORE::LOG_NORM, "COM::EncryptedTcpConnection::setRawConnection", "(%p)",
                       static_cast<const void*>(this));
    return start(Mode::Raw, std::move(socket), peer);
}

bool EncryptedTcpConnection::setEncryptedConnection(NS_CORE::SmartSocket socket,
                                                    const sockaddr_in& peer) {
    NS_LOG_CTX_LIMITED(NS_CORE::LOG_NORM, "COM::EncryptedTcpConnection::setEncryptedConnection",
                       "(%p)", static_cast<const void*>(this));
    return start(Mode::Encrypted, std::move(socket), peer);
}

// A second start on a live object is reported, and the old stack is torn down first. In Encrypted
// mode the TCP stream gets no owner, because the CryptStreamConnection that takes it over is this
// object's only stream. If the constructor throws, false is returned before any state is set.
bool EncryptedTcpConnection::start(Mode mode, NS_CORE::SmartSocket socket,
                                   const sockaddr_in& peer) {
    if (d_connection) {
        CHECKF("");
        tearDown();
    }
    std::unique_ptr<NS_COM2::TcpStreamConnection> tcp;
    try {
        tcp = std::make_unique<NS_COM2::TcpStreamConnection>(
            mode == Mode::Encrypted ? nullptr : this, std::move(socket), peer);
    } catch (const std::invalid_argument& e) {
        CHECKF(e.what());
        return false;
    }
    // The state becomes Up at once, even in Encrypted mode before the channel's handshake;
    // handleStreamUp then only logs the peer's fingerprint.
    d_state = State::Up;
    d_mode = mode;
    d_peer = NS_CORE::PeerAddress::fromSockAddr(peer);
    d_address_text = d_peer.text;

    switch (mode) {
        case Mode::Legacy:
            d_connection = std::move(tcp);
            break;
        case Mode::Raw:
            // Raw only adds its magic; after that it behaves like Legacy.
            tcp->send(magicBytes(RAW_MAGIC));
            d_connection = std::move(tcp);
            break;
        case Mode::Encrypted: {
            // The magic goes out in plain, ahead of the channel's init message.
            tcp->send(magicBytes(ENCRYPT_MAGIC));
            // This path's policy lists only 1, where the magic-receiving path in handleMagic lists
            // 1 and 2.
            NS_CRYPT::CipherChannel::Config config{NS_CRYPT::CipherPolicy({1}, {1})};
            if (!d_key.empty()) config.setRsaKey(d_key.share());
            config.setFingerprint(d_fingerprint);
            d_connection = std::make_unique<NS_COM2::CryptStreamConnection>(
                this, std::move(tcp), NS_COM2::CryptStreamConnection::RoleServer,
                std::move(config));
            break;
        }
    }
    return true;
}

void EncryptedTcpConnection::setKey(NS_CRYPT::RSAWrapper key) {
    // The old key is cleared first, so a refused key without a private part leaves no key rather
    // than the previous one.
    d_key.reset();
    if (!key.empty() && !key.hasPrivate()) {
        CHECKF("");
        return;
    }
    d_key = std::move(key);
}

void EncryptedTcpConnection::setPeerFingerprint(NS_CRYPT::FingerprintCheck check) {
    d_fingerprint = std::move(check);
}

// One request at a time: d_pending_receive stays non-zero until handleStreamReceived clears it. n
// must be 1..0x7fffffff, since the stream takes an int32; waitFor(0x80000000) is refused. While
// the magic is awaited there is no stream yet, so the request is only stored and handleMagic
// replays it.
bool EncryptedTcpConnection::waitFor(std::uint32_t n) {
    if (n == 0 || d_pending_receive != 0) {
        CHECKF(NS_CORE::format("%u,%u", n, d_pending_receive));
        return false;
    }
    if (d_wait_for_magic && n <= 0x7fffffffu) {
        d_pending_receive = n;  // asked of the stream once the magic has named it
        return true;
    }
    if (!d_connection) {
        CHECKF("");
        return false;
    }
    if (n > 0x7fffffffu) {
        CHECKF(NS_CORE::format("%u", n));
        return false;
    }
    d_pending_receive = n;
    const auto count = static_cast<std::int32_t>(n);
    return d_connection->waitFor(count, count);
}

bool EncryptedTcpConnection::send(GConstBuf data) {
    // Without a stream yet, sends are queued: empty buffers are refused, and so is the 102nd
    // buffer.
    if (d_wait_for_magic) {
        if (d_held_sends.size() >= kMaxHeldSends || data.empty()) {
            CHECKF(NS_CORE::format("%d held, %d bytes", d_held_sends.size(), data.size()));
            return false;
        }
        d_held_sends.push_back(std::move(data));
        return true;
    }
    if (!d_connection) {
        CHECKF("");
        return false;
    }
    return d_connection->send(std::move(data));
}

std::int32_t EncryptedTcpConnection::receiveBufferBytes() const {
    return d_connection ? d_connection->waitSize() : 0;
}

std::uint32_t EncryptedTcpConnection::queuedBytes() const {
    if (!d_connection) {
        CHECKF("");
        return 0;
    }
    return static_cast<std::uint32_t>(d_connection->pending());
}

void EncryptedTcpConnection::startTransferTimer(std::uint32_t periodMs) {
    // Allowed in every state but Closed, including WaitForMagic without a stream; the baselines
    // then start at 0 and transferTick reports 0 and 0. A period of 5 ms is reported and becomes
    // 500 ms.
    if (d_state == State::Closed) {
        CHECKF("");
        return;
    }
    if (periodMs < 10) {
        CHECKF(NS_CORE::format("%u", periodMs));
        periodMs = 500;
    }
    d_transfer_timer.start(periodMs);
    d_last_sent = d_connection ? d_connection->bytesSent() : 0;
    d_last_received = d_connection ? d_connection->bytesReceived() : 0;
}

void EncryptedTcpConnection::setSendThreshold(std::uint32_t bytes) {
    // The threshold is stored even without a stream, because handleStreamSent uses it to pick the
    // notification. Only a stream present at this call receives it.
    d_send_threshold = bytes;
    if (!d_connection) {
        CHECKF("");
        return;
    }
    d_connection->setSendThreshold(static_cast<std::int32_t>(bytes));
}

void EncryptedTcpConnection::detachOwner() {
    // Unlike close, no handleConnectionDown follows, since the owner is gone before tearDown runs.
    d_owner.clear();
    tearDown();
}

// Resets every per-connection field so that the object can be started again. clearOwner stops a
// departing stream from calling back before its deferred deletion.
void EncryptedTcpConnection::tearDown() {
    d_held_sends.clear();
    if (d_wait_for_magic) d_delete_later.add(d_wait_for_magic.release());
    if (d_connection) {
        d_connection->clearOwner();
        d_delete_later.add(d_connection.release());
    }
    d_state = State::Closed;
    d_pending_receive = 0;
    d_send_threshold = 0;
    d_peer = NS_CORE::PeerAddress();
    d_address_text.clear();
    d_transfer_timer.stop();
    d_last_sent = 0;
    d_last_received = 0;
}

void EncryptedTcpConnection::close(const std::string& reason) {
    // The address is copied first because tearDown clears it, so the owner hears the peer that
    // went down.
    const std::string address = d_address_text;
    tearDown();
    d_owner.call(&Owner::handleConnectionDown, this, address, 0, reason);
}

// Deltas of the stream's running counters since the last tick: last sent 1000, now 1500 gives 500.
// A counter that went backwards is reported and gives 0 for that direction, and the baselines move
// on anyway.
void EncryptedTcpConnection::transferTick() {
    if (!d_connection) {
        d_owner.call(&Owner::handleTransferCounts, this, 0u, 0u);
        return;
    }
    const std::uint64_t sent = d_connection->bytesSent();
    const std::uint64_t received = d_connection->bytesReceived();
    std::uint32_t sentDelta = 0, receivedDelta = 0;
    if (sent < d_last_sent)
        CHECKF(NS_CORE::format("%d < %d", static_cast<std::int64_t>(sent),
                               static_cast<std::int64_t>(d_last_sent)));
    else
        sentDelta = static_cast<std::uint32_t>(sent - d_last_sent);
    if (received < d_last_received)
        CHECKF(NS_CORE::format("%d < %d", static_cast<std::int64_t>(received),
                               static_cast<std::int64_t>(d_last_received)));
    else
        receivedDelta = static_cast<std::uint32_t>(received - d_last_received);
    d_last_sent = sent;
    d_last_received = received;
    d_owner.call(&Owner::handleTransferCounts, this, sentDelta, receivedDelta);
}

// If start already marked an Encrypted connection Up, the channel's finished handshake is only
// logged. The Handshake state comes from handleMagic when the stream was not up at build; only
// then does the owner hear handleConnectionUp. Any other case is reported.
void EncryptedTcpConnection::handleStreamUp(NS_COM2::StreamConnection* stream) {
    if (d_state == State::Up && d_mode == Mode::Encrypted) {
        // The handshake is done; an operator pins a peer by copying this fingerprint.
        const std::string fingerprint = stream->property("crypt/fingerprint");
        NS_LOG_CTX_LIMITED(NS_CORE::LOG_INFO, "COM::EncryptedTcpConnection::handleStreamUp",
                           "(%s) - accepted peer key fingerprint %s", d_address_text,
                           fingerprint.empty() ? std::string("(no key)") : fingerprint);
        return;
    }
    if (d_state == State::Handshake) {
        GCHECK(d_mode == Mode::Legacy || d_mode == Mode::Encrypted);
        d_state = State::Up;
        d_owner.call(&Owner::handleConnectionUp, this);
        return;
    }
    GCHECK(d_state == State::Up && d_mode == NS_COMIF::EncryptionPolicy::Mode::Encrypted);
}

void EncryptedTcpConnection::handleStreamDown(NS_COM2::StreamConnection*, std::int32_t status,
                                              const std::string& reason) {
    // The owner gets code 0 and the reason "<status text> - <stream reason>".
    close(NS_CORE::format("%s - %s", NS_COM2::statusText(status), reason));
}

void EncryptedTcpConnection::handleStreamSent(NS_COM2::StreamConnection*) {
    // With threshold 0 the owner hears that all data left; otherwise it hears the bytes still
    // queued.
    if (d_state != State::Handshake && d_state != State::Up) {
        CHECKF("");
        return;
    }
    if (d_send_threshold == 0)
        d_owner.call(&Owner::handleDataSent, this);
    else
        d_owner.call(&Owner::handleSendQueueBelow, this, queuedBytes());
}

void EncryptedTcpConnection::handleStreamReceived(NS_COM2::StreamConnection*, GUniqueBuf buffer) {
    if (d_state != State::Up) {
        CHECKF("");
        return;
    }
    // The request is cleared before the owner is called, so handleData may call waitFor again from
    // inside the callback.
    d_pending_receive = 0;
    d_owner.call(&Owner::handleData, this, GConstBuf(std::move(buffer)));
}

// ---- the receiving side of the start magics --------------------------------------------

bool EncryptedTcpConnection::setMagicConnection(NS_CORE::SmartSocket socket,
                                                const sockaddr_in& peer, std::int32_t timeoutMs) {
    NS_LOG_CTX(NS_CORE::LOG_NORM, "COM::EncryptedTcpConnection::setMagicConnection", "(%p)",
               static_cast<const void*>(this));
    // A previous stack or waiter is reported and torn down.
    if (d_connection || d_wait_for_magic) {
        CHECKF("");
        tearDown();
    }
    d_wait_for_magic = std::make_unique<WaitForTcpMagic>(
        this, std::move(socket), std::set<std::uint32_t>{RAW_MAGIC, ENCRYPT_MAGIC});
    // The socket has already moved into the waiter, so a failed start loses it together with the
    // waiter, and the state is left unchanged.
    if (!d_wait_for_magic->start(timeoutMs)) {
        d_wait_for_magic.reset();
        return false;
    }
    d_state = State::WaitForMagic;
    // The raw peer address is kept because the TcpStreamConnection is built only later, in
    // handleMagic.
    d_peer_address = peer;
    d_peer = NS_CORE::PeerAddress::fromSockAddr(peer);
    d_address_text = d_peer.text;
    return true;
}

void EncryptedTcpConnection::setLegacyFallback(bool onTimeout, bool withoutMagic) {
    d_legacy_on_timeout = onTimeout;
    d_legacy_without_magic = withoutMagic;
}

void EncryptedTcpConnection::handleMagic(WaitForTcpMagic* waiter, WaitForTcpMagic::Result result,
                                         std::uint32_t magic) {
    using Result = WaitForTcpMagic::Result;
    // Calls from a waiter that is not the current one, or made outside WaitForMagic, are ignored.
    // The GCHECK also reports a missing waiter or an existing stream.
    if (!GCHECK(d_wait_for_magic != nullptr && d_connection == nullptr) ||
        d_wait_for_magic.get() != waiter || d_state != State::WaitForMagic)
        return;
    NS_LOG_CTX(NS_CORE::LOG_NORM, "COM::EncryptedTcpConnection::handleMagic", "status=%s, magic=%x",
               WaitForTcpMagic::resultName(result), magic);
    // Legacy is kept for the Timeout and NotMagic fallbacks and for a magic of 0.
    Mode mode = Mode::Legacy;
    switch (result) {
        case Result::LinkDown:
            close("link down waiting for magic");
            return;
        case Result::Timeout:
            if (!d_legacy_on_timeout) {
                close("timeout waiting for magic");
                return;
            }
            break;
        case Result::NotMagic:
            if (!d_legacy_without_magic) {
                close("invalid magic");
                return;
            }
            break;
        case Result::Magic:
            // 0x20406081 gives Raw and 0x20406080 gives Encrypted; any other non-zero value is
            // reported and still taken as Encrypted.
            if (magic == RAW_MAGIC) {
                mode = Mode::Raw;
            } else if (magic != 0) {
                GCHECK(magic == ENCRYPT_MAGIC);
                mode = Mode::Encrypted;
            }
            break;
    }

    // The socket is taken before the waiter goes to deferred deletion, because this runs inside
    // the waiter's own callback.
    NS_CORE::SmartSocket socket = d_wait_for_magic->takeSocket();
    d_delete_later.add(d_wait_for_magic.release());
    std::unique_ptr<NS_COM2::TcpStreamConnection> tcp;
    try {
        tcp = std::make_unique<NS_COM2::TcpStreamConnection>(
            mode == Mode::Encrypted ? nullptr : this, std::move(socket), d_peer_address);
    } catch (const std::invalid_argument& e) {
        CHECKF(e.what());
        // Unlike start, a failure here closes the connection, so the owner hears
        // handleConnectionDown.
        close(e.what());
        return;
    }
    d_mode = mode;
    if (mode == Mode::Encrypted) {
        NS_CRYPT::CipherChannel::Config config{NS_CRYPT::CipherPolicy({1, 2}, {1, 2})};
        if (!d_key.empty()) config.setRsaKey(d_key.share());
        config.setFingerprint(d_fingerprint);
        d_connection = std::make_unique<NS_COM2::CryptStreamConnection>(
            this, std::move(tcp), NS_COM2::CryptStreamConnection::RoleServer, std::move(config));
    } else {
        d_connection = std::move(tcp);
    }
    // The receive request stored by waitFor is replayed first, then the held sends in order. The
    // waiter is gone by now, so any send made meanwhile goes straight to the stream.
    if (d_pending_receive != 0) {
        const auto count = static_cast<std::int32_t>(d_pending_receive);
        d_connection->waitFor(count, count);
    }
    std::vector<GConstBuf> held = std::move(d_held_sends);
    d_held_sends.clear();
    for (GConstBuf& data : held) d_connection->send(std::move(data));
    // A plain TCP stream may already be up, and the owner hears it now. An encrypted stream waits
    // in Handshake until handleStreamUp.
    if (d_connection->isUp()) {
        d_state = State::Up;
        d_owner.call(&Owner::handleConnectionUp, this);
    } else {
        d_state = State::Handshake;
    }
}

}  // namespace NS_COM
