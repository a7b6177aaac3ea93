#include "keri_clientappserver.h"

#include "keri_protocol.h"
#include "keri_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace
