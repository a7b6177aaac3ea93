// One accepted TCP socket as a byte stream in one of the three connection modes: it writes the
// mode's start magic, builds the stream stack for the mode (a TCP stream, under an encrypted
// stream in the Encrypted mode), relays the stream's events to its owner and measures the bytes
// moved per period for the keep-alive. Kernel thread only.
//
// Start magics, the first four bytes the accepting side writes (little-endian):
//   Legacy     nothing
//   Raw        81 60 40 20, then plain bytes
//   Encrypted  80 60 40 20, then the encrypted channel (this end accepting)
// The accepting side writes its magic and goes on at once; it reads no magic from the peer.
//
// Owner calls go through the owner guard: an owner must not delete this object inside one of
// them, but may clear the owner (detachOwner) and hand it to deferred deletion.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "com2_streamconnection.h"
#include "com_waitfortcpmagic.h"
#include "comif_encryptionpolicy.h"
#include "core_constbuf.h"
#include "core_owner.h"
#include "core_smartsocket.h"
#include "core_wrapper.h"
#include "crypt_cipherpolicy.h"
#include "crypt_rsawrapper.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"

namespace NS_COM {

inline constexpr std::uint32_t RAW_MAGIC = 0x20406081;
inline constexpr std::uint32_t ENCRYPT_MAGIC = 0x20406080;

class EncryptedTcpConnection : public NS_COM2::StreamConnection::Owner,
                               public WaitForTcpMagic::Owner {
public:
    // Closed and Up are the states this system uses; the others belong to an accepting side
    // that waits for the peer's magic first, which nothing here starts.
    enum class State : std::int32_t {
        Closed = 0,
        WaitForMagic = 1,
        Handshake = 2,
        WaitForStream = 3,
        Up = 4
    };
    using Mode = NS_COMIF::EncryptionPolicy::Mode;

    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void handleConnectionUp(EncryptedTcpConnection* con) = 0;
        // The stream went down: code 0 and "<status text> - <stream reason>"; the address text
        // is the peer's as it was before the connection closed.
        virtual void handleConnectionDown(EncryptedTcpConnection* con, const std::string& address,
                                          std::int32_t code, const std::string& reason) = 0;
        // Exactly the byte count of the answered waitFor; the owner may keep the buffer.
        virtual void handleData(EncryptedTcpConnection* con, GConstBuf data) = 0;
        // Everything handed to send has left (send-notification threshold 0).
        virtual void handleDataSent(EncryptedTcpConnection* con) = 0;
        // The queued send bytes fell to or below the send-notification threshold.
        virtual void handleSendQueueBelow(EncryptedTcpConnection* con, std::uint32_t queued) = 0;
        // Once per transfer-count period: the bytes sent and received in it (plaintext bytes in
        // the Encrypted mode).
        virtual void handleTransferCounts(EncryptedTcpConnection* con, std::uint32_t sent,
                                          std::uint32_t received) = 0;
    };

    explicit EncryptedTcpConnection(Owner* owner);
    ~EncryptedTcpConnection() override;
    EncryptedTcpConnection(const EncryptedTcpConnection&) = delete;
    EncryptedTcpConnection& operator=(const EncryptedTcpConnection&) = delete;

    // Start the connection on an accepted socket in one mode. The socket is taken over whatever
    // happens. False (after a report, the object staying Closed) when the socket cannot be used.
    bool setLegacyConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer);
    bool setRawConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer);
    bool setEncryptedConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer);

    // The receiving side of the start magics (a connecting end): waits up to timeoutMs for the
    // peer's magic on the socket, then builds the stream stack of the mode it names
    // (handleMagic). Sends and a receive request made meanwhile are held back and handed to
    // the stream (at most kMaxHeldSends buffers). The owner hears handleConnectionUp once the
    // stream is up.
    static constexpr std::size_t kMaxHeldSends = 101;
    bool setMagicConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer,
                            std::int32_t timeoutMs);
    // Go on in Legacy instead of closing when no magic came in time, or when the first bytes
    // were not a magic (they are then the first bytes the stream delivers).
    void setLegacyFallback(bool onTimeout, bool withoutMagic);
    void handleMagic(WaitForTcpMagic* waiter, WaitForTcpMagic::Result result,
                     std::uint32_t magic) override;
    WaitForTcpMagic* magicWaiter() const { return d_wait_for_magic.get(); }

    // The local key pair for the Encrypted mode; a key without private part is refused. The
    // channel gets a share of it (RSAWrapper::share), so the key must not change afterwards.
    void setKey(NS_CRYPT::RSAWrapper key);
    // Which peer keys the Encrypted mode accepts (the channel's defaults accept every key).
    void setPeerFingerprint(NS_CRYPT::FingerprintCheck check);
    const NS_CRYPT::FingerprintCheck& peerFingerprint() const { return d_fingerprint; }

    // Asks for exactly n bytes in the next handleData. Refused (false, after a report) for 0, a
    // request still pending, or no stream.
    bool waitFor(std::uint32_t n);
    // The stream's answer; false (after a report) without a stream.
    bool send(GConstBuf data);
    // Bytes handed to send and not yet written.
    std::uint32_t queuedBytes() const;
    // Starts the transfer-count period (below 10 ms: 500 ms, after a report).
    void startTransferTimer(std::uint32_t periodMs);
    void setSendThreshold(std::uint32_t bytes);

    // Lets go of the owner and drops the stream without calling anybody: for a holder that
    // drops this object from inside one of its own callbacks and deletes it later.
    void detachOwner();

    const std::string& addressText() const { return d_address_text; }
    const NS_CORE::PeerAddress& peerAddress() const { return d_peer; }
    State state() const { return d_state; }
    Mode mode() const { return d_mode; }
    bool isUp() const { return d_state == State::Up; }
    // A receive request is outstanding.
    std::uint32_t pendingReceive() const { return d_pending_receive; }
    // The size of the buffer the stream holds for the outstanding receive request (0 without).
    std::int32_t receiveBufferBytes() const;
    NS_COM2::StreamConnection* stream() const { return d_connection.get(); }

    // The stream's callbacks.
    void handleStreamUp(NS_COM2::StreamConnection* stream) override;
    void handleStreamDown(NS_COM2::StreamConnection* stream, std::int32_t status,
                          const std::string& reason) override;
    void handleStreamSent(NS_COM2::StreamConnection* stream) override;
    void handleStreamReceived(NS_COM2::StreamConnection* stream, GUniqueBuf buffer) override;

private:
    bool start(Mode mode, NS_CORE::SmartSocket socket, const sockaddr_in& peer);
    void close(const std::string& reason);
    void tearDown();
    void transferTick();

    NS_CORE::Owner<Owner> d_owner;
    State d_state = State::Closed;
    Mode d_mode = Mode::Legacy;
    NS_CRYPT::RSAWrapper d_key;
    NS_CRYPT::FingerprintCheck d_fingerprint;
    std::unique_ptr<WaitForTcpMagic> d_wait_for_magic;
    std::unique_ptr<NS_COM2::StreamConnection> d_connection;
    NS_KERN::DeleteLater d_delete_later;
    std::uint32_t d_pending_receive = 0;
    std::uint32_t d_send_threshold = 0;
    NS_CORE::PeerAddress d_peer;
    std::string d_address_text;
    NS_KERN::RepeatTimer d_transfer_timer{NS_KERN_TIMER_NAME};
    std::uint64_t d_last_sent = 0;
    std::uint64_t d_last_received = 0;
    NS_KERN::SingleShotTimer d_magic_timer{NS_KERN_TIMER_NAME};
    sockaddr_in d_peer_address{};         // while waiting for the magic
    std::vector<GConstBuf> d_held_sends;  // sends made while waiting for the magic
    bool d_legacy_on_timeout = false;
    bool d_legacy_without_magic = false;
};

}  // namespace NS_COM
