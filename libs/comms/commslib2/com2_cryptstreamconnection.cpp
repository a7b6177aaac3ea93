#include "com2_cryptstreamconnection.h"

#include <utility>

#include "com2_status.h"
#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "utl_ratelimitedline.h"

namespace NS_COM2 {

using NS_CRYPT::CipherChannel;

CryptStreamConnection::CryptStreamConnection(StreamConnection::Owner* owner,
                                             std::unique_ptr<StreamConnection> inner,
                                             std::int32_t role, CipherChannel::Config config)
    : StreamConnection(owner, State::Connecting),
      d_stream(std::move(inner)),
      d_cipher(std::move(config)) {
    const auto& policy = d_cipher.config().cipherPolicy();
    GCHECK(d_stream != nullptr);
    GCHECK(!d_cipher.isUp());
    GCHECK(d_cipher.txCipherTextSize() > 0);
    if (role == RoleClient)
        GCHECK_MSG(policy.isValidForClient(), policy.toString());
    else
        GCHECK_MSG(policy.isValidForServer(), policy.toString());

    d_tx_timer.d_callback = [this] { flushCipherText(); };
    d_rx_timer.d_callback = [this] { handleRx(GUniqueBuf()); };
    if (d_stream == nullptr) return;
    d_stream->setOwner(this);
    // The init message follows whatever the holder already wrote on the inner stream (the
    // start magic).
    GUniqueBuf init = d_cipher.txPull();
    if (!init.empty()) d_stream->send(GConstBuf(std::move(init)));
    askInnerForMore();
}

CryptStreamConnection::~CryptStreamConnection() {
    // The inner stream may outlive nothing of ours: it is destroyed with the members, but it
    // must not call back into a half-destroyed object in between.
    if (d_stream) d_stream->clearOwner();
}

std::string CryptStreamConnection::toString() const {
    return "CryptStream:" + (d_stream ? d_stream->toString() : std::string());
}

std::int32_t CryptStreamConnection::statusForError(CipherChannel::Error error) {
    switch (error) {
        case CipherChannel::ErrorNone:
            return STATUS_OK;
        case CipherChannel::Corrupt:
            return STATUS_CORRUPT;
        case CipherChannel::Unsupported:
        case CipherChannel::Signature:
            return STATUS_BAD_REQUEST;
        case CipherChannel::Fingerprint:
            return STATUS_CERTIFICATE_ERROR;
    }
    CHECKF(NS_CORE::format("%d", static_cast<std::int32_t>(error)));
    return STATUS_BAD_REQUEST;
}

void CryptStreamConnection::doDetach() {
    if (d_stream) d_stream->detach();
    d_tx_timer.detach();
    d_rx_timer.detach();
}

void CryptStreamConnection::doAttach() {
    if (d_stream) d_stream->attach();
    d_tx_timer.attach();
    d_rx_timer.attach();
}

std::string CryptStreamConnection::propertyValue(const std::string& name) {
    if (name == "crypt/type") return NS_CRYPT::cipherName(d_cipher.cipher());
    if (name == "crypt/fingerprint") return d_cipher.remoteFingerprint();
    if (!d_stream) return std::string();
    if (name == "stream/type") return d_stream->typeName();
    return d_stream->property(name);
}

void CryptStreamConnection::propertyNames(std::set<std::string>& names) {
    if (d_stream) d_stream->properties(names);
    names.insert("stream/type");
    names.insert("crypt/type");
    names.insert("crypt/fingerprint");
}

void CryptStreamConnection::handlePause() {
    NS_CORE::reportCheck("STILLTODO", NS_FILE_STEM, __LINE__, 0, "");
}

void CryptStreamConnection::handleUnpause() {
    NS_CORE::reportCheck("STILLTODO", NS_FILE_STEM, __LINE__, 0, "");
}

void CryptStreamConnection::askInnerForMore() {
    if (d_stream && d_stream->waitSize() == 0 && !d_stream->isDown())
        d_stream->waitFor(kReadSize, 1);
}

void CryptStreamConnection::startTransmitIfIdle() {
    if (d_stream && d_stream->pending() == 0) d_tx_timer.start(0);
}

void CryptStreamConnection::handleSend(GConstBuf buffer) {
    if (d_cipher.isUp()) {
        if (!d_cipher.txPush(buffer.view())) {
            // The channel is down for good; the stream goes down on the next pass, outside
            // the owner's own send call.
            CHECKF(d_cipher.errorText());
            d_tx_timer.start(0);
            return;
        }
    } else if (!d_cipher.txPush(buffer.view())) {
        // More plaintext than the channel holds before its handshake: the bytes were taken
        // as sent and can never leave, so the stream goes down on the next pass.
        CHECKF(NS_CORE::format("%d bytes refused before the handshake", buffer.size()));
        d_tx_refused = true;
        d_tx_timer.start(0);
        return;
    }
    if (isUp()) startTransmitIfIdle();
}

void CryptStreamConnection::handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) {
    d_rx = std::move(buffer);
    d_minimum = minimum;
    if (isUp() && d_stream && d_stream->waitSize() == 0) d_rx_timer.start(0);
}

void CryptStreamConnection::flushCipherText() {
    if (isDown() || !d_stream) return;
    if (d_tx_refused) {
        setDown(STATUS_INTERNAL_ERROR, "too much plaintext queued before the handshake");
        return;
    }
    if (d_cipher.isDown()) {
        // A record could not be made: what the owner sent can never leave.
        setDown(statusForError(d_cipher.error()),
                NS_CORE::format("failed encrypting (%s)", d_cipher.errorText()));
        return;
    }
    if (!d_cipher.hasTxCipherText()) return;
    if (!d_cipher.isUp()) {
        // Handshake bytes, taken out whole.
        GUniqueBuf piece = d_cipher.txPull();
        if (!piece.empty()) d_stream->send(GConstBuf(std::move(piece)));
        return;
    }
    // Every record that is ready, up to the bound, goes to the inner stream at once, so that
    // the socket takes them in one write; the next batch follows when the inner stream has
    // written all of this one. The records and their order are those of one at a time.
    std::int32_t bytes = 0;
    std::int32_t plain = 0;
    while (bytes < kGatherBytes && d_cipher.hasTxCipherText()) {
        std::int32_t carried = 0;
        GUniqueBuf piece = d_cipher.txPull(carried);
        if (piece.empty()) break;
        bytes += piece.size();
        plain += carried;
        d_stream->send(GConstBuf(std::move(piece)));
    }
    // Last step: the owner's sent callback may follow.
    if (plain > 0) reportSent(plain);
}

void CryptStreamConnection::handleRx(GUniqueBuf buffer) {
    if (isDown()) return;
    std::int32_t plain = 0;
    if (isConnecting()) {
        const std::int32_t size = buffer.size();
        if (!d_cipher.rxPush(GConstBuf(std::move(buffer)), plain)) {
            // Any peer can fail its handshake at will, once per connection.
            NS_LOG_CTX_LIMITED(NS_CORE::LOG_WARN, "COM2::CryptStreamConnection::handleRx",
                               "failed after adding %d bytes to cipher (%s)", size,
                               d_cipher.errorText());
            setDown(statusForError(d_cipher.error()),
                    NS_CORE::format("failed negotiating crypt (%s)", d_cipher.errorText()));
            return;
        }
        if (d_cipher.hasTxCipherText()) startTransmitIfIdle();
        addBytesReceived(static_cast<std::uint64_t>(plain));
        if (d_cipher.isUp()) {
            if (d_rx.size() > 0) d_rx_timer.start(0);
            changeState(State::Up, STATUS_OK, std::string());
            return;
        }
        askInnerForMore();
        return;
    }

    if (!buffer.empty()) {
        if (!d_cipher.rxPush(GConstBuf(std::move(buffer)), plain)) {
            // The peer's records caused it: reported, through the site's limit of lines.
            CHECKF_RATELIMITED(d_cipher.errorText());
            setDown(statusForError(d_cipher.error()),
                    NS_CORE::format("failed decrypting (%s)", d_cipher.errorText()));
            return;
        }
        addBytesReceived(static_cast<std::uint64_t>(plain));
    }
    if (d_rx.size() == 0) return;  // the plaintext waits in the channel
    const std::int32_t available = d_cipher.isUp() ? d_cipher.rxPlainTextSize() : 0;
    if (available < d_minimum) {
        askInnerForMore();
        return;
    }
    GUniqueBuf out = std::move(d_rx);
    d_rx = GUniqueBuf();
    d_cipher.rxPull(out);  // cut to what is available
    d_minimum = 0;
    deliver(std::move(out));
}

void CryptStreamConnection::setDown(std::int32_t status, const std::string& reason) {
    d_tx_timer.stop();
    d_rx_timer.stop();
    d_rx = GUniqueBuf();
    d_minimum = 0;
    if (d_stream) d_stream->clearOwner();
    changeState(State::Down, status, reason);
}

void CryptStreamConnection::handleStreamUp(StreamConnection*) {}

void CryptStreamConnection::handleStreamDown(StreamConnection* con, std::int32_t status,
                                             const std::string& reason) {
    GCHECK(isConnecting() || isUp());
    GCHECK(con == d_stream.get());
    if (isDown()) return;
    setDown(status, reason);
}

void CryptStreamConnection::handleStreamSent(StreamConnection*) { flushCipherText(); }

void CryptStreamConnection::handleStreamReceived(StreamConnection*, GUniqueBuf buffer) {
    handleRx(std::move(buffer));
}

}  // namespace NS_COM2
