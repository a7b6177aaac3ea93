// The bridge object on the real kernel loop, with real sockets: the test peer's connection
// (tools/peer) on one side, the in-process host simulator or a recording client on the other.
// Time is the hand-driven monotonic clock; every loop pass also pumps the test peers.

#include "wrapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_testlog.h"
#include "core_time.h"
#include "crypt_rsawrapper.h"
#include "hostsim_simulator.h"
#include "json_jnode.h"
#include "json_jnodeio.h"
#include "kern_stdkernel.h"
#include "keri_commands.h"
#include "peer_client.h"

namespace {

using NS_JSON::JNode;
using NS_PEER::PeerClient;
using ::testing::HasSubstr;

// ---- the loop -------------------------------------------------------------------------------

// Waits at most 2 ms of real time per pass (the clock is the test's), and runs a hook first.
class TestKernel : public NS_KERN::StdKernel {
public:
    TestKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    std::function<void()> d_each_pass;

protected:
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        if (d_each_pass) d_each_pass();
        timeval capped = *timeout;
        if (capped.tv_sec > 0 || capped.tv_usec > 2000) capped = {0, 2000};
        return StdKernel::waitForEvents(r, w, e, &capped);
    }
};

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::int64_t number(const JNode& node, std::string_view key) {
    const JNode& member = node[key];
    return member.value() ? member.value()->int64() : -1;
}

std::string text(const JNode& node, std::string_view key) {
    const JNode& member = node[key];
    return member.value() ? member.value()->asString() : std::string();
}

// A test peer and every message it received, parsed.
struct Peer {
    PeerClient client{PeerClient::Options{}};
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
        NS_CRYPT::RSAWrapper key;
        ASSERT_TRUE(key.generateKeys(1024));
        NS_COMIF::EncryptionPolicy::set(NS_COMIF::EncryptionPolicy::createDefault(key));
    }

    void SetUp() override {
        d_sim.start(0);
        d_port = freePort();
        d_wrapper = std::make_unique<Wrapper>(d_port);
    }
    void TearDown() override {
        if (d_checks.count() != d_expected_checks)
            for (const auto& r : d_checks.reports())
                ADD_FAILURE() << "check " << r.file << ":" << r.line << " " << r.message;
        d_wrapper.reset();
        d_peers.clear();
        runPasses(2);
        d_sim.stop();
    }

    // Runs the loop until pred holds (true) or real time runs out (false).
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        bool held = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        d_kernel.d_each_pass = [&] {
            for (auto& peer : d_peers) {
                if (peer->paused) continue;
                peer->client.pump();
                peer->collect();
            }
            if (pred()) {
                held = true;
                d_kernel.setStillRunning(false);
            } else if (std::chrono::steady_clock::now() > deadline) {
                d_kernel.setStillRunning(false);
            }
        };
        d_kernel.run();
        d_kernel.d_each_pass = nullptr;
        return held;
    }
    void runPasses(int n) {
        int passes = 0;
        runUntil([&] { return ++passes > n; });
    }

    // Moves the clock on, in steps a live link survives: before each step every peer writes a
    // heartbeat and the loop runs until the bridge has read it.
    void advance(std::int64_t ms) {
        while (ms > 0) {
            const std::int64_t step = std::min<std::int64_t>(ms, 10000);
            for (auto& peer : d_peers)
                if (peer->client.isUp() && !peer->paused) peer->client.sendHeartbeat();
            runUntil([&] {
                for (auto& peer : d_peers)
                    if (peer->client.isUp() && !peer->paused &&
                        peer->client.unacknowledgedBytes() > 0)
                        return false;
                return true;
            });
            runPasses(3);
            d_clock.advanceMs(step);
            runPasses(3);
            ms -= step;
        }
    }

    Peer& connectPeer(const std::string& from = "127.0.0.1") {
        d_peers.push_back(std::make_unique<Peer>());
        EXPECT_TRUE(d_peers.back()->client.connect("127.0.0.1", d_port, from))
            << d_peers.back()->client.error();
        return *d_peers.back();
    }
    Peer& upPeer(const std::string& from = "127.0.0.1") {
        Peer& peer = connectPeer(from);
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
    Peer& loggedInPeer(const std::string& from = "127.0.0.1") {
        Peer& peer = upPeer(from);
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
    int logCount(NS_CORE::LogType type, std::string_view part) const {
        return d_log.count(type, part);
    }

    NS_CORE::ManualMonotonicClock d_clock;
    TestKernel d_kernel;
    NS_CORE::testing::LogRecorder d_log;
    NS_CORE::AssertCapture d_checks;
    NS_HOSTSIM::Simulator d_sim{NS_HOSTSIM::Simulator::readDeviceFile(HOSTSIM_SAMPLE_DEVICES)};
    int d_port = 0;
    std::unique_ptr<Wrapper> d_wrapper;
    std::vector<std::unique_ptr<Peer>> d_peers;
    std::size_t d_expected_checks = 0;  // reports the test causes on purpose
};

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

    // A command that is not JSON: one report, the link stays.
    d_checks.clear();
    peer.client.sendPayload(3, "unlock R1");
    ASSERT_TRUE(runUntil([&] { return d_checks.count() == 1; }));
    EXPECT_EQ(d_checks.reports()[0].file, "wrapper");
    EXPECT_TRUE(peer.client.isUp());
    d_expected_checks = 1;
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
    for (const std::string& bad :
         {std::string(R"({"ip":"h","user":"u","password":")") + secret + R"("})",
          std::string(R"({"ip":"h","password":")") + secret + R"("} )" + secret,
          std::string("not json ") + secret}) {
        peer.client.sendPayload(1, bad);
    }
    ASSERT_TRUE(runUntil([&] { return d_checks.count() == 3; }));
    for (const auto& report : d_checks.reports()) {
        EXPECT_EQ(report.file, "wrapper");
        EXPECT_EQ(report.message.find(secret), std::string::npos);
    }
    for (const auto& line : d_log.texts()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_TRUE(d_wrapper->settings().user.empty());
    advance(1000);
    EXPECT_EQ(d_sim.logins().size(), 0u);
    EXPECT_TRUE(peer.client.isUp());
    d_expected_checks = 3;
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

TEST_F(WrapperTest, APeerFromAnotherAddressTakesOverTheRunningLogin) {
    Peer& first = loggedInPeer();
    Peer& second = upPeer("127.0.0.2");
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

TEST_F(WrapperTest, NewcomersThatNeverComeUpChangeNothing) {
    Peer& peer = loggedInPeer();
    NS_COM::PayloadConnection* current = d_wrapper->connection();
    std::vector<int> bare;
    for (int i = 0; i < 6; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{}, remote{};
        local.sin_family = remote.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.3", &local.sin_addr);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<std::uint16_t>(d_port));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
        bare.push_back(fd);
    }
    ASSERT_TRUE(runUntil([&] {
        return logCount(NS_CORE::LOG_INFO, "Wrapper::handleSocketAvailable - 127.0.0.3") == 6;
    }));
    EXPECT_EQ(d_wrapper->pendingConnections(), Wrapper::kMaxPendingConnections);
    EXPECT_EQ(logCount(NS_CORE::LOG_INFO, "dropping pending connection from 127.0.0.3"), 2);
    for (int fd : bare) ::close(fd);
    ASSERT_TRUE(runUntil([&] { return d_wrapper->pendingConnections() == 0; }));
    EXPECT_EQ(d_wrapper->connection(), current);
    EXPECT_TRUE(d_wrapper->hasClient());
    injectEvent("still served");
    ASSERT_TRUE(waitForQueued(1));
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.count(2) == 1; }));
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
    Peer& peer = upPeer();
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));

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
    EXPECT_EQ(logCount(NS_CORE::LOG_WARN, "message queue full: 6 messages dropped"), 1);
    EXPECT_EQ(d_wrapper->queuedBytes(), 0);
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
    Peer& peer = upPeer();
    d_wrapper->setClientFactory(
        [](NS_GANTREL::CallbackInterface*, const NS_GANTREL::ConnectionSettings&) {
            return std::unique_ptr<NS_GANTREL::Interface>();
        });
    peer.client.sendPayload(1, settings());
    runPasses(3);
    advance(250);
    ASSERT_TRUE(runUntil([&] { return peer.statuses().size() == 1; }));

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

}  // namespace
