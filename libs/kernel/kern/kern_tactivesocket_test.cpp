/*
 * Tests TActiveSocket against a StdDescriptorManager on the test thread, counting reports through
 * AssertCapture. The cases cover one registration per set, refusal of invalid events and of a
 * missing socket, the mapping of readiness types to events, and socket replacement. They also
 * cover destruction from inside a callback, moving to another thread and a callback that throws.
 * The fixture records every delivered event in d_events.
 */
#include "kern_tactivesocket.h"

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_smartsocket.h"
#include "kern_stddescriptormanager.h"

namespace {

using NS_KERN::SocketEvent;
using NS_KERN::TActiveSocket;

// Each call opens a UDP socket; a failed create is an expectation failure, and the closed socket
// is still returned.
NS_CORE::SmartSocket udpSocket() {
    NS_CORE::SmartSocket s;
    EXPECT_TRUE(s.create(SOCK_DGRAM, 0));
    return s;
}

class TActiveSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before setSocket, whose check requires a callable to be present.
        d_socket.setFunc([this](SocketEvent e) { d_events.push_back(e); });
        d_socket.setSocket(udpSocket());
        d_fd = d_socket.tracked().fd;
        ASSERT_NE(d_fd, -1);
    }
    NS_CORE::AssertCapture d_checks;
    // Declared before d_socket, so the socket object is destroyed first, while the manager it
    // registers with still exists.
    NS_KERN::StdDescriptorManager d_manager;
    TActiveSocket d_socket;
    NS_KERN::SOCKET d_fd = -1;
    std::vector<SocketEvent> d_events;
};

TEST_F(TActiveSocketTest, EnableAndDisableKeepOneRegistrationPerSet) {
    d_socket.enable(SocketEvent::Read);
    d_socket.enable(SocketEvent::Read);
    // Disabling Write, which was never enabled, does nothing and makes no report.
    d_socket.disable(SocketEvent::Write);
    EXPECT_TRUE(d_socket.isWaitingOnRead());
    EXPECT_FALSE(d_socket.isWaitingOnWrite());
    EXPECT_EQ(d_manager.readSet().size(), 1u);
    EXPECT_EQ(d_manager.writeSet().size(), 0u);
    d_socket.enable(SocketEvent::Exception);
    d_socket.enable(SocketEvent::Write);
    d_socket.disableAll();
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_TRUE(d_manager.writeSet().empty());
    EXPECT_TRUE(d_manager.exceptionSet().empty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TActiveSocketTest, InvalidEventsAreReportedAndRegisterNothing) {
    for (int value : {0, 4}) {
        const auto event = static_cast<SocketEvent>(value);
        d_socket.enable(event);
        d_socket.disable(event);
        EXPECT_FALSE(d_socket.isWaitingOn(event));
        d_socket.handleDescriptor(d_fd, value);
    }
    // 8 = two values times four reports each, from enable, disable, isWaitingOn and
    // handleDescriptor.
    EXPECT_EQ(d_checks.count(), 8u);
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_TRUE(d_events.empty());
}

TEST_F(TActiveSocketTest, ReadinessBecomesEventsOfTheSameKind) {
    // Types 1, 2 and 3 must come out as Read, Write and Exception, in that order.
    for (int type : {1, 2, 3}) d_socket.handleDescriptor(d_fd, type);
    EXPECT_THAT(d_events, ::testing::ElementsAre(SocketEvent::Read, SocketEvent::Write,
                                                 SocketEvent::Exception));
}

TEST_F(TActiveSocketTest, NewSocketReplacesTheOldOneAndItsRegistrations) {
    d_socket.enable(SocketEvent::Read);
    d_socket.enable(SocketEvent::Write);
    NS_CORE::SmartSocket next = udpSocket();
    const NS_KERN::SOCKET nextFd = next.get();
    d_socket.setSocket(std::move(next));
    // The moved-from SmartSocket is left closed.
    EXPECT_FALSE(next.isOpen());
    EXPECT_EQ(d_socket.tracked().fd, nextFd);
    EXPECT_FALSE(d_socket.isWaitingOnRead());
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_TRUE(d_manager.writeSet().empty());
}

TEST_F(TActiveSocketTest, WithoutSocketEverythingIsReported) {
    // No callable and no socket; setSocket is never called, so its callable check does not arise.
    TActiveSocket empty;
    empty.enable(SocketEvent::Read);
    empty.disable(SocketEvent::Read);
    empty.disableAll();
    EXPECT_FALSE(empty.isWaitingOnRead());
    // Four reports: enable, disable and disableAll see fd -1, and so does isWaitingOn behind
    // isWaitingOnRead.
    EXPECT_EQ(d_checks.count(), 4u);
    // usable() passes, but the missing callable is reported and nothing is called.
    empty.handleDescriptor(3, 1);  // no callback
    EXPECT_EQ(d_checks.count(), 5u);
}

TEST_F(TActiveSocketTest, CallbackMayDestroyTheSocketObject) {
    // Allocated on the heap so that the callback itself can delete it.
    auto* doomed = new TActiveSocket();
    int calls = 0;
    doomed->setFunc([doomed, &calls](SocketEvent) {
        delete doomed;
        ++calls;  // the captures outlive the object
    });
    doomed->setSocket(udpSocket());
    doomed->enable(SocketEvent::Read);
    const NS_KERN::SOCKET fd = doomed->tracked().fd;
    NS_PLATFORM::FdSet ready;
    NS_PLATFORM::fdZero(&ready);
    NS_PLATFORM::fdSet(fd, &ready);
    d_manager.markWaited();
    d_manager.readSet().dispatch(ready);
    EXPECT_EQ(calls, 1);
    // The deleted object's registration has left the read set.
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TActiveSocketTest, MovesToAnotherKernelThreadWithItsInterests) {
    d_socket.enable(SocketEvent::Read);
    d_socket.enable(SocketEvent::Write);
    d_socket.detach();
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_TRUE(d_manager.writeSet().empty());

    // Detached: uses are refused.
    d_socket.enable(SocketEvent::Read);
    d_socket.setFunc(nullptr);
    EXPECT_FALSE(d_socket.isWaitingOnRead());
    d_socket.detach();
    // Four reports: enable, setFunc, isWaitingOnRead and the second detach, all refused while
    // detached.
    EXPECT_EQ(d_checks.count(), 4u);
    d_checks.clear();

    std::thread other([&] {
        // The new thread's own manager, where attach registers the saved interests.
        NS_KERN::StdDescriptorManager otherManager;
        d_socket.attach();
        EXPECT_EQ(otherManager.readSet().handlerOf(d_fd), &d_socket);
        EXPECT_EQ(otherManager.writeSet().handlerOf(d_fd), &d_socket);
        EXPECT_TRUE(otherManager.exceptionSet().empty());
        // Drops the registrations before otherManager goes away at the end of the lambda.
        d_socket.disableAll();
    });
    other.join();
    EXPECT_EQ(d_checks.count(), 0u);
    // Owned by the other thread now.
    d_socket.enable(SocketEvent::Read);
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_TRUE(d_manager.readSet().empty());
}

// A callback that throws out of a dispatch pass: the exception reaches the loop's caller, the
// set is out of its dispatch, and the socket object keeps its callback, so the next readiness
// is delivered and replacing the socket is not mistaken for a call in progress.
TEST_F(TActiveSocketTest, ThrowingCallbackIsPutBack) {
    auto active = std::make_unique<TActiveSocket>();
    int calls = 0;
    active->setFunc([&](SocketEvent) {
        // Only the first call throws; the second readiness must still be delivered.
        if (++calls == 1) throw std::runtime_error("first call fails");
    });
    active->setSocket(udpSocket());
    active->enable(SocketEvent::Read);
    const NS_KERN::SOCKET fd = active->tracked().fd;
    NS_PLATFORM::FdSet ready;
    NS_PLATFORM::fdZero(&ready);
    NS_PLATFORM::fdSet(fd, &ready);
    d_manager.markWaited();
    EXPECT_THROW(d_manager.readSet().dispatch(ready), std::runtime_error);
    EXPECT_FALSE(d_manager.readSet().dispatching());
    d_manager.markWaited();
    d_manager.readSet().dispatch(ready);
    EXPECT_EQ(calls, 2);
    active->setSocket(udpSocket());
    // Destroying the object removes its remaining registration, which the next line checks.
    active.reset();
    EXPECT_TRUE(d_manager.readSet().empty());
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
