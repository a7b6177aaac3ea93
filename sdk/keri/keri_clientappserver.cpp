#include "keri_clientappserver.h"

#include "keri_protocol.h"
#include "keri_socket.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>

namespace Keri {

namespace {

// Never destroyed: a detached thread may still be finishing while the
// process runs its exit-time destructors.
struct ThreadCount {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};
ThreadCount& s_threads = *new ThreadCount;

// Starts a detached thread that is counted until its body has returned and
// dropped what it captured.
void startCountedThread(std::function<void()> body) {
    {
        std::lock_guard lock(s_threads.mutex);
        ++s_threads.count;
    }
    try {
        std::thread([body = std::move(body)]() mutable {
            body();
            body = nullptr;
            std::lock_guard lock(s_threads.mutex);
            if (--s_threads.count == 0) s_threads.done.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(s_threads.mutex);
        --s_threads.count;
        throw;
    }
}

}  // namespace

bool waitForThreads(std::chrono::milliseconds limit) {
    std::unique_lock lock(s_threads.mutex);
    return s_threads.done.wait_for(lock, limit, [] { return s_threads.count == 0; });
}

}  // namespace Keri

namespace ClientSocketServices {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the host answers the command with a message of its own (a status), as it answers
// every collection and photo request.
bool awaitsAnswer(const DHS_Commands::baseCommand& command) {
    return typeid(command) == typeid(DHS_Commands::Command_Status_RDR) ||
           typeid(command) == typeid(DHS_Commands::Command_Status_CP) ||
           typeid(command) == typeid(DHS_Commands::Command_Status_MP);
}

std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::unique_ptr<Keri::Socket> socket, Keri::Event<bool> connect_change,
               Keri::Event<const SocketServices::RemoteRequest&> receive,
               std::chrono::milliseconds silence_limit)
        : d_socket(std::move(socket)),
          d_connect_change(std::move(connect_change)),
          d_receive(std::move(receive)),
          d_silence_limit(std::max(silence_limit, std::chrono::milliseconds(1))) {
        // A path that breaks without a word from either end (no reset) is found by the
        // keep-alive within about the silence limit: half of it idle, then three probes.
        using std::chrono::seconds;
        const auto idle =
            std::max(seconds(1), std::chrono::duration_cast<seconds>(d_silence_limit / 2));
        const auto interval =
            std::max(seconds(1), std::chrono::duration_cast<seconds>(d_silence_limit / 6));
        try {
            d_socket->enableKeepAlive(idle, interval, 3);
        } catch (const std::exception& e) {
            report("keep-alive not set", e.what());
        }
    }

    void start() {
        {
            std::lock_guard lock(d_mutex);
            if (d_started || d_disconnected) return;
            d_started = true;
        }
        auto self = shared_from_this();
        Keri::startCountedThread([self] { self->receiveLoop(); });
        Keri::startCountedThread([self] { self->writeLoop(); });
        Keri::startCountedThread([self] { self->watchLoop(); });
    }

    // awaited: the host answers the request (see awaitsAnswer).
    void enqueue(const nlohmann::json& message, bool awaited) {
        std::vector<std::uint8_t> frame = Keri::Protocol::encodeFrame(message);
        std::lock_guard lock(d_mutex);
        if (d_disconnected)
            throw Keri::InvalidOperationException("the connection has been disconnected");
        if (d_link_ended) throw Keri::SocketException("the link to the host has ended");
        d_queue.push_back({std::move(frame), awaited});
        d_wake.notify_one();
    }

    void disconnect() {
        bool started;
        {
            std::lock_guard lock(d_mutex);
            if (d_disconnected) return;
            d_disconnected = true;
            started = d_started;
            d_wake.notify_one();
            d_watch.notify_one();
        }
        d_connect_change.close();
        d_receive.close();
        // The receive thread returns from its read; the writer drains the
        // queue and then closes both directions.
        if (started)
            d_socket->shutdownRead();
        else
            d_socket->shutdownBoth();
    }

private:
    struct Outgoing {
        std::vector<std::uint8_t> frame;
        bool awaited = false;
    };

    void receiveLoop() {
        for (;;) {
            std::optional<nlohmann::json> frame;
            // The frame begins with its first byte: from then on the host owes the rest.
            d_socket->waitReadable();
            watchFrame(true);
            try {
                frame = Keri::Protocol::readFrame(*d_socket);
            } catch (const std::exception& e) {
                // After a cut its line has said why; the read that it ended adds nothing.
                if (!cut()) report("link ended", e.what());
                break;
            }
            watchFrame(false);
            if (!frame) break;
            try {
                dispatch(*frame);
            } catch (const std::exception& e) {
                // One unreadable message is dropped; the link goes on.
                report("message dropped", e.what());
            }
        }
        bool local;
        {
            std::lock_guard lock(d_mutex);
            local = d_disconnected;
            d_link_ended = true;
            d_wake.notify_one();
            d_watch.notify_one();
        }
        if (!local) d_connect_change.raise(false);
    }

    void dispatch(nlohmann::json& frame) {
        const std::string kind = frame.value("kind", "");
        if (kind == "request") {
            SocketServices::RemoteRequest request;
            auto it = frame.find("object");
            if (it != frame.end() && !it->is_null())
                request.TransferObject = Keri::Protocol::decodeObject(std::move(*it));
            d_receive.raise(request);
        } else if (kind == "link") {
            auto it = frame.find("up");
            if (it == frame.end() || !it->is_boolean())
                throw Keri::ProtocolException("link message without a state");
            d_connect_change.raise(it->get<bool>());
        } else {
            throw Keri::ProtocolException("unknown message kind " + kind);
        }
    }

    void writeLoop() {
        std::unique_lock lock(d_mutex);
        for (;;) {
            d_wake.wait(lock,
                        [this] { return !d_queue.empty() || d_disconnected || d_link_ended; });
            if (d_queue.empty()) break;
            Outgoing out = std::move(d_queue.front());
            d_queue.pop_front();
            // A request asked after the host last spoke starts the silence clock; one asked
            // before that starts none, as the host has shown since that it is alive. Timed
            // before it is written: the answer may come back before the writer has the lock
            // again.
            if (out.awaited) {
                const Clock::time_point now = Clock::now();
                if (!d_asked || d_socket->lastReceived() >= *d_asked) {
                    d_asked = now;
                    if (!d_watch_until || now + d_silence_limit < *d_watch_until)
                        d_watch.notify_one();
                }
            }
            lock.unlock();
            try {
                d_socket->sendAll(out.frame.data(), out.frame.size());
            } catch (const std::exception& e) {
                report("write failed", e.what());
                lock.lock();
                d_queue.clear();
                break;
            }
            lock.lock();
        }
        lock.unlock();
        d_socket->shutdownBoth();
    }

    void watchFrame(bool begun) {
        std::lock_guard lock(d_mutex);
        if (!begun) {
            d_frame_begun.reset();
            return;
        }
        d_frame_begun = Clock::now();
        if (!d_watch_until || *d_frame_begun + d_silence_limit < *d_watch_until)
            d_watch.notify_one();
    }

    // Ends the link when the host has sent nothing at all (not a byte) for the limit: since a
    // request asked after its last byte, or inside a frame it began. A host that sends
    // anything, a part of a large answer, an answer to another request, an event, is alive;
    // one that owes nothing is never cut. Shutting the socket down ends the receive thread's
    // read, which then ends the link as an end of stream does.
    void watchLoop() {
        std::unique_lock lock(d_mutex);
        while (!d_disconnected && !d_link_ended) {
            const Clock::time_point heard = d_socket->lastReceived();
            std::optional<Clock::time_point> due;
            std::string why;
            if (d_asked && heard < *d_asked) {
                due = *d_asked + d_silence_limit;
                why =
                    "nothing from the host for " + limitText(d_silence_limit) + " after a request";
            }
            if (d_frame_begun) {
                const Clock::time_point stalled = std::max(*d_frame_begun, heard) + d_silence_limit;
                if (!due || stalled < *due) {
                    due = stalled;
                    why = "a frame from the host with no byte for " + limitText(d_silence_limit);
                }
            }
            d_watch_until = due;
            if (!due) {
                d_watch.wait(lock);
            } else if (Clock::now() < *due) {
                // Bytes that arrive meanwhile move the due time on: it is worked out anew.
                d_watch.wait_until(lock, *due);
            } else {
                d_cut = true;
                d_watch_until.reset();
                lock.unlock();
                report("link ended", why.c_str());
                d_socket->shutdownBoth();
                return;
            }
        }
    }

    bool cut() {
        std::lock_guard lock(d_mutex);
        return d_cut;
    }

    static void report(const char* what, const char* detail) {
        Keri::reportLine(std::string("Keri: ") + what + ": " + detail);
    }

    std::unique_ptr<Keri::Socket> d_socket;
    Keri::Event<bool> d_connect_change;
    Keri::Event<const SocketServices::RemoteRequest&> d_receive;
    const std::chrono::milliseconds d_silence_limit;
    std::mutex d_mutex;
    std::condition_variable d_wake;
    std::condition_variable d_watch;
    std::deque<Outgoing> d_queue;
    // When the first request that awaits an answer went out after the host's last byte.
    std::optional<Clock::time_point> d_asked;
    std::optional<Clock::time_point> d_frame_begun;
    std::optional<Clock::time_point> d_watch_until;  // when the watch wakes next, if ever
    bool d_started = false;
    bool d_disconnected = false;
    bool d_link_ended = false;
    bool d_cut = false;
};

ClientAppServer::ClientAppServer(LoginToken& token, bool startReceiving,
                                 std::chrono::milliseconds silenceLimit) {
    if (!token.Authenticated)
        throw Keri::InvalidOperationException("the login token is not authenticated");
    if (!token.d_socket)
        throw Keri::InvalidOperationException("the login token's connection is already in use");
    d_connection = std::make_shared<Connection>(std::move(token.d_socket), ConnectChangeEvent,
                                                ReceiveRequest, silenceLimit);
    if (startReceiving) d_connection->start();
}

ClientAppServer::~ClientAppServer() { Dispose(); }

void ClientAppServer::Start() { d_connection->start(); }

void ClientAppServer::RetrieveCollection(DHS::CollectionType type, bool refresh) {
    d_connection->enqueue(
        {{"kind", "retrieve"}, {"collection", DHS::collectionTypeName(type)}, {"flag", refresh}},
        true);
}

void ClientAppServer::SendCommand(const DHS_Commands::baseCommand& command) {
    d_connection->enqueue({{"kind", "command"}, {"object", Keri::Protocol::encodeObject(command)}},
                          awaitsAnswer(command));
}

void ClientAppServer::CardholderPhotoRetrieve(const DHS::CardholderPhoto& photo) {
    d_connection->enqueue({{"kind", "photo"}, {"object", Keri::Protocol::encodeObject(photo)}},
                          true);
}

void ClientAppServer::Disconnect() { d_connection->disconnect(); }

void ClientAppServer::Dispose() {
    // The connection object stays: later calls find it disconnected and
    // throw, and nothing races with a caller on another thread.
    d_connection->disconnect();
    ConnectChangeEvent.close();
    ReceiveRequest.close();
}

}  // namespace ClientSocketServices
