// The bridge object on the real kernel loop, with real sockets: the test peer's connection
// (tools/peer) on one side, the in-process host simulator or a recording client on the other.
// Time is the hand-driven monotonic clock; every loop pass also pumps the test peers.

#include "wrapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "comif_encryptionpolicy.h"
#include "core_allocator.h"
#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_string.h"
#include "core_testlog.h"
#include "core_testsupport.h"
#include "core_time.h"
#include "crypt_rsawrapper.h"
#include "hostsim_simulator.h"
#include "json_jnode.h"
#include "json_jnodeio.h"
#include "kern_stdkernel.h"
#include "kutl_simplelogger.h"
#include "keri_commands.h"
#include "peer_client.h"
#include "serialize.h"
#include "vessmar_sniffedflood.h"
#include "vessmar_testloop.h"

namespace {

using NS_JSON::JNode;
using NS_PEER::PeerClient;
using ::testing::HasSubstr;

// ---- the loop -------------------------------------------------------------------------------

using NS_VESSMAR_TEST::TestKernel;
using NS_VESSMAR_TEST::TestLoop;

std::int64_t number(const JNode& node, std::string_view key) {
    const JNode& member = node[key];
    return member.value() ? member.value()->int64() : -1;
}

// The calling thread's CPU time so far, in ms.
struct CpuMs {
    double user = 0, system = 0;
    double total() const { return user + system; }
};
CpuMs threadCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return CpuMs{ms(u.ru_utime), ms(u.ru_stime)};
}

std::string text(const JNode& node, std::string_view key) {
    const JNode& member = node[key];
    return member.value() ? member.value()->asString() : std::string();
}

// A test peer and every message it received, parsed.
struct Peer {
    explicit Peer(PeerClient::Options options = {}) : client(std::move(options)) {}
    PeerClient client;
    bool paused = false;  // neither reads nor writes while set
    std::vector<JNode> messages;
    std::vector<std::string> photos;  // part 2 of photo messages

    void collect() {
        while (!client.inbox().empty()) {
            NS_PEER::Payload payload = std::move(client.inbox().front());
            client.inbox().pop_front();
            JNode node;
            if (payload.type == 2 && NS_JSON::JNodeIO::Load(payload.data1, node)) {
                if (number(node, "message_type") == 5) photos.push_back(payload.data2);
                messages.push_back(std::move(node));
            }
        }
    }
    std::size_t count(int type, const std::function<bool(const JNode&)>& pred = nullptr) const {
        std::size_t n = 0;
        for (const JNode& m : messages)
            n += number(m, "message_type") == type && (!pred || pred(m)) ? 1 : 0;
        return n;
    }
    std::vector<std::int64_t> statuses() const {
        std::vector<std::int64_t> out;
        for (const JNode& m : messages)
            if (number(m, "message_type") == 3) out.push_back(number(m, "state"));
        return out;
    }
};

// A client that records what the bridge asks of it.
class RecordingClient : public NS_GANTREL::Interface {
public:
    struct Calls {
        std::vector<std::string> log;
        int destroyed = 0;
    };
    RecordingClient(std::shared_ptr<Calls> calls, NS_GANTREL::ConnectionState answer)
        : d_calls(std::move(calls)), d_answer(answer) {}
    ~RecordingClient() override { ++d_calls->destroyed; }
    NS_GANTREL::ConnectionState connect() override {
        d_calls->log.push_back("connect");
        return d_answer;
    }
    void getDevices() override { d_calls->log.push_back("devices"); }
    void getControlPointStatus() override { d_calls->log.push_back("cp"); }
    void getMonitorPointStatus() override { d_calls->log.push_back("mp"); }
    void getReaderStatus() override { d_calls->log.push_back("rdr"); }
    void controlPointControl(const std::string& id, const std::string& command) override {
        d_calls->log.push_back("control " + id + " " + command);
    }
    void readerControl(const std::string& id, const std::string& command) override {
        d_calls->log.push_back("reader " + id + " " + command);
    }

private:
    std::shared_ptr<Calls> d_calls;
    NS_GANTREL::ConnectionState d_answer;
};

class WrapperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        NS_CORE::setUpAllocator();  // as the program's main does: the photo test measures it
        s_bridge_key = std::make_shared<NS_CRYPT::RSAWrapper>();
        ASSERT_TRUE(s_bridge_key->generateKeys(1024));
        s_peer_key = std::make_shared<NS_CRYPT::RSAWrapper>();
        ASSERT_TRUE(s_peer_key->generateKeys(1024));
        NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(*s_bridge_key));
    }
    static void TearDownTestSuite() {
        s_bridge_key.reset();
        s_peer_key.reset();
    }
    // From now on only peers that sign with the peer key come up.
    static void pinPeerKey() { pinKey(s_peer_key->fingerprint()); }
    static void pinKey(const std::string& fingerprint) {
        NS_COMIF::EncryptionPolicy::set(
            NS_COMIF::EncryptionPolicy::createDefault(*s_bridge_key)
                .setPeerFingerprint(NS_COMIF::PeerFingerprint::parse(fingerprint.c_str())));
    }
    static PeerClient::Options keyed() {
        PeerClient::Options options;
        options.key = s_peer_key;
        return options;
    }

    void SetUp() override {
        d_loop.d_every_pass = [this] { pumpPeers(); };
        NS_CORE::RateLimitedCheck::resetAll();
        d_sim.start(0);
        d_port = NS_CORE::testing::freeListenPort();
        ASSERT_NE(d_port, 0);
        d_wrapper = std::make_unique<Wrapper>(d_port);
    }
    void TearDown() override {
        if (d_checks.count() != d_expected_checks)
            for (const auto& r : d_checks.reports())
                ADD_FAILURE() << "check " << r.file << ":" << r.line << " " << r.message;
        d_background = nullptr;
        d_wrapper.reset();
        d_peers.clear();
        runPasses(2);
        d_sim.stop();
        NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(*s_bridge_key));
    }

    // Every loop pass runs the background work, then pumps the peers that are not paused.
    void pumpPeers() {
        if (d_background) d_background();
        for (auto& peer : d_peers) {
            if (peer->paused) continue;
            peer->client.pump();
            peer->collect();
        }
    }
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return d_loop.runUntil(pred, limit);
    }
    void runPasses(int n) { d_loop.runPasses(n); }
    // Runs until the peer is up at both ends (the bridge made it the connection) or turned
    // away; the limit only bounds a hang. Answers whether it is up.
    bool upOrTurnedAway(Peer& peer) {
        const auto up = [&] { return peer.client.isUp() && d_wrapper->connection() != nullptr; };
        runUntil([&] { return up() || peer.client.state() == PeerClient::State::Down; },
                 std::chrono::milliseconds(20000));
        return up();
    }
    // Moves the clock on, in steps a live link survives: before each step every peer writes a
    // heartbeat and the loop runs until the bridge has read it.
    void advance(std::int64_t ms) {
        d_loop.advance(
            ms,
            [&] {
                for (auto& peer : d_peers)
                    if (peer->client.isUp() && !peer->paused) peer->client.sendHeartbeat();
            },
            [&] {
                for (auto& peer : d_peers)
                    if (peer->client.isUp() && !peer->paused &&
                        peer->client.unacknowledgedBytes() > 0)
                        return false;
                return true;
            });
    }

    Peer& connectPeer(const std::string& from = "127.0.0.1", PeerClient::Options options = {},
                      int port = 0) {
        d_peers.push_back(std::make_unique<Peer>(std::move(options)));
        EXPECT_TRUE(d_peers.back()->client.connect("127.0.0.1", port ? port : d_port, from))
            << d_peers.back()->client.error();
        return *d_peers.back();
    }
    Peer& upPeer(const std::string& from = "127.0.0.1", PeerClient::Options options = {}) {
        Peer& peer = connectPeer(from, std::move(options));
        EXPECT_TRUE(runUntil([&] { return peer.client.isUp(); })) << peer.client.error();
        return peer;
    }
    std::string settings(const std::string& password = "keri",
                         const std::string& ip = "127.0.0.1") {
        return R"({"ip":")" + ip + R"(","user":"admin","password":")" + password +
               R"(","local_port":0,"remote_port":)" + std::to_string(d_sim.port()) + "}";
    }
    // The login runs on the library's thread and the bridge looks for its result on a short
    // timer: moves the clock on one look at a time until the result is taken.
    bool finishLogin() {
        return runUntil([&] {
            if (!d_wrapper->loginUnderWay()) return true;
            d_clock.advanceMs(Wrapper::kLoginPollMs);
            return false;
        });
    }
    // A peer logged in to the host simulator, with the device lists received.
    Peer& loggedInPeer(const std::string& from = "127.0.0.1", PeerClient::Options options = {}) {
        Peer& peer = upPeer(from, std::move(options));
        peer.client.sendPayload(1, settings());
        runPasses(3);
        advance(50);
        EXPECT_TRUE(finishLogin());
        EXPECT_TRUE(runUntil([&] { return peer.count(3) > 0; }));
        // The three device lists come back from the host while the loop runs; the next
        // forwarding pass sends them.
        EXPECT_TRUE(runUntil([&] { return d_wrapper->queuedMessages() >= 3; }));
        advance(250);
        EXPECT_TRUE(
            runUntil([&] { return peer.count(4) > 0 && peer.count(6) > 0 && peer.count(7) > 0; }));
        return peer;
    }
    // A peer whose settings started the forwarding, with no client behind them: the messages
    // come from the test.
    Peer& forwardingPeer() {
        Peer& peer = upPeer();
        d_wrapper->setClientFactory(
            [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
                return std::unique_ptr<NS_GANTREL::Interface>();
            });
        peer.client.sendPayload(1, settings());
        runPasses(3);
        advance(250);
        EXPECT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
        return peer;
    }
    bool waitForQueued(std::size_t n) {
        return runUntil([&] { return d_wrapper->queuedMessages() >= n; });
    }
    void injectEvent(const std::string& description, const std::string& cardholder = "") {
        DHS_Commands::Message event;
        event.ObjectID = "EV";
        event.MessageDescription = description;
        if (!cardholder.empty()) event.CardHolderID = cardholder;
        d_sim.injectEvent(event);
    }
    // From here on the bridge's clock moves with real time, on every loop pass.
    void followRealTime() {
        d_background = [this, last = std::chrono::steady_clock::now()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                d_clock.advanceMs(ms);
                last = now;
            }
        };
    }
    int logCount(NS_CORE::LogType type, std::string_view part) const {
        return d_log.count(type, part);
    }
    // A TCP connect from the address that never sends a byte; the caller closes the socket.
    // Without blocking, a full listen queue does not hold up the loop.
    int bareConnect(const char* from, bool blocking = true) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<std::uint16_t>(d_port));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
            << std::strerror(errno);
        if (!blocking) ::fcntl(fd, F_SETFL, O_NONBLOCK);
        const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        EXPECT_TRUE(rc == 0 || (!blocking && errno == EINPROGRESS)) << std::strerror(errno);
        return fd;
    }

    NS_CORE::ManualMonotonicClock d_clock;
    TestKernel d_kernel;
    TestLoop d_loop{d_kernel, d_clock};
    NS_CORE::testing::LogRecorder d_log;
    NS_CORE::AssertCapture d_checks;
    NS_HOSTSIM::Simulator d_sim{NS_HOSTSIM::Simulator::readDeviceFile(HOSTSIM_SAMPLE_DEVICES)};
    int d_port = 0;
    std::unique_ptr<Wrapper> d_wrapper;
    std::vector<std::unique_ptr<Peer>> d_peers;
    std::size_t d_expected_checks = 0;   // reports the test causes on purpose
    std::function<void()> d_background;  // runs on every loop pass, before the peers
    static std::shared_ptr<NS_CRYPT::RSAWrapper> s_bridge_key;
    static std::shared_ptr<NS_CRYPT::RSAWrapper> s_peer_key;
};

std::shared_ptr<NS_CRYPT::RSAWrapper> WrapperTest::s_bridge_key;
std::shared_ptr<NS_CRYPT::RSAWrapper> WrapperTest::s_peer_key;

// ---- login and polling ----------------------------------------------------------------------

TEST_F(WrapperTest, LoginIsRetriedEvery20SecondsWithAStatusToThePeerEachTime) {
    Peer& peer = upPeer();
    // The peer names another host; the login goes to this machine all the same (the
    // simulator listens on 127.0.0.1 only).
    peer.client.sendPayload(1, settings("wrong", "127.9.9.9"));
    runPasses(3);
    EXPECT_EQ(d_wrapper->settings().ip, "127.0.0.1");
    EXPECT_EQ(d_sim.logins().size(), 0u);
    advance(49);
    EXPECT_EQ(d_sim.logins().size(), 0u);
    advance(1);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    EXPECT_EQ(peer.statuses(), (std::vector<std::int64_t>{2}));
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::createClient - AuthenticationFailed"), 1);

    for (int attempt = 2; attempt <= 3; ++attempt) {
        advance(19999);
        EXPECT_EQ(d_sim.logins().size(), static_cast<std::size_t>(attempt - 1));
        advance(1);
        ASSERT_TRUE(finishLogin());
        EXPECT_EQ(d_sim.logins().size(), static_cast<std::size_t>(attempt));
        ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == std::size_t(attempt); }));
    }
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::createClient - AuthenticationFailed"), 3);

    // The host now takes the password: the next attempt logs in and the retries end.
    d_sim.setUser("admin", "wrong");
    advance(20000);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 4; }));
    EXPECT_EQ(peer.statuses().back(), 0);
    EXPECT_TRUE(d_wrapper->hasClient());
    const std::vector<NS_HOSTSIM::LoginRecord> logins = d_sim.logins();
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_TRUE(logins.back().accepted);
    EXPECT_EQ(logins.back().password, "wrong");
    advance(40000);
    EXPECT_EQ(d_sim.logins().size(), 4u);
    EXPECT_EQ(peer.statuses().size(), 4u);
}

TEST_F(WrapperTest, AClientThatCannotBeMadeReportsFailedAndIsRetried) {
    int made = 0;
    d_wrapper->setClientFactory(
        [&](NS_GANTREL::CallbackInterface*,
            const NS_GANTREL::ConnectionSettings&) -> std::unique_ptr<NS_GANTREL::Interface> {
            if (++made == 1) throw std::runtime_error("no runtime");
            return nullptr;
        });
    Peer& peer = upPeer();
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    EXPECT_EQ(
        logCount(NS_CORE::LOG_CRIT, "Wrapper::createClient - Exception while creating client"), 1);
    advance(20000);
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 2; }));
    EXPECT_EQ(peer.statuses(), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::createClient - Failed while creating client"),
              2);
    EXPECT_FALSE(d_wrapper->hasClient());
}

// Without a pinned key, whoever comes up may send settings: after a failed login the next
// one waits for the retry period, whatever settings arrive meanwhile (the newest are used), so
// the bridge is no password-guessing relay. With a pinned key every settings payload leads to
// a login 50 ms later.
TEST_F(WrapperTest, LoginsFromAnUnprovenPeerArePaced) {
    struct Row {
        bool pinned;
        int settings;           // wrong ones, one every 62 ms
        std::size_t maxLogins;  // that reach the host
    } rows[] = {{false, 160, 2}, {true, 5, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pinned ? "pinned" : "unpinned");
        if (row.pinned) pinPeerKey();
        Peer& peer = upPeer("127.0.0.1", row.pinned ? keyed() : PeerClient::Options{});
        const std::size_t before = d_sim.logins().size();
        for (int i = 0; i < row.settings; ++i) {
            const std::string password = "guess" + std::to_string(i);
            peer.client.sendPayload(1, settings(password));
            ASSERT_TRUE(runUntil([&] { return d_wrapper->settings().password == password; }));
            advance(62);
            if (d_wrapper->loginUnderWay()) {
                ASSERT_TRUE(finishLogin());
            }
        }
        const std::size_t logins = d_sim.logins().size() - before;
        EXPECT_LE(logins, row.maxLogins);
        if (row.pinned) {
            EXPECT_EQ(logins, std::size_t(row.settings));
        }
        RecordProperty(row.pinned ? "pinned_logins" : "unpinned_logins", std::to_string(logins));

        // The right password is logged in with within the retry period and a little.
        const std::int64_t sent = NS_CORE::monotonicMs();
        peer.client.sendPayload(1, settings());
        ASSERT_TRUE(runUntil([&] { return d_wrapper->settings().password == "keri"; }));
        while (logCount(NS_CORE::LOG_INFO, "Wrapper::createClient - Authenticated") == 0 &&
               NS_CORE::monotonicMs() - sent < 30000) {
            advance(250);
            if (d_wrapper->loginUnderWay()) {
                ASSERT_TRUE(finishLogin());
            }
        }
        EXPECT_LE(NS_CORE::monotonicMs() - sent, 21000);
        ASSERT_TRUE(
            runUntil([&] { return !peer.statuses().empty() && peer.statuses().back() == 0; }));
        EXPECT_EQ(d_sim.logins().back().password, "keri");
        d_peers.clear();
        ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
        d_log.clear();
    }
}

// A failed login is followed by one line naming the host and port it went to and why, and
// never the password.
TEST_F(WrapperTest, AFailedLoginSaysWhereAndWhy) {
    const int closed = NS_CORE::testing::freeListenPort();
    struct Row {
        const char* name;
        std::string password;
        int port;
        const char* result;
        const char* reason;
    } rows[] = {
        {"wrong password", "Pw-unlikely-4411", d_sim.port(), "AuthenticationFailed",
         "wrong user or password"},
        {"nobody listening", "Pw-unlikely-4412", closed, "Failed", "refused"},
    };
    Peer& peer = upPeer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        d_log.clear();
        peer.client.sendPayload(1, R"({"ip":"127.0.0.5","user":"admin","password":")" +
                                       row.password + R"(","local_port":0,"remote_port":)" +
                                       std::to_string(row.port) + "}");
        // Past the pacing of the row before.
        advance(Wrapper::kLoginRetryMs);
        ASSERT_TRUE(finishLogin());
        const std::vector<std::string> lines = d_log.texts(NS_CORE::LOG_INFO);
        const auto result = std::find(lines.begin(), lines.end(),
                                      std::string("Wrapper::createClient - ") + row.result);
        ASSERT_NE(result, lines.end());
        ASSERT_NE(result + 1, lines.end());
        EXPECT_EQ(*(result + 1), "Wrapper::createClient - login to host 127.0.0.1 port " +
                                     std::to_string(row.port) + ": " + row.reason);
        for (const std::string& line : d_log.texts())
            EXPECT_EQ(line.find(row.password), std::string::npos) << line;
    }
}

// After a login the device list is asked for at once and every 300 s; the three statuses at
// 5 s, then monitor points every 60 s from 20 s, control points from 40 s, readers from 60 s.
TEST_F(WrapperTest, PollsOnTheScheduleAfterALogin) {
    auto calls = std::make_shared<RecordingClient::Calls>();
    d_wrapper->setClientFactory([&](NS_GANTREL::CallbackInterface*,
                                    const NS_GANTREL::ConnectionSettings&) {
        return std::make_unique<RecordingClient>(calls, NS_GANTREL::ConnectionState::Authenticated);
    });
    Peer& peer = upPeer();
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_EQ(calls->log, (std::vector<std::string>{"connect", "devices"}));
    struct Step {
        std::int64_t at;  // ms after the login
        std::vector<std::string> calls;
    };
    const Step steps[] = {
        {4999, {}},
        {5000, {"rdr", "cp", "mp"}},
        {19999, {}},
        {20000, {"mp"}},
        {40000, {"cp"}},
        {60000, {"rdr"}},
        {80000, {"mp"}},
        {100000, {"cp"}},
        {120000, {"rdr"}},
        {140000, {"mp"}},
        {299999, {"cp", "rdr", "mp", "cp", "rdr", "mp", "cp"}},
        {300000, {"devices", "rdr"}},
    };
    std::int64_t now = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        calls->log.clear();
        advance(step.at - now);
        now = step.at;
        // Timers due at the same moment may fire in either order.
        if (step.at != 300000) {
            EXPECT_EQ(calls->log, step.calls);
        } else {
            EXPECT_THAT(calls->log, ::testing::UnorderedElementsAreArray(step.calls));
        }
    }
    // A new settings payload while logged in: polling stops, a new client logs in and the
    // schedule starts over.
    calls->log.clear();
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    EXPECT_EQ(calls->log, (std::vector<std::string>{"connect", "devices"}));
    EXPECT_EQ(calls->destroyed, 1);
    calls->log.clear();
    advance(19999);
    EXPECT_EQ(calls->log, (std::vector<std::string>{"rdr", "cp", "mp"}));
}

TEST_F(WrapperTest, CommandsReachTheClientOrAreDroppedWithoutOne) {
    auto calls = std::make_shared<RecordingClient::Calls>();
    d_wrapper->setClientFactory([&](NS_GANTREL::CallbackInterface*,
                                    const NS_GANTREL::ConnectionSettings&) {
        return std::make_unique<RecordingClient>(calls, NS_GANTREL::ConnectionState::Authenticated);
    });
    Peer& peer = upPeer();
    // Before any settings: no client, the commands are dropped with a trace line each.
    peer.client.sendPayload(4, R"({"command":"pulse","id":"C1"})");
    peer.client.sendPayload(3, R"({"command":"unlock","reader_id":"R1"})");
    ASSERT_TRUE(runUntil([&] { return d_log.count(NS_CORE::LOG_WARN, "Log at wrapper:") == 2; }));
    EXPECT_TRUE(calls->log.empty());

    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    calls->log.clear();
    struct Case {
        std::uint32_t type;
        const char* json;
        const char* call;
    } cases[] = {
        {3, R"({"command":"unlock"})", "reader  unlock"},
        {3, R"({"command":"lock","reader_id":12})", "reader 12 lock"},
        {3, R"({"command":"temp_unlock","reader_id":"R2","id":"C1"})", "reader R2 temp_unlock"},
        {4, R"({"command":"set","id":"C2"})", "control C2 set"},
        {4, R"({"id":"C2","command":["x"]})", "control C2 "},
    };
    for (const Case& c : cases) peer.client.sendPayload(c.type, c.json);
    ASSERT_TRUE(runUntil([&] { return calls->log.size() == std::size(cases); }));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(calls->log[i], cases[i].call);

    // A command that cannot be read: one WARN line each (a peer's mistake, no program fault),
    // naming its size and the reason and quoting nothing of it; the link stays.
    d_log.clear();
    const std::string badUtf8 = "{\"command\":\"unlock\",\"reader_id\":\"Rq\xF6zz\"}";
    peer.client.sendPayload(3, "unlock Rqzz");
    peer.client.sendPayload(4, badUtf8);
    ASSERT_TRUE(runUntil([&] { return d_log.count(NS_CORE::LOG_WARN, "command rejected") == 2; }));
    std::vector<std::string> rejected;
    for (const std::string& line : d_log.texts())
        if (line.find("command rejected") != std::string::npos) rejected.push_back(line);
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[0], "Wrapper::handleReaderControl - command rejected: not JSON (11 bytes)");
    EXPECT_EQ(rejected[1],
              "Wrapper::handleControlPointControl - command rejected: invalid UTF-8 (" +
                  std::to_string(badUtf8.size()) + " bytes)");
    for (const std::string& line : d_log.texts()) EXPECT_EQ(line.find("zz"), std::string::npos);
    EXPECT_TRUE(peer.client.isUp());
    EXPECT_EQ(d_checks.count(), 0u);
}

// A command the host's client does not send (an unknown device or command word) has its reason
// in the log as well, limited like every line a peer drives; one that is sent writes none.
TEST_F(WrapperTest, CommandsTheClientDoesNotSendAreLoggedWithTheirReason) {
    Peer& peer = loggedInPeer();
    d_log.clear();
    struct Case {
        std::uint32_t type;
        const char* json;
        const char* line;  // the WARN line; null: none
    } cases[] = {
        {3, R"({"command":"lock","reader_id":"R9"})",
         "Wrapper::handleReaderControl - Client::readerControl - could not locate reader data, "
         "for reader \"R9\""},
        {3, R"({"command":"open","reader_id":"R1"})",
         "Wrapper::handleReaderControl - Unhandled command open, for reader \"R1\""},
        {4, R"({"command":"set","id":"C9"})",
         "Wrapper::handleControlPointControl - Client::controlPointControl - could not locate "
         "control point data, for control point \"C9\""},
        {4, R"({"command":"toggle","id":"C1"})",
         "Wrapper::handleControlPointControl - Client::controlPointControl - Invalid command "
         "toggle, for control point \"C1\""},
        // The disabled reader is listed to the peer but cannot be commanded; a missing id is
        // shown empty; an id from the peer is escaped and cut like the command word.
        {3, R"({"command":"lock","reader_id":"R3"})",
         "Wrapper::handleReaderControl - Client::readerControl - could not locate reader data, "
         "for reader \"R3\""},
        {3, R"({"command":"lock"})",
         "Wrapper::handleReaderControl - Client::readerControl - could not locate reader data, "
         "for reader \"\""},
        {4, R"({"command":"set","id":"a\"b\n\u0001"})",
         "Wrapper::handleControlPointControl - Client::controlPointControl - could not locate "
         "control point data, for control point \"a\\\"b\\n\\x01\""},
        {4,
         R"({"command":"set","id":"0123456789012345678901234567890123456789012345678901234567890123456789"})",
         "Wrapper::handleControlPointControl - Client::controlPointControl - could not locate "
         "control point data, for control point "
         "\"0123456789012345678901234567890123456789012345678901234567890123\"... (70 bytes)"},
        {3, R"({"command":"lock","reader_id":"R1"})", nullptr},
        {4, R"({"command":"pulse","id":"C1"})", nullptr},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        peer.client.sendPayload(c.type, c.json);
        if (c.line) expected.push_back(c.line);
    }
    ASSERT_TRUE(runUntil([&] { return d_sim.commands().size() >= 2; }));
    ASSERT_TRUE(runUntil([&] { return d_log.texts(NS_CORE::LOG_WARN).size() >= expected.size(); }));
    runPasses(3);
    EXPECT_EQ(d_log.texts(NS_CORE::LOG_WARN), expected);

    // A flood: the burst is written, the rest counted in one summary when the window ends.
    d_log.clear();
    const int flood = Wrapper::kLineBurst + 30;
    for (int i = 0; i < flood; ++i)
        peer.client.sendPayload(3, R"({"command":"lock","reader_id":"R9"})");
    ASSERT_TRUE(runUntil([&] {
        return d_log.count(NS_CORE::LOG_WARN, "could not locate reader data") ==
               Wrapper::kLineBurst - static_cast<int>(expected.size());
    }));
    // Commands are handled in the order they come: once a good one behind the flood reaches the
    // host, every command of the flood was handled within this window.
    const std::size_t sent = d_sim.commands().size();
    peer.client.sendPayload(3, R"({"command":"lock","reader_id":"R1"})");
    ASSERT_TRUE(runUntil([&] { return d_sim.commands().size() > sent; }));
    EXPECT_EQ(d_log.count(NS_CORE::LOG_WARN, "could not locate reader data"),
              Wrapper::kLineBurst - static_cast<int>(expected.size()));
    advance(Wrapper::kLineWindowSeconds * 1000);
    peer.client.sendPayload(3, R"({"command":"lock","reader_id":"R9"})");
    ASSERT_TRUE(runUntil([&] {
        return d_log.count(NS_CORE::LOG_WARN, "Wrapper - command not sent (lines held back)") == 1;
    }));
    EXPECT_EQ(d_log.count(NS_CORE::LOG_WARN,
                          "Wrapper - command not sent (lines held back) [" +
                              std::to_string(flood - (Wrapper::kLineBurst -
                                                      static_cast<int>(expected.size()))) +
                              " times"),
              1);
    EXPECT_TRUE(peer.client.isUp());
}

TEST_F(WrapperTest, UnexpectedPayloadTypesAreLoggedAndIgnored) {
    Peer& peer = upPeer();
    for (std::uint32_t type : {2u, 9u, 255u}) peer.client.sendPayload(type, "{}");
    ASSERT_TRUE(runUntil([&] {
        return logCount(NS_CORE::LOG_CRIT, "Wrapper::handlePayload - Unexpected payload type") == 3;
    }));
    EXPECT_THAT(d_log.texts(NS_CORE::LOG_CRIT),
                ::testing::ElementsAre("Wrapper::handlePayload - Unexpected payload type 2",
                                       "Wrapper::handlePayload - Unexpected payload type 9",
                                       "Wrapper::handlePayload - Unexpected payload type 255"));
    // A large one is let go as it arrives: the connection never holds more than a chunk of it.
    std::int64_t held = 0;
    d_background = [&] {
        if (d_wrapper->connection() != nullptr)
            held = std::max(held, d_wrapper->connection()->receiveCapacity());
    };
    peer.client.sendPayload(9, std::string(8 << 20, 'x'));
    ASSERT_TRUE(runUntil(
        [&] {
            return logCount(NS_CORE::LOG_CRIT,
                            "Wrapper::handlePayload - Unexpected payload type") == 4;
        },
        std::chrono::milliseconds(20000)));
    d_background = nullptr;
    EXPECT_LT(held, 1 << 20);
    // The link stays and still serves.
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    EXPECT_EQ(peer.statuses()[0], 0);
}

TEST_F(WrapperTest, ASettingsPayloadThatCannotBeReadChangesNothing) {
    Peer& peer = upPeer();
    const std::string secret = "Pw-unlikely-7731";
    // A peer's mistake: one WARN line each that names the reason and the size, and no check
    // report, which would read as a fault of the bridge.
    struct Case {
        std::string payload;
        const char* reason;
    };
    const Case cases[] = {
        {std::string(R"({"ip":"h","user":"u","password":")") + secret + R"("})",
         "missing local_port, remote_port"},
        {std::string(R"({"ip":"h","password":")") + secret + R"("} )" + secret, "not JSON"},
        {std::string("not json ") + secret, "not JSON"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        peer.client.sendPayload(1, c.payload);
        expected.push_back(
            "Wrapper::handleSettingsPayload - settings rejected: " + std::string(c.reason) + " (" +
            std::to_string(c.payload.size()) + " bytes)");
    }
    ASSERT_TRUE(runUntil([&] { return logCount(NS_CORE::LOG_WARN, "settings rejected") == 3; }));
    EXPECT_EQ(d_log.matching(NS_CORE::LOG_WARN, "settings rejected"), expected);
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT, ""), 0);
    EXPECT_EQ(d_checks.count(), 0u);
    for (const auto& line : d_log.texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_TRUE(d_wrapper->settings().user.empty());
    advance(1000);
    EXPECT_EQ(d_sim.logins().size(), 0u);
    EXPECT_TRUE(peer.client.isUp());
}

// Settings whose text holds what encodes no character (an overlong form, a surrogate in UTF-8
// form, a lone surrogate escape) are refused like any text that is not UTF-8: the working login
// stays, with its settings, and the peer goes on getting events; nothing logs in again.
TEST_F(WrapperTest, SettingsThatAreNotUtf8LeaveTheWorkingLoginAlone) {
    Peer& peer = loggedInPeer();
    ASSERT_EQ(d_sim.logins().size(), 1u);
    const struct {
        const char* what;
        std::string password;  // as written in the JSON text
    } rows[] = {
        {"an overlong NUL", "keri\xC0\x80"},
        {"a surrogate in UTF-8 form", "keri\xED\xA0\x80"},
        {"a lone surrogate escape", R"(keri\ud800)"},
    };
    int events = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string payload = settings(row.password);
        peer.client.sendPayload(1, payload);
        const std::string line =
            "Wrapper::handleSettingsPayload - settings rejected: invalid "
            "UTF-8 (" +
            std::to_string(payload.size()) + " bytes)";
        ASSERT_TRUE(runUntil([&] { return logCount(NS_CORE::LOG_WARN, line) == 1; }));
        EXPECT_EQ(d_wrapper->settings().password, "keri");
        EXPECT_FALSE(d_wrapper->loginScheduled());
        EXPECT_TRUE(d_wrapper->hasClient());
        injectEvent(row.what);
        ASSERT_TRUE(waitForQueued(1));
        advance(250);
        ++events;
        EXPECT_TRUE(runUntil([&] { return peer.count(2) == static_cast<std::size_t>(events); }));
    }
    advance(Wrapper::kLoginRetryMs);
    EXPECT_EQ(d_sim.logins().size(), 1u);
    EXPECT_TRUE(peer.client.isUp());
}

// Each refusal of a settings or command text names the fault it has, in the line's own shape
// with the text's size: one that is not JSON at all, one that is JSON of another kind than an
// object, and one that is JSON but holds more values than a peer sends (75 members).
TEST_F(WrapperTest, ARefusalNamesTheRealFault) {
    Peer& peer = upPeer();
    auto withMembers = [](std::string head, int count) {
        for (int i = 0; i < count; ++i) head += ",\"k" + std::to_string(i) + "\":0";
        return head + "}";
    };
    const struct {
        std::uint32_t type;
        std::string payload;
        const char* reason;
    } cases[] = {
        {1, "plain text, not settings", "not JSON"},
        {1, R"({"ip":"h","user":"u",)", "not JSON"},
        {1, R"(["h","u","p",1,2])", "not a JSON object"},
        {1,
         withMembers(R"({"ip":"h","user":"u","password":"p","local_port":1,"remote_port":2)", 70),
         "more than 64 values"},
        {3, "unlock R1", "not JSON"},
        {3, R"({"command":"unlock","reader_id":"R1"} x)", "not JSON"},
        {3, R"(["unlock","R1"])", "not a JSON object"},
        {3, withMembers(R"({"command":"unlock","reader_id":"R1")", 73), "more than 64 values"},
        {4, "set C1", "not JSON"},
        {4, R"("set C1")", "not a JSON object"},
        {4, withMembers(R"({"command":"set","id":"C1")", 73), "more than 64 values"},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        peer.client.sendPayload(c.type, c.payload);
        expected.push_back(std::string(c.type == 1   ? "Wrapper::handleSettingsPayload - settings"
                                       : c.type == 3 ? "Wrapper::handleReaderControl - command"
                                                     : "Wrapper::handleControlPointControl - "
                                                       "command") +
                           " rejected: " + c.reason + " (" + std::to_string(c.payload.size()) +
                           " bytes)");
    }
    // Each case is refused by a line of its own; the lines themselves show what differs.
    runUntil([&] { return logCount(NS_CORE::LOG_WARN, " rejected: ") == 11; });
    EXPECT_EQ(d_log.matching(NS_CORE::LOG_WARN, " rejected: "), expected);
    EXPECT_EQ(d_checks.count(), 0u);
    EXPECT_TRUE(peer.client.isUp());
}

// ---- evil peers ------------------------------------------------------------------------------

// A compressed blob (header with magic and declared size, then a zlib stream) of the text.
std::string compressedBlob(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(8 + size, '\0');
    const std::uint32_t fields[2] = {0x1212ABABu, static_cast<std::uint32_t>(text.size())};
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 4; ++i) out[f * 4 + i] = static_cast<char>(fields[f] >> (8 * i));
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[8]), &size,
                        reinterpret_cast<const Bytef*>(text.data()), text.size(), 9),
              Z_OK);
    out.resize(8 + size);
    return out;
}

// Payloads a connected peer may send to get at the host password or the bridge's memory: each
// is refused with one WARN line that names no content, nothing of it reaches a line, no login is
// made, and the link stays.
TEST_F(WrapperTest, EvilPeerPayloads) {
    const std::string secret = "Pw-unlikely-7731";
    auto settingsWith = [&](const std::string& passwordJson) {
        return R"({"ip":"127.0.0.1","user":"admin","password":)" + passwordJson +
               R"(,"local_port":0,"remote_port":)" + std::to_string(d_sim.port()) + "}";
    };
    const std::string huge =
        settingsWith("\"" + secret + "\"") +
        std::string(64u * 1024 * 1024 - settingsWith("\"" + secret + "\"").size(), ' ');
    struct Row {
        const char* name;
        std::uint32_t type;
        std::string payload;
        std::string leak;     // must appear in no line
        std::string refusal;  // the one WARN line
    };
    auto refused = [](const char* site, std::size_t bytes, bool declared = false) {
        return std::string(site) + " - payload of " + std::to_string(bytes) + " bytes" +
               (declared ? " (declared)" : "") + " refused (more than 65536)";
    };
    std::string millionValues = R"({"ip":"127.0.0.1","user":"admin","password":")" + secret +
                                R"(","local_port":0,"remote_port":1,"x":[)";
    for (int i = 0; i < 1000000; ++i) millionValues += i ? ",0" : "0";
    millionValues += "]}";
    const std::string justAbove =
        settingsWith("\"" + secret + "\"") +
        std::string(65537 - settingsWith("\"" + secret + "\"").size(), ' ');
    std::string manyMembers = R"({"command":"set","id":")" + secret + "\"";
    for (int i = 0; manyMembers.size() < 100000; ++i)
        manyMembers += ",\"k" + std::to_string(i) + "\":0";
    manyMembers += "}";
    auto rejected = [](const std::string& payload, const char* reason) {
        return "Wrapper::handleSettingsPayload - settings rejected: " + std::string(reason) + " (" +
               std::to_string(payload.size()) + " bytes)";
    };
    const std::string nonUtf8 = settingsWith("\"" + secret + "\xF6rest\"");
    const std::string malformed = settingsWith("t" + secret);
    const std::string noPorts =
        R"({"ip":"127.0.0.1","user":"admin","password":")" + secret + R"("})";
    const std::vector<Row> rows = {
        {"password with a non-UTF-8 byte", 1, nonUtf8, secret, rejected(nonUtf8, "invalid UTF-8")},
        {"malformed literal quoting the password", 1, malformed, "t" + secret.substr(0, 3),
         rejected(malformed, "not JSON")},
        {"settings without their ports", 1, noPorts, secret,
         rejected(noPorts, "missing local_port, remote_port")},
        {"compressed settings declaring 64 MiB", 1, compressedBlob(huge), secret,
         refused("Wrapper::handleSettingsPayload", huge.size(), true)},
        {"compressed command declaring 64 MiB", 3,
         compressedBlob(R"({"command":"unlock","reader_id":")" + secret + "\"}" +
                        std::string(64u * 1024 * 1024, ' ')),
         secret,
         refused("Wrapper::handleReaderControl",
                 std::string(R"({"command":"unlock","reader_id":")" + secret + "\"}").size() +
                     64u * 1024 * 1024,
                 true)},
        {"settings of a million values (2 MB)", 1, millionValues, secret,
         refused("Wrapper::handleSettingsPayload", millionValues.size())},
        {"settings one byte above 64 KiB", 1, justAbove, secret,
         refused("Wrapper::handleSettingsPayload", justAbove.size())},
        {"control-point command of 100 KB of members", 4, manyMembers, secret,
         refused("Wrapper::handleControlPointControl", manyMembers.size())},
    };
    Peer& peer = upPeer();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        d_checks.clear();
        d_log.clear();
        peer.client.sendPayload(row.type, row.payload);
        ASSERT_TRUE(runUntil([&] { return logCount(NS_CORE::LOG_WARN, row.refusal) == 1; }));
        EXPECT_EQ(d_checks.count(), 0u);
        for (const std::string& line : d_log.texts()) {
            EXPECT_EQ(line.find(row.leak), std::string::npos) << line;
            EXPECT_EQ(line.find('\xF6'), std::string::npos) << line;
        }
        EXPECT_TRUE(d_wrapper->settings().password.empty());
        advance(50);
        EXPECT_EQ(d_sim.logins().size(), 0u);
        EXPECT_TRUE(peer.client.isUp());
    }
}

// A peer that floods the bridge with payloads of an unknown type, and an address that
// connects and closes again and again, leave at most 1 MB of new log: the lines written before
// stay in the log file.
TEST_F(WrapperTest, AJunkFloodLeavesTheLogItsHistory) {
    char folder[] = "/tmp/wrapper_log_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    NS_CORE::MasterLogger::instance().setImpl(
        new NS_KUTL::SimpleLogger(folder, "wrapper.txt", 5000000, 1));
    NS_LOG_RAW(NS_CORE::LOG_INFO, "===== earlier history =====");
    auto logBytes = [&] {
        std::uint64_t bytes = 0;
        for (const char* name : {"/wrapper.txt", "/wrapper.txt.old"}) {
            std::ifstream in(std::string(folder) + name, std::ios::binary | std::ios::ate);
            if (in) bytes += static_cast<std::uint64_t>(in.tellg());
        }
        return bytes;
    };
    Peer& peer = upPeer();
    NS_CORE::MasterLogger::instance().setImpl(
        new NS_KUTL::SimpleLogger(folder, "wrapper.txt", 5000000, 1));  // the old one writes out
    const std::uint64_t before = logBytes();

    const int payloads = 200000, connects = 300;
    int sent = 0, connected = 0;
    ASSERT_TRUE(runUntil(
        [&] {
            if (connected < connects) {
                ::close(bareConnect("127.0.0.2", false));
                ++connected;
            }
            for (int i = 0; i < 2000 && sent < payloads; ++i, ++sent)
                peer.client.sendPayload(9, "");
            return sent == payloads && connected == connects;
        },
        std::chrono::milliseconds(90000)));
    // Payloads are handled in order: once settings sent after the junk are taken, every junk
    // payload before them has been handled.
    peer.client.sendPayload(1, settings("marker1"));
    ASSERT_TRUE(runUntil([&] { return d_wrapper->settings().password == "marker1"; },
                         std::chrono::milliseconds(90000)));
    // After the window, the next one writes the count of the lines held back.
    advance(Wrapper::kLineWindowSeconds * 1000);
    peer.client.sendPayload(9, "");
    peer.client.sendPayload(1, settings("marker2"));
    ASSERT_TRUE(runUntil([&] { return d_wrapper->settings().password == "marker2"; }));
    EXPECT_TRUE(peer.client.isUp());
    NS_CORE::MasterLogger::instance().setImpl(nullptr);  // writes what is queued
    const std::uint64_t added = logBytes() - before;
    std::ifstream in(std::string(folder) + "/wrapper.txt", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LE(added, 1000000u);
    EXPECT_THAT(kept, HasSubstr("===== earlier history ====="));
    EXPECT_THAT(kept, HasSubstr("Unexpected payload type 9"));
    EXPECT_THAT(kept, HasSubstr("Unexpected payload type (lines held back) [" +
                                std::to_string(payloads - Wrapper::kLineBurst) + " times"));
    RecordProperty("new_log_bytes", std::to_string(added));
    std::filesystem::remove_all(folder);
}

// ---- connection replacement -------------------------------------------------------------------

TEST_F(WrapperTest, APeerFromTheSameAddressReplacesTheConnectionAtItsLinkUp) {
    Peer& first = loggedInPeer();
    NS_COM::PayloadConnection* old = d_wrapper->connection();
    ASSERT_TRUE(d_wrapper->hasClient());

    // The newcomer's socket is accepted, but until its hello arrives nothing changes.
    Peer& second = connectPeer();
    auto pumpFirstOnly = [&](int passes) {
        auto keep = std::move(d_peers.back());
        d_peers.pop_back();
        runPasses(passes);
        d_peers.push_back(std::move(keep));
    };
    pumpFirstOnly(20);
    EXPECT_EQ(d_wrapper->pendingConnections(), 1u);
    EXPECT_EQ(d_wrapper->connection(), old);
    EXPECT_TRUE(d_wrapper->hasClient());
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Closing old connection"), 0);

    ASSERT_TRUE(runUntil([&] { return second.client.isUp(); }));
    EXPECT_EQ(d_wrapper->pendingConnections(), 0u);
    EXPECT_NE(d_wrapper->connection(), old);
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_EQ(
        logCount(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - Closing old connection"), 1);
    // The old connection is closed without a link-down of its own.
    ASSERT_TRUE(runUntil([&] { return first.client.state() == PeerClient::State::Down; }));
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::handleLinkDown"), 0);

    second.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return second.statuses().size() == 1; }));
    EXPECT_EQ(d_sim.logins().size(), 2u);
}

// With a pinned peer key only the peer can come up: a replacement from another address is the
// peer moving, and the running login goes on for it.
TEST_F(WrapperTest, APinnedPeerFromAnotherAddressTakesOverTheRunningLogin) {
    pinPeerKey();
    Peer& first = loggedInPeer("127.0.0.1", keyed());
    Peer& second = upPeer("127.0.0.2", keyed());
    EXPECT_TRUE(d_wrapper->hasClient());
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Closing old connection"), 0);
    ASSERT_TRUE(runUntil([&] { return first.client.state() == PeerClient::State::Down; }));
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::handleLinkDown"), 0);

    // The login goes on; its messages go to the new peer, which sent no settings.
    injectEvent("for the second peer");
    ASSERT_TRUE(waitForQueued(1));
    advance(250);
    ASSERT_TRUE(runUntil([&] {
        return second.count(2, [](const JNode& m) {
            return text(m, "message_description") == "for the second peer";
        }) == 1;
    }));
    EXPECT_EQ(d_sim.logins().size(), 1u);
}

// Without a pinned key anybody who can connect comes up: a newcomer from another address gets
// nothing of the running login (not the client, not the queue, not the stored credentials)
// and must send its own settings first.
TEST_F(WrapperTest, WithoutAPinnedKeyANewcomerFromAnotherAddressStartsFromNothing) {
    auto calls = std::make_shared<RecordingClient::Calls>();
    std::vector<NS_GANTREL::ConnectionSettings> logins;
    d_wrapper->setClientFactory([&](NS_GANTREL::CallbackInterface*,
                                    const NS_GANTREL::ConnectionSettings& settings) {
        logins.push_back(settings);
        return std::make_unique<RecordingClient>(calls, NS_GANTREL::ConnectionState::Authenticated);
    });
    Peer& first = upPeer();
    first.client.sendPayload(1, settings("first-secret"));
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return first.statuses().size() == 1; }));
    ASSERT_TRUE(d_wrapper->hasClient());
    // A message waits in the queue when the stranger comes up.
    auto event = std::make_shared<NS_GANTREL::DhsMessage>();
    event->message_description = "for the first peer only";
    d_wrapper->handleMessage(event);
    ASSERT_EQ(d_wrapper->queuedMessages(), 1u);

    Peer& stranger = upPeer("127.0.0.2");
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_EQ(calls->destroyed, 1);
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);
    EXPECT_TRUE(d_wrapper->settings().password.empty());
    EXPECT_EQ(
        logCount(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - Closing old connection"), 1);
    ASSERT_TRUE(runUntil([&] { return first.client.state() == PeerClient::State::Down; }));

    // Its commands reach nobody, no login is made for it, nothing is forwarded to it.
    calls->log.clear();
    stranger.client.sendPayload(3, R"({"command":"unlock","reader_id":"R1"})");
    stranger.client.sendPayload(4, R"({"command":"set","id":"C1"})");
    ASSERT_TRUE(runUntil([&] { return d_log.count(NS_CORE::LOG_WARN, "Log at wrapper:") == 2; }));
    d_wrapper->handleMessage(event);
    advance(60000);
    EXPECT_TRUE(calls->log.empty());
    EXPECT_EQ(logins.size(), 1u);
    EXPECT_TRUE(stranger.messages.empty());

    // With settings of its own it is served like any peer.
    stranger.client.sendPayload(1, settings("own-secret"));
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return stranger.statuses().size() == 1; }));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins.back().password, "own-secret");
    stranger.client.sendPayload(3, R"({"command":"unlock","reader_id":"R1"})");
    ASSERT_TRUE(
        runUntil([&] { return !calls->log.empty() && calls->log.back() == "reader R1 unlock"; }));
}

// Without a pinned key a login that is still being retried ends with the link: the next one
// to come up gets neither a login made with the old credentials nor its status.
TEST_F(WrapperTest, WithoutAPinnedKeyALoginBeingRetriedEndsWithTheLink) {
    Peer& first = upPeer();
    first.client.sendPayload(1, settings("wrong"));
    runPasses(3);
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return first.statuses().size() == 1; }));
    ASSERT_EQ(d_sim.logins().size(), 1u);
    first.client.close();
    ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
    Peer& stranger = upPeer("127.0.0.2");
    d_sim.setUser("admin", "wrong");
    advance(40000);
    EXPECT_EQ(d_sim.logins().size(), 1u);
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_TRUE(stranger.messages.empty());
}

TEST_F(WrapperTest, NewcomersThatNeverComeUpChangeNothing) {
    // Pinned: without a pinned key every answered handshake counts against its address, so
    // the fifth would be closed at accept for its budget instead.
    pinPeerKey();
    Peer& peer = loggedInPeer("127.0.0.1", keyed());
    NS_COM::PayloadConnection* current = d_wrapper->connection();
    // One address holds at most its share of the waiting places; within their grace none of
    // them gives way, so one more is turned away at accept.
    std::vector<int> bare;
    for (std::size_t i = 0; i <= Wrapper::kMaxPendingPerAddress; ++i)
        bare.push_back(bareConnect("127.0.0.3"));
    ASSERT_TRUE(runUntil([&] {
        return logCount(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - 127.0.0.3") ==
               static_cast<int>(Wrapper::kMaxPendingPerAddress) + 1;
    }));
    EXPECT_EQ(d_wrapper->pendingConnections(), Wrapper::kMaxPendingPerAddress);
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "refusing connection from 127.0.0.3 (too many pending)"),
              1);
    // Past the grace, the next one from that address takes the place of one of its own.
    advance(Wrapper::kPendingGraceMs);
    bare.push_back(bareConnect("127.0.0.3"));
    bare.push_back(bareConnect("127.0.0.4"));
    ASSERT_TRUE(runUntil([&] {
        return logCount(NS_CORE::LOG_INFO, "dropping pending connection from 127.0.0.3") == 1 &&
               d_wrapper->pendingConnectionsFrom("127.0.0.4") == 1;
    }));
    EXPECT_EQ(d_wrapper->pendingConnectionsFrom("127.0.0.3"), Wrapper::kMaxPendingPerAddress);
    for (int fd : bare) ::close(fd);
    ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 0; }));
    EXPECT_EQ(d_wrapper->connection(), current);
    EXPECT_TRUE(d_wrapper->hasClient());
    injectEvent("still served");
    ASSERT_TRUE(waitForQueued(1));
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.count(2) == 1; }));
}

// A newcomer that holds its socket open without coming up waits among the pending ones, on an
// idle bridge too (it never becomes the connection), and is dropped after the handshake
// time-out.
TEST_F(WrapperTest, NewcomersThatDoNotComeUpInTimeAreDropped) {
    const int silent = bareConnect("127.0.0.3");
    ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 1; }));
    EXPECT_EQ(d_wrapper->connection(), nullptr);
    Peer& peer = upPeer();
    EXPECT_EQ(d_wrapper->pendingConnections(), 1u);
    advance(Wrapper::kHandshakeTimeoutMs - 1);
    EXPECT_EQ(d_wrapper->pendingConnections(), 1u);
    advance(1);
    ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 0; }));
    EXPECT_EQ(
        logCount(NS_CORE::LOG_INFO, "handshake time-out of pending connection from 127.0.0.3"), 1);
    // The peer came up meanwhile and is served.
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    ::close(silent);
}

// Forwards one connection to the bridge with every byte held back (50 ms by default) each way:
// a peer far away. Runs on its own thread; the kernel loop never waits for it.
class SlowRelay {
public:
    explicit SlowRelay(int bridgePort,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(50))
        : d_bridge_port(bridgePort), d_delay(delay) {
        d_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(d_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(d_listen, 1);
        socklen_t len = sizeof a;
        ::getsockname(d_listen, reinterpret_cast<sockaddr*>(&a), &len);
        d_port = ntohs(a.sin_port);
        d_thread = std::thread([this] { run(); });
    }
    ~SlowRelay() {
        d_stop = true;
        d_thread.join();
        ::close(d_listen);
    }
    int port() const { return d_port; }

private:
    using Clock = std::chrono::steady_clock;
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    void run() {
        pollfd accepting{d_listen, POLLIN, 0};
        while (!d_stop && ::poll(&accepting, 1, 5) <= 0) {}
        if (d_stop) return;
        const int peer = ::accept(d_listen, nullptr, nullptr);
        // Without blocking: a connect whose SYN a full listen queue dropped is retried by the
        // system for minutes, and the relay must end when the test is done with it.
        const int bridge = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(d_bridge_port));
        ::connect(bridge, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd connecting{bridge, POLLOUT, 0};
        while (!d_stop && ::poll(&connecting, 1, 5) <= 0) {}
        const int flags = ::fcntl(bridge, F_GETFL);
        ::fcntl(bridge, F_SETFL, flags & ~O_NONBLOCK);
        const int fds[2] = {peer, bridge};
        std::deque<Chunk> queues[2];  // [0]: toward the bridge, [1]: toward the peer
        bool open = true;
        while (!d_stop && open) {
            pollfd p[2] = {{peer, POLLIN, 0}, {bridge, POLLIN, 0}};
            ::poll(p, 2, 2);
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[65536];
                const ssize_t n = ::recv(fds[side], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                queues[side].push_back({Clock::now() + d_delay, std::string(buffer, n)});
            }
            for (int side = 0; side < 2; ++side) {
                while (!queues[side].empty() && queues[side].front().due <= Clock::now()) {
                    const std::string& bytes = queues[side].front().bytes;
                    std::size_t done = 0;
                    while (done < bytes.size()) {
                        const ssize_t n = ::send(fds[1 - side], bytes.data() + done,
                                                 bytes.size() - done, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        done += static_cast<std::size_t>(n);
                    }
                    queues[side].pop_front();
                }
            }
        }
        ::close(peer);
        ::close(bridge);
    }

    int d_bridge_port;
    std::chrono::milliseconds d_delay;
    int d_listen = -1;
    int d_port = 0;
    std::atomic<bool> d_stop{false};
    std::thread d_thread;
};

// A peer 50 ms away comes up and is served while another address makes 100 bare connects a
// second and holds them open.
TEST_F(WrapperTest, ASlowPeerComesUpThroughAConnectFlood) {
    std::vector<int> bare;
    const auto start = std::chrono::steady_clock::now();
    d_background = [&] {
        const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count() /
                         10;
        while (static_cast<std::int64_t>(bare.size()) <= due)
            bare.push_back(bareConnect("127.0.0.2", false));
    };
    runUntil([&] { return bare.size() >= 20; });
    // A bare connect never becomes the connection.
    EXPECT_EQ(d_wrapper->connection(), nullptr);

    SlowRelay relay(d_port);
    Peer& peer = connectPeer("127.0.0.1", {}, relay.port());
    ASSERT_TRUE(runUntil([&] { return peer.client.isUp(); }, std::chrono::milliseconds(10000)))
        << peer.client.error();
    peer.client.sendPayload(1, settings());
    ASSERT_TRUE(runUntil([&] { return peer.client.unacknowledgedBytes() == 0; }));
    runUntil([&] { return d_wrapper->settings().user == "admin"; });
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    EXPECT_EQ(peer.statuses()[0], 0);
    // The flood goes on; the peer stays the connection.
    NS_COM::PayloadConnection* served = d_wrapper->connection();
    runUntil([&] { return bare.size() >= 150; });
    EXPECT_GE(bare.size(), 150u);
    EXPECT_EQ(d_wrapper->connection(), served);
    EXPECT_TRUE(peer.client.isUp());
    EXPECT_LE(d_wrapper->pendingConnections(), Wrapper::kMaxPendingPerAddress);
    d_background = nullptr;
    for (int fd : bare) ::close(fd);
    d_peers.clear();
}

// Attackers that hold as many waiting connections as the bridge lets them from each of their
// addresses (127.0.0.2 onwards), each sending one byte or nothing, and connect again the
// moment the bridge closes one. Pumped on every loop pass.
class ConnectionFlood {
public:
    ConnectionFlood(int port, int addresses, bool oneByte) : d_port(port), d_one_byte(oneByte) {
        for (int a = 0; a < addresses; ++a)
            for (std::size_t i = 0; i < Wrapper::kMaxPendingPerAddress + 2; ++i)
                d_sockets.push_back({"127.0.0." + std::to_string(2 + a), -1, false});
    }
    ~ConnectionFlood() {
        for (Socket& s : d_sockets)
            if (s.fd >= 0) ::close(s.fd);
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void pump() {
        for (Socket& s : d_sockets) {
            if (s.fd < 0) {
                open(s);
                continue;
            }
            pollfd p{s.fd, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            bool closed = (p.revents & (POLLHUP | POLLERR)) != 0;
            if (!closed && (p.revents & POLLIN)) {
                char buffer[4096];
                const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
                closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
            if (closed) {
                ::close(s.fd);
                open(s);
                continue;
            }
            if (d_one_byte && !s.sent && (p.revents & POLLOUT))
                s.sent = ::send(s.fd, "\x01", 1, MSG_NOSIGNAL) == 1;
        }
    }
    std::uint64_t connects() const { return d_connects; }

private:
    struct Socket {
        std::string from;
        int fd;
        bool sent;
    };
    void open(Socket& s) {
        s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // Reset on close: thousands of renewals leave no TIME_WAIT behind.
        const linger reset{1, 0};
        ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        ::inet_pton(AF_INET, s.from.c_str(), &local.sin_addr);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<std::uint16_t>(d_port));
        ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        ::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        s.sent = false;
        ++d_connects;
    }

    int d_port;
    bool d_one_byte;
    std::vector<Socket> d_sockets;
    std::uint64_t d_connects = 0;
};

struct FloodRow {
    const char* name;
    int addresses;
    bool oneByte;
    bool pinned;
};
// Test names show the row by its name, not its bytes.
void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.name; }

// Attackers pumped on every loop pass.
class FloodFixture : public WrapperTest {
protected:
    // The attackers run on every loop pass, and loop time follows real time at the rate.
    void startFlood(int addresses, bool oneByte, int rate) {
        d_flood = std::make_unique<ConnectionFlood>(d_port, addresses, oneByte);
        auto last = std::chrono::steady_clock::now();
        d_background = [this, last, rate]() mutable {
            d_flood->pump();
            const auto now = std::chrono::steady_clock::now();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (ms > 0) {
                d_clock.advanceMs(ms * rate);
                last = now;
            }
        };
    }
    void TearDown() override {
        d_background = nullptr;
        d_flood.reset();
        WrapperTest::TearDown();
    }
    std::unique_ptr<ConnectionFlood> d_flood;
};

class WrapperFloodTest : public FloodFixture, public ::testing::WithParamInterface<FloodRow> {};

// The real peer, 20 ms away, tries to come up through relays while the attackers hold what
// they can: it links up in at least half of its attempts. An attempt ends when the peer is up
// or its link is closed; the wait is bounded only so that a peer kept out fails the test
// instead of hanging it (how soon it links up is the admission probe's figure).
TEST_P(WrapperFloodTest, ThePeerComesUpThroughAttackersHoldingThePendingPlaces) {
    const FloodRow& row = GetParam();
    if (row.pinned) pinPeerKey();
    startFlood(row.addresses, row.oneByte, 1);
    // The attackers take what they can first.
    runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_GE(d_wrapper->pendingConnections(), std::size_t(row.addresses));
    EXPECT_EQ(d_wrapper->connection(), nullptr);

    const auto start = std::chrono::steady_clock::now();
    const int attempts = 4;
    int up = 0;
    double firstUpSeconds = -1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        SlowRelay relay(d_port, std::chrono::milliseconds(20));
        Peer& peer =
            connectPeer("127.0.0.1", row.pinned ? keyed() : PeerClient::Options{}, relay.port());
        // Up at both ends: the bridge made it the connection.
        if (upOrTurnedAway(peer)) {
            ++up;
            if (firstUpSeconds < 0)
                firstUpSeconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        d_peers.clear();
        runPasses(3);
    }
    EXPECT_GE(up, attempts / 2) << d_flood->connects() << " attacker connects";
    EXPECT_GE(firstUpSeconds, 0);
    RecordProperty("first_up_seconds", std::to_string(firstUpSeconds));
    EXPECT_GT(d_flood->connects(), std::uint64_t(row.addresses) * Wrapper::kMaxPendingPerAddress);
    RecordProperty("peer_up", std::to_string(up) + "/" + std::to_string(attempts));
}

INSTANTIATE_TEST_SUITE_P(Flood, WrapperFloodTest,
                         ::testing::Values(FloodRow{"TwoAddressesOneByte", 2, true, false},
                                           FloodRow{"TwoAddressesSilent", 2, false, false},
                                           FloodRow{"ThreeAddressesOneByte", 3, true, false},
                                           FloodRow{"ThreeAddressesSilent", 3, false, false},
                                           FloodRow{"EightAddressesOneByte", 8, true, false},
                                           FloodRow{"EightAddressesSilent", 8, false, false},
                                           FloodRow{"TwoAddressesOneBytePinned", 2, true, true},
                                           FloodRow{"TwoAddressesSilentPinned", 2, false, true},
                                           FloodRow{"ThreeAddressesOneBytePinned", 3, true, true},
                                           FloodRow{"ThreeAddressesSilentPinned", 3, false, true},
                                           FloodRow{"EightAddressesOneBytePinned", 8, true, true},
                                           FloodRow{"EightAddressesSilentPinned", 8, false, true}),
                         [](const ::testing::TestParamInfo<FloodRow>& info) {
                             return std::string(info.param.name);
                         });

// Connections from chosen loopback addresses, accepted on a listening socket of the test's own
// and handed to the bridge as its listener hands them over, so that the test decides when each
// arrives on the manual clock. The connecting ends stay open, silent, until the object goes.
class ArrivalSource {
public:
    ArrivalSource() {
        d_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(d_listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(::listen(d_listener, 64), 0);
        socklen_t length = sizeof d_address;
        ::getsockname(d_listener, reinterpret_cast<sockaddr*>(&d_address), &length);
    }
    ~ArrivalSource() {
        for (int fd : d_clients) ::close(fd);
        ::close(d_listener);
    }
    ArrivalSource(const ArrivalSource&) = delete;
    ArrivalSource& operator=(const ArrivalSource&) = delete;

    // One connection from the address, given to the bridge.
    void arrive(Wrapper& wrapper, const std::string& from) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        // Reset on close: hundreds of them leave no TIME_WAIT behind.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(
            ::connect(client, reinterpret_cast<const sockaddr*>(&d_address), sizeof d_address), 0)
            << std::strerror(errno);
        d_clients.push_back(client);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int accepted = ::accept(d_listener, reinterpret_cast<sockaddr*>(&peer), &length);
        ASSERT_GE(accepted, 0) << std::strerror(errno);
        wrapper.handleSocketAvailable(nullptr, accepted, reinterpret_cast<const sockaddr*>(&peer),
                                      static_cast<std::int32_t>(length));
        ++d_arrivals;
    }
    std::uint64_t arrivals() const { return d_arrivals; }

private:
    int d_listener = -1;
    sockaddr_in d_address{};
    std::vector<int> d_clients;
    std::uint64_t d_arrivals = 0;
};

struct ArrivalFloodRow {
    const char* name;
    bool peerFirst;                      // the peer is linked from 127.0.0.1 before the flood
    std::vector<std::string> addresses;  // the flood's sources, taken in turn
    int arrivals;
    std::int64_t stepMs;  // between two arrivals
};
void PrintTo(const ArrivalFloodRow& row, std::ostream* os) { *os << row.name; }

// Addresses of one /24 network (127.0.0.first onwards), or one address in each of as many.
std::vector<std::string> loopbackRange(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
    return out;
}
std::vector<std::string> loopbackNetworks(int count) {
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) out.push_back("127.0." + std::to_string(i) + ".2");
    return out;
}

class WrapperArrivalSummaryTest : public WrapperTest,
                                  public ::testing::WithParamInterface<ArrivalFloodRow> {};

// Without a pinned key, connections arrive faster than the bridge writes lines for them: each
// line of an arrival and of its end is written a burst at a time, the rest summed up when the
// window ends. Every summary must name the line it counts: its head is how the lines it counts
// begin, the most general of the bridge's lines when it begins several (the line of an arrival
// is the address alone), and its count is what that line held back, by the bridge's own counts
// (arrivals, refusals at accept, waiting connections dropped for room, handshake time-outs).
TEST_P(WrapperArrivalSummaryTest, EverySummaryNamesTheLineItCounts) {
    const ArrivalFloodRow& row = GetParam();
    ArrivalSource source;
    int upBefore = 0;
    if (row.peerFirst) {
        Peer& peer = upPeer("127.0.0.1");
        ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() != nullptr; }));
        EXPECT_TRUE(peer.client.isUp());
        upBefore = 1;
    }
    for (int i = 0; i < row.arrivals; ++i) {
        source.arrive(*d_wrapper,
                      row.addresses[static_cast<std::size_t>(i) % row.addresses.size()]);
        d_clock.advanceMs(row.stepMs);
        runPasses(1);
    }
    // Every waiting connection reaches its deadline, then the window of every site ends and
    // the log's flush tick sums them up.
    advance(Wrapper::kHandshakeTimeoutMs + 1000);
    ASSERT_EQ(d_wrapper->pendingConnections(), 0u);
    advance(Wrapper::kLineWindowSeconds * 1000 + 1000);
    NS_CORE::SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);

    // The lines of an arrival and of its end, by how they begin (what follows is the address
    // and the reason), with how many times each happened.
    const std::string site = "Wrapper::handleSocketAvailable - ";
    const std::uint64_t refused = d_wrapper->refusedAtAccept();
    const std::uint64_t forRoom = d_wrapper->droppedForRoom();
    const struct Kind {
        std::string opening;
        std::optional<std::uint64_t> happened;  // none: the test has no count of its own
    } kinds[] = {
        {site, source.arrivals() + upBefore},
        {site + "refusing connection from ", refused},
        {site + "dropping pending connection from ", forRoom},
        {site + "handshake time-out of pending connection from ",
         d_wrapper->handshakesStarted() - forRoom - upBefore},
        {site + "closing connections from ", std::nullopt},
        {site + "Setting connection", std::nullopt},
        {site + "Closing old connection", std::nullopt},
    };
    // The kind of a line: the longest opening it begins with.
    auto kindOf = [&](const std::string& text) -> const Kind* {
        const Kind* found = nullptr;
        for (const Kind& kind : kinds)
            if (text.rfind(kind.opening, 0) == 0 &&
                (found == nullptr || kind.opening.size() > found->opening.size()))
                found = &kind;
        return found;
    };
    std::map<const Kind*, std::uint64_t> written, heldBack;
    const std::regex summary(R"((.*) \(lines held back\) \[(\d+) times in \d+ seconds\])");
    int summaries = 0;
    for (const std::string& text : d_log.texts(NS_CORE::LOG_INFO)) {
        std::smatch match;
        if (!std::regex_match(text, match, summary)) {
            if (const Kind* kind = kindOf(text)) ++written[kind];
            continue;
        }
        const std::string head = match[1];
        if (head.rfind("Wrapper::handleSocketAvailable", 0) != 0) continue;
        ++summaries;
        // The kind a summary names: the most general one whose opening its head begins.
        const Kind* named = nullptr;
        for (const Kind& kind : kinds)
            if (kind.opening.rfind(head, 0) == 0 &&
                (named == nullptr || kind.opening.size() < named->opening.size()))
                named = &kind;
        ASSERT_NE(named, nullptr) << "a summary that names none of the lines: " << text;
        EXPECT_EQ(heldBack.count(named), 0u) << "a second summary of one line: " << text;
        heldBack[named] += std::stoull(match[2]);
    }
    EXPECT_GT(summaries, 0) << "the flood is meant to exceed the lines of a window";
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.opening);
        EXPECT_LE(written[&kind], std::uint64_t(Wrapper::kLineBurst));
        if (kind.happened) {
            EXPECT_EQ(written[&kind] + heldBack[&kind], *kind.happened);
        }
    }
    EXPECT_GT(refused, std::uint64_t(Wrapper::kLineBurst));
    RecordProperty("refused", std::to_string(refused));
    RecordProperty("dropped_for_room", std::to_string(forRoom));
}

INSTANTIATE_TEST_SUITE_P(
    Flood, WrapperArrivalSummaryTest,
    ::testing::Values(ArrivalFloodRow{"OneSource", false, {"127.0.0.2"}, 300, 10},
                      ArrivalFloodRow{"ManySources", false, loopbackRange(2, 150), 450, 4},
                      ArrivalFloodRow{"ManyNetworks", false, loopbackNetworks(100), 600, 10},
                      ArrivalFloodRow{"ThePeersOwnAddress", true, {"127.0.0.1"}, 300, 10},
                      ArrivalFloodRow{"ThePeersOwnAddressAmongOthers",
                                      true,
                                      {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.1.4"},
                                      400,
                                      5}),
    [](const ::testing::TestParamInfo<ArrivalFloodRow>& info) {
        return std::string(info.param.name);
    });

// A co-tenant on the peer's own address: a new connection every 100 ms that sends 32 zero
// bytes (an init the bridge cannot read). Pumped on every loop pass.
class ZeroSender {
public:
    explicit ZeroSender(int port) : d_port(port) {}
    ~ZeroSender() {
        for (int fd : d_open) ::close(fd);
    }
    void pump() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= d_next) {
            d_next = now + std::chrono::milliseconds(100);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            sockaddr_in remote{};
            remote.sin_family = AF_INET;
            remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            remote.sin_port = htons(static_cast<std::uint16_t>(d_port));
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
            d_open.push_back(fd);
            d_sent.push_back(false);
        }
        for (std::size_t i = 0; i < d_open.size();) {
            pollfd p{d_open[i], POLLIN | POLLOUT, 0};
            bool closed = false;
            if (::poll(&p, 1, 0) > 0) {
                if (!d_sent[i] && (p.revents & POLLOUT)) {
                    const char zeros[32] = {};
                    d_sent[i] = ::send(d_open[i], zeros, sizeof zeros, MSG_NOSIGNAL) == 32;
                }
                char buffer[4096];
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(d_open[i], buffer, sizeof buffer, 0);
                    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
            }
            if (closed) {
                ::close(d_open[i]);
                d_open.erase(d_open.begin() + static_cast<std::ptrdiff_t>(i));
                d_sent.erase(d_sent.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

private:
    int d_port;
    std::chrono::steady_clock::time_point d_next{};
    std::vector<int> d_open;
    std::vector<bool> d_sent;
};

struct SiegeRow {
    const char* name;
    int holders;    // attacker addresses holding and reconnecting at once, one byte each
    int sniffed;    // addresses sending the pinned key's init, never the signature
    bool coTenant;  // zeros every 100 ms from the peer's own address
    int perSecond;  // the holders' connects a second in all (0: each again the moment it closes)
    // A client on the peer's own address sending one byte, 32 connections at a time: its
    // connects a second (0: each again the moment it closes; -1: none), and whether it stops
    // after the fifth attempt (the peer then links up at every attempt after it).
    int coTenantPerSecond = -1;
    bool coTenantStops = false;
    bool restart = false;  // the bridge restarts before the fifth attempt, under the flood
};
// Test names show the row by its name, not its bytes.
void PrintTo(const SiegeRow& row, std::ostream* os) { *os << row.name; }

class WrapperSiegeTest : public WrapperTest, public ::testing::WithParamInterface<SiegeRow> {};

// With the peer's key pinned, the peer (20 ms away) links up through the attacks the bridge
// met in the field in at least 9 of 10 attempts started once a second of loop time (at least
// half beside a co-tenant of its own address, see below), one of the first five among them. Loop
// time follows real time. With a co-tenant the peer has linked up once before: its address is the
// one it proved itself from. An attempt ends when the peer is up or its link is closed; the wait
// for it is bounded only so that a peer kept out fails the test instead of hanging it: how soon the
// peer links up under each attack (within 3 s, the first within a few seconds) depends on the
// processors the bridge gets, and is the admission probe's figure (tests/e2e/admission_probe.py),
// not this test's.
TEST_P(WrapperSiegeTest, ThePinnedPeerLinksUpThroughTheAttack) {
    const SiegeRow& row = GetParam();
    pinPeerKey();
    NS_CORE::testing::TempDir work;
    const std::string provenFile = work.prefix() + NS_VESSMAR::ProvenFile::kFileName;
    if (row.restart) {
        d_wrapper.reset();
        d_wrapper = std::make_unique<Wrapper>(d_port, 0, provenFile);
    }
    if (row.coTenant || row.coTenantPerSecond >= 0 || row.restart) {
        upPeer("127.0.0.1", keyed());
        d_peers.clear();
        ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
    }
    // The attackers run on a thread of their own each, and loop time follows real time.
    followRealTime();
    const auto addresses = [](int n, const std::string& prefix) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i + 1));
        return out;
    };
    std::vector<std::unique_ptr<NS_VESSMAR_TEST::SniffedKeyFlood>> floods;
    if (row.holders > 0)
        floods.push_back(std::make_unique<NS_VESSMAR_TEST::SniffedKeyFlood>(
            std::string("\x01"), addresses(row.holders, "127.0.2."), d_port, 4, row.perSecond));
    if (row.sniffed > 0)
        floods.push_back(std::make_unique<NS_VESSMAR_TEST::SniffedKeyFlood>(
            NS_VESSMAR_TEST::sniffedInit(NS_CRYPT::test::str(s_peer_key->publicKeyPem())),
            addresses(row.sniffed, "127.0.1."), d_port, 3));
    NS_VESSMAR_TEST::SniffedKeyFlood* oneByteCoTenant = nullptr;
    if (row.coTenantPerSecond >= 0) {
        floods.push_back(std::make_unique<NS_VESSMAR_TEST::SniffedKeyFlood>(
            std::string("\x01"), std::string("127.0.0.1"), d_port, 32, row.coTenantPerSecond));
        oneByteCoTenant = floods.back().get();
    }
    for (auto& flood : floods) flood->start();
    ZeroSender coTenant(d_port);
    if (row.coTenant) {
        auto flood = d_background;
        d_background = [flood, &coTenant] {
            flood();
            coTenant.pump();
        };
    }
    // The loop runs on this thread (with the co-tenant's few sockets and the peer's end).
    const double cpuBefore = threadCpuMs().total();
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::int64_t start = NS_CORE::monotonicMs();
    std::int64_t firstUpMs = -1, slowestUpMs = 0;
    int firstUpAttempt = -1;
    int up = 0;
    const int attempts = 10;
    const int changeAt = 4;  // the co-tenant stops or the bridge restarts before this attempt
    int upAfterChange = 0;
    std::int64_t stoppedMs = -1, firstUpAfterStopMs = -1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt == changeAt && row.coTenantStops) {
            oneByteCoTenant->stop();
            stoppedMs = NS_CORE::monotonicMs();
        }
        if (attempt == changeAt && row.restart) {
            d_wrapper.reset();
            d_wrapper = std::make_unique<Wrapper>(d_port, 0, provenFile);
        }
        // Once a second of loop time.
        const std::int64_t due = start + 500 + 1000 * attempt;
        runUntil([&] { return NS_CORE::monotonicMs() >= due; });
        SlowRelay relay(d_port, std::chrono::milliseconds(20));
        const std::int64_t attemptStart = NS_CORE::monotonicMs();
        Peer& peer = connectPeer("127.0.0.1", keyed(), relay.port());
        if (upOrTurnedAway(peer)) {
            ++up;
            slowestUpMs = std::max(slowestUpMs, NS_CORE::monotonicMs() - attemptStart);
            if (firstUpMs < 0) {
                firstUpMs = NS_CORE::monotonicMs() - start;
                firstUpAttempt = attempt;
            }
            if (attempt >= changeAt) ++upAfterChange;
            if (stoppedMs >= 0 && firstUpAfterStopMs < 0)
                firstUpAfterStopMs = NS_CORE::monotonicMs() - stoppedMs;
        }
        d_peers.clear();
        runUntil([&] { return d_wrapper->connection() == nullptr; },
                 std::chrono::milliseconds(100));
    }
    const double cpuMs = threadCpuMs().total() - cpuBefore;
    const double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallBefore)
            .count();
    d_background = nullptr;
    std::uint64_t connects = 0;
    for (auto& flood : floods) {
        flood->stop();
        connects += flood->connects();
    }
    if (row.coTenantStops) {
        // Whatever it did before, once it stops the peer is in at the next attempt, and every
        // time after it.
        EXPECT_EQ(upAfterChange, attempts - changeAt) << connects << " attacker connects";
        EXPECT_GE(firstUpAfterStopMs, 0);
    } else {
        // Attackers on other addresses cannot take the peer's place: 9 of 10. A co-tenant on
        // the peer's own address can: its newcomers push out a waiting connection of that
        // address past its first 250 ms, the peer's too while its handshake takes longer than
        // that, as it may on two cores that other work shares; there at least half. How many
        // on a machine of its own is the probe's figure (its cotenant and cot-* rows).
        const bool coTenant = row.coTenant || row.coTenantPerSecond >= 0;
        EXPECT_GE(up, coTenant ? attempts / 2 : 9) << connects << " attacker connects";
        EXPECT_GE(firstUpAttempt, 0);
        EXPECT_LT(firstUpAttempt, 5);
    }
    if (row.restart) {
        // The restarted bridge knows the peer's address from its file at once.
        EXPECT_GE(upAfterChange, attempts - changeAt - 1);
    }
    EXPECT_LE(d_wrapper->pendingConnections(), Wrapper::kMaxPendingConnections);
    // Failed signatures are reports of the channel (rate-limited); nothing else.
    for (const auto& report : d_checks.reports()) EXPECT_EQ(report.file, "crypt_cipherchannel");
    d_expected_checks = d_checks.count();
    RecordProperty("peer_up", std::to_string(up) + "/" + std::to_string(attempts));
    RecordProperty("first_up_ms", std::to_string(firstUpMs));
    RecordProperty("slowest_up_ms", std::to_string(slowestUpMs));
    if (row.coTenantStops) RecordProperty("up_after_stop_ms", std::to_string(firstUpAfterStopMs));
    // The loop's share is a figure to read, not a check: a unit test times nothing (the
    // admission benchmark measures the cost of each refusal).
    RecordProperty("attacker_connects", std::to_string(connects));
    RecordProperty("loop_cpu_percent", std::to_string(100 * cpuMs / wallMs));
}

INSTANTIATE_TEST_SUITE_P(
    Siege, WrapperSiegeTest,
    ::testing::Values(SiegeRow{"FortyAddressesHolding", 40, 0, false, 0},
                      SiegeRow{"FortyAddressesKnockingEvery100ms", 40, 0, false, 1600},
                      SiegeRow{"SniffedKeyInits", 0, 24, false, 0},
                      SiegeRow{"CoTenant", 0, 0, true, 0}, SiegeRow{"AllTogether", 40, 24, true, 0},
                      SiegeRow{"CoTenantAtFullSpeedThenStopping", 0, 0, false, 0, 0, true},
                      SiegeRow{"CoTenantAt25PerSecond", 0, 0, false, 0, 25},
                      SiegeRow{"CoTenantAt25PerSecondAndHolders", 40, 0, false, 0, 25},
                      SiegeRow{"RestartUnderAFlood", 40, 24, false, 0, -1, false, true}),
    [](const ::testing::TestParamInfo<SiegeRow>& info) { return std::string(info.param.name); });

// The peer's host restarted without closing its old connection, which stays open and silent,
// while attackers from three addresses hold what they can: the peer's new connection takes
// over well before the keep-alive would end the old one. Loop time runs ten times real time.
TEST_F(WrapperFloodTest, APeerWhoseOldConnectionWentSilentIsBackWithin15Seconds) {
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "unpinned");
        if (pinned) pinPeerKey();
        const PeerClient::Options options = pinned ? keyed() : PeerClient::Options{};
        Peer& old = upPeer("127.0.0.1", options);
        NS_COM::PayloadConnection* stale = d_wrapper->connection();
        ASSERT_NE(stale, nullptr);
        old.paused = true;
        startFlood(3, true, 10);
        runUntil([] { return false; }, std::chrono::milliseconds(200));

        const std::int64_t restarted = NS_CORE::monotonicMs();
        Peer* fresh = &connectPeer("127.0.0.1", options);
        const bool back = runUntil(
            [&] {
                if (fresh->client.isUp()) return true;
                if (fresh->client.state() == PeerClient::State::Down) {
                    // Turned away: the restarted peer tries again at once.
                    fresh->client.close();
                    fresh->client.connect("127.0.0.1", d_port, "127.0.0.1");
                }
                return false;
            },
            std::chrono::milliseconds(3000));
        const std::int64_t tookMs = NS_CORE::monotonicMs() - restarted;
        EXPECT_TRUE(back);
        EXPECT_LT(tookMs, 15000);
        EXPECT_NE(d_wrapper->connection(), stale);
        RecordProperty(pinned ? "pinned_back_ms" : "unpinned_back_ms", std::to_string(tookMs));
        d_background = nullptr;
        d_flood.reset();
        d_peers.clear();
        runUntil([&] { return d_wrapper->connection() == nullptr; });
    }
}

// The addresses the pinned peer proved itself from outlive a restart: they are kept in the
// proven addresses file and read at the next start. A file that cannot be read costs one line
// and nothing else: the peer is a stranger until it signs again, and its proof is written anew.
TEST_F(WrapperTest, TheProvenAddressOutlivesARestart) {
    pinPeerKey();
    NS_CORE::testing::TempDir folder;
    const std::string path = folder.prefix() + NS_VESSMAR::ProvenFile::kFileName;
    const auto restart = [&] {
        d_peers.clear();
        d_wrapper.reset();
        runPasses(2);
        d_wrapper = std::make_unique<Wrapper>(d_port, 0, path);
    };
    const auto linkUp = [&] {
        upPeer("127.0.0.1", keyed());
        EXPECT_TRUE(runUntil([&] { return d_wrapper->connection() != nullptr; }));
    };
    restart();
    EXPECT_FALSE(d_wrapper->provenAddress("127.0.0.1"));  // the first start ever
    linkUp();
    EXPECT_TRUE(d_wrapper->provenAddress("127.0.0.1"));
    const std::string keyLine = "key " + s_peer_key->fingerprint() + "\n";
    EXPECT_EQ(NS_CORE::testing::readFile(path).rfind(keyLine + "127.0.0.1 ", 0), 0u);

    restart();
    EXPECT_TRUE(d_wrapper->provenAddress("127.0.0.1"));
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "proven addresses read from " + path + ": 127.0.0.1"), 1);
    // Without a pinned key the file proves nothing: anybody can sign with a key of their own.
    NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(*s_bridge_key));
    restart();
    EXPECT_FALSE(d_wrapper->provenAddress("127.0.0.1"));
    pinPeerKey();

    folder.write(NS_VESSMAR::ProvenFile::kFileName, "127.0.0.1 yesterday\n");
    restart();
    EXPECT_FALSE(d_wrapper->provenAddress("127.0.0.1"));
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "proven addresses not read from " + path +
                                              " (line 1 is not an address and a time)"),
              1);
    linkUp();
    EXPECT_TRUE(d_wrapper->provenAddress("127.0.0.1"));
    EXPECT_EQ(NS_CORE::testing::readFile(path).rfind(keyLine + "127.0.0.1 ", 0), 0u);

    // A file that cannot be written: one line, however often the peer proves itself.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/held");
    restart();
    for (int i = 0; i < 3; ++i) {
        linkUp();
        EXPECT_TRUE(d_wrapper->provenAddress("127.0.0.1"));
        d_peers.clear();
        runUntil([&] { return d_wrapper->connection() == nullptr; });
        d_clock.advanceMs(NS_VESSMAR::ProvenFile::kRewriteAfterMs);
    }
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "proven addresses not written to " + path), 1);
}

// A proof belongs to the key that made it: once another key is pinned (the old one leaked, say),
// the file's proofs count for nothing, one line says so, and the next proof replaces the file.
// A file without a key (as earlier versions wrote it) counts as another key's. A proof dated
// well ahead of the clock (a clock that was wrong once) is not believed, at this start or any
// later one; one a little ahead counts from now.
TEST_F(WrapperTest, AProofCountsOnlyUnderTheKeyThatMadeIt) {
    NS_CORE::testing::TempDir folder;
    const std::string path = folder.prefix() + NS_VESSMAR::ProvenFile::kFileName;
    const auto restart = [&] {
        d_peers.clear();
        d_wrapper.reset();
        runPasses(2);
        d_wrapper = std::make_unique<Wrapper>(d_port, 0, path);
    };
    const std::string keyA = s_peer_key->fingerprint();
    NS_CRYPT::RSAWrapper other;
    ASSERT_TRUE(other.generateKeys(1024));
    const std::string keyB = other.fingerprint();
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const std::string anotherKey =
        "proven addresses in " + path + " were proven under another key: none restored";
    const std::string ahead =
        "proven addresses in " + path + " dated ahead of the clock, not restored: 127.0.0.1";
    struct Row {
        const char* name;
        std::string pinned;
        std::string content;
        bool proven;
        const char* line;  // the line that says why not, if any
    } rows[] = {
        {"key A's proof, key A pinned", keyA,
         "key " + keyA + "\n127.0.0.1 " + std::to_string(wall - 1000) + "\n", true, nullptr},
        {"key A's proof, key B pinned", keyB,
         "key " + keyA + "\n127.0.0.1 " + std::to_string(wall - 1000) + "\n", false,
         anotherKey.c_str()},
        {"a file without a key", keyA, "127.0.0.1 " + std::to_string(wall - 1000) + "\n", false,
         anotherKey.c_str()},
        {"an hour ahead", keyA,
         "key " + keyA + "\n127.0.0.1 " + std::to_string(wall + 3600000) + "\n", false,
         ahead.c_str()},
        {"a minute ahead", keyA,
         "key " + keyA + "\n127.0.0.1 " + std::to_string(wall + 60000) + "\n", true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pinKey(row.pinned);
        folder.write(NS_VESSMAR::ProvenFile::kFileName, row.content);
        const int before = row.line != nullptr ? logCount(NS_CORE::LOG_INFO, row.line) : 0;
        restart();
        EXPECT_EQ(d_wrapper->provenAddress("127.0.0.1"), row.proven);
        if (row.line != nullptr) {
            EXPECT_EQ(logCount(NS_CORE::LOG_INFO, row.line), before + 1);
            // Nor at the next start: nothing was proven meanwhile.
            restart();
            EXPECT_FALSE(d_wrapper->provenAddress("127.0.0.1"));
        }
    }
    // Key B pinned: its peer's proof replaces key A's file.
    pinKey(keyA);
    folder.write(NS_VESSMAR::ProvenFile::kFileName,
                 "key " + keyB + "\n127.0.0.9 " + std::to_string(wall - 1000) + "\n");
    restart();
    upPeer("127.0.0.1", keyed());
    EXPECT_TRUE(runUntil([&] { return d_wrapper->connection() != nullptr; }));
    EXPECT_EQ(NS_CORE::testing::readFile(path).rfind("key " + keyA + "\n127.0.0.1 ", 0), 0u);
    restart();
    EXPECT_TRUE(d_wrapper->provenAddress("127.0.0.1"));
    EXPECT_FALSE(d_wrapper->provenAddress("127.0.0.9"));
}

// At a start the file's latest proofs count, however many it holds and in whatever order, so
// that the address the peer proved itself from most recently is never taken for a stranger's.
// A file another account could have written restores nothing: one line says why (the reasons
// are ProvenFileTest's).
TEST_F(WrapperTest, TheFilesLatestProofsAreRestoredFromTheBridgesOwnFileOnly) {
    pinPeerKey();
    NS_CORE::testing::TempDir folder;
    const std::string path = folder.prefix() + NS_VESSMAR::ProvenFile::kFileName;
    const std::int64_t wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    constexpr std::int64_t kHourMs = 3600 * 1000;
    const auto proofs = [&](std::vector<int> hours) {
        std::string content = "key " + s_peer_key->fingerprint() + "\n";
        for (const int h : hours)
            content +=
                "127.0.6." + std::to_string(h) + " " + std::to_string(wall - h * kHourMs) + "\n";
        return content;
    };
    struct Row {
        const char* name;
        std::vector<int> hours;  // 127.0.6.<h>, proven h hours ago, in the file's order
        mode_t mode;
        const char* line;  // the line that says what was restored, or why nothing
        std::vector<int> kept;
    } rows[] = {
        {"five, the oldest last",
         {1, 2, 3, 4, 20},
         0600,
         "proven addresses read from {}: 127.0.6.1, 127.0.6.2, 127.0.6.3, 127.0.6.4",
         {1, 2, 3, 4}},
        {"sixteen, the oldest first",
         {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
         0600,
         "proven addresses read from {}: 127.0.6.4, 127.0.6.3, 127.0.6.2, 127.0.6.1",
         {1, 2, 3, 4}},
        {"a file all may write",
         {1},
         0666,
         "proven addresses not read from {} (others may write it)",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        folder.write(NS_VESSMAR::ProvenFile::kFileName, proofs(row.hours));
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        std::string line = row.line;
        line.replace(line.find("{}"), 2, path);
        const NS_CORE::LogType level = row.kept.empty() ? NS_CORE::LOG_WARN : NS_CORE::LOG_INFO;
        const int before = logCount(level, line);
        d_peers.clear();
        d_wrapper.reset();
        runPasses(2);
        d_wrapper = std::make_unique<Wrapper>(d_port, 0, path);
        EXPECT_EQ(logCount(level, line), before + 1) << line;
        for (const int h : row.hours)
            EXPECT_EQ(d_wrapper->provenAddress("127.0.6." + std::to_string(h)),
                      std::find(row.kept.begin(), row.kept.end(), h) != row.kept.end())
                << h << " hours old";
        std::filesystem::remove(path);
    }
}

// The lines that close an address at accept say what it did. With a pinned peer key only
// handshakes that failed (and newcomers turned away for room) are charged: "failed handshakes".
// Without one nothing proves who connects, so every connection given a handshake is charged,
// one that came up and closed as well as one that never said a word: the lines say that the
// address made too many connections, and that no key is pinned, not that anything failed.
TEST_F(WrapperTest, AnAddressClosedAtAcceptIsToldWhatItDid) {
    PeerClient::Options wrongKey;
    wrongKey.key = s_bridge_key;
    struct Row {
        const char* what;
        const char* address;
        bool pinned;
        std::function<void(const char*)> connection;  // one that ends, from the address
        const char* reason;
    };
    const Row rows[] = {
        {"no key pinned, connections that come up and close", "127.0.0.2", false,
         [&](const char* from) {
             Peer& peer = connectPeer(from);
             ASSERT_TRUE(runUntil([&] { return peer.client.isUp(); })) << peer.client.error();
             ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() != nullptr; }));
             peer.client.close();
             ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
         },
         "too many connections, no peer key pinned"},
        {"no key pinned, connections that say nothing and close", "127.0.0.3", false,
         [&](const char* from) {
             const std::uint64_t started = d_wrapper->handshakesStarted();
             const int fd = bareConnect(from);
             ASSERT_TRUE(runUntil([&] { return d_wrapper->handshakesStarted() > started; }));
             ::close(fd);
             ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 0; }));
         },
         "too many connections, no peer key pinned"},
        {"a pinned key, handshakes with another key", "127.0.0.4", true,
         [&](const char* from) {
             Peer& peer = connectPeer(from, wrongKey);
             ASSERT_TRUE(runUntil([&] { return peer.client.state() == PeerClient::State::Down; }));
             ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 0; }));
         },
         "failed handshakes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.pinned) pinPeerKey();
        const std::string closing = "Wrapper::handleSocketAvailable - closing connections from " +
                                    std::string(row.address) + " at accept for " +
                                    std::to_string(Wrapper::kHandshakeBackoffMs) + " ms (" +
                                    row.reason + ")";
        for (int i = 0; i < Wrapper::kFailedHandshakeBudget; ++i) {
            EXPECT_EQ(logCount(NS_CORE::LOG_INFO, closing), 0) << i;
            row.connection(row.address);
        }
        EXPECT_EQ(logCount(NS_CORE::LOG_INFO, closing), 1);
        const std::uint64_t refused = d_wrapper->refusedAtAccept();
        const int fd = bareConnect(row.address);
        ASSERT_TRUE(runUntil([&] { return d_wrapper->refusedAtAccept() > refused; }));
        ::close(fd);
        EXPECT_EQ(logCount(NS_CORE::LOG_INFO,
                           "Wrapper::handleSocketAvailable - refusing "
                           "connection from " +
                               std::string(row.address) + " (" + row.reason + ")"),
                  1);
        // No line gives the address another reason.
        for (const std::string& line :
             d_log.matching(NS_CORE::LOG_INFO, std::string("from ") + row.address + " "))
            EXPECT_THAT(line, HasSubstr(std::string("(") + row.reason + ")"));
    }
}

// One address keeps failing its handshake (a key that is not the pinned one), reconnecting
// the moment it is closed: after a few failures its connections are closed at accept, before
// any handshake work, for a back-off that grows; the peer from another address links up
// within a second meanwhile. Loop time follows real time.
TEST_F(WrapperTest, AnAddressThatKeepsFailingItsHandshakeIsClosedAtAccept) {
    pinPeerKey();
    PeerClient::Options wrongKey;
    wrongKey.key = s_bridge_key;
    std::vector<std::unique_ptr<PeerClient>> flood;
    for (int i = 0; i < 4; ++i) flood.push_back(std::make_unique<PeerClient>(wrongKey));
    std::uint64_t attempts = 0, handshakes = 0;
    auto last = std::chrono::steady_clock::now();
    d_background = [&] {
        for (auto& client : flood) {
            if (client->state() == PeerClient::State::Closed ||
                client->state() == PeerClient::State::Down) {
                // A connection that got the start magic was given a handshake.
                if (client->state() == PeerClient::State::Down &&
                    client->mode() != PeerClient::Mode::Unknown)
                    ++handshakes;
                ++attempts;
                client->connect("127.0.0.1", d_port, "127.0.0.2");
            }
            client->pump();
        }
        const auto now = std::chrono::steady_clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms > 0) {
            d_clock.advanceMs(ms);
            last = now;
        }
    };
    runUntil([] { return false; }, std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    Peer& peer = connectPeer("127.0.0.1", keyed());
    ASSERT_TRUE(runUntil([&] { return peer.client.isUp() && d_wrapper->connection() != nullptr; },
                         std::chrono::milliseconds(1000)));
    const auto upMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    runUntil([] { return false; }, std::chrono::milliseconds(1500));
    d_background = nullptr;
    // Three seconds of failures: the budget, then one or two back-offs of 1 s and 2 s, each
    // followed by the budget again.
    EXPECT_LE(handshakes, 3u * Wrapper::kFailedHandshakeBudget) << attempts << " attempts";
    EXPECT_GT(attempts, 10 * handshakes);
    EXPECT_GT(logCount(NS_CORE::LOG_INFO, "refusing connection from 127.0.0.2 (failed handshakes)"),
              0);
    EXPECT_TRUE(peer.client.isUp());
    RecordProperty("handshakes", std::to_string(handshakes) + " of " + std::to_string(attempts));
    RecordProperty("peer_up_ms", std::to_string(upMs));
}

// An attacker who has seen the pinned peer's public key (it travels in the clear) floods the
// bridge from one address, from a thread of its own, with handshakes that pass the fingerprint
// check and fail only at the signature: each costs the bridge a key agreement, a signature and
// a verification, 1.5-3 ms here, so that a few hundred a second fill its loop. The attacker
// offers 2000 a second; after a few failures its address is closed at accept, so the bridge's
// loop thread works less than half of the flood's time, and the peer from another address links
// up meanwhile (within a second on a machine of its own: a figure, since on two cores that
// other work shares it takes longer; the wait for it only bounds a hang). Four seconds of flood
// (the budget, then back-offs of 1 and 2 s, each followed by the budget again) show it; loop time
// follows real time. (Unpaced, one attacker thread makes the bridge accept and close some 20,000
// connections a second, whose TCP work alone costs it about 40% of a core here and more under the
// sanitizers: that cost is not the handshake's, and only a packet filter takes it away.)
TEST_F(WrapperTest, ASniffedKeyFloodCostsTheBridgeLessThanHalfItsTime) {
    constexpr int kFloodPerSecond = 2000;
    pinPeerKey();
    NS_VESSMAR_TEST::SniffedKeyFlood flood(
        NS_VESSMAR_TEST::sniffedKeyHandshake(NS_CRYPT::test::str(s_peer_key->publicKeyPem())),
        "127.0.0.2", d_port, 8, kFloodPerSecond);
    followRealTime();
    // The loop runs on this thread: its CPU time is the bridge's.
    using Ms = std::chrono::duration<double, std::milli>;
    const CpuMs cpuBefore = threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    flood.start();
    runUntil([] { return false; }, std::chrono::milliseconds(1500));

    // The peer runs on a thread of its own too: its connect may wait for the listen queue.
    std::atomic<bool> peerUp{false}, peerStop{false};
    std::string peerError;  // read after the join
    const auto peerStart = std::chrono::steady_clock::now();
    std::thread peerThread([&] {
        PeerClient client(keyed());
        if (!client.connect("127.0.0.1", d_port, "127.0.0.1")) {
            peerError = client.error();
            return;
        }
        while (!peerStop) {
            if (!client.pump()) {
                peerError = client.error();
                return;
            }
            if (client.isUp()) peerUp = true;
            pollfd p{client.fd(), static_cast<short>(POLLIN | (client.wantsWrite() ? POLLOUT : 0)),
                     0};
            ::poll(&p, 1, 2);
        }
    });
    const bool linked =
        runUntil([&] { return peerUp.load() && d_wrapper->connection() != nullptr; },
                 std::chrono::milliseconds(20000));
    const double upMs = Ms(std::chrono::steady_clock::now() - peerStart).count();
    NS_COM::PayloadConnection* served = d_wrapper->connection();
    runUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(4); },
             std::chrono::milliseconds(5000));
    const CpuMs cpuAfter = threadCpuMs();
    const double userMs = cpuAfter.user - cpuBefore.user;
    const double systemMs = cpuAfter.system - cpuBefore.system;
    const double cpuMs = userMs + systemMs;
    const double wallMs = Ms(std::chrono::steady_clock::now() - start).count();
    flood.stop();
    d_background = nullptr;
    peerStop = true;
    peerThread.join();

    const std::string figures = std::to_string(cpuMs) + " ms CPU (" + std::to_string(userMs) +
                                " user) in " + std::to_string(wallMs) + " ms; " +
                                std::to_string(flood.handshakes()) + " handshakes of " +
                                std::to_string(flood.connects()) + " connects";
    EXPECT_LT(cpuMs, 0.5 * wallMs) << figures;
    EXPECT_TRUE(linked) << peerError << "; " << figures;
    EXPECT_NE(served, nullptr);
    EXPECT_EQ(d_wrapper->connection(), served);
    // The flood was offered (at least a second of it; a loaded machine may not keep the pace): the
    // bridge closed what it did not take at once.
    EXPECT_GT(flood.connects(), std::uint64_t{kFloodPerSecond}) << figures;
    EXPECT_GT(d_wrapper->refusedAtAccept(), 0u);
    // Each failed signature is one report of the channel (rate-limited); nothing else.
    for (const auto& report : d_checks.reports()) EXPECT_EQ(report.file, "crypt_cipherchannel");
    d_expected_checks = d_checks.count();
    RecordProperty("loop_cpu_percent", std::to_string(100 * cpuMs / wallMs));
    RecordProperty("loop_user_cpu_percent", std::to_string(100 * userMs / wallMs));
    RecordProperty("handshakes",
                   std::to_string(flood.handshakes()) + " of " + std::to_string(flood.connects()));
    RecordProperty("peer_up_ms", std::to_string(upMs));
}

// A pinned peer that comes back from its own address: the old client goes with everything
// that polls it, and the newcomer still receives what is queued.
TEST_F(WrapperTest, APinnedPeerReplacingItselfLeavesNoPollingOfTheOldClient) {
    pinPeerKey();
    loggedInPeer("127.0.0.1", keyed());
    Peer& second = upPeer("127.0.0.1", keyed());
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_EQ(
        logCount(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - Closing old connection"), 1);
    auto event = std::make_shared<NS_GANTREL::DhsMessage>();
    event->message_description = "for the newcomer";
    d_wrapper->handleMessage(event);
    // Every poll period and the first status go by: none fires for the missing client.
    advance(300000);
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "Log at wrapper:"), 0);
    EXPECT_EQ(second.count(2), 1u);
    EXPECT_EQ(d_sim.logins().size(), 1u);
}

// ---- the message queue ----------------------------------------------------------------------

TEST_F(WrapperTest, LinkDownEmptiesTheQueue) {
    Peer& first = loggedInPeer();
    injectEvent("queued before the link went down");
    ASSERT_TRUE(waitForQueued(1));
    first.client.close();
    ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "Wrapper::handleLinkDown"), 1);

    Peer& second = loggedInPeer();
    advance(5000);
    // The first statuses of the new login arrive; the dropped event never does. The host may
    // answer after a forwarding tick, so the clock moves on one tick at a time until they come.
    bool arrived = false;
    for (int tick = 0; tick < 40 && !arrived; ++tick) {
        advance(250);
        arrived = runUntil([&] { return second.count(1) > 0; }, std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(second.count(2), 0u);
}

// A peer that stops reading: the connection holds a bounded amount unsent, the rest waits in
// the queue, and everything arrives in order once the peer reads again.
TEST_F(WrapperTest, APeerThatStopsReadingLeavesMessagesQueuedUntilItReadsAgain) {
    Wrapper::Limits limits;
    limits.maxSendQueueBytes = 1 << 20;
    d_wrapper->setLimits(limits);
    Peer& peer = forwardingPeer();
    ASSERT_EQ(peer.statuses().size(), 1u);

    const std::size_t photoBytes = 256 << 10;
    std::vector<std::uint8_t> image(photoBytes);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    peer.paused = true;
    // 16 MiB: more than the connection may hold unsent and the sockets can buffer.
    const int events = 64;
    for (int i = 0; i < events; ++i) {
        auto event = std::make_shared<NS_GANTREL::DhsMessage>();
        event->message_description = "E" + std::to_string(i);
        d_wrapper->handleMessage(event);
        auto photo = std::make_shared<NS_GANTREL::Photo>();
        photo->cardholder_id = "H1";
        photo->photo_file = image;
        d_wrapper->handleMessage(photo);
    }
    advance(250);
    advance(250);
    // Some are still queued, none was dropped or lost, the link stays.
    EXPECT_GT(d_wrapper->queuedMessages(), 0u);
    EXPECT_EQ(d_wrapper->droppedMessages(), 0u);
    EXPECT_EQ(d_wrapper->connection()->isUp(), true);

    // Each forwarding tick hands over what the connection may hold; the peer reads it.
    peer.paused = false;
    for (int round = 0; round < 100 && peer.photos.size() < std::size_t(events); ++round) {
        advance(250);
        const std::size_t before = peer.photos.size();
        std::size_t last = before;
        int quiet = 0;
        runUntil([&] {
            quiet = peer.photos.size() == last ? quiet + 1 : 0;
            last = peer.photos.size();
            return last == std::size_t(events) || (last > before && quiet > 50);
        });
    }
    ASSERT_EQ(peer.photos.size(), std::size_t(events));
    int next = 0;
    for (const JNode& m : peer.messages) {
        if (number(m, "message_type") == 2) {
            EXPECT_EQ(text(m, "message_description"), "E" + std::to_string(next++));
        }
    }
    EXPECT_EQ(next, events);
    for (const std::string& photo : peer.photos)
        EXPECT_TRUE(
            photo.size() == photoBytes &&
            std::equal(photo.begin(), photo.end(), image.begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);
}

// This process's resident memory now and at its peak since the peak was last reset (KiB).
std::int64_t statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
    return -1;
}

// Forty access events with a 15 MiB photo each while the peer reads nothing: the bridge holds
// what its queue and the connection may hold and nothing more (the peak grows by less than
// the 64 MiB of the queue, the 32 MiB the connection may hold unsent and a few MiB), and the
// events still reach the peer once it reads again.
TEST_F(WrapperTest, PhotosForAPeerThatReadsNothingStayWithinTheQueueBounds) {
    Peer& peer = forwardingPeer();
    ASSERT_EQ(peer.statuses().size(), 1u);

    // A photo whose payload (the bytes, and the JSON with its cardholder id escaped) would be
    // larger than one message may be goes before anything encodes it, although its bytes alone
    // are below the bound.
    auto tooLarge = std::make_shared<NS_GANTREL::Photo>();
    tooLarge->cardholder_id = std::string(60, '"');
    tooLarge->photo_file.assign(Wrapper::kMaxMessageBytes - 100, 1);
    ASSERT_GT(NS_COM::PayloadHeader::kSize + serializeMessage(*tooLarge).size() +
                  tooLarge->photo_file.size(),
              std::size_t(Wrapper::kMaxMessageBytes));
    d_wrapper->handleMessage(std::move(tooLarge));
    EXPECT_EQ(d_wrapper->droppedMessages(), 1u);
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);

    std::vector<std::uint8_t> image(15u << 20);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
    peer.paused = true;
    // The peak from here on (writing 5 to clear_refs resets it).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = statusKiB("VmRSS:");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const int events = 40;
#else
    // Enough to fill the queue and the connection several times over; the sanitizers make
    // each of the 15 MiB copies slow.
    const int events = 12;
#endif
    for (int i = 0; i < events; ++i) {
        auto event = std::make_shared<NS_GANTREL::DhsMessage>();
        event->message_description = "E" + std::to_string(i);
        event->cardholder_id = "H1";
        d_wrapper->handleMessage(event);
        auto photo = std::make_shared<NS_GANTREL::Photo>();
        photo->cardholder_id = "H1";
        photo->photo_file = image;
        d_wrapper->handleMessage(std::move(photo));
        advance(250);
    }
    const std::int64_t grownMiB = (statusKiB("VmHWM:") - before) >> 10;
    RecordProperty("peak_growth_mib", std::to_string(grownMiB));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under the sanitizers freed memory is held back on purpose, so the peak says nothing.)
    EXPECT_LT(grownMiB, 100);
#endif
    EXPECT_TRUE(d_wrapper->connection()->isUp());

    // The last events and photos arrive once the peer reads again.
    peer.paused = false;
    const std::string last = "E" + std::to_string(events - 1);
    bool arrived = false;
    for (int tick = 0; tick < 200 && !arrived; ++tick) {
        advance(250);
        arrived = runUntil(
            [&] {
                return peer.count(2, [&](const JNode& m) {
                    return text(m, "message_description") == last;
                }) == 1;
            },
            std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(arrived);
    ASSERT_FALSE(peer.photos.empty());
    EXPECT_TRUE(
        std::equal(peer.photos.back().begin(), peer.photos.back().end(), image.begin(), image.end(),
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // What the bridge let go of goes back to the system, with the allocator set up as main sets
    // it up: with nothing queued and the peer's copies dropped, the process holds less than the
    // queue's bound more than before the run. The allocator's own sliding threshold would keep
    // the freed photos in its heap (about 110 MiB here).
    for (int tick = 0; tick < 200 && d_wrapper->queuedMessages() > 0; ++tick) advance(250);
    ASSERT_EQ(d_wrapper->queuedMessages(), 0u);
    peer.photos = {};
    const std::int64_t heldMiB = (statusKiB("VmRSS:") - before) >> 10;
    RecordProperty("held_after_mib", std::to_string(heldMiB));
    EXPECT_LT(heldMiB, Wrapper::kMaxQueuedBytes >> 20);
#endif
}

// Messages are freed as they arrive from the library's threads: bound by count and bytes,
// the oldest go first, and one warning says how many went.
TEST_F(WrapperTest, TheQueueIsBoundedAndDropsTheOldest) {
    Wrapper::Limits limits;
    limits.maxQueuedBytes = 8 << 20;
    limits.maxMessageBytes = 2 << 20;
    d_wrapper->setLimits(limits);
    Peer& peer = upPeer();
    auto photo = [](int i, std::size_t bytes) {
        auto m = std::make_shared<NS_GANTREL::Photo>();
        m->cardholder_id = "H" + std::to_string(i);
        m->photo_file.assign(bytes, static_cast<std::uint8_t>(i));
        return m;
    };
    const std::size_t big = limits.maxQueuedBytes / 8;
    for (int i = 0; i < 12; ++i) d_wrapper->handleMessage(photo(i, big));
    EXPECT_LE(d_wrapper->queuedBytes(), limits.maxQueuedBytes);
    EXPECT_EQ(d_wrapper->queuedMessages(), 7u);
    EXPECT_EQ(d_wrapper->droppedMessages(), 5u);
    // A single record beyond the per-message bound goes at once; the others stay.
    d_wrapper->handleMessage(photo(99, limits.maxMessageBytes + 1));
    EXPECT_EQ(d_wrapper->queuedMessages(), 7u);
    EXPECT_EQ(d_wrapper->droppedMessages(), 6u);

    // Forwarding starts with the settings; the survivors go out in order.
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    peer.client.sendPayload(1, settings());
    runPasses(3);
    for (int round = 0; round < 20 && peer.photos.size() < 7; ++round) {
        advance(250);
        runUntil([&] { return peer.photos.size() == 7; }, std::chrono::milliseconds(1000));
    }
    ASSERT_EQ(peer.photos.size(), 7u);
    EXPECT_EQ(text(peer.messages[1], "cardholder_id"), "H5");
    EXPECT_EQ(peer.photos[0], std::string(big, '\x05'));
    // The photo too large for one message is not the queue's: its own line tells it.
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "message queue full: 5 messages dropped (5 in all)"), 1);
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "Wrapper::handleMessage - photo of " +
                                              std::to_string(limits.maxMessageBytes + 1) +
                                              " bytes dropped"),
              1);
    EXPECT_EQ(d_wrapper->queuedBytes(), 0);
}

// A photo too large for one message goes on arrival while its access event goes on to the
// peer: one WARN line names the photo's size, its cardholder and the newest access event of that
// cardholder. A burst of them is held to the site's lines a window, the rest summed up.
TEST_F(WrapperTest, APhotoTooLargeToSendIsToldWithItsSizeAndEvent) {
    Wrapper::Limits limits;
    limits.maxMessageBytes = 64 << 10;
    d_wrapper->setLimits(limits);
    auto event = [](const std::string& cardholder, const std::string& time) {
        auto m = std::make_shared<NS_GANTREL::DhsMessage>();
        m->time = time;
        m->cardholder_id = cardholder;
        m->message_description = "Access granted";
        return m;
    };
    auto photo = [](const std::string& cardholder, std::int64_t bytes) {
        auto m = std::make_shared<NS_GANTREL::Photo>();
        m->cardholder_id = cardholder;
        m->photo_file.assign(static_cast<std::size_t>(bytes), 7);
        return m;
    };
    const std::string head = "Wrapper::handleMessage - photo of ";
    const std::string bound = " bytes dropped (its message would exceed 65536 bytes), cardholder ";
    d_wrapper->handleMessage(event("H1", "2024-05-01 12:00:00.000"));
    d_wrapper->handleMessage(event("H2", "2024-05-01 12:00:01.000"));
    d_wrapper->handleMessage(event("H1", "2024-05-01 12:00:02.000"));
    d_wrapper->handleMessage(event("", "2024-05-01 12:00:03.000"));
    struct Row {
        const char* what;
        std::string cardholder;
        std::int64_t bytes;
        std::string line;  // empty: none
    };
    const Row rows[] = {
        {"one byte over", "H2", limits.maxMessageBytes + 1,
         head + "65537" + bound + R"("H2", access event of 2024-05-01 12:00:01.000)"},
        {"the newest event of its cardholder", "H1", 100000,
         head + "100000" + bound + R"("H1", access event of 2024-05-01 12:00:02.000)"},
        {"its bytes fit, not with the JSON around them", "H1", limits.maxMessageBytes - 8,
         head + "65528" + bound + R"("H1", access event of 2024-05-01 12:00:02.000)"},
        {"no event of its cardholder seen", "H9", 70000, head + "70000" + bound + R"("H9")"},
        {"a photo that fits goes on", "H1", 1000, ""},
    };
    std::uint64_t dropped = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const int before = logCount(NS_CORE::LOG_WARN, head);
        d_wrapper->handleMessage(photo(row.cardholder, row.bytes));
        if (!row.line.empty()) {
            ++dropped;
            EXPECT_EQ(logCount(NS_CORE::LOG_WARN, row.line), 1);
        }
        EXPECT_EQ(logCount(NS_CORE::LOG_WARN, head), before + (row.line.empty() ? 0 : 1));
        EXPECT_EQ(d_wrapper->droppedMessages(), dropped);
    }
    // The events and the photo that fits wait for the peer.
    EXPECT_EQ(d_wrapper->queuedMessages(), 5u);

    // A burst: the site's lines of the window are written, the others only counted, and the
    // first drop after the window writes their count before its own line.
    const int burst = 3 * Wrapper::kLineBurst;
    for (int i = 0; i < burst; ++i) d_wrapper->handleMessage(photo("H2", 70000));
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, head), Wrapper::kLineBurst);
    d_clock.advanceMs(Wrapper::kLineWindowSeconds * 1000);
    d_wrapper->handleMessage(photo("H1", 70001));
    const int heldBack = burst - (Wrapper::kLineBurst - static_cast<int>(dropped));
    const std::string summary = "Wrapper::handleMessage - photo dropped (lines held back) [" +
                                std::to_string(heldBack) + " times in " +
                                std::to_string(Wrapper::kLineWindowSeconds) + " seconds]";
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, summary), 1);
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, head + "70001" + bound), 1);
    EXPECT_EQ(d_wrapper->droppedMessages(), dropped + burst + 1);
}

// A message too large to send is no sign of a slow peer: it is counted apart from those dropped
// for room in the queue, with a line of its own that names its kind and size (the photo keeps
// its line), under a limit of lines like the photo's; "message queue full" counts only the drops
// for room.
TEST_F(WrapperTest, DropsAreToldForTheirCause) {
    Wrapper::Limits limits;
    limits.maxQueuedMessages = 5;
    limits.maxMessageBytes = 64 << 10;
    d_wrapper->setLimits(limits);
    Peer& peer = upPeer();
    auto status = [](const std::string& id, std::size_t stateBytes) {
        auto m = std::make_shared<NS_GANTREL::MonitorPointStatus>();
        m->id = id;
        m->state.assign(stateBytes, 's');
        return m;
    };
    // Eight for five places: the three oldest go for room.
    for (int i = 0; i < 8; ++i) d_wrapper->handleMessage(status("M" + std::to_string(i), 1));
    ASSERT_EQ(d_wrapper->droppedMessages(), 3u);

    const std::size_t large = 70000;
    auto readers = std::make_shared<NS_GANTREL::ReaderCollection>();
    readers->reader_count = 1;
    readers->readers.push_back({"R1", std::string(large, 'd')});
    auto event = std::make_shared<NS_GANTREL::DhsMessage>();
    event->message_description.assign(large, 'e');
    auto point = status("M9", large);
    auto photo = std::make_shared<NS_GANTREL::Photo>();
    photo->cardholder_id = "H1";
    photo->photo_file.assign(large, 7);
    // The size as sent: the payload's header and the record.
    auto dropped = [](const char* kind, const NS_GANTREL::Message& m) {
        return "Wrapper::handleMessage - " + std::string(kind) + " message of " +
               std::to_string(NS_COM::PayloadHeader::kSize + serializeMessage(m).size()) +
               " bytes dropped (it would exceed 65536 bytes)";
    };
    const struct {
        const char* what;
        Wrapper::MessagePtr message;
        std::string line;
    } rows[] = {
        {"a reader list", readers, dropped("reader list", *readers)},
        {"an access event", event, dropped("access event", *event)},
        {"a monitor-point status", point, dropped("monitor-point status", *point)},
        {"a photo, with its own line", photo,
         "Wrapper::handleMessage - photo of 70000 bytes dropped (its message would exceed 65536 "
         "bytes), cardholder \"H1\""},
    };
    std::uint64_t tooLarge = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        d_wrapper->handleMessage(row.message);
        EXPECT_EQ(logCount(NS_CORE::LOG_WARN, row.line), 1);
        EXPECT_EQ(d_wrapper->droppedMessages(), 3 + ++tooLarge);
        EXPECT_EQ(d_wrapper->queuedMessages(), 5u);
    }
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "Wrapper::handleMessage - "), 4);

    // The forwarding's warning counts the three that went for room, and no other.
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.count(9) == 5; }));
    EXPECT_EQ(d_log.matching(NS_CORE::LOG_WARN, "message queue full"),
              std::vector<std::string>{
                  "Wrapper::forwardMessages - message queue full: 3 messages dropped (3 in all)"});

    // A burst: the site's lines of the window are written, the others counted, and the first
    // drop after the window writes their count before its own line.
    const int burst = 3 * Wrapper::kLineBurst;
    for (int i = 0; i < burst; ++i) d_wrapper->handleMessage(point);
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, dropped("monitor-point status", *point)),
              Wrapper::kLineBurst - 2);
    d_clock.advanceMs(Wrapper::kLineWindowSeconds * 1000);
    d_wrapper->handleMessage(readers);
    const int heldBack = burst - (Wrapper::kLineBurst - 3);
    EXPECT_EQ(
        logCount(NS_CORE::LOG_WARN, "Wrapper::handleMessage - message dropped (lines held back) [" +
                                        std::to_string(heldBack) + " times in " +
                                        std::to_string(Wrapper::kLineWindowSeconds) + " seconds]"),
        1);
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, dropped("reader list", *readers)), 2);
    EXPECT_EQ(d_wrapper->droppedMessages(), 3 + tooLarge + burst + 1);
    EXPECT_EQ(d_log.matching(NS_CORE::LOG_WARN, "message queue full").size(), 1u);
}

// The bound of one message holds for the message as the peer would get it: the payload's
// header and the record as written, escapes and all. Records of every shape on either side of
// it, each judged against the bytes really written: one larger as sent never goes to the peer,
// and its line gives that size; one within it is never dropped for its size, however much it
// holds on the heap.
TEST_F(WrapperTest, TheMessageBoundIsJudgedOnTheMessageAsSent) {
    const std::int64_t max = Wrapper::kMaxMessageBytes;
    // Room in the queue for every row that stays, so that none goes for room.
    Wrapper::Limits limits;
    limits.maxQueuedBytes = 8 * max;
    d_wrapper->setLimits(limits);
    auto asSent = [](const NS_GANTREL::Message& m) {
        return NS_COM::PayloadHeader::kSize + static_cast<std::int64_t>(serializeMessage(m).size());
    };
    // Whole units, at least `bytes` of them.
    auto repeated = [](std::string_view unit, std::size_t bytes) {
        const std::size_t total = (bytes + unit.size() - 1) / unit.size() * unit.size();
        std::string text(unit);
        text.reserve(total);
        while (text.size() < total)
            text.append(text, 0, std::min(text.size(), total - text.size()));
        return text;
    };
    auto event = [](std::string description) {
        auto m = std::make_shared<NS_GANTREL::DhsMessage>();
        m->time = "2024-05-01 12:00:00.000";
        m->message_description = std::move(description);
        return m;
    };
    // An access event whose description of `unit`s (a letter at the end where they do not
    // come out even) makes it `target` bytes as sent.
    auto eventOf = [&](std::int64_t target, std::string_view unit) {
        auto m = event("");
        const auto room = static_cast<std::size_t>(target - asSent(*m));
        m->message_description = repeated(unit, room - room % unit.size());
        m->message_description.append(room % unit.size(), 'x');
        return m;
    };
    auto readers = std::make_shared<NS_GANTREL::ReaderCollection>();
    readers->reader_count = 258000;
    for (unsigned i = 0; i < readers->reader_count; ++i)
        readers->readers.push_back({"R" + std::to_string(i), ""});
    auto names = std::make_shared<NS_GANTREL::DhsMessage>();
    names->object_name = repeated("\"\\", 8500000);
    auto states = std::make_shared<NS_GANTREL::MonitorPointStatus>();
    states->id = "M1";
    states->state = repeated("\n/", 8500000);
    const struct {
        const char* what;
        const char* kind;
        Wrapper::MessagePtr message;
        bool over;  // which side of the bound the row is meant to be on
    } rows[] = {
        {"3 MiB of control characters, six bytes each as sent", "access event",
         event(std::string(3u << 20, '\x01')), true},
        {"quotes and backslashes, two bytes each", "access event", names, true},
        {"newlines and slashes, two bytes each", "monitor-point status", states, true},
        {"line separators, three bytes that become six", "access event",
         event(repeated("\xE2\x80\xA8", 9u << 20)), true},
        {"258,000 short reader ids, about 9 MB as sent", "reader list", readers, false},
        {"multibyte UTF-8 written as it is, one byte under", "access event",
         eventOf(max - 1, "\xC3\xA5\xE2\x82\xAC"), false},
        {"exactly at the bound as sent", "access event", eventOf(max, "a"), false},
        {"one byte over as sent", "access event", eventOf(max + 1, "a"), true},
        {"one byte over with an escape", "access event", eventOf(max + 1, "a\t"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::int64_t sent = asSent(*row.message);
        ASSERT_EQ(sent > max, row.over) << sent << " bytes as sent";
        const std::string line = "Wrapper::handleMessage - " + std::string(row.kind) +
                                 " message of " + std::to_string(sent) +
                                 " bytes dropped (it would exceed " + std::to_string(max) +
                                 " bytes)";
        const int lines = logCount(NS_CORE::LOG_WARN, line);
        const std::uint64_t dropped = d_wrapper->droppedMessages();
        const std::size_t queued = d_wrapper->queuedMessages();
        d_wrapper->handleMessage(row.message);
        if (sent > max) {
            EXPECT_EQ(d_wrapper->droppedMessages(), dropped + 1);
            EXPECT_EQ(d_wrapper->queuedMessages(), queued);
            EXPECT_EQ(logCount(NS_CORE::LOG_WARN, line), lines + 1);
        } else {
            EXPECT_EQ(d_wrapper->droppedMessages(), dropped);
            EXPECT_EQ(d_wrapper->queuedMessages(), queued + 1);
        }
    }
}

// A backlog larger than one pass's share leaves over the following loop passes, in order,
// without waiting for the next forwarding tick.
TEST_F(WrapperTest, ABacklogLeavesOverSeveralPassesInOrder) {
    Peer& peer = upPeer();
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    const int count = 5 * Wrapper::kMaxMessagesPerPass + 3;
    for (int i = 0; i < count; ++i) {
        auto m = std::make_shared<NS_GANTREL::MonitorPointStatus>();
        m->id = std::to_string(i);
        d_wrapper->handleMessage(m);
    }
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.count(9) == std::size_t(count); }));
    int next = 0;
    for (const JNode& m : peer.messages) {
        if (number(m, "message_type") == 9) {
            EXPECT_EQ(text(m, "id"), std::to_string(next++));
        }
    }
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);
}

// The library's threads push while the loop forwards: every message is either delivered or
// counted as dropped, and the byte count returns to zero.
TEST_F(WrapperTest, ConcurrentProducersAreAccountedExactly) {
    Wrapper::Limits limits;
    limits.maxQueuedMessages = 300;
    d_wrapper->setLimits(limits);
    Peer& peer = forwardingPeer();
    ASSERT_EQ(peer.statuses().size(), 1u);

    const int threads = 4, each = 2000;
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                auto m = std::make_shared<NS_GANTREL::ControlPointStatus>();
                m->id = std::to_string(t) + ":" + std::to_string(i);
                d_wrapper->handleMessage(m);
            }
            ++finished;
        });
    }
    // Forwarding ticks while the producers run.
    while (finished < threads) advance(250);
    for (std::thread& producer : producers) producer.join();
    advance(250);
    const std::size_t total = threads * each;
    ASSERT_TRUE(runUntil([&] { return peer.count(8) + d_wrapper->droppedMessages() == total; }));
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);
    EXPECT_EQ(d_wrapper->queuedBytes(), 0);
}

TEST_F(WrapperTest, ManySmallMessagesAreBoundByCount) {
    for (std::size_t i = 0; i < Wrapper::kMaxQueuedMessages + 10; ++i) {
        auto m = std::make_shared<NS_GANTREL::MonitorPointStatus>();
        m->id = std::to_string(i);
        d_wrapper->handleMessage(m);
    }
    EXPECT_EQ(d_wrapper->queuedMessages(), Wrapper::kMaxQueuedMessages);
    EXPECT_EQ(d_wrapper->droppedMessages(), 10u);
}

// Messages leave on the forwarding timer, every 250 ms from the settings on: none before a
// tick, all that wait at it. The report of a login attempt does not wait for the tick.
TEST_F(WrapperTest, MessagesLeaveInBatchesEvery250Ms) {
    Peer& peer = upPeer();
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(50);
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));
    auto status = [&](const std::string& id) {
        auto m = std::make_shared<NS_GANTREL::MonitorPointStatus>();
        m->id = id;
        d_wrapper->handleMessage(m);
    };
    struct Step {
        std::vector<std::string> pushed;
        std::int64_t wait;      // ms after the push, up to just before the next tick
        std::size_t delivered;  // messages at the peer once the tick has come
    } steps[] = {{{"a", "b"}, 199, 2}, {{"c"}, 249, 3}, {{"d", "e", "f"}, 249, 6}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pushed.front());
        const std::size_t before = peer.count(9);
        for (const std::string& id : step.pushed) status(id);
        advance(step.wait);
        runPasses(10);
        EXPECT_EQ(peer.count(9), before);
        advance(1);
        ASSERT_TRUE(runUntil([&] { return peer.count(9) == step.delivered; }));
    }
}

// With a pinned key the link's end does not end a login that is being retried: it goes on with
// the stored settings while no peer is linked, and once the host accepts it, what the host
// reports waits in the queue and reaches the peer after its next settings.
TEST_F(WrapperTest, WithAPinnedKeyALoginBeingRetriedGoesOnWithoutThePeer) {
    pinPeerKey();
    Peer& first = upPeer("127.0.0.1", keyed());
    first.client.sendPayload(1, settings("wrong"));
    runPasses(3);
    advance(50);
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return first.statuses() == std::vector<std::int64_t>{2}; }));
    first.client.close();
    ASSERT_TRUE(runUntil([&] { return d_wrapper->connection() == nullptr; }));
    EXPECT_FALSE(d_wrapper->hasClient());
    EXPECT_EQ(d_wrapper->queuedMessages(), 0u);

    d_sim.setUser("admin", "wrong");
    advance(Wrapper::kLoginRetryMs);
    ASSERT_TRUE(finishLogin());
    EXPECT_EQ(d_sim.logins().size(), 2u);
    EXPECT_TRUE(d_wrapper->hasClient());
    injectEvent("while nobody was linked");
    ASSERT_TRUE(runUntil([&] {
        return d_wrapper->queuedMessages() >= 4;  // the three device lists and the event
    }));

    Peer& back = upPeer("127.0.0.1", keyed());
    back.client.sendPayload(1, settings("wrong"));
    runPasses(3);
    bool arrived = false;
    for (int tick = 0; tick < 40 && !arrived; ++tick) {
        advance(250);
        if (d_wrapper->loginUnderWay()) {
            ASSERT_TRUE(finishLogin());
        }
        arrived = runUntil(
            [&] {
                return back.count(2, [](const JNode& m) {
                    return text(m, "message_description") == "while nobody was linked";
                }) == 1;
            },
            std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(arrived);
    // The report of the login made without a peer went nowhere; the peer gets its own login's.
    ASSERT_TRUE(finishLogin());
    ASSERT_TRUE(runUntil([&] { return !back.statuses().empty(); }));
    EXPECT_EQ(back.statuses(), (std::vector<std::int64_t>{0}));
}

}  // namespace
