// A stream connection that carries its owner's bytes through an NS_CRYPT::CipherChannel over
// another stream (the inner stream, a TCP stream here). Towards its owner it is a plain stream:
// it comes up when the channel's handshake has succeeded, takes plaintext with send and fills
// the buffers lent with waitFor. Towards the inner stream it is the owner: it sends the
// channel's handshake bytes and records and feeds every received byte into the channel.
//
// Work that must not run inside the owner's own send or waitFor call (pulling a record, serving
// a loan) runs on the next loop pass from two zero-delay timers. The records that are ready (up
// to kGatherBytes) are handed to the inner stream together, and the next ones only when it has
// written them all; while the owner has nothing lent, the socket is not read, so TCP flow
// control holds the peer back. Kernel thread only.
//
// Down reasons: the inner stream's status and reason; "failed negotiating crypt (<error>)" with
// 902, 400 or 495 when the handshake fails; "failed decrypting (<error>)" with 902 when a record
// does not open; "failed encrypting (<error>)" with 902 when a record cannot be made; "too much
// plaintext queued before the handshake" with 500 when the owner sends more before the handshake
// than the channel holds.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "com2_streamconnection.h"
#include "crypt_cipherchannel.h"
#include "kern_tsingleshottimer.h"

namespace NS_COM2 {

class CryptStreamConnection : public StreamConnection, public StreamConnection::Owner {
public:
    // Role 1: the connecting side; anything else: the accepting side.
    static constexpr std::int32_t RoleClient = 1;
    static constexpr std::int32_t RoleServer = 0;
    // Ciphertext is read this many bytes at a time, minimum 1.
    static constexpr std::int32_t kReadSize = 65536;
    // Records handed to the inner stream per flush, in bytes of ciphertext: the last record
    // taken may end past it.
    static constexpr std::int32_t kGatherBytes = 256 * 1024;

    // Takes the inner stream and becomes its owner; sends the channel's init message on it at
    // once and asks it for ciphertext.
    CryptStreamConnection(StreamConnection::Owner* owner, std::unique_ptr<StreamConnection> inner,
                          std::int32_t role, NS_CRYPT::CipherChannel::Config config);
    ~CryptStreamConnection() override;

    const char* typeName() const override { return "crypt"; }
    bool checkConsistency() override { return true; }
    std::string toString() const override;  // "CryptStream:127.1.2.3:34001"

    // Channel failure kind -> status code: none 200, corrupt 902, unsupported and signature
    // 400, fingerprint 495.
    static std::int32_t statusForError(NS_CRYPT::CipherChannel::Error error);

    // Feeds received ciphertext (empty from the receive timer) and serves the owner's loan.
    void handleRx(GUniqueBuf buffer);
    // Hands the ciphertext that is ready (up to kGatherBytes) to the inner stream.
    void flushCipherText();
    // Stops the timers, lets go of the inner stream's callbacks and goes down (owner's down
    // callback as the last step).
    void setDown(std::int32_t status, const std::string& reason);

    StreamConnection* inner() const { return d_stream.get(); }
    const NS_CRYPT::CipherChannel& cipher() const { return d_cipher; }

    // Callbacks of the inner stream.
    void handleStreamUp(StreamConnection* stream) override;
    void handleStreamDown(StreamConnection* stream, std::int32_t status,
                          const std::string& reason) override;
    void handleStreamSent(StreamConnection* stream) override;
    void handleStreamReceived(StreamConnection* stream, GUniqueBuf buffer) override;

protected:
    void doDetach() override;
    void doAttach() override;
    void handleSend(GConstBuf buffer) override;
    void handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) override;
    std::string propertyValue(const std::string& name) override;
    void propertyNames(std::set<std::string>& names) override;
    void handlePause() override;
    void handleUnpause() override;

private:
    void askInnerForMore();
    void startTransmitIfIdle();

    std::unique_ptr<StreamConnection> d_stream;
    NS_CRYPT::CipherChannel d_cipher;
    GUniqueBuf d_rx;
    std::int32_t d_minimum = 0;
    bool d_tx_refused = false;  // plaintext was refused before the handshake
    NS_KERN::TSingleShotTimer d_tx_timer{NS_KERN_TIMER_NAME};
    NS_KERN::TSingleShotTimer d_rx_timer{NS_KERN_TIMER_NAME};
};

}  // namespace NS_COM2
