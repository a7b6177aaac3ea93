/*
 * Tests for the host simulator, run against a live instance listening on a free port. Each test
 * logs in through the client library or through a raw socket speaking the framed JSON protocol,
 * then checks both what the client received and what the simulator recorded. Inbox gathers the
 * client's received objects and link changes from its callback threads under one mutex, so tests
 * can wait for a count. The fixture tears down in a fixed order: the client first, then the
 * simulator, then a check that no thread is left. Other tests capture stderr, fill the descriptor
 * table, or spawn the standalone program over pipes.
 */
#include "hostsim_simulator.h"

#include "keri_clientappserver.h"
#include "keri_protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core_testconsolepipe.h"

// Passed to posix_spawn so the spawned program gets the test's environment.
extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The one limit on every wait here; waits whose condition holds return at once, so this only
// bounds how long a failing test hangs.
constexpr auto kWait = 10s;

// What a client connection received, waited on with a condition variable.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    // In arrival order; tests read answers by index, so the order of their requests decides which
    // index holds which answer.
    std::vector<std::shared_ptr<Keri::Object>> objects;
    // Each link change the client reported, false for down and true for up, in order.
    std::vector<bool> links;

    // The callbacks capture this and run on the client's threads, so the Inbox must outlive the
    // client it is attached to.
    void attach(ClientSocketServices::ClientAppServer& client) {
        client.ReceiveRequest += [this](const SocketServices::RemoteRequest& request) {
            std::lock_guard lock(mutex);
            objects.push_back(request.TransferObject);
            changed.notify_all();
        };
        client.ConnectChangeEvent += [this](bool up) {
            std::lock_guard lock(mutex);
            links.push_back(up);
            changed.notify_all();
        };
    }
    // The count is cumulative: after waiting for 1, waiting for 2 waits for one more object. False
    // once kWait passes without enough.
    bool waitObjects(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return objects.size() >= count; });
    }
    bool waitLinks(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return links.size() >= count; });
    }
    // Null either when nothing has arrived at that index yet or when the object there is not a T,
    // so one check covers both position and type.
    template <class T>
    std::shared_ptr<T> object(std::size_t index) {
        std::lock_guard lock(mutex);
        return index < objects.size() ? std::dynamic_pointer_cast<T>(objects[index]) : nullptr;
    }
};

// One-shot login; a refused login still returns a token, whose Authenticated field is false.
// local_port is only an out-parameter here.
std::shared_ptr<ClientSocketServices::LoginToken> login(int port, const std::string& user,
                                                        const std::string& password) {
    ClientSocketServices::LoginHandler handler;
    std::int32_t local_port = 0;
    return handler.RequestLogin(user, password, local_port, "127.0.0.1", port, 2, 2);
}

class HostSimulator : public ::testing::Test {
protected:
    // start() with its default port 0 takes any free port, which port() then reports.
    HostSimulator() : d_sim(NS_HOSTSIM::Simulator::readDeviceFile(HOSTSIM_SAMPLE_DEVICES)) {
        d_sim.start();
    }
    // The client goes first so its connection and threads end before stop() closes the sessions;
    // waitForThreads then proves none is left from either side.
    ~HostSimulator() override {
        d_client.reset();
        d_sim.stop();
        EXPECT_TRUE(Keri::waitForThreads(kWait));
    }

    // The inbox is attached before Start so no early request is missed. A failed ASSERT leaves
    // only this helper, leaving d_client null for the caller.
    void connect() {
        auto token = login(d_sim.port(), "admin", "keri");
        ASSERT_TRUE(token->Authenticated);
        d_client = std::make_unique<ClientSocketServices::ClientAppServer>(*token, false);
        d_inbox.attach(*d_client);
        d_client->Start();
    }

    NS_HOSTSIM::Simulator d_sim;
    Inbox d_inbox;
    std::unique_ptr<ClientSocketServices::ClientAppServer> d_client;
};

// All three attempts are recorded, refused or not, in order; the password is compared with its
// case ("Keri" fails), and an unknown user is kept under the name it gave.
TEST_F(HostSimulator, loginsAreCheckedAndRecorded) {
    EXPECT_TRUE(login(d_sim.port(), "admin", "keri")->Authenticated);
    EXPECT_FALSE(login(d_sim.port(), "admin", "Keri")->Authenticated);
    EXPECT_FALSE(login(d_sim.port(), "nobody", "keri")->Authenticated);
    auto logins = d_sim.logins();
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_TRUE(logins[0].accepted);
    EXPECT_EQ(logins[0].client_type, 2);
    EXPECT_FALSE(logins[1].accepted);
    EXPECT_EQ(logins[2].user, "nobody");
}

// Four requests, four answers expected in the same order at indexes 0 to 3. The unknown cardholder
// H9 is answered with its ID and no photo rather than an error.
TEST_F(HostSimulator, collectionsAndPhotosAreAnswered) {
    connect();
    d_client->RetrieveCollection(DHS::CollectionType::Readers, false);
    d_client->RetrieveCollection(DHS::CollectionType::Gateways, true);
    DHS::CardholderPhoto known;
    known.CardHolderID = "H1";
    DHS::CardholderPhoto unknown;
    unknown.CardHolderID = "H9";
    d_client->CardholderPhotoRetrieve(known);
    d_client->CardholderPhotoRetrieve(unknown);
    ASSERT_TRUE(d_inbox.waitObjects(4));

    auto readers = d_inbox.object<DHS::Readers>(0);
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 3u);
    EXPECT_EQ(readers->Items[2].ReaderID, "R3");
    EXPECT_FALSE(readers->Items[2].Enabled);
    auto gateways = d_inbox.object<DHS::Gateways>(1);
    ASSERT_TRUE(gateways);
    ASSERT_EQ(gateways->size(), 1u);
    EXPECT_EQ(gateways->Items[0].SPMCollection.size(), 2u);
    auto photo = d_inbox.object<DHS::CardholderPhoto>(2);
    ASSERT_TRUE(photo && photo->PhotoFile);
    EXPECT_GT(photo->PhotoFile->size(), 4u);
    EXPECT_EQ((*photo->PhotoFile)[0], 0xff);
    auto missing = d_inbox.object<DHS::CardholderPhoto>(3);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->CardHolderID, "H9");
    EXPECT_FALSE(missing->PhotoFile.has_value());

    // Collection records keep the collection's name and the flag exactly as the client sent them.
    auto requests = d_sim.collectionRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].collection, "Readers");
    EXPECT_FALSE(requests[0].flag);
    EXPECT_TRUE(requests[1].flag);
    EXPECT_EQ(d_sim.photoRequests().size(), 2u);
}

// Commands are recorded as sent (null apart from empty) and answered with
// the status they cause.
TEST_F(HostSimulator, commandsChangeStateAndReportIt) {
    // Four commands give five status objects: set gives status 1, the pulse gives 1 and then 0,
    // the reader change gives mode 2, and the monitor query gives status 1.
    connect();
    DHS_Commands::Command_CP_Control set;
    set.ObjectID = "C1";
    set.SPMID = "";
    set.BaseCommandID = "1";
    set.ControlPointMode = 2;
    DHS_Commands::Command_CP_Control pulse = set;
    pulse.ControlPointMode = 3;
    DHS_Commands::Command_RDR_ChgMode unlock;
    unlock.ObjectID = "R1";
    unlock.ReaderMode = 2;
    DHS_Commands::Command_Status_MP status;
    status.ObjectID = "M1";
    d_client->SendCommand(set);
    d_client->SendCommand(pulse);
    d_client->SendCommand(unlock);
    d_client->SendCommand(status);
    ASSERT_TRUE(d_inbox.waitObjects(5));

    struct Expected {
        const char* id;
        int status;
    };
    // Indexes 0 to 2 hold the three control point statuses in the order set, pulse on, pulse off.
    const Expected points[] = {{"C1", 1}, {"C1", 1}, {"C1", 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        auto cp = d_inbox.object<DHS_Commands::StatusMessage_ControlPoint>(i);
        ASSERT_TRUE(cp) << i;
        EXPECT_EQ(cp->ControlPointID, points[i].id);
        EXPECT_EQ(cp->status, points[i].status) << i;
    }
    auto reader = d_inbox.object<DHS_Commands::StatusMessage_Reader>(3);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->ReaderID, "R1");
    EXPECT_EQ(reader->mode, 2);
    auto monitor = d_inbox.object<DHS_Commands::StatusMessage_MonitorPoint>(4);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->status, 1);

    auto commands = d_sim.commands();
    ASSERT_EQ(commands.size(), 4u);
    // SPMID was set to an empty text and stays empty, while GatewayID was never set and stays
    // null: the record keeps the two apart.
    EXPECT_EQ(commands[0].command->SPMID, std::optional<std::string>(""));
    EXPECT_FALSE(commands[0].command->GatewayID.has_value());
    EXPECT_EQ(commands[0].command->BaseCommandID, "1");
    EXPECT_NE(dynamic_cast<const DHS_Commands::Command_RDR_ChgMode*>(commands[2].command.get()),
              nullptr);
}

TEST_F(HostSimulator, testsInjectEventsLinkChangesAndDrops) {
    connect();
    // The session must be counted as logged in before the event is injected; otherwise the
    // broadcast could find no session to send it to.
    ASSERT_TRUE(d_sim.waitForLiveSessions(1, kWait));
    DHS_Commands::Message event;
    event.ObjectID = "R1";
    event.CardHolderID = "H1";
    d_sim.injectEvent(event);
    ASSERT_TRUE(d_inbox.waitObjects(1));
    auto received = d_inbox.object<DHS_Commands::Message>(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->CardHolderID, "H1");

    // Each link report arrives as one change; the drop afterwards shows up as a third change,
    // down, when the client sees its connection close.
    d_sim.setLink(false);
    d_sim.setLink(true);
    ASSERT_TRUE(d_inbox.waitLinks(2));
    d_sim.dropSessions();
    ASSERT_TRUE(d_inbox.waitLinks(3));
    std::lock_guard lock(d_inbox.mutex);
    EXPECT_EQ(d_inbox.links, (std::vector<bool>{false, true, false}));
}

// A TCP connection to 127.0.0.1:port made with plain calls only (no name lookup, no descriptor
// beyond the socket itself).
std::unique_ptr<Keri::Socket> rawConnect(int port) {
    // SOCK_CLOEXEC keeps the descriptor out of spawned programs. The Socket owns the descriptor
    // from here on, so the early return after a failed connect still closes it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto socket = std::make_unique<Keri::Socket>(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    return socket;
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The directory's own descriptor is
// counted in every call, so two counts still compare evenly.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

// The answer to a login, or nothing when the host ended the connection instead.
std::optional<json> loginReply(Keri::Socket& socket, const json& login) {
    // A SocketException while reading the reply is taken as the host having closed the connection
    // instead of answering.
    Keri::Protocol::writeFrame(socket, login);
    try {
        return Keri::Protocol::readFrame(socket, std::chrono::steady_clock::now() + kWait);
    } catch (const Keri::SocketException&) {
        return std::nullopt;
    }
}

// A silent host keeps its sessions open: it records the requests it leaves unanswered and still
// sends what a test injects; or it leaves a frame unfinished and sends nothing more on that
// session, which a client waiting for the rest takes for a silent host.
TEST_F(HostSimulator, silentHostsKeepTheirSessionsOpen) {
    using Silence = NS_HOSTSIM::Simulator::Silence;
    auto token = login(d_sim.port(), "admin", "keri");
    ASSERT_TRUE(token->Authenticated);
    // The login token is built up here rather than through connect() because this client is given
    // an extra 300 ms argument.
    d_client = std::make_unique<ClientSocketServices::ClientAppServer>(*token, false, 300ms);
    d_inbox.attach(*d_client);
    d_client->Start();

    d_sim.setSilence(Silence::Requests);
    d_client->RetrieveCollection(DHS::CollectionType::Readers, false);
    DHS_Commands::Command_Status_MP status;
    status.ObjectID = "M1";
    d_client->SendCommand(status);
    // The command is read after the collection request on the same connection, so once it is
    // recorded the earlier request has been recorded as well.
    ASSERT_TRUE(d_sim.waitForCommands(1, kWait));
    EXPECT_EQ(d_sim.collectionRequests().size(), 1u);
    DHS::UserMessage note;
    note.Text = "still here";
    d_sim.injectEvent(note);
    ASSERT_TRUE(d_inbox.waitObjects(1));
    // Index 0 holding the injected message shows that neither the readers collection nor the
    // monitor point status was sent.
    EXPECT_TRUE(d_inbox.object<DHS::UserMessage>(0));  // neither answer came first

    d_sim.setSilence(Silence::Speaking);
    d_client->RetrieveCollection(DHS::CollectionType::Panels, false);
    ASSERT_TRUE(d_inbox.waitObjects(2));
    // Answers resume with the next request: the Panels answer lands right after the injected
    // message, at index 1.
    EXPECT_TRUE(d_inbox.object<DHS::Panels>(1));

    // The first injected note is cut off after its first bytes and the second never goes out; the
    // client sees its link go down and keeps only the two objects it had.
    d_sim.setSilence(Silence::MidFrame);
    d_sim.injectEvent(note);
    d_sim.injectEvent(note);
    ASSERT_TRUE(d_inbox.waitLinks(1));
    {
        std::lock_guard lock(d_inbox.mutex);
        EXPECT_EQ(d_inbox.links, std::vector<bool>{false});
        EXPECT_EQ(d_inbox.objects.size(), 2u);
    }
}

// Connections that come and go leave nothing behind: their threads are joined and their
// sockets closed, while a logged-in session stays.
TEST_F(HostSimulator, endedSessionsAreLetGo) {
    connect();
    ASSERT_TRUE(d_sim.waitForLiveSessions(1, kWait));
    // Counted after the client's session is live, so its descriptors are part of the baseline.
    const int before = openDescriptors();
    // Each raw socket closes when its loop pass ends; odd passes log in first, even passes leave
    // before any login.
    for (int i = 0; i < 300; ++i) {
        auto socket = rawConnect(d_sim.port());
        ASSERT_TRUE(socket) << i;
        if (i % 2) {
            // Half of them log in first and then go.
            auto reply = loginReply(
                *socket,
                {{"kind", "login"}, {"user", "admin"}, {"password", "keri"}, {"client_type", 2}});
            ASSERT_TRUE(reply) << i;
        }
    }
    // Only the client's own session should remain held; the message prints how many are held if
    // the wait fails.
    EXPECT_TRUE(d_sim.waitForSessionsHeld(1, kWait)) << d_sim.sessionsHeld();
    EXPECT_LE(openDescriptors(), before);
    d_client->RetrieveCollection(DHS::CollectionType::Panels, false);
    // The logged-in session kept working through all the churn.
    EXPECT_TRUE(d_inbox.waitObjects(1));
}

// Every end of a session prints one line that gives its true cause, whichever side ended it.
TEST(HostSimulatorSessionEnd, eachEndIsReportedWithItsCause) {
    // Each case runs in its own simulator with stderr captured, and the captured text must be
    // exactly one line naming session 1 and the case's cause.
    const json good_login = {
        {"kind", "login"}, {"user", "admin"}, {"password", "keri"}, {"client_type", 2}};
    struct Case {
        const char* name;
        // Ends the simulator's first session, returning once its line has been printed.
        std::function<void(NS_HOSTSIM::Simulator&)> end;
        const char* cause;
    };
    const auto gone = [](NS_HOSTSIM::Simulator& sim) {
        EXPECT_TRUE(sim.waitForSessionsEnded(1, kWait));
    };
    const Case cases[] = {
        {"the bridge logs out",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto token = login(sim.port(), "admin", "keri");
             ASSERT_TRUE(token->Authenticated);
             ClientSocketServices::ClientAppServer client(*token, true);
             ASSERT_TRUE(sim.waitForLiveSessions(1, kWait));
             client.Disconnect();
             gone(sim);
         },
         "the bridge closed the connection"},
        {"the bridge goes away with a reset",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket && loginReply(*socket, good_login));
             // SO_LINGER switched on with a zero timeout makes the close send a reset instead of
             // an orderly shutdown.
             const linger reset{1, 0};
             ::setsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             socket.reset();
             gone(sim);
         },
         "recv: Connection reset by peer"},
        {"the bridge stops inside a frame",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket && loginReply(*socket, good_login));
             // Five bytes, fewer than the frame they begin, so the connection closes partway
             // through a frame.
             const std::uint8_t part[] = {0, 0, 0, 9, 0xa1};
             socket->sendAll(part, sizeof part);
             socket.reset();
             gone(sim);
         },
         "connection ended inside a frame"},
        {"its login is refused",
         [&](NS_HOSTSIM::Simulator& sim) {
             EXPECT_FALSE(login(sim.port(), "admin", "wrong")->Authenticated);
             gone(sim);
         },
         "login refused"},
        {"the bridge goes before its login",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket);
             socket.reset();
             gone(sim);
         },
         "the bridge closed the connection before its login"},
        {"its first message is no login",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket);
             // The host ends the connection instead of replying, so loginReply returns nothing.
             EXPECT_FALSE(loginReply(*socket, {{"kind", "retrieve"}, {"collection", "Readers"}}));
             gone(sim);
         },
         "the first message was not a login"},
        {"the simulator drops it",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket && loginReply(*socket, good_login));
             ASSERT_TRUE(sim.waitForLiveSessions(1, kWait));
             sim.dropSessions();
             gone(sim);
         },
         "dropped by the simulator"},
        {"the simulator stops",
         [&](NS_HOSTSIM::Simulator& sim) {
             auto socket = rawConnect(sim.port());
             ASSERT_TRUE(socket && loginReply(*socket, good_login));
             ASSERT_TRUE(sim.waitForLiveSessions(1, kWait));
             sim.stop();
         },
         "the simulator stopped"},
    };
    // stop() runs after every case, including the one that has already stopped the simulator.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string printed;
        {
            // Captures stderr while the simulator runs; the drain comes after stop() so the
            // session's line is already written.
            NS_CORE::testing::ConsolePipe console(STDERR_FILENO);
            ASSERT_TRUE(console.ok());
            NS_HOSTSIM::Simulator sim(
                NS_HOSTSIM::Simulator::readDeviceFile(HOSTSIM_SAMPLE_DEVICES));
            sim.start();
            c.end(sim);
            sim.stop();
            printed = console.drain();
        }
        // Checked after the simulator is destroyed, so its threads must have ended by then.
        EXPECT_TRUE(Keri::waitForThreads(kWait));
        EXPECT_EQ(printed, std::string("hostsim: session 1 ended: ") + c.cause + "\n");
    }
}

// A paced host sends every frame in pieces: a large answer takes its time and arrives whole,
// an event sent meanwhile waits behind it, and a drop ends the session at once rather than
// after the pauses.
TEST_F(HostSimulator, aPacedHostSendsSlowlyAndWhole) {
    // The photo is 16 pieces of 4096 bytes; the timing check expects at least 16 pauses of 30 ms,
    // 480 ms in total, between the request and the whole answer.
    constexpr std::size_t kPiece = 4096;
    constexpr auto kEvery = 30ms;
    std::vector<std::uint8_t> bytes(16 * kPiece);
    // i % 253 does not repeat every piece (4096 % 253 is 48), so a piece placed wrongly would show
    // in the byte comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 253);
    d_sim.setPhoto("H2", bytes);
    auto socket = rawConnect(d_sim.port());
    ASSERT_TRUE(socket);
    // The login happens before pacing is set, so its reply arrives at once.
    ASSERT_TRUE(loginReply(
        *socket, {{"kind", "login"}, {"user", "admin"}, {"password", "keri"}, {"client_type", 2}}));
    DHS::CardholderPhoto request;
    request.CardHolderID = "H2";
    const json ask = {{"kind", "photo"}, {"object", Keri::Protocol::encodeObject(request)}};
    const auto deadline = [] { return std::chrono::steady_clock::now() + kWait; };

    d_sim.setPace(kPiece, kEvery);
    const auto asked = std::chrono::steady_clock::now();
    Keri::Protocol::writeFrame(*socket, ask);
    // The first piece has arrived, so the photo's frame is under way; the event is injected from
    // another thread because it has to wait behind that frame.
    socket->waitReadable();  // the photo's first piece: its frame has begun
    DHS::UserMessage note;
    note.Text = "behind the photo";
    auto injected = std::async(std::launch::async, [&] { d_sim.injectEvent(note); });
    auto first = Keri::Protocol::readFrame(*socket, deadline());
    // At least one pause between each two pieces of the photo's frame.
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 16 * kEvery);
    ASSERT_TRUE(first);
    auto photo = std::dynamic_pointer_cast<DHS::CardholderPhoto>(
        Keri::Protocol::decodeObject(first->at("object")));
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->PhotoFile, bytes);
    // Frames are not interleaved: the injected message only follows once the whole photo has gone
    // out.
    auto second = Keri::Protocol::readFrame(*socket, deadline());
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::dynamic_pointer_cast<DHS::UserMessage>(
        Keri::Protocol::decodeObject(second->at("object"))));
    injected.get();

    // Paced so slowly that the photo would take many minutes: the drop ends the session.
    d_sim.setPace(kPiece, 60s);
    Keri::Protocol::writeFrame(*socket, ask);
    socket->waitReadable();
    d_sim.dropSessions();
    EXPECT_TRUE(d_sim.waitForSessionsHeld(0, kWait));
}

// With no descriptor left, a pending connection makes every accept fail at once: the accept
// thread pauses, longer each time, and takes the connection when descriptors are back.
TEST_F(HostSimulator, acceptBacksOffWhenOutOfDescriptors) {
    struct Pauses {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::chrono::milliseconds> seen;
    };
    auto pauses = std::make_shared<Pauses>();
    d_sim.setAcceptBackoffObserver([pauses](std::chrono::milliseconds pause) {
        std::lock_guard lock(pauses->mutex);
        pauses->seen.push_back(pause);
        pauses->changed.notify_all();
    });

    // The soft limit is lowered to at most 256 so that filling the descriptor table is quick.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit small = old;
    small.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    // Saved before the cleanup calls below can change errno; the open should have failed with
    // EMFILE.
    const int error = errno;
    // One descriptor for the client's socket; none is left for the host's accept.
    ::close(fillers.back());
    fillers.pop_back();
    // Uses up the one free slot, so the host's accept of this connection in the same process has
    // no descriptor left.
    auto socket = rawConnect(d_sim.port());
    bool paused = false;
    {
        std::unique_lock lock(pauses->mutex);
        paused = pauses->changed.wait_for(lock, kWait, [&] { return pauses->seen.size() >= 3; });
    }
    // Descriptors and the limit are restored before any ASSERT, so a failing check never leaves
    // the process unable to open files.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(error, EMFILE);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(paused);
    {
        std::lock_guard lock(pauses->mutex);
        // The first pause is at least 10 ms, and each later one is longer than the one before it.
        EXPECT_GE(pauses->seen[0], std::chrono::milliseconds(10));
        EXPECT_GT(pauses->seen[1], pauses->seen[0]);
        EXPECT_GT(pauses->seen[2], pauses->seen[1]);
    }
    // With descriptors back, the pending connection is accepted and its login answered.
    auto reply = loginReply(
        *socket, {{"kind", "login"}, {"user", "admin"}, {"password", "keri"}, {"client_type", 2}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("authenticated", false), true);
    // The observer's own copy of the shared pointer keeps pauses alive; clearing it stops further
    // calls.
    d_sim.setAcceptBackoffObserver(nullptr);
}

// The login's integer fields are 32-bit integers; a float (1e300 cast to an integer is
// undefined), a text or a value out of range ends the connection without a login.
TEST_F(HostSimulator, loginIntegersMustBe32BitIntegers) {
    // -2147483648 and 2147483647 are the 32-bit limits and are accepted; any double, even 2.0, a
    // text or a boolean ends the connection. Each login sets only the field under test, so the
    // other field is left out.
    const struct {
        json value;
        bool accepted;
    } cases[] = {
        {2, true},
        {std::int64_t{-2147483648}, true},
        {2147483647, true},
        {1e300, false},
        {-1e300, false},
        {NAN, false},
        {1.5, false},
        {2.0, false},
        {std::int64_t{2147483648}, false},
        {std::uint64_t{18446744073709551615u}, false},
        {std::int64_t{-2147483649}, false},
        {"2", false},
        {true, false},
    };
    for (const char* field : {"client_type", "option"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(field) + " " + c.value.dump());
            const std::size_t recorded = d_sim.logins().size();
            auto socket = rawConnect(d_sim.port());
            ASSERT_TRUE(socket);
            json login = {{"kind", "login"}, {"user", "admin"}, {"password", "keri"}};
            login[field] = c.value;
            auto reply = loginReply(*socket, login);
            EXPECT_EQ(reply.has_value(), c.accepted);
            auto logins = d_sim.logins();
            // The login count rises by one only for accepted values; a rejected value leaves no
            // record.
            ASSERT_EQ(logins.size(), recorded + (c.accepted ? 1 : 0));
            if (c.accepted) {
                EXPECT_EQ(reply->value("authenticated", false), true);
                const auto& record = logins.back();
                // The recorded value is read from whichever field this pass set.
                EXPECT_EQ(std::string(field) == "option" ? record.option : record.client_type,
                          c.value.get<std::int64_t>());
            }
        }
    }
}

TEST(HostSimulatorFile, badDeviceFilesAreRefused) {
    // In order: a top level that is no object, a non-text ReaderID, a user without a password, a
    // PhotoFile that cannot be decoded, and a reader mode beyond the 16-bit range.
    const json cases[] = {
        json::array(),
        {{"readers", {{{"ReaderID", 5}}}}},
        {{"users", {{{"user", "a"}}}}},
        {{"photos", {{{"CardHolderID", "H1"}, {"PhotoFile", "%%%"}}}}},
        {{"readers", {{{"ReaderID", "R1"}, {"mode", 40000}}}}},
    };
    for (const json& bad : cases)
        EXPECT_THROW(NS_HOSTSIM::Simulator{bad}, std::runtime_error) << bad.dump();
    EXPECT_THROW(NS_HOSTSIM::Simulator::readDeviceFile("/nonexistent/devices.json"),
                 std::runtime_error);
}

// The program: listens, prints what it receives and takes control lines.
TEST(HostSimulatorProgram, servesAndTakesControlLines) {
    // The pipes are close-on-exec; the dup2 onto descriptors 0 and 1 clears that flag, so the
    // child keeps only stdin and stdout.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const char* argv[] = {HOSTSIM_PROGRAM, "--devices", HOSTSIM_SAMPLE_DEVICES,
                          "--port",        "0",         nullptr};
    pid_t pid = 0;
    ASSERT_EQ(
        posix_spawn(&pid, HOSTSIM_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    FILE* out = ::fdopen(from_child[0], "r");
    ASSERT_NE(out, nullptr);
    auto readLine = [&] {
        char buf[4096];
        return std::fgets(buf, sizeof buf, out) ? std::string(buf) : std::string();
    };

    // The first line announces the port, since --port 0 let the program pick a free one.
    std::string first = readLine();
    ASSERT_EQ(first.rfind("hostsim: listening on 127.0.0.1:", 0), 0u) << first;
    int port = std::stoi(first.substr(first.rfind(':') + 1));

    auto token = login(port, "admin", "keri");
    ASSERT_TRUE(token->Authenticated);
    // Each request the program receives is printed as one JSON line on stdout.
    json login_line = json::parse(readLine());
    EXPECT_EQ(login_line.value("kind", ""), "login");
    EXPECT_EQ(login_line.value("accepted", false), true);

    // Declared before the client, so it is destroyed after the client and its threads.
    Inbox inbox;  // outlives the client, whose threads write into it
    auto client = std::make_unique<ClientSocketServices::ClientAppServer>(*token, false);
    inbox.attach(*client);
    client->Start();
    DHS_Commands::Command_RDR_TempUnlock unlock;
    unlock.ObjectID = "R2";
    unlock.BaseCommandID = "1";
    client->SendCommand(unlock);
    json command_line = json::parse(readLine());
    EXPECT_EQ(command_line.value("kind", ""), "command");
    EXPECT_EQ(command_line.at("object").value("type", ""), "DHS_Commands.Command_RDR_TempUnlock");
    // SPMID was never set, so it is printed as null.
    EXPECT_TRUE(command_line.at("object").at("SPMID").is_null());

    // A control line on stdin whose inject object is broadcast to the logged-in client as a status
    // event.
    const std::string inject =
        R"({"inject":{"type":"DHS_Commands.StatusMessage_MonitorPoint","MonitorPointID":"M1","status":-5}})"
        "\n";
    ASSERT_EQ(::write(to_child[1], inject.data(), inject.size()),
              static_cast<ssize_t>(inject.size()));
    // The reader status the unlock caused and the injected event: the command and the control
    // line reach the simulator on two threads, so either may come first. The quit waits for
    // both, since a stop cuts a reply still being made.
    ASSERT_TRUE(inbox.waitObjects(2));
    auto injected = inbox.object<DHS_Commands::StatusMessage_MonitorPoint>(1);
    if (!injected) injected = inbox.object<DHS_Commands::StatusMessage_MonitorPoint>(0);
    ASSERT_TRUE(injected);
    EXPECT_EQ(injected->status, -5);
    const std::string quit = "{\"quit\":true}\n";
    // Sent only after both objects have arrived, since stopping cuts off a reply still being made.
    ASSERT_EQ(::write(to_child[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));

    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(to_child[1]);
    std::fclose(out);
    // The client is reset after the program has exited, then waitForThreads checks its threads are
    // gone.
    client.reset();
    EXPECT_TRUE(Keri::waitForThreads(kWait));
}

}  // namespace
