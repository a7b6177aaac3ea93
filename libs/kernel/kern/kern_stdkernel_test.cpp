#include "kern_stdkernel.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_ratelimit.h"
#include "core_smartsocket.h"
#include "core_testlog.h"
#include "core_time.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_tactivesocket.h"

namespace {

using NS_KERN::SocketEvent;
using NS_KERN::StdKernel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// ---- the wait of one pass, computed from the queue --------------------------------------

TEST(SelectTimeoutTest, Table) {
    struct Case {
        std::optional<NS_CORE::TimeValue> next;
        long sec;
        long usec;
    };
    const Case cases[] = {
        {std::nullopt, 1, 0},                           // no timer at all
        {NS_CORE::TimeValue{0, 0}, 0, 0},               // zero timer pending or timer due
        {NS_CORE::TimeValue{3, 500000000}, 1, 500000},  // whole seconds above 1 become 1
        {NS_CORE::TimeValue{2, 0}, 1, 0},
        {NS_CORE::TimeValue{1, 250000000}, 1, 250000},
        {NS_CORE::TimeValue{0, 2000000}, 0, 2000},
        {NS_CORE::TimeValue{0, 999999}, 0, 1000},  // below 1 ms becomes 1 ms
        {NS_CORE::TimeValue{0, 1}, 0, 1000},
    };
    for (const Case& c : cases) {
        const timeval tv = StdKernel::selectTimeout(c.next);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
    }
}

// ---- loop passes with a scripted wait and the hand-driven clock -------------------------

// A kernel whose wait is a test function; the clock is the test's manual clock.
class ScriptedKernel : public StdKernel {
public:
    using Wait = std::function<int(NS_PLATFORM::FdSet&, NS_PLATFORM::FdSet&, NS_PLATFORM::FdSet&,
                                   const timeval&)>;
    ScriptedKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    Wait d_wait;
    std::vector<std::pair<long, long>> d_timeouts;
    int d_pauses = 0;

protected:
    void pauseAfterFailedWait() override { ++d_pauses; }
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        d_timeouts.emplace_back(timeout->tv_sec, timeout->tv_usec);
        return d_wait(*r, *w, *e, *timeout);
    }
};

void clearSets(NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e) {
    NS_PLATFORM::fdZero(&r);
    NS_PLATFORM::fdZero(&w);
    NS_PLATFORM::fdZero(&e);
}

// Stands for a socket that is ready for reading on chosen passes.
class FakeReadable : public NS_KERN::DescriptorInterface {
public:
    static constexpr NS_KERN::SOCKET kFd = 100000;
    FakeReadable() { addReadFd(kFd); }
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {
        ++d_calls;
        if (d_on_ready) d_on_ready();
    }
    int d_calls = 0;
    std::function<void()> d_on_ready;
};

class LoopTest : public ::testing::Test {
protected:
    NS_CORE::ManualMonotonicClock d_clock;
    NS_CORE::AssertCapture d_checks;
    ScriptedKernel d_kernel;
};

// A timed-out wait takes the time it was given.
TEST_F(LoopTest, WaitsShrinkTowardsTheTimerAndNeverReachTwoSeconds) {
    NS_KERN::SingleShotTimer timer("loop:1");
    timer.d_callback = [&] { d_kernel.setStillRunning(false); };
    timer.start(3500);
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval& t) {
        clearSets(r, w, e);
        d_clock.advanceNanos((t.tv_sec * 1000000 + t.tv_usec) * 1000);
        return 0;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_THAT(d_kernel.d_timeouts,
                ElementsAre(std::pair(1L, 500000L), std::pair(1L, 0L), std::pair(1L, 0L)));
}

TEST_F(LoopTest, TimerDueInTwoMillisecondsWaitsTwoThousandMicroseconds) {
    NS_KERN::SingleShotTimer timer("loop:2");
    timer.d_callback = [&] { d_kernel.setStillRunning(false); };
    timer.start(2);
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval& t) {
        clearSets(r, w, e);
        d_clock.advanceNanos((t.tv_sec * 1000000 + t.tv_usec) * 1000);
        return 0;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_THAT(d_kernel.d_timeouts, ElementsAre(std::pair(0L, 2000L)));
}

// Script letters: 'A' a pass with a ready socket, 'T' a pass that timed out. Each pass takes
// 10 ms; a 1 ms periodic timer is therefore due on every pass, so whether it fired shows
// whether the pass served the heap. A self-renewing zero timer shows the zero passes.
TEST_F(LoopTest, HeapTimersRunOnTimedOutPassesAndOnEveryFifthActivePass) {
    struct Case {
        const char* script;
        const char* heapPasses;  // 'H' where the heap timer fired
    };
    const Case cases[] = {
        {"AAAAAAAAAAAA", "H....H....H."},
        {"AAAAAAATAAAAAA", "H....H.H...H.."},
        {"TTAAAAAAT", "HHH....HH"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string script = c.script;
        int pass = -1;
        std::string heap(script.size(), '.');
        std::string zero;
        FakeReadable readable;
        NS_KERN::RepeatTimer heapTimer("loop:3");
        heapTimer.d_callback = [&] {
            heap[static_cast<std::size_t>(pass)] = 'H';
            return true;
        };
        heapTimer.start(1);
        NS_KERN::SingleShotTimer zeroTimer("loop:4");
        zeroTimer.d_callback = [&] {
            zero += 'Z';
            zeroTimer.start(0);
        };
        zeroTimer.start(0);
        d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                              const timeval&) {
            ++pass;
            clearSets(r, w, e);
            d_clock.advanceMs(10);
            // The last pass still runs to its end.
            if (static_cast<std::size_t>(pass) + 1 == script.size())
                d_kernel.setStillRunning(false);
            if (script[static_cast<std::size_t>(pass)] == 'T') return 0;
            NS_PLATFORM::fdSet(FakeReadable::kFd, &r);
            return 1;
        };
        EXPECT_TRUE(d_kernel.run());
        EXPECT_EQ(heap, c.heapPasses);
        EXPECT_EQ(zero, std::string(script.size(), 'Z'));  // zero timers on every pass
        EXPECT_EQ(readable.d_calls,
                  static_cast<int>(std::count(script.begin(), script.end(), 'A')));
        d_kernel.d_timeouts.clear();
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(LoopTest, LateRepeatingTimerFiresOnceAndTheNextWaitIsAFullPeriod) {
    int ticks = 0;
    NS_KERN::RepeatTimer timer("loop:5");
    timer.d_callback = [&] {
        ++ticks;
        return true;
    };
    timer.start(100);
    int pass = -1;
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval&) {
        ++pass;
        clearSets(r, w, e);
        d_clock.advanceMs(pass == 0 ? 350 : 1);  // the first pass comes 250 ms late
        if (pass == 1) d_kernel.setStillRunning(false);
        return 0;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_EQ(ticks, 1);
    ASSERT_EQ(d_kernel.d_timeouts.size(), 2u);
    EXPECT_EQ(d_kernel.d_timeouts[1], std::pair(0L, 100000L));
}

// A failed wait is logged on WARN through the rate limiter (not once per pass), the loop
// pauses instead of spinning, and that pass runs no timers; a signal that cut the wait short
// is neither logged nor paused for.
TEST_F(LoopTest, FailedWaitIsRateLimitedPausesAndRunsNoTimers) {
    NS_CORE::RateLimit::setImpl(nullptr);  // fresh counters
    NS_CORE::testing::LogRecorder log;
    std::string seen;
    int pass = -1;
    NS_KERN::SingleShotTimer zero("loop:6");
    zero.d_callback = [&] { seen += std::to_string(pass); };
    zero.start(0);
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval&) {
        ++pass;
        clearSets(r, w, e);
        if (pass < 5) {
            NS_PLATFORM::WSASetLastError(NS_PLATFORM::WSAENOBUFS);
            return -1;
        }
        if (pass == 5) {
            NS_PLATFORM::WSASetLastError(NS_PLATFORM::WSAEINTR);
            return -1;
        }
        d_kernel.setStillRunning(false);
        return 0;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_EQ(seen, "6");
    EXPECT_EQ(d_kernel.d_pauses, 5);
    EXPECT_THAT(log.texts(NS_CORE::LOG_WARN),
                ElementsAre("Select error: 10055 [1 times in 0 seconds]"));
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(LoopTest, StopRequestLetsThePassFinishAndClearsRunning) {
    std::vector<std::string> events;
    FakeReadable readable;
    readable.d_on_ready = [&] {
        events.push_back("ready");
        d_kernel.setStillRunning(false);
        EXPECT_FALSE(d_kernel.isRunning());
    };
    NS_KERN::SingleShotTimer zero("loop:7");
    zero.d_callback = [&] { events.push_back("zero"); };
    zero.start(0);
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval&) {
        clearSets(r, w, e);
        NS_PLATFORM::fdSet(FakeReadable::kFd, &r);
        return 1;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_THAT(events, ElementsAre("ready", "zero"));
    EXPECT_EQ(d_kernel.d_timeouts.size(), 1u);
    // A stop asked for while the kernel is not running is lost.
    d_kernel.setStillRunning(false);
    events.clear();
    zero.d_callback = [&] {
        events.push_back("zero");
        d_kernel.setStillRunning(false);
    };
    zero.start(0);
    d_kernel.d_wait = [&](NS_PLATFORM::FdSet& r, NS_PLATFORM::FdSet& w, NS_PLATFORM::FdSet& e,
                          const timeval&) {
        clearSets(r, w, e);
        return 0;
    };
    EXPECT_TRUE(d_kernel.run());
    EXPECT_THAT(events, ElementsAre("zero"));
}

// ---- a real loop: loopback sockets, timers and a SIGTERM sent to the process ------------

TEST(RealLoopTest, LoopbackEchoTimersAndSigtermStopTheLoop) {
    NS_CORE::AssertCapture checks;
    NS_CORE::testing::LogRecorder log;
    StdKernel kernel(0, nullptr);
    {
        NS_CORE::SmartSocket listening;
        ASSERT_TRUE(listening.create(
            SOCK_STREAM, NS_CORE::SmartSocket::NonBlocking | NS_CORE::SmartSocket::ReuseAddress));
        ASSERT_TRUE(listening.handleBindToPort(0, htonl(INADDR_LOOPBACK)));
        ASSERT_EQ(NS_PLATFORM::listen(listening.get(), 4), 0);
        const std::int32_t port = listening.localPort();
        ASSERT_GT(port, 0);

        std::vector<std::string> events;
        int ticks = 0;
        NS_KERN::RepeatTimer ticker("real:1");
        ticker.d_callback = [&] {
            ++ticks;
            return true;
        };
        ticker.start(1);
        NS_KERN::SingleShotTimer terminate("real:2");
        terminate.d_callback = [&] {
            events.push_back("sigterm");
            ::kill(::getpid(), SIGTERM);
        };

        // Server side: accept, echo, and hand itself to deferred deletion at end of stream.
        NS_KERN::TActiveSocket listener;
        listener.setFunc([&](SocketEvent) {
            const NS_KERN::SOCKET fd =
                NS_PLATFORM::accept(listener.socket().get(), nullptr, nullptr);
            if (fd == NS_PLATFORM::INVALID_SOCKET) return;
            events.push_back("accepted");
            auto* server = new NS_KERN::TActiveSocket();
            server->setFunc([&, server](SocketEvent) {
                char buffer[64];
                const int n = server->socket().recv(buffer, sizeof(buffer), 0);
                if (n > 0) {
                    server->socket().send(buffer, n);
                    return;
                }
                events.push_back("server-eof");
                kernel.deleteLater().add(server);
                terminate.start(1);
            });
            server->setSocket(NS_CORE::SmartSocket(fd));
            server->enable(SocketEvent::Read);
        });
        listener.setSocket(std::move(listening));
        listener.enable(SocketEvent::Read);

        // Client side: non-blocking connect, write when connected, read the echo, then go.
        auto* client = new NS_KERN::TActiveSocket();
        NS_CORE::SmartSocket connecting;
        ASSERT_TRUE(connecting.create(SOCK_STREAM, NS_CORE::SmartSocket::NonBlocking));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        NS_PLATFORM::connect(connecting.get(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof(address));
        std::string echoed;
        client->setFunc([&, client](SocketEvent event) {
            if (event == SocketEvent::Write) {
                client->disable(SocketEvent::Write);
                client->socket().send("ping", 4);
                client->enable(SocketEvent::Read);
                events.push_back("sent");
                return;
            }
            char buffer[64];
            const int n = client->socket().recv(buffer, sizeof(buffer), 0);
            if (n > 0) echoed.append(buffer, static_cast<std::size_t>(n));
            if (echoed == "ping") {
                events.push_back("echoed");
                kernel.deleteLater().add(client);  // closes the connection on the next pass
            }
        });
        client->setSocket(std::move(connecting));
        client->enable(SocketEvent::Write);

        EXPECT_TRUE(kernel.run());
        EXPECT_THAT(events, ElementsAre("accepted", "sent", "echoed", "server-eof", "sigterm"));
        EXPECT_GT(ticks, 0);
        EXPECT_EQ(kernel.deleteLater().queued(), 0u);
    }
    const std::string stopLine =
        "KERN::Kernel::handleArrivedSignals - setStillRunning(false) - (15 for pid=" +
        std::to_string(::getpid()) + ")";
    EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT, stopLine).size(), 1u);
    EXPECT_EQ(checks.count(), 0u);
}

// ---- a registered socket closed behind the loop's back ---------------------------------

// Registers its socket for reading and writing and then closes it without removing it.
class CarelessOwner : public NS_KERN::DescriptorInterface {
public:
    explicit CarelessOwner(NS_KERN::SOCKET fd) : d_fd(fd) {
        addReadFd(fd);
        addWriteFd(fd);
    }
    ~CarelessOwner() override {
        removeReadFd(d_fd);
        removeWriteFd(d_fd);
    }
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {}
    std::string descriptorName() const override { return "careless-owner"; }

private:
    NS_KERN::SOCKET d_fd;
};

class DatagramReader : public NS_KERN::DescriptorInterface {
public:
    explicit DatagramReader(NS_CORE::SmartSocket socket) : d_socket(std::move(socket)) {
        addReadFd(d_socket.get());
    }
    ~DatagramReader() override { removeReadFd(d_socket.get()); }
    void handleDescriptor(NS_KERN::SOCKET, std::int32_t) override {
        char buffer[16];
        if (d_socket.recv(buffer, sizeof(buffer), 0) > 0) ++d_datagrams;
    }
    NS_CORE::SmartSocket d_socket;
    int d_datagrams = 0;
};

// The real wait, counting its failures; gives up after many so that a loop that spins ends.
class CountingKernel : public StdKernel {
public:
    CountingKernel() : StdKernel(0, nullptr) { setInstallSignals(false); }
    int d_failed_waits = 0;

protected:
    int waitForEvents(NS_PLATFORM::FdSet* r, NS_PLATFORM::FdSet* w, NS_PLATFORM::FdSet* e,
                      const timeval* timeout) override {
        const int result = StdKernel::waitForEvents(r, w, e, timeout);
        if (result < 0 && ++d_failed_waits >= 1000) stop();
        return result;
    }
};

// The closed handle is reported once (with its owner's name) though it sat in two sets, the
// pass goes on (a datagram waiting on a healthy socket is read in it) and timers keep firing.
TEST(ClosedSocketTest, LoopDropsTheHandleAndTimersKeepFiring) {
    NS_CORE::AssertCapture checks;
    CountingKernel kernel;
    {
        NS_CORE::SmartSocket healthy;
        ASSERT_TRUE(healthy.create(SOCK_DGRAM, 0));
        ASSERT_TRUE(healthy.handleBindToPort(0, htonl(INADDR_LOOPBACK)));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(healthy.localPort()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        DatagramReader reader(std::move(healthy));
        NS_CORE::SmartSocket sender;
        ASSERT_TRUE(sender.create(SOCK_DGRAM, 0));

        // Nothing opens a descriptor from here on, so the closed value stays unused.
        const NS_KERN::SOCKET doomedFd = NS_PLATFORM::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(doomedFd, NS_PLATFORM::INVALID_SOCKET);
        CarelessOwner careless(doomedFd);
        NS_PLATFORM::closesocket(doomedFd);
        ASSERT_EQ(NS_PLATFORM::sendto(sender.get(), "x", 1, 0,
                                      reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  1);

        int ticks = 0;
        NS_KERN::RepeatTimer ticker("closed:1");
        ticker.d_callback = [&] {
            if (++ticks == 5) kernel.setStillRunning(false);
            return true;
        };
        ticker.start(1);
        EXPECT_TRUE(kernel.run());
        // An overdue 1 ms timer may fire once more in the pass that stops the loop.
        EXPECT_GE(ticks, 5);
        EXPECT_EQ(kernel.d_failed_waits, 1);
        EXPECT_EQ(reader.d_datagrams, 1);
        ASSERT_EQ(checks.count(), 1u);
        EXPECT_EQ(checks.reports()[0].message,
                  "socket " + std::to_string(doomedFd) +
                      " of careless-owner is not open: " + "dropped from the wait");
    }
    EXPECT_EQ(checks.count(), 1u);  // the owner's own removal afterwards is no fault
}

}  // namespace
