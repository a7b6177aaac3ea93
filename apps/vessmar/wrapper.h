// The bridge object: listens for the peer, keeps one payload connection to it, takes its
// settings and commands, logs in to the access-control host through gantrel, polls it and
// forwards what the host reports to the peer. Kernel thread only, except handleMessage.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "com_payloadconnection.h"
#include "core_sitelimit.h"
#include "core_time.h"
#include "gantrel_interface.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kutl_tcplisten.h"
#include "thr2_tpipe.h"
#include "vessmar_admission.h"
#include "vessmar_loginpacer.h"
#include "vessmar_provenfile.h"

class Wrapper : public NS_KUTL::TcpListenOwner,
                public NS_COM::PayloadConnectionOwner,
                public NS_GANTREL::CallbackInterface {
public:
    using MessagePtr = std::shared_ptr<NS_GANTREL::Message>;
    using MessagePipe = NS_THR2::TPipe<MessagePtr>;
    using ClientFactory = std::function<std::unique_ptr<NS_GANTREL::Interface>(
        NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&)>;

    static constexpr std::int32_t kPeerPort = 34001;
    // The listen backlog (more than the connections any one flood keeps open at once) and the
    // connections accepted per readable event of the listener.
    static constexpr std::int32_t kListenBacklog = 1024;
    static constexpr std::int32_t kAcceptBurst = 32;
    // Accepts per second at most: what a connect flood can cost the loop, whatever its rate
    // (a refusal costs the loop about 15 us and the system's accept and close as much again).
    static constexpr std::int32_t kAcceptRate = 5000;
    // Admission (NS_VESSMAR::PendingPlaces, SourceBudget, LoginPacer): accepted peers wait in
    // the pending places until they have come up (handshake and hello); no connection becomes
    // the current one before. Only a verified signature of the pinned peer protects a waiting
    // connection or its address.
    static constexpr std::size_t kMaxPendingConnections = NS_VESSMAR::PendingPlaces::kMaxPlaces;
    static constexpr std::size_t kMaxPendingPerAddress = NS_VESSMAR::PendingPlaces::kMaxPerAddress;
    static constexpr std::int64_t kPendingGraceMs = NS_VESSMAR::PendingPlaces::kGraceMs;
    // A newcomer that has not come up (handshake and hello) within this time is dropped; one
    // whose init arrived and whose signature does not follow within the shorter deadline too.
    static constexpr std::int64_t kHandshakeTimeoutMs = 10000;
    static constexpr std::int64_t kSignatureDeadlineMs =
        NS_VESSMAR::PendingPlaces::kSignatureDeadlineMs;
    // How often the waiting connections' progress is looked at (for the deadline above).
    static constexpr std::int64_t kPendingCheckMs = 100;
    // The handshake budget per source address (see NS_VESSMAR::SourceBudget).
    static constexpr int kFailedHandshakeBudget = NS_VESSMAR::SourceBudget::kBudget;
    static constexpr std::int64_t kFailedHandshakeWindowMs = NS_VESSMAR::SourceBudget::kWindowMs;
    static constexpr std::int64_t kHandshakeBackoffMs = NS_VESSMAR::SourceBudget::kBackoffMs;
    static constexpr std::int64_t kHandshakeBackoffMaxMs = NS_VESSMAR::SourceBudget::kBackoffMaxMs;
    static constexpr std::size_t kMaxTrackedAddresses = NS_VESSMAR::SourceBudget::kMaxTracked;
    // Lines a peer can cause at will: per site, this many in each window are written, the rest
    // counted and summed up in one line by the first occurrence after the window (or by the
    // log's flush tick, when no further occurrence comes).
    static constexpr std::int32_t kLineBurst = 20;
    static constexpr std::int64_t kLineWindowSeconds = 60;
    // Bound of the message queue while nobody takes messages; beyond it the oldest go.
    static constexpr std::size_t kMaxQueuedMessages = 100000;
    static constexpr std::int64_t kMaxQueuedBytes = 64ll * 1024 * 1024;
    // A single message larger than this as it would be sent (the payload's header, the JSON
    // record with its escapes, a photo's bytes) is dropped on arrival, with a line of its own:
    // it is no sign of a slow peer.
    static constexpr std::int64_t kMaxMessageBytes = 16ll * 1024 * 1024;
    // Bytes a connection may hold unsent for a peer that does not read; beyond it messages
    // wait in the queue above. Larger than any single message, so one always fits.
    static constexpr std::int32_t kMaxSendQueueBytes = 32 * 1024 * 1024;
    // Messages sent per loop pass; a larger backlog continues on the next pass, so that a
    // burst neither holds the loop nor piles up timer work within one pass.
    static constexpr int kMaxMessagesPerPass = 256;
    // Milliseconds between two warnings about messages dropped for room in the queue.
    static constexpr std::int64_t kDropWarningIntervalMs = 60000;
    // The login runs on the library's threads; the loop looks for its result this often.
    static constexpr std::int32_t kLoginPollMs = 10;
    // Host logins under way at once: one, and one more while a replaced one winds down (it
    // holds a thread and a socket to the host until the host or the library's limit ends it).
    // Settings that arrive meanwhile wait; the newest starts when a place frees.
    static constexpr std::size_t kMaxLoginsUnderWay = 2;
    // The retry period after a failed login. Without a pinned peer key it also paces every
    // login start (see NS_VESSMAR::LoginPacer), so that the bridge is no password-guessing relay.
    static constexpr std::int64_t kLoginRetryMs = NS_VESSMAR::LoginPacer::kPeriodMs;

    // Listens on every local address on the port (the peer port unless a test says otherwise).
    // The proven addresses are kept in provenFile (none: kept in memory only), read now.
    explicit Wrapper(std::int32_t port = kPeerPort, std::uint32_t address = 0,
                     std::string provenFile = defaultProvenFile());
    // NS_VESSMAR::ProvenFile::kFileName in the work folder, when the program has set one
    // ("../work" beside the program folder, where the logs folder lies); else none.
    static std::string defaultProvenFile();
    ~Wrapper() override;
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;

    // NS_KUTL::TcpListenOwner
    void handleSocketAvailable(NS_KUTL::TcpListen* listener, NS_KERN::SOCKET socket,
                               const sockaddr* peer, std::int32_t length) override;
    // NS_COM::PayloadConnectionOwner
    void handlePayload(NS_COM::PayloadConnection* connection,
                       const NS_COM::Payload& payload) override;
    void handleLinkUp(NS_COM::PayloadConnection* connection, std::uint32_t version) override;
    void handleLinkDown(NS_COM::PayloadConnection* connection, std::int32_t code,
                        const std::string& reason) override;
    // Settings and commands above kMaxPeerTextBytes are not kept while they arrive; payloads of
    // types the bridge does not read are let go as they arrive.
    std::uint64_t maxKeptPayloadBytes(NS_COM::PayloadConnection* connection,
                                      std::uint32_t type) override;
    // NS_GANTREL::CallbackInterface: the library's threads.
    void handleMessage(MessagePtr message) override;

    // The bounds above, as one value; tests use smaller ones.
    struct Limits {
        std::size_t maxQueuedMessages = kMaxQueuedMessages;
        std::int64_t maxQueuedBytes = kMaxQueuedBytes;
        std::int64_t maxMessageBytes = kMaxMessageBytes;
        std::int32_t maxSendQueueBytes = kMaxSendQueueBytes;  // for connections made later
    };
    void setLimits(const Limits& limits);

    // For tests: how clients are made (gantrel's factory by default), and what is inside.
    void setClientFactory(ClientFactory factory) { d_client_factory = std::move(factory); }
    // How many connections a second the listener takes (kAcceptRate; 0: no limit). The rate
    // runs on the loop's clock, which a benchmark holds still.
    void setAcceptRate(std::int32_t perSecond) { d_listener->setAcceptRate(perSecond); }
    // Handshakes a second for strangers and for each of the two shares of proven addresses
    // (NS_VESSMAR::Admission's; 0: no limit). They run on the loop's clock, which a benchmark
    // holds still.
    void setHandshakeRates(int strangers, int proven) {
        d_admission.setHandshakeRates(strangers, proven, proven, NS_CORE::monotonicMs());
    }
    NS_COM::PayloadConnection* connection() const { return d_connection.get(); }
    bool hasClient() const { return d_client != nullptr; }
    bool loginUnderWay() const { return d_login_timer.isRunning(); }
    // A login attempt is scheduled (after settings, or the retry after a failed one).
    bool loginScheduled() const { return d_client_timer.isRunning(); }
    // Logins of replaced clients that have not ended yet.
    std::size_t loginsWindingDown();
    // True while newer settings wait for a place or for the pacing.
    bool settingsWaiting() const { return d_newer_settings; }
    const NS_GANTREL::ConnectionSettings& settings() const { return d_settings; }
    std::size_t pendingConnections() const { return d_pending.size(); }
    bool provenAddress(const std::string& address) const {
        return d_admission.proven(address, NS_CORE::monotonicMs());
    }
    std::size_t pendingConnectionsFrom(const std::string& address) const {
        return d_admission.waitingFrom(address);
    }
    // Connections closed at accept (no room, or the address's handshake budget spent), and
    // connections that were given a handshake.
    std::uint64_t refusedAtAccept() const { return d_refused_at_accept; }
    std::uint64_t handshakesStarted() const { return d_handshakes_started; }
    // Waiting connections dropped to make room for a newcomer.
    std::uint64_t droppedForRoom() const { return d_dropped_for_room; }
    // The library reported the host link down (its ConnectionStatus with state Failed) and it
    // is not back yet: neither the library's report of it coming up nor a login accepted since.
    bool hostLinkDown() const { return d_host_link_down; }
    std::size_t queuedMessages() const;
    std::int64_t queuedBytes() const { return d_queued_bytes.load(); }
    // Messages dropped: for room in the queue (the oldest, for newer ones), and on arrival for
    // their size (over Limits::maxMessageBytes).
    std::uint64_t droppedMessages() const {
        return d_dropped_for_queue.load() + d_dropped_for_size.load();
    }

private:
    // One log site that a peer can drive (see kLineBurst); the lines it held back are summed
    // up as "<name> (lines held back) [<n> times in <s> seconds]" on its type.
    struct LineLimit : NS_CORE::SiteLimit {
        LineLimit(NS_CORE::LogType type, const char* name)
            : SiteLimit(kLineBurst, kLineWindowSeconds, type, name) {}
    };
    struct Pending;

    void createClient();
    bool takeLoginResult();
    void reportLogin(NS_GANTREL::ConnectionState state);
    void startPolling();
    void stopPolling();
    // Acts on the host link reports the library sent since the last look: a link that went
    // down is logged in again, as after a failed login (the library does not bring it back).
    void watchHostLink();
    void hostLinkBack();
    bool forwardMessages();
    // False, with one line giving only its size, for a settings or command payload larger than
    // any real one (as sent, or as a compressed one declares it).
    bool peerTextFits(const NS_COM::Payload& payload, const char* context, LineLimit& lines);
    void handleSettingsPayload(const NS_COM::Payload& payload);
    void handleReaderControl(const NS_COM::Payload& payload);
    void handleControlPointControl(const NS_COM::Payload& payload);
    void clearMessages();
    void noteConnectionBytes();
    void reportDrops();
    // The current client goes; a login of it still under way is counted until it has ended.
    void retireClient();
    // The client goes with its polling; forwarding, queue and login retry stay.
    void dropClient();
    // The client goes, with its polling, forwarding and queue.
    void logOut();
    // As logOut, and the login is forgotten (settings, retry, the login under way): the next
    // peer must send its own settings before it gets anything or can command anything.
    void dropLogin();
    // The proven addresses of an earlier run, from the file; and this run's, to it.
    void restoreProven();
    void storeProven();
    // Drops the waiting connection with a line; the caller tells admission how it ended.
    enum class PendingEnd { DroppedForRoom, TimedOut };
    void dropPending(std::deque<Pending>::iterator it, PendingEnd end);
    void handshakeTimedOut(NS_COM::PayloadConnection* connection);
    // Tells admission how far each waiting connection got, and drops those past the signature
    // deadline. False once nothing waits.
    bool checkPending();

    std::string d_peer_address;
    std::unique_ptr<NS_COM::PayloadConnection> d_connection;
    std::unique_ptr<NS_KUTL::TcpListen> d_listener;
    NS_KERN::DeleteLater d_delete_later;
    std::unique_ptr<NS_GANTREL::Interface> d_client;
    std::shared_ptr<MessagePipe> d_pipe;
    NS_KERN::RepeatTimer d_client_timer{NS_KERN_TIMER_NAME};
    NS_KERN::RepeatTimer d_forward_timer{NS_KERN_TIMER_NAME};
    NS_KERN::RepeatTimer d_devices_timer{NS_KERN_TIMER_NAME};
    NS_KERN::RepeatTimer d_reader_status_timer{NS_KERN_TIMER_NAME};
    NS_KERN::RepeatTimer d_control_point_status_timer{NS_KERN_TIMER_NAME};
    NS_KERN::RepeatTimer d_monitor_point_status_timer{NS_KERN_TIMER_NAME};
    NS_KERN::SingleShotTimer d_first_status_timer{NS_KERN_TIMER_NAME};
    NS_GANTREL::ConnectionSettings d_settings;

    // A newcomer waits here until it has come up; only then does it become the current
    // connection (replacing one that is there).
    struct Pending {
        std::unique_ptr<NS_COM::PayloadConnection> connection;
        std::string address;
        std::unique_ptr<NS_KERN::SingleShotTimer> timeout;
        std::uint64_t id = 0;  // its place's
    };
    std::deque<Pending> d_pending;
    NS_VESSMAR::Admission d_admission;
    NS_VESSMAR::ProvenFile d_proven_file;
    bool d_proven_write_failed = false;  // its line was written; the next is after a success
    NS_KERN::RepeatTimer d_pending_timer{NS_KERN_TIMER_NAME};
    NS_VESSMAR::LoginPacer d_pacer;
    std::uint64_t d_refused_at_accept = 0;
    std::uint64_t d_handshakes_started = 0;
    std::uint64_t d_dropped_for_room = 0;
    ClientFactory d_client_factory;
    NS_KERN::SingleShotTimer d_forward_more_timer{NS_KERN_TIMER_NAME};
    // The message that waits for room in the connection (or whose send failed), sent first,
    // to this peer or the next; its bytes stay counted in the queue's until it has left. A
    // photo is encoded only when the connection has room for it, and its record is let go
    // then: the bytes are held once, in the record or in the part on its way.
    struct Unsent {
        MessagePtr record;  // null once encoded
        GConstBuf json;
        GConstBuf data2;
        std::int64_t bytes = 0;  // as counted in the queue's bytes
    };
    std::optional<Unsent> d_unsent;
    // The queue's bound: producers hold the mutex while they make room and push.
    std::mutex d_queue_mutex;
    Limits d_limits;
    std::atomic<std::int64_t> d_queued_bytes{0};
    // What the current connection holds unsent, as last seen by the loop: messages there are
    // waiting for the peer too, so the queue's byte bound counts them.
    std::atomic<std::int64_t> d_connection_bytes{0};
    std::atomic<std::uint64_t> d_dropped_for_queue{0};
    std::atomic<std::uint64_t> d_dropped_for_size{0};
    std::uint64_t d_dropped_reported = 0;  // of those for room, by the last warning
    std::int64_t d_last_drop_warning_ms = 0;
    // The newest access events that named a cardholder (under d_queue_mutex): the library asks
    // for an event's photo as it reports the event, so a photo too large to send is told with
    // the newest event of its cardholder.
    struct CardholderEvent {
        std::string cardholder_id;
        std::string time;
    };
    static constexpr std::size_t kRecentCardholderEvents = 16;
    std::array<CardholderEvent, kRecentCardholderEvents> d_cardholder_events;
    std::size_t d_next_cardholder_event = 0;
    LineLimit d_large_photo_lines{NS_CORE::LOG_WARN, "Wrapper::handleMessage - photo dropped"};
    LineLimit d_large_message_lines{NS_CORE::LOG_WARN, "Wrapper::handleMessage - message dropped"};

    // Each line of a connection's arrival and end has a limit of its own, whose summary begins
    // as the line does (the line of an arrival is the address alone), so that a flood's count
    // is found under the words of the lines it held back.
    LineLimit d_accept_lines{NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable"};
    LineLimit d_refusal_lines{NS_CORE::LOG_INFO,
                              "Wrapper::handleSocketAvailable - refusing connection"};
    LineLimit d_closing_lines{NS_CORE::LOG_INFO,
                              "Wrapper::handleSocketAvailable - closing connections"};
    LineLimit d_dropped_pending_lines{
        NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - dropping pending connection"};
    LineLimit d_pending_timeout_lines{
        NS_CORE::LOG_INFO,
        "Wrapper::handleSocketAvailable - handshake time-out of pending connection"};
    LineLimit d_setting_lines{NS_CORE::LOG_INFO,
                              "Wrapper::handleSocketAvailable - Setting connection"};
    LineLimit d_replacing_lines{NS_CORE::LOG_INFO,
                                "Wrapper::handleSocketAvailable - Closing old connection"};
    LineLimit d_up_lines{NS_CORE::LOG_INFO, "Wrapper::handleLinkUp"};
    LineLimit d_down_lines{NS_CORE::LOG_INFO, "Wrapper::handleLinkDown"};
    LineLimit d_payload_lines{NS_CORE::LOG_INFO, "Wrapper::handlePayload"};
    LineLimit d_old_payload_lines{NS_CORE::LOG_NORM, "Wrapper::handlePayload - Closing"};
    LineLimit d_unexpected_lines{NS_CORE::LOG_CRIT,
                                 "Wrapper::handlePayload - Unexpected payload type"};
    LineLimit d_oversized_settings_lines{NS_CORE::LOG_WARN,
                                         "Wrapper::handleSettingsPayload - refused"};
    LineLimit d_oversized_command_lines{NS_CORE::LOG_WARN, "Wrapper - command refused"};
    LineLimit d_reader_lines{NS_CORE::LOG_WARN, "Wrapper::handleReaderControl - no client"};
    LineLimit d_control_point_lines{NS_CORE::LOG_WARN,
                                    "Wrapper::handleControlPointControl - no client"};
    LineLimit d_bad_settings_lines{NS_CORE::LOG_WARN,
                                   "Wrapper::handleSettingsPayload - settings rejected"};
    LineLimit d_bad_command_lines{NS_CORE::LOG_WARN, "Wrapper - command rejected"};
    // Commands the client did not send (an unknown device or command word), with its reason.
    LineLimit d_command_refusal_lines{NS_CORE::LOG_WARN, "Wrapper - command not sent"};
    NS_KERN::RepeatTimer d_login_timer{NS_KERN_TIMER_NAME};
    // Logins of replaced clients still under way (see kMaxLoginsUnderWay).
    std::vector<std::shared_ptr<const std::atomic<bool>>> d_winding_down;
    bool d_newer_settings = false;
    // Monotonic ms: when the current login started.
    std::int64_t d_login_started_ms = 0;
    // The host the current login went to, for the failure line (never the password).
    std::string d_login_host;
    std::int32_t d_login_port = 0;
    LineLimit d_login_failure_lines{NS_CORE::LOG_INFO, "Wrapper::createClient - login"};
    // Host link reports of the current client, from the library's threads to the loop.
    struct HostLinkNews {
        bool went_down = false;  // a down report arrived since the last look
        std::optional<bool> up;  // the last report: true for up
    };
    std::mutex d_host_link_mutex;
    HostLinkNews d_host_link_news;
    bool d_host_link_down = false;
    LineLimit d_host_link_down_lines{NS_CORE::LOG_WARN, "Wrapper::watchHostLink - down"};
    LineLimit d_host_link_up_lines{NS_CORE::LOG_INFO, "Wrapper::watchHostLink - up"};
};
