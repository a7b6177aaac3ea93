// The payload layer of one peer connection. It takes an accepted TCP socket, starts it in the
// mode the encryption policy gives (EncryptedTcpConnection), writes its hello at once, checks
// the peer's hello, cuts the incoming stream into payloads for its owner, writes the owner's
// payloads, keeps the link alive with heartbeats and tells its owner when the link is up and
// when it went down. Kernel thread only; nothing is locked.
//
// Owner calls go straight through the owner pointer: handleLinkUp and handlePayload after the
// next receive request has been made, handleLinkDown after the transport is gone. The owner may
// send, reset or hand this object to deferred deletion from inside them, but must not delete
// it there.
//
// Close reasons: "Invalid initial magic", "Version mismatch (<own> vs <peer>)", "Invalid
// message header", "Payload too large" (parts adding up to more than 64 MiB; nothing is
// allocated for them), "Heartbeat timeout", or the transport's "<status text> - <reason>".
//
// A part's size comes from the peer: a part longer than kReceiveChunkBytes is asked of the
// transport kReceiveChunkBytes at a time and its buffer grows as the bytes arrive, so that a
// header alone never makes the connection reserve the whole part (up to 64 MiB).
//
// Lines a peer can cause at will (the refused hellos and headers, and the per-connection lines)
// are limited per site (NS_UTL::RateLimitedLine).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

#include "com_encryptedtcpconnection.h"
#include "com_payloadtypes.h"
#include "core_constbuf.h"
#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "kern_deletelater.h"

namespace NS_COM {

// The log types of this library, registered by name once per process.
extern NS_CORE::LogType s_log_com_tcpcon;  // "COM_TCPCON"
extern NS_CORE::LogType s_log_com_pload;   // "COM_PLOAD"
extern NS_CORE::LogType s_log_com_nwtok;   // "COM_NWTOK"

class PayloadConnection;

class PayloadConnectionOwner {
public:
    virtual ~PayloadConnectionOwner() = default;
    // A payload arrived; it stays valid until the next header arrives. Base: a report.
    virtual void handlePayload(PayloadConnection* connection, const Payload& payload);
    // Base: a report; nothing in this system calls it.
    virtual void handlePayloadQueued(PayloadConnection* connection);
    // The peer's hello was accepted. Base: nothing.
    virtual void handleLinkUp(PayloadConnection* connection, std::uint32_t remoteVersion);
    // The connection was closed (code 0 in this system); it has no transport any more.
    virtual void handleLinkDown(PayloadConnection* connection, std::int32_t code,
                                const std::string& reason) = 0;
    // The transport wrote everything it was given. Base: nothing.
    virtual void handleDataSent(PayloadConnection* connection);
    // The transport's send queue fell below the send-notification threshold. Base: nothing.
    virtual void handleSendQueueBelow(PayloadConnection* connection, std::uint32_t queuedBytes);
    // The most bytes of a payload of this type worth keeping. A larger one (within
    // kMaxPayloadBytes) is read and let go as it arrives: handlePayload gets its type and part
    // sizes with empty parts. Base: kMaxPayloadBytes.
    virtual std::uint64_t maxKeptPayloadBytes(PayloadConnection* connection, std::uint32_t type);
};

class PayloadConnection : public EncryptedTcpConnection::Owner {
public:
    enum class WaitingFor : std::int32_t { Hello = 0, Header = 1, Data1 = 2, Data2 = 3, Data3 = 4 };

    // The parts of one payload may add up to this many bytes at most.
    static constexpr std::uint64_t kMaxPayloadBytes = 64u << 20;
    static constexpr std::int32_t kKeepAlivePeriodMs = 20000;
    static constexpr std::uint32_t kSilentLimit = 3;
    // A part is received in pieces of at most this many bytes.
    static constexpr std::uint32_t kReceiveChunkBytes = 64u << 10;

    PayloadConnection(PayloadConnectionOwner* owner, std::uint32_t initialMagic = INITIAL_MAGIC,
                      std::uint32_t version = PAYLOAD_VERSION,
                      std::uint32_t minVersion = PAYLOAD_MIN_VERSION);
    ~PayloadConnection() override;
    PayloadConnection(const PayloadConnection&) = delete;
    PayloadConnection& operator=(const PayloadConnection&) = delete;

    // Takes over an accepted socket (whatever happens, the caller no longer owns it), starts
    // the connection in the policy's mode for payload connections and sends the hello.
    void setConnection(NS_CORE::SmartSocket socket, const sockaddr_in& peer);
    // The same with the accepted handle and the address as the listener gives them.
    void setConnection(NS_PLATFORM::SOCKET socket, const sockaddr* peer, std::int32_t length);

    // Writes one payload; an empty buffer is an absent part. False (the connection reset, the
    // owner not called) when a write is refused; false without reset when the queued send
    // bytes would exceed the maximum.
    bool sendPayload(std::uint8_t type, GConstBuf data1, GConstBuf data2, GConstBuf data3);
    // Drops the connection at once, without telling the owner. Safe from inside an owner
    // callback: the transport is closed on the next loop pass.
    void reset();
    // A transport exists and is up (true from setConnection on, before the peer's hello).
    bool isUp() const;
    // The text that names the connection in log lines: the hello's host address and the
    // transport's peer address ("<hello> (<peer>)", just one of them when they are equal or
    // only one is known).
    std::string description() const;
    // From now on this object calls nobody; for a holder that deletes it later.
    void detachOwner();

    // Settings (the defaults are those of the bridge program).
    void setKeepAlivePeriod(std::int32_t ms) { d_keep_alive_ms = ms; }
    void setSilentLimit(std::uint32_t periods) { d_silent_limit = periods; }
    void setSendNotificationThreshold(std::uint32_t bytes) { d_send_threshold = bytes; }
    // Above 0: sendPayload refuses a payload that would queue more than this many bytes.
    void setMaxQueuedSendBytes(std::int32_t bytes) { d_max_queued = bytes; }
    // True when sendPayload would take a payload whose parts hold this many bytes now (there
    // is a transport and the bound above leaves room): lets a sender prepare big parts only
    // when they can go.
    bool hasRoomFor(std::uint64_t partBytes) const;

    WaitingFor waitingFor() const { return d_waiting_for; }
    std::uint32_t remoteVersion() const { return d_remote_version; }
    const std::string& peerAddressText() const { return d_peer_address; }
    const std::uint8_t* peerReserved() const { return d_reserved; }
    std::uint32_t silentPeriods() const { return d_silent_periods; }
    EncryptedTcpConnection* connection() const { return d_connection.get(); }
    // Bytes held for data still to come: the buffer of the part being received and the
    // transport's buffer for the outstanding receive request.
    std::int64_t receiveCapacity() const;
    PayloadConnectionOwner* owner() const { return d_owner; }

    // The transport's callbacks.
    void handleConnectionUp(EncryptedTcpConnection* con) override;
    void handleConnectionDown(EncryptedTcpConnection* con, const std::string& address,
                              std::int32_t code, const std::string& reason) override;
    void handleData(EncryptedTcpConnection* con, GConstBuf data) override;
    void handleDataSent(EncryptedTcpConnection* con) override;
    void handleSendQueueBelow(EncryptedTcpConnection* con, std::uint32_t queued) override;
    void handleTransferCounts(EncryptedTcpConnection* con, std::uint32_t sent,
                              std::uint32_t received) override;

private:
    bool ownerPresent() const;
    void sendHello();
    bool request(std::uint32_t n, WaitingFor what);
    void requestNextPart();
    // A piece of a part longer than kReceiveChunkBytes; true when the part is complete (then in
    // data).
    bool collectPiece(GConstBuf& data);
    void completePayload();
    void close(std::int32_t code, const std::string& reason);
    void dropTransport();

    PayloadConnectionOwner* d_owner;
    bool d_owner_can_be_null = false;
    std::uint32_t d_initial_magic;
    std::uint32_t d_version;
    std::uint32_t d_min_version;
    std::unique_ptr<EncryptedTcpConnection> d_connection;
    NS_KERN::DeleteLater d_delete_later;
    WaitingFor d_waiting_for = WaitingFor::Hello;
    std::uint32_t d_expected = 0;  // bytes of the outstanding receive request
    std::uint32_t d_remote_version = 0;
    std::string d_peer_address;
    std::uint8_t d_reserved[8] = {};
    Payload d_payload;
    GUniqueBuf d_part;                  // a long part as far as it arrived
    std::uint32_t d_part_size = 0;      // the size of the part being received
    std::uint32_t d_part_received = 0;  // of it so far
    bool d_discarding = false;          // the payload's bytes are let go as they arrive
    std::int32_t d_keep_alive_ms = kKeepAlivePeriodMs;
    std::uint32_t d_silent_periods = 0;
    std::uint32_t d_silent_limit = kSilentLimit;
    std::uint32_t d_send_threshold = 0;
    std::int32_t d_max_queued = -1;
    NS_CORE::LogType d_log_type = NS_CORE::LOG_WARN;
};

}  // namespace NS_COM
