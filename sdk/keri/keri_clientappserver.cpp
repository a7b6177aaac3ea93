#include "keri_clientappserver.h"

#include "keri_protocol.h"
#include "keri_socket.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::unique_ptr<Keri::Socket> socket, Keri::Event<bool> connect_change,
               Keri::Event<const SocketServices::RemoteRequest&> receive)
        : d_socket(std::move(socket)),
          d_connect_change(std::move(connect_change)),
          d_receive(std::move(receive)) {}

    void start() {
        {
            std::lock_guard lock(d_mutex);
            if (d_started || d_disconnected) return;
            d_started = true;
        }
        auto self = shared_from_this();
        Keri::startCountedThread([self] { self->receiveLoop(); });
        Keri::startCountedThread([self] { self->writeLoop(); });
    }

    void enqueue(const nlohmann::json& message) {
        std::vector<std::uint8_t> frame = Keri::Protocol::encodeFrame(message);
        std::lock_guard lock(d_mutex);
        if (d_disconnected)
            throw Keri::InvalidOperationException("the connection has been disconnected");
        if (d_link_ended) throw Keri::SocketException("the link to the host has ended");
        d_queue.push_back(std::move(frame));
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
    void receiveLoop() {
        for (;;) {
            std::optional<nlohmann::json> frame;
            try {
                frame = Keri::Protocol::readFrame(*d_socket);
            } catch (const std::exception& e) {
                report("link ended", e.what());
                break;
            }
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
            std::vector<std::uint8_t> frame = std::move(d_queue.front());
            d_queue.pop_front();
            lock.unlock();
            try {
                d_socket->sendAll(frame.data(), frame.size());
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

    static void report(const char* what, const char* detail) {
        Keri::reportLine(std::string("Keri: ") + what + ": " + detail);
    }

    std::unique_ptr<Keri::Socket> d_socket;
    Keri::Event<bool> d_connect_change;
    Keri::Event<const SocketServices::RemoteRequest&> d_receive;
    std::mutex d_mutex;
    std::condition_variable d_wake;
    std::deque<std::vector<std::uint8_t>> d_queue;
    bool d_started = false;
    bool d_disconnected = false;
    bool d_link_ended = false;
};

ClientAppServer::ClientAppServer(LoginToken& token, bool startReceiving) {
    if (!token.Authenticated)
        throw Keri::InvalidOperationException("the login token is not authenticated");
    if (!token.d_socket)
        throw Keri::InvalidOperationException("the login token's connection is already in use");
    d_connection =
        std::make_shared<Connection>(std::move(token.d_socket), ConnectChangeEvent, ReceiveRequest);
    if (startReceiving) d_connection->start();
}

ClientAppServer::~ClientAppServer() { Dispose(); }

void ClientAppServer::Start() { d_connection->start(); }

void ClientAppServer::RetrieveCollection(DHS::CollectionType type, bool refresh) {
    d_connection->enqueue(
        {{"kind", "retrieve"}, {"collection", DHS::collectionTypeName(type)}, {"flag", refresh}});
}

void ClientAppServer::SendCommand(const DHS_Commands::baseCommand& command) {
    d_connection->enqueue({{"kind", "command"}, {"object", Keri::Protocol::encodeObject(command)}});
}

void ClientAppServer::CardholderPhotoRetrieve(const DHS::CardholderPhoto& photo) {
    d_connection->enqueue({{"kind", "photo"}, {"object", Keri::Protocol::encodeObject(photo)}});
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
