// The bridge while its login waits on a host that takes the request and never answers (the
// SDK waits up to its time limit of about 10 s): the real kernel loop goes on serving the peer
// and the stop channel, with real sockets on both sides and a real stop datagram. Loop time is
// the hand-driven monotonic clock; the login's wait is real time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "com_udp4io.h"
#include "comif_encryptionpolicy.h"
#include "core_testlog.h"
#include "core_testsupport.h"
#include "core_time.h"
#include "crypt_rsawrapper.h"
#include "gantrel_silenthost.h"
#include "hostsim_simulator.h"
#include "json_jnode.h"
#include "json_jnodeio.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "peer_client.h"
#include "vessmar_testloop.h"
#include "wrapper.h"

namespace {

using NS_PEER::PeerClient;

using NS_VESSMAR_TEST::TestKernel;
using NS_VESSMAR_TEST::TestLoop;

// The program's stop channel: any datagram stops the loop.
class StopChannel : public NS_COM::Udp4IoOwner {
public:
    StopChannel() : d_endpoint(std::make_unique<NS_COM::Udp4Io>(this)) {
        EXPECT_TRUE(d_endpoint->initLoopback(0, 0));
    }
    std::int32_t port() const { return d_endpoint->port(); }
    void handleDatagram(NS_COM::Udp4Io*, const NS_CORE::SocketAddr&, GUniqueBuf) override {
        ++d_received;
        NS_KERN::Kernel::current()->setStillRunning(false);
    }
    int d_received = 0;

private:
    std::unique_ptr<NS_COM::Udp4Io> d_endpoint;
};

// This process's threads and open descriptors.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}
int descriptorCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

void sendDatagram(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::sendto(fd, "stop", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ::close(fd);
}

class WrapperLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        NS_CRYPT::RSAWrapper key;
        ASSERT_TRUE(key.generateKeys(1024));
        NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(key));
    }
    void SetUp() override {
        d_loop.d_every_pass = [this] { d_peer.pump(); };
        d_port = NS_CORE::testing::freeListenPort();
        ASSERT_NE(d_port, 0);
        d_wrapper = std::make_unique<Wrapper>(d_port);
    }
    void TearDown() override {
        d_wrapper.reset();
        // Lets the abandoned login end now rather than at its time limit.
        d_host.hangUp();
    }

    // Runs the loop until pred holds (true) or real time runs out (false); the peer is pumped
    // on every pass.
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return d_loop.runUntil(pred, limit);
    }
    void runPasses(int n) { d_loop.runPasses(n); }
    // Moves the clock on in steps a live link survives: the peer's heartbeat goes first.
    void advance(std::int64_t ms) {
        d_loop.advance(
            ms, [&] { d_peer.sendHeartbeat(); }, [&] { return d_peer.unacknowledgedBytes() == 0; });
    }
    void upPeer() {
        ASSERT_TRUE(d_peer.connect("127.0.0.1", d_port)) << d_peer.error();
        ASSERT_TRUE(runUntil([&] { return d_peer.isUp(); })) << d_peer.error();
    }
    // Settings naming a host on this machine at port; the first attempt follows in 50 ms.
    void sendSettings(int port, const std::string& password = "keri") {
        d_peer.sendPayload(1, R"({"ip":"127.0.0.1","user":"admin","password":")" + password +
                                  R"(","local_port":0,"remote_port":)" + std::to_string(port) +
                                  "}");
        runPasses(3);
        advance(50);
    }
    // Moves the clock on without the peer.
    void tick(std::int64_t ms) {
        d_clock.advanceMs(ms);
        runPasses(3);
    }
    bool loginAnswered() { return d_host.loginEnded(std::chrono::milliseconds(0)); }
    int loginResults() {
        return d_log.count(NS_CORE::LOG_INFO, "Wrapper::createClient - Failed") +
               d_log.count(NS_CORE::LOG_INFO, "Wrapper::createClient - Authenticated");
    }

    NS_CORE::ManualMonotonicClock d_clock;
    TestKernel d_kernel;
    TestLoop d_loop{d_kernel, d_clock};
    NS_CORE::testing::LogRecorder d_log;
    NS_GANTREL_TEST::SilentHost d_host;
    PeerClient d_peer{PeerClient::Options{}};
    int d_port = 0;
    std::unique_ptr<Wrapper> d_wrapper;
};

TEST_F(WrapperLoginTest, ASilentHostHoldsNeitherThePeerNorTheStop) {
    upPeer();
    sendSettings(d_host.port());
    ASSERT_TRUE(runUntil([&] { return d_host.takeLogin(std::chrono::milliseconds(0)); }));

    // Two minutes of loop time while the host sits on the login: the peer's link lives on
    // both ways (an idle bridge sends a heartbeat at the end of a keep-alive period in which
    // it sent nothing) and the login is still open.
    const std::uint64_t heartbeats = d_peer.heartbeatsReceived();
    advance(120000);
    EXPECT_TRUE(d_peer.isUp()) << d_peer.error();
    EXPECT_GE(d_peer.heartbeatsReceived(), heartbeats + 2);
    EXPECT_FALSE(loginAnswered());
    EXPECT_EQ(loginResults(), 0);

    // The stop datagram ends the loop within a second of loop time, which moves on 100 ms a
    // pass: a watchdog on the loop's own timers fails the test otherwise.
    StopChannel stop;
    bool late = false;
    NS_KERN::SingleShotTimer watchdog(NS_KERN_TIMER_NAME);
    watchdog.d_callback = [&] {
        late = true;
        d_kernel.setStillRunning(false);
    };
    watchdog.start(1000);
    sendDatagram(stop.port());
    d_kernel.d_each_pass = [&] {
        d_peer.pump();
        d_clock.advanceMs(100);
    };
    d_kernel.run();
    d_kernel.d_each_pass = nullptr;
    EXPECT_FALSE(late);
    EXPECT_EQ(stop.d_received, 1);

    // The bridge then goes without waiting for the login, which is still unanswered.
    d_wrapper.reset();
    EXPECT_FALSE(loginAnswered());
    EXPECT_EQ(loginResults(), 0);
}

// What ends the client ends its login. New settings replace it (no peer key is pinned, so once
// the pacing lets the next login start), and an answer to the old login that comes afterwards
// opens no session and reaches neither the log nor the peer. A link down during the login (no peer
// key pinned) ends it for good: nobody else gets a login made with that peer's settings.
TEST_F(WrapperLoginTest, ALoginUnderWayEndsWithItsClient) {
    NS_GANTREL_TEST::SilentHost second;
    upPeer();
    sendSettings(d_host.port());
    ASSERT_TRUE(runUntil([&] { return d_host.takeLogin(std::chrono::milliseconds(0)); }));
    sendSettings(second.port());
    EXPECT_FALSE(second.takeLogin(std::chrono::milliseconds(0)));
    advance(Wrapper::kLoginRetryMs);
    ASSERT_TRUE(runUntil([&] { return second.takeLogin(std::chrono::milliseconds(0)); }));

    d_host.answer(true);
    EXPECT_TRUE(d_host.loginEnded(std::chrono::seconds(5)));
    tick(10 * Wrapper::kLoginPollMs);
    EXPECT_EQ(loginResults(), 0);
    EXPECT_TRUE(d_wrapper->loginUnderWay());
    EXPECT_TRUE(d_peer.inbox().empty());

    d_peer.close();
    ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
    EXPECT_FALSE(d_wrapper->hasClient());
    // The loop notices at its next look for the result.
    ASSERT_TRUE(runUntil([&] {
        if (!d_wrapper->loginUnderWay()) return true;
        d_clock.advanceMs(Wrapper::kLoginPollMs);
        return false;
    }));
    // No peer key is pinned here: the settings went with the link, so no later attempt is made
    // with them for whoever comes up next.
    // Nothing is left that could start one: no attempt scheduled, no settings to make it with.
    EXPECT_FALSE(d_wrapper->loginScheduled());
    EXPECT_TRUE(d_wrapper->settings().password.empty());
    tick(20000);
    EXPECT_FALSE(d_wrapper->loginScheduled());
    EXPECT_FALSE(d_wrapper->loginUnderWay());
    EXPECT_EQ(loginResults(), 0);
}

// A burst of settings naming a host that takes logins and never answers: one login runs at a
// time (two while a replaced one winds down), not one per payload; once the host answers, the
// newest settings are the ones logged in with; and the bridge still goes at once.
TEST_F(WrapperLoginTest, ABurstOfSettingsRunsOneLoginAtATime) {
    upPeer();
    runPasses(3);
    const int idleThreads = threadCount(), idleDescriptors = descriptorCount();
    int threads = idleThreads, descriptors = idleDescriptors;
    const int burst = 100;
    for (int i = 0; i < burst; ++i) {
        const std::string password = "pw" + std::to_string(i);
        sendSettings(d_host.port(), password);
        ASSERT_TRUE(runUntil([&] { return d_wrapper->settings().password == password; }));
        advance(12);  // one every 62 ms
        threads = std::max(threads, threadCount());
        descriptors = std::max(descriptors, descriptorCount());
    }
    EXPECT_LE(threads, idleThreads + 4);
    EXPECT_LE(descriptors, idleDescriptors + 4);
    RecordProperty("threads", std::to_string(idleThreads) + " -> " + std::to_string(threads));
    RecordProperty("descriptors",
                   std::to_string(idleDescriptors) + " -> " + std::to_string(descriptors));

    // The host now answers every login it takes: the last login is made with the newest
    // settings and logs in.
    int taken = 0;
    std::string lastPassword;
    ASSERT_TRUE(runUntil(
        [&] {
            if (d_host.takeLogin(std::chrono::milliseconds(0))) {
                ++taken;
                lastPassword = d_host.password();
                d_host.answer(true);
            }
            d_clock.advanceMs(Wrapper::kLoginPollMs);
            return d_log.count(NS_CORE::LOG_INFO, "Wrapper::createClient - Authenticated") > 0 &&
                   !d_wrapper->settingsWaiting() && !d_wrapper->loginUnderWay();
        },
        std::chrono::milliseconds(10000)));
    EXPECT_EQ(lastPassword, "pw" + std::to_string(burst - 1));
    EXPECT_LE(taken, 4);
    EXPECT_TRUE(d_wrapper->hasClient());

    // New settings start a login the host sits on; the bridge goes without waiting for it.
    sendSettings(d_host.port(), "again");
    ASSERT_TRUE(runUntil([&] { return d_host.takeLogin(std::chrono::milliseconds(0)); }));
    const auto before = std::chrono::steady_clock::now();
    d_wrapper.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// Without a pinned key anybody who links up may send settings. Guesses on new links for 10 s,
// from one address or from four, start at most one host login: a link coming up clears neither
// the pacing nor its address's count.
TEST_F(WrapperLoginTest, GuessesOnNewLinksStartAtMostOneLoginPer20Seconds) {
    for (int addresses : {1, 4}) {
        SCOPED_TRACE(addresses);
        d_wrapper.reset();
        runPasses(2);
        d_port = NS_CORE::testing::freeListenPort();
        ASSERT_NE(d_port, 0);
        d_wrapper = std::make_unique<Wrapper>(d_port);
        NS_GANTREL_TEST::SilentHost host;
        int logins = 0, links = 0;
        const std::int64_t start = NS_CORE::monotonicMs();
        for (int i = 0; NS_CORE::monotonicMs() - start < 10000; ++i) {
            const std::string from = "127.0.0." + std::to_string(10 + i % addresses);
            ASSERT_TRUE(d_peer.connect("127.0.0.1", d_port, from)) << d_peer.error();
            runUntil([&] { return d_peer.isUp() || d_peer.state() == PeerClient::State::Down; });
            if (d_peer.isUp()) {
                ++links;
                d_peer.sendPayload(1, R"({"ip":"127.0.0.1","user":"admin","password":"guess)" +
                                          std::to_string(i) + R"(","local_port":0,"remote_port":)" +
                                          std::to_string(host.port()) + "}");
                runPasses(3);
                tick(60);
            }
            // The login runs on the library's thread: let it reach the host.
            while (host.takeLogin(std::chrono::milliseconds(50))) ++logins;
            d_peer.close();
            runPasses(3);
            tick(190);
        }
        while (host.takeLogin(std::chrono::milliseconds(200))) ++logins;
        EXPECT_GE(links, 1);
        EXPECT_LE(logins, 1) << links << " links";
        RecordProperty("logins_from_" + std::to_string(addresses),
                       std::to_string(logins) + " in " + std::to_string(links) + " links");
        d_wrapper.reset();
        host.hangUp();
    }
}

// Settings that no login could use are refused as they arrive, with the one WARN line that
// names the reason and the size; settings the peer relies on (a number for a text, a port as
// text, local port 0, an ip that is ignored) still start a login.
TEST_F(WrapperLoginTest, SettingsNoLoginCouldUseAreRefusedOnArrival) {
    struct Row {
        const char* what;
        std::string payload;
        std::string reason;  // empty: accepted
    };
    auto with = [](const std::string& local, const std::string& remote) {
        return R"({"ip":"127.9.9.9","user":"admin","password":"keri","local_port":)" + local +
               R"(,"remote_port":)" + remote + "}";
    };
    const Row rows[] = {
        {"host port beyond 65535", with("0", "70000"),
         "port out of range: remote_port (1 to 65535)"},
        {"host port 0", with("0", "0"), "port out of range: remote_port (1 to 65535)"},
        {"local port beyond 65535", with("70000", "18800"),
         "port out of range: local_port (0 to 65535)"},
        {"port a bool", with("true", "18800"), "not a 32-bit number: local_port"},
        {"port with a fraction", with("0", "18800.5"), "not a 32-bit number: remote_port"},
        {"user an array",
         R"({"ip":"h","user":["admin"],"password":"keri","local_port":0,"remote_port":18800})",
         "not a text: user"},
        {"port as text, ip and user numbers, local port 0",
         R"({"ip":5,"user":7,"password":"keri","local_port":"0","remote_port":"18800"})", ""},
    };
    upPeer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        d_log.clear();
        d_peer.sendPayload(1, row.payload);
        runPasses(5);
        const std::vector<std::string> warnings = d_log.texts(NS_CORE::LOG_WARN);
        if (row.reason.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
            EXPECT_TRUE(d_wrapper->loginScheduled());
            EXPECT_EQ(d_wrapper->settings().remote_port, 18800);
        } else {
            EXPECT_EQ(warnings,
                      (std::vector<std::string>{
                          "Wrapper::handleSettingsPayload - settings rejected: " + row.reason +
                          " (" + std::to_string(row.payload.size()) + " bytes)"}));
            EXPECT_FALSE(d_wrapper->loginScheduled());
            EXPECT_EQ(d_wrapper->settings().remote_port, 0);
        }
    }
}

// ---- the host link coming back ----------------------------------------------------------------

// One reader on one panel behind one gateway: enough for an access event, a status and a command.
const char* const kHostDevices = R"({
  "users": [{"user": "admin", "password": "keri"}],
  "readers": [{"ReaderID": "R1", "ReaderNumber": 1, "PanelID": "P1", "Description": "Door",
               "Enabled": true, "mode": 5, "door_status": 0}],
  "control_points": [], "monitor_points": [],
  "panels": [{"PanelID": "P1", "SPMID": "S1"}],
  "gateways": [{"SPMCollection": [{"SPMID": "S1", "GatewayID": "G1"}]}],
  "photos": []
})";

std::int64_t jsonNumber(const NS_JSON::JNode& node, std::string_view key) {
    const NS_JSON::JNode& member = node[key];
    return member.value() ? member.value()->int64() : -1;
}

// The bridge logged in to the host simulator; the host then ends the session in one of three
// ways. The bridge gets the link back by itself, with no new settings from the peer.
class HostLinkTest : public WrapperLoginTest {
protected:
    static constexpr const char* kDownLine =
        "Wrapper::watchHostLink - Host link down: logging in again every 20 s";
    static constexpr const char* kUpLine = "Wrapper::watchHostLink - Host link up again";

    void SetUp() override {
        WrapperLoginTest::SetUp();
        d_loop.d_every_pass = [this] {
            d_peer.pump();
            while (!d_peer.inbox().empty()) {
                NS_JSON::JNode node;
                if (d_peer.inbox().front().type == 2 &&
                    NS_JSON::JNodeIO::Load(d_peer.inbox().front().data1, node))
                    d_messages.push_back(std::move(node));
                d_peer.inbox().pop_front();
            }
        };
        startHost(0);
    }
    void TearDown() override {
        WrapperLoginTest::TearDown();
        d_sim.reset();
    }
    void startHost(int port) {
        d_sim = std::make_unique<NS_HOSTSIM::Simulator>(nlohmann::json::parse(kHostDevices));
        d_sim->start(port);
    }
    std::vector<std::int64_t> statuses() const {
        std::vector<std::int64_t> out;
        for (const NS_JSON::JNode& m : d_messages)
            if (jsonNumber(m, "message_type") == 3) out.push_back(jsonNumber(m, "state"));
        return out;
    }
    std::size_t count(int type) const {
        std::size_t n = 0;
        for (const NS_JSON::JNode& m : d_messages) n += jsonNumber(m, "message_type") == type;
        return n;
    }
    // The login runs on the library's thread: the clock moves on one look at a time.
    bool finishLogin() {
        return runUntil([&] {
            if (!d_wrapper->loginUnderWay()) return true;
            d_clock.advanceMs(Wrapper::kLoginPollMs);
            return false;
        });
    }
    // Runs the loop, the clock moving 10 ms a pass (forwarding passes come every 250 ms),
    // until pred holds.
    bool forwardUntil(const std::function<bool()>& pred) {
        return runUntil([&] {
            if (pred()) return true;
            d_clock.advanceMs(10);
            return false;
        });
    }
    std::size_t logins() const { return d_sim->logins().size(); }
    int lines(NS_CORE::LogType type, const char* text) const { return d_log.count(type, text); }
    // An access event reaches the peer and a command the host; after a login the device lists
    // come first.
    void expectServing(bool afterLogin) {
        const std::size_t events = count(2), readers = count(4);
        const std::size_t commands = d_sim->commands().size();
        if (afterLogin) {
            ASSERT_TRUE(forwardUntil([&] { return count(4) > readers; }));
        }
        DHS_Commands::Message event;
        event.ObjectID = "R1";
        event.MessageDescription = "Access granted";
        d_sim->injectEvent(event);
        EXPECT_TRUE(forwardUntil([&] { return count(2) > events; }));
        d_peer.sendPayload(3, R"({"command":"unlock","reader_id":"R1"})");
        EXPECT_TRUE(forwardUntil([&] { return d_sim->commands().size() > commands; }));
    }

    std::unique_ptr<NS_HOSTSIM::Simulator> d_sim;
    std::vector<NS_JSON::JNode> d_messages;
};

TEST_F(HostLinkTest, TheBridgeLogsInAgainAfterTheHostEndedTheSession) {
    enum class End { Drop, Restart, LinkReport };
    struct Row {
        const char* name;
        End end;
        // What a reader command while the host is away writes: the ended session refuses it;
        // a client whose login failed has no devices.
        const char* outage;
    };
    const Row rows[] = {
        {"the host drops its sessions", End::Drop,
         "Interface::readerControl - exception: the link to the host has ended"},
        {"the host stops and starts again on its port", End::Restart,
         "Client::readerControl - could not locate reader data"},
        {"the host reports its link down and up again", End::LinkReport, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        d_messages.clear();
        d_log.clear();
        if (!d_peer.isUp()) upPeer();
        // Each row logs in with settings; none are sent after that.
        sendSettings(d_sim->port());
        ASSERT_TRUE(finishLogin());
        ASSERT_TRUE(forwardUntil([&] { return statuses() == std::vector<std::int64_t>{0}; }));
        expectServing(true);
        const std::size_t loggedIn = logins();

        switch (row.end) {
            case End::Drop:
                d_sim->dropSessions();
                break;
            case End::Restart: {
                const int port = d_sim->port();
                d_sim.reset();
                ASSERT_TRUE(forwardUntil([&] { return d_wrapper->hostLinkDown(); }));
                // While the host is away each attempt fails and is reported, and the down line
                // is not repeated.
                advance(Wrapper::kLoginRetryMs);
                ASSERT_TRUE(finishLogin());
                ASSERT_TRUE(forwardUntil([&] { return statuses().size() == 3; }));
                startHost(port);
                break;
            }
            case End::LinkReport:
                d_sim->setLink(false);
                break;
        }
        ASSERT_TRUE(forwardUntil([&] { return d_wrapper->hostLinkDown(); }));
        EXPECT_EQ(lines(NS_CORE::LOG_WARN, kDownLine), 1);
        EXPECT_EQ(lines(NS_CORE::LOG_INFO, kUpLine), 0);
        EXPECT_TRUE(d_wrapper->loginScheduled());

        if (row.end == End::LinkReport) {
            // The library's link came back by itself: no login is needed.
            d_sim->setLink(true);
            ASSERT_TRUE(forwardUntil([&] { return !d_wrapper->hostLinkDown(); }));
            EXPECT_FALSE(d_wrapper->loginScheduled());
            advance(2 * Wrapper::kLoginRetryMs);
            EXPECT_EQ(logins(), loggedIn);
            EXPECT_EQ(statuses(), (std::vector<std::int64_t>{0, 1, 0}));
        } else {
            // Meanwhile a command cannot reach the host, and the log says so.
            d_peer.sendPayload(3, R"({"command":"lock","reader_id":"R1"})");
            const std::string outage =
                std::string("Wrapper::handleReaderControl - ") + row.outage + ", for reader \"R1\"";
            EXPECT_TRUE(runUntil([&] { return lines(NS_CORE::LOG_WARN, outage.c_str()) == 1; }));
            // The next login comes 20 s after the link went down (or after the last failed
            // attempt), with the settings the peer sent before.
            const std::size_t before = logins();
            advance(Wrapper::kLoginRetryMs - 100);
            EXPECT_EQ(logins(), before);
            advance(100);
            ASSERT_TRUE(finishLogin());
            EXPECT_EQ(logins(), before + 1);
            ASSERT_TRUE(forwardUntil([&] { return statuses().back() == 0; }));
            const std::vector<std::int64_t> expected = row.end == End::Drop
                                                           ? std::vector<std::int64_t>{0, 1, 0}
                                                           : std::vector<std::int64_t>{0, 1, 1, 0};
            EXPECT_EQ(statuses(), expected);
            EXPECT_FALSE(d_wrapper->hostLinkDown());
            EXPECT_FALSE(d_wrapper->loginScheduled());
        }
        expectServing(row.end != End::LinkReport);
        EXPECT_EQ(lines(NS_CORE::LOG_WARN, kDownLine), 1);
        EXPECT_EQ(lines(NS_CORE::LOG_INFO, kUpLine), 1);
        EXPECT_EQ(d_log.count(NS_CORE::LOG_INFO, "Wrapper::createClient - Authenticated"),
                  row.end == End::LinkReport ? 1 : 2);
    }
}

}  // namespace
