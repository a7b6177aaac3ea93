/*
 * Runs the UDP endpoint on a real standard kernel loop with loopback sockets. The fixture owns the
 * kernel, an assertion capture, a fail-safe timer that ends run() after 10 seconds, and a sender
 * socket bound to a kernel-chosen loopback port. Each test queues datagrams, then runs the loop
 * until the recording owner's callback calls stop(). The recording owner stores every datagram
 * with its endpoint and its sender as text. Tests also compare the kernel's read-set size before
 * and after init, a failed bind and deletion.
 */
#include "com_udp4io.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_udp4socket.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"

namespace {

using NS_COM::Udp4Io;
using NS_COM::Udp4IoOwner;

// The comma expression calls MasterLogger::instance() during static initialisation, before any
// test runs; the stored value is only ever true.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);
// Network byte order, as both init and Udp4Socket::sendTo take the address.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class RecordingOwner : public Udp4IoOwner {
public:
    // Copies the bytes and the sender text out of the callback, so the records stay valid after
    // the buffer is gone and even after the endpoint is deleted.
    struct Datagram {
        Udp4Io* endpoint;
        std::string sender;
        std::string bytes;
    };
    void handleDatagram(Udp4Io* endpoint, const NS_CORE::SocketAddr& sender,
                        GUniqueBuf data) override {
        d_datagrams.push_back(
            {endpoint, sender.toString(), std::string(data.chars(), data.size())});
        // Runs after the record is pushed, so the callback sees a count that includes this
        // datagram and may delete the endpoint or stop the loop.
        if (d_on_datagram) d_on_datagram(endpoint);
    }
    std::vector<Datagram> d_datagrams;
    std::function<void(Udp4Io*)> d_on_datagram;
};

class Udp4IoTest : public ::testing::Test {
protected:
    Udp4IoTest() {
        d_kernel.setInstallSignals(false);
        // Without this, a datagram that never arrives would block run() for good; here the loop
        // ends and run() fails the test instead.
        d_failsafe.d_callback = [this] {
            d_timed_out = true;
            d_kernel.setStillRunning(false);
        };
        // Port 0 lets the kernel choose; senderText() reads that port back to match the sender
        // address each datagram reports.
        EXPECT_TRUE(d_sender.open(0, 0, kLoopback));
    }
    void run() {
        // Armed fresh for each run and stopped afterwards, so a later run in the same test gets
        // its full 10 seconds.
        d_failsafe.start(10000);
        d_kernel.run();
        d_failsafe.stop();
        EXPECT_FALSE(d_timed_out) << "the loop was ended by the fail-safe timer";
    }
    void stop() { d_kernel.setStillRunning(false); }
    void sendTo(const Udp4Io& endpoint, const std::string& bytes) {
        ASSERT_TRUE(d_sender.sendTo(GBufView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             static_cast<std::int32_t>(bytes.size())),
                                    kLoopback, endpoint.port()));
    }
    // Sends an empty datagram the plain way: sendTo refuses empty views.
    void sendEmpty(const Udp4Io& endpoint) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(endpoint.port()));
        to.sin_addr.s_addr = kLoopback;
        // The cast reaches the base class's sendTo, which takes a pointer, a length, flags and an
        // address; the expected result is 0 bytes sent.
        ASSERT_EQ(static_cast<NS_CORE::Socket&>(d_sender).sendTo("", 0, 0, to), 0);
    }
    std::string senderText() const { return "127.0.0.1:" + std::to_string(d_sender.port()); }
    std::size_t readSetSize() { return d_kernel.descriptors().readSet().size(); }

    NS_CORE::AssertCapture d_checks;
    NS_KERN::StdKernel d_kernel{0, nullptr};
    NS_KERN::SingleShotTimer d_failsafe{"udp4iotest:1"};
    bool d_timed_out = false;
    NS_CORE::Udp4Socket d_sender;
};

TEST_F(Udp4IoTest, DatagramsReachTheOwnerOneCallEach) {
    RecordingOwner owner;
    Udp4Io endpoint(&owner);
    ASSERT_TRUE(endpoint.initLoopback(0, 0));
    ASSERT_GT(endpoint.port(), 0);
    // All three datagrams wait in the endpoint's receive buffer until run() starts the loop; the
    // text "stop" has no effect, only the count in the callback ends the loop.
    sendTo(endpoint, "stop");
    sendEmpty(endpoint);  // an empty datagram is still a datagram
    sendTo(endpoint, std::string(10240, 'z'));
    owner.d_on_datagram = [&](Udp4Io*) {
        // Stops on the third call; if fewer datagrams ever arrive, the fail-safe ends the loop.
        if (owner.d_datagrams.size() == 3) stop();
    };
    run();
    ASSERT_EQ(owner.d_datagrams.size(), 3u);
    EXPECT_EQ(owner.d_datagrams[0].bytes, "stop");
    EXPECT_EQ(owner.d_datagrams[1].bytes, "");
    EXPECT_EQ(owner.d_datagrams[2].bytes, std::string(10240, 'z'));
    for (const auto& d : owner.d_datagrams) {
        EXPECT_EQ(d.sender, senderText());
        EXPECT_EQ(d.endpoint, &endpoint);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(Udp4IoTest, ClosedOwnerReceivesNothingAndTheEndpointStaysRegistered) {
    RecordingOwner owner;
    Udp4Io endpoint(&owner);
    ASSERT_TRUE(endpoint.initLoopback(0, 0));
    endpoint.setOwner(nullptr);
    sendTo(endpoint, "dropped");
    // The loop's first pass reads the datagram while nobody listens; its zero timer then
    // gives the endpoint an owner again and sends another. Only that one arrives: the first
    // was consumed, not kept back, and the endpoint is still watched.
    NS_KERN::SingleShotTimer reopen("udp4iotest:2");
    reopen.d_callback = [&] {
        EXPECT_TRUE(owner.d_datagrams.empty());
        endpoint.setOwner(&owner);
        sendTo(endpoint, "kept");
    };
    reopen.start(0);
    owner.d_on_datagram = [&](Udp4Io*) { stop(); };
    run();
    ASSERT_EQ(owner.d_datagrams.size(), 1u);
    EXPECT_EQ(owner.d_datagrams[0].bytes, "kept");
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(Udp4IoTest, PortInUseFailsAndRegistersNothing) {
    NS_CORE::testing::LogRecorder recorder;
    NS_CORE::Udp4Socket holder;
    ASSERT_TRUE(holder.open(0, 0, kLoopback));
    RecordingOwner owner;
    Udp4Io endpoint(&owner);
    const std::size_t before = readSetSize();
    // The holder already owns this port, so the bind fails. The endpoint still has its default
    // socket, which reads as closed with port -1, and nothing joins the read set.
    EXPECT_FALSE(endpoint.initLoopback(0, holder.port()));
    EXPECT_FALSE(endpoint.isOpen());
    EXPECT_EQ(endpoint.port(), -1);
    EXPECT_EQ(readSetSize(), before);
    EXPECT_THAT(recorder.matching(NS_CORE::LOG_WARN, "COM::Udp4Io::init"),
                ::testing::ElementsAre("COM::Udp4Io::init - failed to init for port " +
                                       std::to_string(holder.port())));
}

TEST_F(Udp4IoTest, SecondInitIsReportedAndReplacesTheRegistration) {
    RecordingOwner owner;
    Udp4Io endpoint(&owner);
    const std::size_t before = readSetSize();
    ASSERT_TRUE(endpoint.initLoopback(0, 0));
    const int firstPort = endpoint.port();
    // Reported once as already open, yet init goes on and replaces the socket.
    ASSERT_TRUE(endpoint.initLoopback(0, 0));
    ASSERT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].message,
              "already open (port=" + std::to_string(firstPort) + ")");
    EXPECT_NE(endpoint.port(), firstPort);
    // Only the new socket is watched: a closed handle left in the set would break every select.
    ASSERT_EQ(readSetSize(), before + 1);
    sendTo(endpoint, "after");
    owner.d_on_datagram = [&](Udp4Io*) { stop(); };
    run();
    ASSERT_EQ(owner.d_datagrams.size(), 1u);
    EXPECT_EQ(owner.d_datagrams[0].bytes, "after");
}

TEST_F(Udp4IoTest, OwnerMayDestroyTheEndpointFromItsCallback) {
    RecordingOwner owner;
    auto* endpoint = new Udp4Io(&owner);
    ASSERT_TRUE(endpoint->initLoopback(0, 0));
    // Counts the endpoint's socket; deleting the endpoint inside the callback must take it out of
    // the read set.
    const std::size_t registered = readSetSize();
    sendTo(*endpoint, "bye");
    owner.d_on_datagram = [&](Udp4Io* e) {
        delete e;
        stop();
    };
    run();
    ASSERT_EQ(owner.d_datagrams.size(), 1u);
    EXPECT_EQ(readSetSize(), registered - 1);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(Udp4IoTest, OnlyReadEventsAreHandled) {
    RecordingOwner owner;
    Udp4Io endpoint(&owner);
    ASSERT_TRUE(endpoint.initLoopback(0, 0));
    sendTo(endpoint, "x");
    // Any type other than the read event is reported once and returns before receiving anything.
    endpoint.handleDescriptor(endpoint.socket().fd(), 2);
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_TRUE(owner.d_datagrams.empty());
    endpoint.handleDescriptor(endpoint.socket().fd(), 1);  // the datagram was left where it was
    ASSERT_EQ(owner.d_datagrams.size(), 1u);
    EXPECT_EQ(owner.d_datagrams[0].bytes, "x");
}

}  // namespace
