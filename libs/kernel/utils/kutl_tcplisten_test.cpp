#include "kutl_tcplisten.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_socket.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "utl_ratelimitedline.h"

namespace {

using NS_KUTL::TcpListen;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Records what it is handed and closes it, as an owner that takes ownership must.
class RecordingOwner : public NS_KUTL::TcpListenOwner {
public:
    struct Handed {
        TcpListen* listener;
        int socket;
        sockaddr_in peer;
        std::int32_t length;
        bool closeOnExec;
    };
    void handleSocketAvailable(TcpListen* listener, NS_KERN::SOCKET socket, const sockaddr* peer,
                               std::int32_t length) override {
        Handed h{listener, socket, {}, length, (::fcntl(socket, F_GETFD) & FD_CLOEXEC) != 0};
        std::memcpy(&h.peer, peer, sizeof(h.peer));
        d_handed.push_back(h);
        if (d_close) NS_PLATFORM::closesocket(socket);
    }
    std::vector<Handed> d_handed;
    bool d_close = true;
};

// A socket bound to 127.0.0.1 (port 0: the system picks one), listening when asked.
NS_CORE::SmartSocket boundSocket(std::int32_t port, bool listening, int options = 0) {
    NS_CORE::SmartSocket s;
    EXPECT_TRUE(s.create(SOCK_STREAM, options));
    EXPECT_TRUE(s.handleBindToPort(port, kLoopback));
    if (listening) {
        EXPECT_EQ(NS_PLATFORM::listen(s.get(), 4), 0);
    }
    return s;
}

// A blocking client connected to 127.0.0.1:port (the connection completes in the backlog).
NS_CORE::SmartSocket connectTo(std::int32_t port) {
    NS_CORE::SmartSocket s;
    EXPECT_TRUE(s.create(SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = kLoopback;
    EXPECT_EQ(NS_PLATFORM::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    return s;
}

std::string portText(std::int32_t port) { return std::to_string(port); }

// ---- on the hand-driven clock: the kernel's services without running its loop --------------

class ListenTest : public ::testing::Test {
protected:
    ListenTest() { d_kernel.setInstallSignals(false); }
    void pass(std::int64_t ms) {
        d_clock.advanceMs(ms);
        d_kernel.timerQueue().processTimers();
    }
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    NS_CORE::testing::LogRecorder d_log;
    NS_KERN::StdKernel d_kernel{0, nullptr};
    RecordingOwner d_owner;
};

TEST_F(ListenTest, LogTypesAreRegisteredOnceAndOff) {
    NS_CORE::MasterLogger& hub = NS_CORE::MasterLogger::instance();
    EXPECT_NE(NS_KUTL::s_log_tcpio, NS_CORE::LOG_NORM);
    EXPECT_NE(NS_KUTL::s_log_tcpio, 0u);
    EXPECT_EQ(hub.findLogType("TCPIO"), NS_KUTL::s_log_tcpio);
    EXPECT_EQ(hub.findLogType("TCPPING"), NS_KUTL::s_log_tcpping);
    EXPECT_FALSE(NS_CORE::isLogEnabled(NS_KUTL::s_log_tcpio));
    EXPECT_FALSE(NS_CORE::isLogEnabled(NS_KUTL::s_log_tcpping));
}

// The port is held; the attempts follow at 1000, 2000, ... 60000 ms, read off the queue and
// reached by moving the clock; when the port frees up the next attempt succeeds.
TEST_F(ListenTest, PortHeldRetriesOnGrowingIntervalsUntilItFrees) {
    NS_CORE::SmartSocket holder = boundSocket(0, true);
    const std::int32_t port = holder.localPort();
    const std::string failed =
        "KUTL::TcpListen::listenImpl(" + portText(port) + ",127.0.0.1) - failed binding socket";
    NS_CORE::MasterLogger::instance().setLevel(NS_CORE::LOG_NORM, 8);
    {
        TcpListen listener(&d_owner);
        listener.listen(port, kLoopback);
        EXPECT_FALSE(listener.isListening());
        EXPECT_EQ(d_log.matching(NS_CORE::LOG_CRIT, failed).size(), 1u);
        EXPECT_THAT(std::string(listener.backoff().name()),
                    ::testing::StartsWith("kutl_tcplisten:"));

        const std::int32_t want[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        std::uint32_t retries = 0;
        for (const std::int32_t interval : want) {
            SCOPED_TRACE(interval);
            ASSERT_TRUE(listener.backoff().isActive());
            EXPECT_EQ(listener.backoff().d_timer.intervalMs, interval);
            EXPECT_EQ(d_kernel.timerQueue().countTimers(&listener.backoff()), 1);
            pass(interval - 1);
            EXPECT_EQ(listener.retries(), retries);
            pass(1);
            EXPECT_EQ(listener.retries(), ++retries);
        }
        EXPECT_EQ(d_log.matching(NS_CORE::LOG_CRIT, failed).size(), 9u);
        EXPECT_EQ(d_log.count(NS_CORE::LOG_NORM, "KUTL::TcpListen::retry(8) - port=" +
                                                     portText(port) + ", ip=127.0.0.1"),
                  1);

        holder.close();
        EXPECT_EQ(listener.backoff().d_timer.intervalMs, 60000);
        pass(60000);
        EXPECT_TRUE(listener.isListening());
        EXPECT_FALSE(listener.backoff().isActive());
        EXPECT_THAT(d_log.texts(NS_CORE::LOG_INFO),
                    ElementsAre("KUTL::TcpListen::retry - success listening on port " +
                                portText(port) + " (127.0.0.1) after 9 retries"));
        EXPECT_EQ(listener.port(), port);
        EXPECT_EQ(listener.ip(), kLoopback);

        // It accepts now.
        NS_CORE::SmartSocket client = connectTo(port);
        listener.handleDescriptor(listener.socket().get(), 1);
        EXPECT_EQ(d_owner.d_handed.size(), 1u);
        pass(200000);  // nothing is armed any more
        EXPECT_EQ(listener.retries(), 9u);
    }
    NS_CORE::MasterLogger::instance().setLevel(NS_CORE::LOG_NORM, 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ListenTest, DestroyingARetryingListenerStopsTheRetries) {
    NS_CORE::SmartSocket holder = boundSocket(0, true);
    {
        TcpListen listener(&d_owner);
        listener.listen(holder.localPort(), kLoopback);
        EXPECT_EQ(d_kernel.timerQueue().heapSize(), 1u);
    }
    pass(1000);
    EXPECT_EQ(d_kernel.timerQueue().countTimers(nullptr), 0);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ListenTest, AcceptsNonBlockingAndHandsCloseOnExecSocketsToTheOwner) {
    const NS_CORE::LogType tcpio = NS_KUTL::s_log_tcpio;
    NS_CORE::MasterLogger::instance().setLevel(tcpio, 8);
    TcpListen listener(&d_owner);
    listener.listen(0, kLoopback);
    NS_CORE::MasterLogger::instance().setLevel(tcpio, 0);
    ASSERT_TRUE(listener.isListening());
    const int fd = listener.socket().get();
    const std::int32_t port = listener.socket().localPort();
    EXPECT_THAT(d_log.texts(tcpio), ElementsAre("KUTL::TcpListen::listenImpl(0,127.0.0.1)",
                                                " - binding", " - listening (16 concurrent)"));
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    socklen_t size = sizeof(reuse);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
    EXPECT_NE(reuse, 0);

    NS_CORE::SmartSocket client = connectTo(port);
    sockaddr_in clientAddress{};
    ASSERT_TRUE(client.getSockName(clientAddress));

    // Events of the wrong type or for another socket accept nothing.
    listener.handleDescriptor(fd, 2);
    listener.handleDescriptor(client.get(), 1);
    EXPECT_TRUE(d_owner.d_handed.empty());
    const auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].file, "kutl_tcplisten");
    EXPECT_EQ(reports[1].file, "kutl_tcplisten");
    d_checks.clear();

    listener.handleDescriptor(fd, 1);
    ASSERT_EQ(d_owner.d_handed.size(), 1u);
    const RecordingOwner::Handed& h = d_owner.d_handed[0];
    EXPECT_EQ(h.listener, &listener);
    EXPECT_EQ(h.length, 16);
    EXPECT_TRUE(h.closeOnExec);
    EXPECT_EQ(h.peer.sin_family, AF_INET);
    EXPECT_EQ(h.peer.sin_addr.s_addr, kLoopback);
    EXPECT_EQ(h.peer.sin_port, clientAddress.sin_port);

    // Nothing pending: a readable event that finds nothing is nothing to do, at once.
    listener.handleDescriptor(fd, 1);
    EXPECT_EQ(d_owner.d_handed.size(), 1u);
    EXPECT_THAT(d_log.texts(NS_CORE::LOG_WARN), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

// A listener with a burst takes up to that many waiting connections per readable event, and
// stops at the first accept that finds none; its backlog is the one it was given.
TEST_F(ListenTest, ABurstTakesSeveralWaitingConnectionsPerEvent) {
    TcpListen listener(&d_owner);
    listener.setConcurrency(64);
    listener.setAcceptBurst(3);
    listener.listen(0, kLoopback);
    ASSERT_TRUE(listener.isListening());
    EXPECT_EQ(listener.concurrency(), 64);
    const int fd = listener.socket().get();
    const std::int32_t port = listener.socket().localPort();
    std::vector<NS_CORE::SmartSocket> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(connectTo(port));
    struct Step {
        std::size_t handed;      // connections handed over after the event
        std::uint64_t attempts;  // accepts tried in all
    } steps[] = {{3, 3}, {5, 6}, {5, 7}};
    for (const Step& step : steps) {
        listener.handleDescriptor(fd, 1);
        EXPECT_EQ(d_owner.d_handed.size(), step.handed);
        EXPECT_EQ(listener.acceptAttempts(), step.attempts);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

// An owner may stop listening from its callback, at any burst: the listener is gone at once,
// and nothing more is accepted or read from it.
TEST_F(ListenTest, AnOwnerMayDestroyTheListenerFromItsCallback) {
    struct StoppingOwner : NS_KUTL::TcpListenOwner {
        void handleSocketAvailable(TcpListen*, NS_KERN::SOCKET socket, const sockaddr*,
                                   std::int32_t) override {
            NS_PLATFORM::closesocket(socket);
            ++d_handed;
            d_listener.reset();
        }
        std::unique_ptr<TcpListen> d_listener;
        int d_handed = 0;
    };
    for (const std::int32_t burst : {1, 2, 32}) {
        SCOPED_TRACE(burst);
        StoppingOwner owner;
        owner.d_listener = std::make_unique<TcpListen>(&owner);
        owner.d_listener->setAcceptBurst(burst);
        owner.d_listener->setAcceptRate(1000);
        owner.d_listener->listen(0, kLoopback);
        ASSERT_TRUE(owner.d_listener->isListening());
        const int fd = owner.d_listener->socket().get();
        std::vector<NS_CORE::SmartSocket> clients;
        for (int i = 0; i < 3; ++i)
            clients.push_back(connectTo(owner.d_listener->socket().localPort()));
        owner.d_listener->handleDescriptor(fd, 1);
        EXPECT_EQ(owner.d_handed, 1);
        EXPECT_EQ(owner.d_listener, nullptr);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

// With an accept rate, a flood waits in the backlog: the listener takes what the rate allows
// and leaves the read set until the next accept is due, whatever the burst.
TEST_F(ListenTest, TheAcceptRateBoundsAcceptsWhateverWaits) {
    TcpListen listener(&d_owner);
    listener.setAcceptBurst(8);
    listener.setAcceptRate(20);  // room for 2 at once, then one every 50 ms
    listener.listen(0, kLoopback);
    ASSERT_TRUE(listener.isListening());
    const int fd = listener.socket().get();
    std::vector<NS_CORE::SmartSocket> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(connectTo(listener.socket().localPort()));
    listener.handleDescriptor(fd, 1);
    EXPECT_EQ(d_owner.d_handed.size(), 2u);
    EXPECT_TRUE(listener.isRatePaused());
    struct Step {
        std::int64_t ms;     // the clock moves on this much, then an event if not paused
        std::size_t handed;  // connections handed over in all
        bool paused;
    } steps[] = {{30, 2, true}, {20, 3, true}, {50, 4, true}, {200, 6, true}, {60, 6, false}};
    for (const Step& step : steps) {
        pass(step.ms);
        if (!listener.isRatePaused()) listener.handleDescriptor(fd, 1);
        EXPECT_EQ(d_owner.d_handed.size(), step.handed) << step.ms;
        EXPECT_EQ(listener.isRatePaused(), step.paused) << step.ms;
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ListenTest, WithoutOwnerTheSocketIsReportedAndClosed) {
    TcpListen listener(nullptr);
    listener.listen(0, kLoopback);
    ASSERT_TRUE(listener.isListening());
    NS_CORE::SmartSocket client = connectTo(listener.socket().localPort());
    listener.handleDescriptor(listener.socket().get(), 1);
    ASSERT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].file, "kutl_tcplisten");
    char byte;
    EXPECT_EQ(client.recv(&byte, 1, 0), 0);  // the listener closed its end
}

TEST_F(ListenTest, SecondListenAndBusyPortAreRefused) {
    TcpListen first(&d_owner);
    first.listen(0, kLoopback);
    ASSERT_TRUE(first.isListening());
    const std::int32_t port = first.socket().localPort();

    first.listen(port, kLoopback);
    EXPECT_FALSE(first.listenImpl(port, kLoopback));
    const auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(reports[1].message, "(" + portText(port) + ",127.0.0.1) - descriptor already in use");
    EXPECT_FALSE(first.backoff().isActive());
    d_checks.clear();

    // SO_REUSEADDR does not let a second listener take a port that is being listened on.
    TcpListen second(&d_owner);
    second.listen(port, kLoopback);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(second.backoff().isActive());
    EXPECT_EQ(d_log.count(NS_CORE::LOG_CRIT,
                          "(" + portText(port) + ",127.0.0.1) - failed binding socket"),
              1);
    // Not even when it is only bound.
    NS_CORE::SmartSocket plain = boundSocket(0, false);
    EXPECT_FALSE(second.listenImpl(plain.localPort(), kLoopback));
    EXPECT_EQ(d_checks.count(), 0u);
}

// A restarted bridge finds the connections of its previous run in TIME_WAIT on its port.
TEST_F(ListenTest, PortWithConnectionsInTimeWaitCanBeListenedOnAgain) {
    std::int32_t port = 0;
    {
        TcpListen previous(&d_owner);
        previous.listen(0, kLoopback);
        ASSERT_TRUE(previous.isListening());
        port = previous.socket().localPort();
        NS_CORE::SmartSocket client = connectTo(port);
        d_owner.d_close = false;
        previous.handleDescriptor(previous.socket().get(), 1);
        ASSERT_EQ(d_owner.d_handed.size(), 1u);
        NS_PLATFORM::closesocket(d_owner.d_handed[0].socket);  // the server end closes first
        char byte;
        EXPECT_EQ(client.recv(&byte, 1, 0), 0);
    }
    // Without SO_REUSEADDR the port is refused while the old connection waits out its time.
    NS_CORE::SmartSocket plain;
    ASSERT_TRUE(plain.create(SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = kLoopback;
    ASSERT_NE(NS_PLATFORM::bind(plain.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(NS_PLATFORM::WSAGetLastError(), NS_PLATFORM::WSAEADDRINUSE);

    TcpListen restarted(&d_owner);
    restarted.listen(port, kLoopback);
    EXPECT_TRUE(restarted.isListening());
    EXPECT_FALSE(restarted.backoff().isActive());
}

// ---- in the running loop --------------------------------------------------------------------

// A kernel whose wait lets another taker accept the pending connection after select() reported
// it: the listener's accept then finds nothing, as after a connection reset before accept().
class RacingKernel : public NS_KERN::StdKernel {
public:
    RacingKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    int d_listening = -1;
    int d_taken = 0;

protected:
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        const int result = StdKernel::waitForEvents(r, w, e, timeout);
        if (result > 0 && d_listening >= 0 && NS_PLATFORM::fdIsSet(d_listening, r)) {
            const int fd = ::accept(d_listening, nullptr, nullptr);
            if (fd >= 0) {
                ++d_taken;
                ::close(fd);
            }
        }
        return result;
    }
};

TEST(ListenLoopTest, ConnectionGoneBeforeAcceptDoesNotStopTheLoop) {
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    RacingKernel kernel;
    RecordingOwner owner;
    TcpListen listener(&owner);
    listener.listen(0, kLoopback);
    ASSERT_TRUE(listener.isListening());
    kernel.d_listening = listener.socket().get();
    // Were the socket blocking, accept() would wait for ever. This guard then connects once
    // more, which ends the wait and shows up as a socket handed to the owner; in a sound run it
    // is told at once that the loop is over.
    const std::int32_t port = listener.socket().localPort();
    std::mutex mutex;
    std::condition_variable over;
    bool finished = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (over.wait_for(lock, std::chrono::seconds(5), [&] { return finished; })) return;
        lock.unlock();
        NS_CORE::SmartSocket rescue = connectTo(port);
    });

    NS_CORE::SmartSocket client = connectTo(port);
    bool fired = false;
    NS_KERN::SingleShotTimer stop("listenloop:1");
    stop.d_callback = [&] {
        fired = true;
        kernel.stop();
    };
    // Armed once the connection was taken, so the loop has already dispatched the event.
    NS_KERN::SingleShotTimer watch("listenloop:2");
    watch.d_callback = [&] {
        if (kernel.d_taken > 0)
            stop.start(5);
        else
            watch.start(1);
    };
    watch.start(1);
    EXPECT_TRUE(kernel.run());
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    over.notify_all();
    guard.join();
    EXPECT_TRUE(fired);
    EXPECT_EQ(kernel.d_taken, 1);
    EXPECT_TRUE(owner.d_handed.empty());
    EXPECT_THAT(log.texts(NS_CORE::LOG_WARN), IsEmpty());
    EXPECT_EQ(checks.count(), 0u);
}

// The process's descriptor limit lowered so that the next descriptor cannot be had, restored
// when the guard goes.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &d_saved);
        // The lowest free descriptor number: with the limit there, no descriptor can be made.
        const int probe = ::dup(0);
        rlimit lowered = d_saved;
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        ::close(probe);
        d_ok = probe >= 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsExhausted() { restore(); }
    void restore() {
        if (d_ok) ::setrlimit(RLIMIT_NOFILE, &d_saved);
        d_ok = false;
    }
    bool ok() const { return d_ok; }

private:
    rlimit d_saved{};
    bool d_ok = false;
};

// accept() failing for want of descriptors: the loop does not try again on every pass (it
// would spin at full speed, one WARN line per pass); it waits on the accept back-off, its lines
// are limited, and once descriptors are free again the waiting connection is accepted.
TEST(ListenLoopTest, AcceptWithoutDescriptorsBacksOffAndResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // That build also checks calls through virtual types, and the first check of each type
    // opens a pipe: with no descriptor left it reports a fault that is not there.
    GTEST_SKIP() << "needs free descriptors under the undefined-behaviour sanitizer";
#endif
    NS_UTL::RateLimitedLine::resetAll();
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    RecordingOwner owner;
    TcpListen listener(&owner);
    listener.listen(0, kLoopback);
    ASSERT_TRUE(listener.isListening());
    NS_CORE::SmartSocket client = connectTo(listener.socket().localPort());
    NS_KERN::SingleShotTimer stop("listenloop:3");
    stop.d_callback = [&] { kernel.setStillRunning(false); };
    {
        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.ok());
        // 400 ms of the loop with the connection waiting and no descriptor to take it.
        stop.start(400);
        EXPECT_TRUE(kernel.run());
        exhausted.restore();
    }
    EXPECT_TRUE(owner.d_handed.empty());
    // Back-off 50, 100, 200 ms: a handful of attempts, not one per pass.
    EXPECT_GE(listener.acceptAttempts(), 2u);
    EXPECT_LE(listener.acceptAttempts(), 6u);
    const auto warnings = log.texts(NS_CORE::LOG_WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_LE(warnings.size(), static_cast<std::size_t>(NS_UTL::RateLimitedLine::kBurst));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("error accepting socket on port " +
                                                  portText(listener.port()) + " (24:"));

    // Descriptors free again: the waiting connection is accepted after the back-off.
    NS_KERN::SingleShotTimer watch("listenloop:4");
    int waited = 0;
    watch.d_callback = [&] {
        if (!owner.d_handed.empty() || ++waited > 5000)
            kernel.setStillRunning(false);
        else
            watch.start(1);
    };
    watch.start(1);
    EXPECT_TRUE(kernel.run());
    EXPECT_EQ(owner.d_handed.size(), 1u);
    EXPECT_FALSE(listener.isAcceptPaused());
    EXPECT_EQ(listener.acceptBackoff().currentMs(), TcpListen::kAcceptRetryInitialMs);
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
