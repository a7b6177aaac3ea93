#include "keri_clientappserver.h"

#include "keri_protocol.h"
#include "keri_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "core_testconsolepipe.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// A listening socket on the loopback interface that the test drives by hand.
class FakeHost {
public:
    FakeHost() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        d_listen = std::make_unique<Keri::Socket>(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 4) != 0)
            throw std::runtime_error("listen");
        d_port = d_listen->localPort();
    }

    int port() const { return d_port; }

    std::unique_ptr<Keri::Socket> accept() {
        int fd = ::accept4(d_listen->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("accept");
        return std::make_unique<Keri::Socket>(fd);
    }

private:
    std::unique_ptr<Keri::Socket> d_listen;
    int d_port = 0;
};

// Records what the handlers saw, with a condition variable to wait on.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
    std::vector<std::thread::id> threads;

    void add(std::string item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return items.size() >= count; });
    }
    bool waitFor(const std::string& item) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] {
            return std::find(items.begin(), items.end(), item) != items.end();
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
};

class KeriClientAppServer : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(Keri::waitForThreads(kWait)); }

    // Logs in against the fake host, which answers with the given result.
    std::shared_ptr<ClientSocketServices::LoginToken> login(bool accept, std::int32_t& local_port) {
        auto pending = std::async(std::launch::async, [&] {
            ClientSocketServices::LoginHandler handler;
            return handler.RequestLogin("user", "secret", local_port, "127.0.0.1", d_host.port(), 2,
                                        2);
        });
        d_session = d_host.accept();
        std::optional<json> request = Keri::Protocol::readFrame(*d_session);
        EXPECT_TRUE(request.has_value());
        if (request) d_login = *request;
        Keri::Protocol::writeFrame(*d_session,
                                   {{"kind", "login_reply"}, {"authenticated", accept}});
        return pending.get();
    }

    std::unique_ptr<ClientSocketServices::ClientAppServer> connected() {
        std::int32_t local_port = 0;
        auto token = login(true, local_port);
        return std::make_unique<ClientSocketServices::ClientAppServer>(*token, true);
    }

    void sendRequest(const Keri::Object& object) {
        Keri::Protocol::writeFrame(
            *d_session, {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(object)}});
    }

    FakeHost d_host;
    std::unique_ptr<Keri::Socket> d_session;
    json d_login;
};

TEST_F(KeriClientAppServer, loginCarriesCredentialsAndWritesBackThePort) {
    std::int32_t local_port = 0;
    auto token = login(true, local_port);
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->Authenticated);
    EXPECT_NE(local_port, 0);
    EXPECT_EQ(d_login.value("user", ""), "user");
    EXPECT_EQ(d_login.value("password", ""), "secret");
    EXPECT_EQ(d_login.value("client_type", 0), 2);
}

TEST_F(KeriClientAppServer, rejectedUserGivesAnUnauthenticatedToken) {
    std::int32_t local_port = 0;
    auto token = login(false, local_port);
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->Authenticated);
    EXPECT_THROW(ClientSocketServices::ClientAppServer(*token, true),
                 Keri::InvalidOperationException);
}

TEST_F(KeriClientAppServer, loginFailuresAreExceptions) {
    ClientSocketServices::LoginHandler handler;
    const std::int32_t bad_ports[] = {-1, 65536, 70000, INT32_MIN};
    for (std::int32_t bad : bad_ports) {
        std::int32_t local = bad;
        EXPECT_THROW(handler.RequestLogin("u", "p", local, "127.0.0.1", d_host.port(), 2, 2),
                     Keri::ArgumentOutOfRangeException)
            << bad;
        local = 0;
        EXPECT_THROW(handler.RequestLogin("u", "p", local, "127.0.0.1", bad, 2, 2),
                     Keri::ArgumentOutOfRangeException)
            << bad;
    }

    // Nobody listens on a port that was just closed.
    int closed_port;
    {
        FakeHost gone;
        closed_port = gone.port();
    }
    std::int32_t local = 0;
    EXPECT_THROW(handler.RequestLogin("u", "p", local, "127.0.0.1", closed_port, 2, 2),
                 Keri::SocketException);

    // A host that accepts the connection but never answers.
    handler.TimeLimit = 100ms;
    EXPECT_THROW(handler.RequestLogin("u", "p", local, "127.0.0.1", d_host.port(), 2, 2),
                 Keri::TimeoutException);
}

TEST_F(KeriClientAppServer, tokenConnectionIsTakenOnce) {
    std::int32_t local_port = 0;
    auto token = login(true, local_port);
    ClientSocketServices::ClientAppServer first(*token, true);
    EXPECT_THROW(ClientSocketServices::ClientAppServer(*token, true),
                 Keri::InvalidOperationException);
}

// Requests arrive in order, on one thread that is not the test's, and a
// request without an object arrives with a null TransferObject.
TEST_F(KeriClientAppServer, requestsArriveInOrderOnTheReceiveThread) {
    auto client = connected();
    Recorder seen;
    client->ReceiveRequest += [&](const SocketServices::RemoteRequest& request) {
        seen.add(request.TransferObject ? request.TransferObject->typeName() : "null");
    };
    DHS::Readers readers;
    DHS::Panels panels;
    sendRequest(readers);
    Keri::Protocol::writeFrame(*d_session, {{"kind", "request"}, {"object", nullptr}});
    sendRequest(panels);
    ASSERT_TRUE(seen.waitFor(3));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"DHS.Readers", "null", "DHS.Panels"}));
    std::lock_guard lock(seen.mutex);
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
    EXPECT_EQ(seen.threads[0], seen.threads[1]);
    EXPECT_EQ(seen.threads[1], seen.threads[2]);
}

// A handler that throws is reported; the other handlers and later requests
// are still delivered and the process goes on.
TEST_F(KeriClientAppServer, throwingHandlerIsContained) {
    auto client = connected();
    Recorder seen;
    client->ReceiveRequest +=
        [&](const SocketServices::RemoteRequest&) { throw std::runtime_error("handler fault"); };
    client->ReceiveRequest += [&](const SocketServices::RemoteRequest& request) {
        seen.add(request.TransferObject->typeName());
    };
    client->ConnectChangeEvent += [&](bool) { throw 42; };
    client->ConnectChangeEvent += [&](bool up) { seen.add(up ? "up" : "down"); };
    DHS::Readers readers;
    sendRequest(readers);
    Keri::Protocol::writeFrame(*d_session, {{"kind", "link"}, {"up", true}});
    sendRequest(readers);
    ASSERT_TRUE(seen.waitFor(3));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"DHS.Readers", "up", "DHS.Readers"}));
}

// A malformed message is dropped; the link stays.
TEST_F(KeriClientAppServer, unreadableMessageIsDropped) {
    auto client = connected();
    Recorder seen;
    client->ReceiveRequest += [&](const SocketServices::RemoteRequest& request) {
        seen.add(request.TransferObject->typeName());
    };
    client->ConnectChangeEvent += [&](bool up) { seen.add(up ? "up" : "down"); };
    Keri::Protocol::writeFrame(
        *d_session, {{"kind", "request"},
                     {"object", {{"type", "DHS_Commands.StatusMessage_Reader"}, {"mode", 99999}}}});
    Keri::Protocol::writeFrame(*d_session, {{"kind", "whatever"}});
    DHS::Panels panels;
    sendRequest(panels);
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"DHS.Panels"}));
}

// The end of the link fires one "down"; sends after it throw instead of
// vanishing.
TEST_F(KeriClientAppServer, linkEndFiresDownOnceAndSendsThenThrow) {
    auto client = connected();
    Recorder seen;
    client->ConnectChangeEvent += [&](bool up) { seen.add(up ? "up" : "down"); };
    d_session->shutdownBoth();
    ASSERT_TRUE(seen.waitFor(1));
    DHS_Commands::Command_RDR_TempUnlock command;
    // The link state is settled by the time the handler ran.
    EXPECT_THROW(client->SendCommand(command), Keri::SocketException);
    EXPECT_THROW(client->RetrieveCollection(DHS::CollectionType::Readers, false),
                 Keri::SocketException);
    client.reset();
    EXPECT_TRUE(Keri::waitForThreads(kWait));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"down"}));
}

// Requests go out in call order with their fields; queued requests are still
// written after Disconnect, and then the host sees the end of the stream.
TEST_F(KeriClientAppServer, requestsReachTheHostAndDisconnectDrainsTheQueue) {
    auto client = connected();
    DHS_Commands::Command_CP_Control command;
    command.ObjectID = "C1";
    command.SPMID = "";
    command.BaseCommandID = "7";
    command.ControlPointNumber = 4464;
    command.ControlPointMode = 3;
    client->RetrieveCollection(DHS::CollectionType::Gateways, false);
    client->SendCommand(command);
    DHS::CardholderPhoto photo;
    photo.CardHolderID = "H1";
    client->CardholderPhotoRetrieve(photo);
    client->Disconnect();
    EXPECT_THROW(client->SendCommand(command), Keri::InvalidOperationException);

    std::vector<json> frames;
    while (auto frame =
               Keri::Protocol::readFrame(*d_session, std::chrono::steady_clock::now() + kWait))
        frames.push_back(*frame);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (json{{"kind", "retrieve"}, {"collection", "Gateways"}, {"flag", false}}));
    EXPECT_EQ(frames[1].value("kind", ""), "command");
    auto sent = std::dynamic_pointer_cast<DHS_Commands::Command_CP_Control>(
        Keri::Protocol::decodeObject(frames[1].at("object")));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ObjectID, "C1");
    EXPECT_FALSE(sent->GatewayID.has_value());
    EXPECT_EQ(sent->SPMID, std::optional<std::string>(""));
    EXPECT_EQ(sent->BaseCommandID, "7");
    EXPECT_EQ(sent->ControlPointNumber, 4464);
    EXPECT_EQ(sent->ControlPointMode, 3);
    EXPECT_EQ(frames[2].value("kind", ""), "photo");
    EXPECT_EQ(frames[2].at("object").value("CardHolderID", ""), "H1");
}

// After Disconnect no handler starts, even for messages the host had already
// sent; a handler that is running when Disconnect is called finishes.
TEST_F(KeriClientAppServer, noHandlerStartsAfterDisconnect) {
    auto client = connected();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Recorder seen;
    client->ReceiveRequest += [&, released](const SocketServices::RemoteRequest& request) {
        if (seen.snapshot().empty()) entered.set_value();
        seen.add(request.TransferObject->typeName());
        released.wait();
    };
    DHS::Readers readers;
    DHS::Panels panels;
    sendRequest(readers);
    sendRequest(panels);
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    client->Disconnect();  // must not wait for the handler
    release.set_value();
    client.reset();
    ASSERT_TRUE(Keri::waitForThreads(kWait));
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"DHS.Readers"}));
}

// A handler may end the connection from the receive thread itself.
TEST_F(KeriClientAppServer, disposeFromInsideAHandler) {
    auto client = connected();
    Recorder seen;
    ClientSocketServices::ClientAppServer* raw = client.get();
    client->ReceiveRequest += [&, raw](const SocketServices::RemoteRequest&) {
        raw->Dispose();
        seen.add("disposed");
    };
    DHS::Readers readers;
    sendRequest(readers);
    ASSERT_TRUE(seen.waitFor(1));
    client.reset();
    EXPECT_TRUE(Keri::waitForThreads(kWait));
}

// One host connection of its own with a client on it, for the cases that run side by side.
class HostEnd {
public:
    explicit HostEnd(std::chrono::milliseconds silence_limit) {
        std::int32_t local_port = 0;
        auto pending = std::async(std::launch::async, [&] {
            ClientSocketServices::LoginHandler handler;
            return handler.RequestLogin("user", "secret", local_port, "127.0.0.1", d_host.port(), 2,
                                        2);
        });
        session = d_host.accept();
        Keri::Protocol::readFrame(*session, std::chrono::steady_clock::now() + kWait);
        Keri::Protocol::writeFrame(*session, {{"kind", "login_reply"}, {"authenticated", true}});
        auto token = pending.get();
        client =
            std::make_unique<ClientSocketServices::ClientAppServer>(*token, false, silence_limit);
        client->ConnectChangeEvent += [this](bool up) {
            if (!up) down_at = std::chrono::steady_clock::now();
            seen.add(up ? "up" : "down");
        };
        client->ReceiveRequest += [this](const SocketServices::RemoteRequest& request) {
            seen.add(request.TransferObject ? request.TransferObject->typeName() : "null");
        };
        client->Start();
    }

    // The next request the client wrote, as the host reads it.
    json read() {
        auto frame = Keri::Protocol::readFrame(*session, std::chrono::steady_clock::now() + kWait);
        if (!frame) throw std::runtime_error("no request");
        return *frame;
    }
    void send(const Keri::Object& object) {
        Keri::Protocol::writeFrame(
            *session, {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(object)}});
    }
    void sendBytes(const std::vector<std::uint8_t>& bytes) {
        session->sendAll(bytes.data(), bytes.size());
    }
    // True when the client's end of the connection has closed within the limit; what it sends
    // meanwhile is read and dropped.
    bool ended(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char bytes[256];
        try {
            while (session->readSome(bytes, sizeof bytes, deadline) > 0) {}
            return true;
        } catch (const Keri::TimeoutException&) {
            return false;
        } catch (const Keri::SocketException&) {
            return true;
        }
    }

    std::unique_ptr<Keri::Socket> session;
    std::unique_ptr<ClientSocketServices::ClientAppServer> client;
    Recorder seen;
    std::chrono::steady_clock::time_point down_at;  // written before "down" is recorded

private:
    FakeHost d_host;
};

DHS_Commands::Command_Status_RDR readerStatusRequest(const char* id) {
    DHS_Commands::Command_Status_RDR command;
    command.ObjectID = id;
    command.Count = 1;
    return command;
}

DHS_Commands::StatusMessage_Reader readerStatus(const char* id) {
    DHS_Commands::StatusMessage_Reader status;
    status.ReaderID = id;
    return status;
}

// Sends a frame in pieces, one piece every gap, so that it takes `pieces` gaps less one.
// Answers when the last piece went out.
std::chrono::steady_clock::time_point sendInPieces(HostEnd& end,
                                                   const std::vector<std::uint8_t>& bytes,
                                                   std::size_t pieces,
                                                   std::chrono::milliseconds gap) {
    const std::size_t piece = (bytes.size() + pieces - 1) / pieces;
    std::chrono::steady_clock::time_point last;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(gap);
        end.session->sendAll(bytes.data() + at, std::min(piece, bytes.size() - at));
        last = std::chrono::steady_clock::now();
    }
    return last;
}

// What the host sends tells that it is alive: every byte of it, not only a whole answer. A host
// ends the link as a closed connection does (one "down", later sends refused, the host sees its
// connection end), with one line that says why, when it has sent nothing at all for the limit
// after it was asked something, or when a frame it began gets no byte for the limit. A host
// that goes on sending (a large answer slowly, answers to other requests, events) and one that
// owes nothing keep their link, however long a whole answer takes. The cases run side by side,
// each on a connection of its own.
TEST(KeriSilentHost, aHostIsCutOnlyWhenItSendsNothing) {
    constexpr auto kLimit = 1000ms;
    constexpr auto kSlow = 300ms;       // each answer of the slow host, well within the limit
    constexpr auto kGap = kLimit / 4;   // between the pieces of a host that sends slowly
    constexpr auto kIdle = 2 * kLimit;  // how long the hosts that keep their link say nothing
    const std::string frame_line = "Keri: link ended: a frame from the host with no byte for 1 s";
    const std::string silence_line =
        "Keri: link ended: nothing from the host for 1 s after a request";
    struct Case {
        const char* name;
        // Plays the host from the moment the silence begins; answers that moment.
        std::function<std::chrono::steady_clock::time_point(HostEnd&)> host;
        bool cut;
    };
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto photoRequest = [](HostEnd& end) {
        DHS::CardholderPhoto photo;
        photo.CardHolderID = "H1";
        end.client->CardholderPhotoRetrieve(photo);
    };
    const Case cases[] = {
        {"stalls in a frame's body",
         [&](HostEnd& end) {
             DHS::Panels panels;
             auto bytes = Keri::Protocol::encodeFrame(
                 {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(panels)}});
             bytes.resize(bytes.size() - 3);
             end.sendBytes(bytes);
             return now();
         },
         true},
        {"stalls in a frame's length",
         [&](HostEnd& end) {
             end.sendBytes({0, 0});
             return now();
         },
         true},
        {"sends part of a frame slowly, then stalls",
         [&](HostEnd& end) {
             DHS::Panels panels;
             auto bytes = Keri::Protocol::encodeFrame(
                 {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(panels)}});
             bytes.resize(bytes.size() - 1);
             return sendInPieces(end, bytes, 7, kGap);
         },
         true},
        {"swallows every request, sends events that answer none of them, then is asked again",
         [&](HostEnd& end) {
             end.client->RetrieveCollection(DHS::CollectionType::Readers, false);
             end.client->SendCommand(readerStatusRequest("R1"));
             photoRequest(end);
             for (int i = 0; i < 3; ++i) end.read();
             std::this_thread::sleep_for(kSlow);
             end.send(DHS_Commands::Message());
             end.send(readerStatus("R2"));  // a reader nobody asked about
             // Asked after the host last spoke: from here the host owes a sign of life.
             if (!end.seen.waitFor(2)) throw std::runtime_error("the events did not arrive");
             const auto asked = now();
             end.client->SendCommand(readerStatusRequest("R3"));
             end.read();
             return asked;
         },
         true},
        {"sends a requested photo in pieces over more than the limit",
         [&](HostEnd& end) {
             // Outlives this call: the handler stays with the connection.
             struct Received {
                 std::mutex mutex;
                 std::condition_variable arrived;
                 Keri::Bytes photo;
             };
             auto received = std::make_shared<Received>();
             end.client->ReceiveRequest +=
                 [received](const SocketServices::RemoteRequest& request) {
                     if (auto* photo = dynamic_cast<const DHS::CardholderPhoto*>(
                             request.TransferObject.get())) {
                         std::lock_guard lock(received->mutex);
                         received->photo = photo->PhotoFile;
                         received->arrived.notify_all();
                     }
                 };
             photoRequest(end);
             end.read();
             DHS::CardholderPhoto photo;
             photo.CardHolderID = "H1";
             photo.PhotoFile.emplace(256 * 1024);
             for (std::size_t i = 0; i < photo.PhotoFile->size(); ++i)
                 (*photo.PhotoFile)[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
             sendInPieces(
                 end,
                 Keri::Protocol::encodeFrame(
                     {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(photo)}}),
                 12, kGap);
             std::unique_lock lock(received->mutex);
             EXPECT_TRUE(received->arrived.wait_for(lock, kWait, [&] { return !!received->photo; }))
                 << "no photo";
             EXPECT_TRUE(received->photo == photo.PhotoFile) << "the photo's bytes changed";
             return now();
         },
         false},
        {"answers every poll at once but never the photo",
         [&](HostEnd& end) {
             photoRequest(end);
             end.read();
             // The polls' answers come a little more than one limit apart: the photo stays
             // owed all along, yet the host is never silent after being asked.
             for (int i = 0; i < 4; ++i) {
                 if (i > 0) std::this_thread::sleep_for(kLimit + kLimit / 5);
                 end.client->SendCommand(readerStatusRequest("R1"));
                 end.read();
                 end.send(readerStatus("R1"));
             }
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
        {"swallows a request but goes on sending events",
         [&](HostEnd& end) {
             end.client->SendCommand(readerStatusRequest("R1"));
             end.read();
             for (int i = 0; i < 8; ++i) {
                 std::this_thread::sleep_for(kGap);
                 end.send(DHS_Commands::Message());
             }
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
        {"answers each request slowly",
         [&](HostEnd& end) {
             for (int i = 0; i < 4; ++i) {
                 end.client->SendCommand(readerStatusRequest("R1"));
                 end.client->RetrieveCollection(DHS::CollectionType::Panels, false);
                 end.read();
                 end.read();
                 std::this_thread::sleep_for(kSlow);
                 end.send(DHS::Panels());
                 end.send(readerStatus("R1"));
             }
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
        {"works through many requests, one answer at a time",
         [&](HostEnd& end) {
             const char* ids[] = {"R1", "R2", "R3", "R4", "R5"};
             for (const char* id : ids) end.client->SendCommand(readerStatusRequest(id));
             for (const char* id : ids) {
                 end.read();
                 std::this_thread::sleep_for(kSlow);
                 end.send(readerStatus(id));
             }
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
        {"owes nothing and says nothing",
         [&](HostEnd&) {
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
        {"gets commands that await no answer",
         [&](HostEnd& end) {
             DHS_Commands::Command_CP_Control control;
             control.ObjectID = "C1";
             control.ControlPointMode = 2;
             end.client->SendCommand(control);
             DHS_Commands::Command_RDR_TempUnlock unlock;
             unlock.ObjectID = "R1";
             end.client->SendCommand(unlock);
             end.read();
             end.read();
             std::this_thread::sleep_for(kIdle);
             return now();
         },
         false},
    };

    NS_CORE::testing::ConsolePipe console(STDERR_FILENO);
    ASSERT_TRUE(console.ok());
    std::vector<std::future<void>> runs;
    for (const Case& c : cases)
        runs.push_back(std::async(std::launch::async, [&, c] {
            SCOPED_TRACE(c.name);
            HostEnd end(kLimit);
            std::chrono::steady_clock::time_point silent_from;
            try {
                silent_from = c.host(end);
            } catch (const std::exception& e) {
                // The host found its connection gone while it still played its part.
                ADD_FAILURE() << e.what();
                return;
            }
            if (c.cut) {
                ASSERT_TRUE(end.seen.waitFor("down"));
                EXPECT_GE(end.down_at - silent_from, kLimit);
                EXPECT_LT(end.down_at - silent_from, kLimit + 5s);
                EXPECT_TRUE(end.ended(kWait));
                EXPECT_THROW(end.client->SendCommand(readerStatusRequest("R1")),
                             Keri::SocketException);
            } else {
                // Still there: what the host sends now arrives, and nothing ended the link.
                const std::size_t before = end.seen.snapshot().size();
                end.send(DHS::Gateways());
                ASSERT_TRUE(end.seen.waitFor(before + 1));
                EXPECT_EQ(end.seen.snapshot().back(), "DHS.Gateways");
                EXPECT_FALSE(end.ended(0ms));
            }
            end.client.reset();
            auto seen = end.seen.snapshot();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "down"), c.cut ? 1 : 0);
        }));
    for (auto& run : runs) run.get();
    ASSERT_TRUE(Keri::waitForThreads(kWait));

    // One line for each cut, saying why; nothing else.
    std::vector<std::string> lines;
    const std::string held = console.drain();
    for (std::size_t at = 0, end; (end = held.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(held.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{frame_line, frame_line, frame_line, silence_line}));
}

// Brings the loopback interface of this network namespace up or down.
bool setLoopback(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool done = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags =
            static_cast<short>(up ? request.ifr_flags | IFF_UP : request.ifr_flags & ~IFF_UP);
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return done;
}

// A network namespace of the calling (single-threaded) process's own, as root of a user
// namespace where the process is not root.
bool ownNetwork() {
    if (::unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto write = [](const char* path, const std::string& text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool done = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        ::close(fd);
        return done;
    };
    return write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write("/proc/self/setgroups", "deny") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// A path that breaks without a word from either end (no reset, no end of stream) while the
// host owes nothing is found all the same, within about the silence limit: the loopback of a
// network namespace of the test's own goes down under an open connection. Runs in a child
// process, which alone may enter a namespace of its own.
TEST(KeriSilentHost, aPathThatBreaksWithoutAWordIsFound) {
    ASSERT_TRUE(Keri::waitForThreads(kWait));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 the link ended, 1 it did not, 77 no namespace to break a path in.
        if (!ownNetwork() || !setLoopback(true)) ::_exit(77);
        int code = 1;
        {
            HostEnd end(1000ms);
            if (!setLoopback(false)) ::_exit(77);
            if (end.seen.waitFor("down")) code = 0;
            end.client.reset();
        }
        Keri::waitForThreads(kWait);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the broken path was not found";
}

}  // namespace
