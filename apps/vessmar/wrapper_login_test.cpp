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
#include <string>

#include "com_udp4io.h"
#include "comif_encryptionpolicy.h"
#include "core_testlog.h"
#include "core_testsupport.h"
#include "core_time.h"
#include "crypt_rsawrapper.h"
#include "gantrel_silenthost.h"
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

}  // namespace
