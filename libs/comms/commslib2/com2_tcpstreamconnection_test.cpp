/*
 * Drives TcpStreamConnection over real connected loopback socket pairs, each test inside one
 * StdKernel loop. A RecordingOwner logs every callback and runs the test's lambda inside it, which
 * re-arms a read, queues more data, deletes the stream or ends the loop. The fixture's fail-safe
 * timer ends a loop that never gets the event it waits for, so a test fails instead of hanging.
 * AssertCapture collects check reports, and most tests expect none at all. Several tests also call
 * handleSocketEvent and writeToSocket directly to reach paths the loop rarely takes.
 */
#include "com2_tcpstreamconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "com2_testowner.h"
#include "core_assert.h"
#include "core_smartsocket.h"
#include "core_testlog.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"

namespace {

using NS_COM2::StreamConnection;
using NS_COM2::TcpStreamConnection;
using NS_COM2::testing::RecordingOwner;
using NS_KERN::SocketEvent;
using Kind = RecordingOwner::Kind;

// Calls MasterLogger::instance() during static initialization, so the logger exists before any
// test body runs. The comma expression only makes the constant true.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// Builds an IPv4 address with the port converted to network byte order. The rest of the struct is
// zeroed by the value-initialization.
sockaddr_in address(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A connected loopback pair: [0] the accepted end, [1] the connecting end.
struct TcpPair {
    NS_CORE::SmartSocket accepted;
    NS_CORE::SmartSocket connecting;
    sockaddr_in peer{};  // the connecting end as the accepted end sees it
};

// rcvbuf applies to the connecting end before it connects, so the advertised window is small.
TcpPair makePair(int rcvbuf = 0) {
    TcpPair pair;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = address("127.0.0.1", 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect so the small buffer is in force when the connection's receive window is
    // first advertised.
    if (rcvbuf > 0) ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    length = sizeof pair.peer;
    const int server = ::accept(listener, reinterpret_cast<sockaddr*>(&pair.peer), &length);
    EXPECT_GE(server, 0);
    ::close(listener);
    pair.accepted = NS_CORE::SmartSocket(server);
    pair.connecting = NS_CORE::SmartSocket(client);
    return pair;
}

void setSendBuffer(const NS_CORE::SmartSocket& s, int bytes) {
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Byte i is (7i + i/251 + seed) mod 256, e.g. seed 1: i=0 gives 1 and i=251 gives 1759 mod 256
    // = 223. 7·256 is a multiple of 256, so i/251 is what makes bytes 256 apart differ, and a
    // block shifted by 256 bytes fails the comparison.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xFF);
    return s;
}

GConstBuf buf(const std::string& s) {
    // Views the string's bytes without owning them, with the size narrowed to the 32-bit length
    // GConstBuf takes.
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

// Matches a report's message exactly, not by substring.
bool hasReport(const NS_CORE::AssertCapture& checks, const std::string& message) {
    for (const auto& r : checks.reports())
        if (r.message == message) return true;
    return false;
}

// Each test runs a real kernel loop; a fail-safe timer ends a loop that would otherwise wait
// for an event that never comes, and the test then fails on its expectations.
class TcpStreamTest : public ::testing::Test {
protected:
    TcpStreamTest() {
        d_kernel.setInstallSignals(false);
        // Stops the same loop that stop() stops, but records that it did, and run() turns that
        // into a failure.
        d_failsafe.d_callback = [this] {
            d_timed_out = true;
            d_kernel.setStillRunning(false);
        };
    }
    // The timer is armed only around the loop and stopped after it, so a loop that ended by itself
    // leaves d_timed_out false.
    void run() {
        d_failsafe.start(10000);
        d_kernel.run();
        d_failsafe.stop();
        EXPECT_FALSE(d_timed_out) << "the loop was ended by the fail-safe timer";
    }
    void stop() { d_kernel.setStillRunning(false); }

    NS_CORE::AssertCapture d_checks;
    NS_KERN::StdKernel d_kernel{0, nullptr};
    NS_KERN::SingleShotTimer d_failsafe{"tcpstreamtest:1"};
    bool d_timed_out = false;
};

TEST_F(TcpStreamTest, PartialWritesRetryAndEverythingArrivesInOrder) {
    // A 4096-byte receive window on the reader and a 4096-byte send buffer on the writer make the
    // 300002 bytes queued below leave in many partial writes.
    TcpPair pair = makePair(4096);
    setSendBuffer(pair.accepted, 4096);
    RecordingOwner writerOwner;
    RecordingOwner readerOwner;
    TcpStreamConnection writer(&writerOwner, std::move(pair.accepted), pair.peer);
    TcpStreamConnection reader(&readerOwner, std::move(pair.connecting), pair.peer);

    const std::vector<std::string> parts = {pattern(200000, 1), pattern(1, 2), pattern(100001, 3)};
    std::string all;
    for (const auto& p : parts) all += p;
    std::vector<std::int32_t> frontSizes;
    // Records the writer's front segment size at each delivery, then re-arms the read until every
    // byte has arrived.
    readerOwner.d_on_received = [&](StreamConnection* s) {
        frontSizes.push_back(writer.frontSize());
        if (readerOwner.receivedBytes().size() >= all.size())
            stop();
        else
            s->waitFor(65536, 1);
    };
    for (const auto& p : parts) ASSERT_TRUE(writer.send(buf(p)));
    EXPECT_TRUE(writer.writeInterest());
    ASSERT_TRUE(reader.waitFor(65536, 1));
    EXPECT_TRUE(reader.readInterest());
    run();

    EXPECT_TRUE(readerOwner.receivedBytes() == all) << "bytes lost, duplicated or reordered";
    EXPECT_EQ(writer.bytesSent(), all.size());
    EXPECT_EQ(reader.bytesReceived(), all.size());
    EXPECT_EQ(writer.pending(), 0);
    EXPECT_EQ(writerOwner.count(Kind::Sent), 1);  // threshold 0: once, when all had left
    EXPECT_FALSE(writer.writeInterest());
    // A front segment seen at a size that is none of the sizes handed over was narrowed by a
    // partial write.
    bool narrowed = false;
    // 0 means nothing was queued, and 200000, 1 and 100001 are whole segments. Any other size
    // proves a partial write left the rest of a segment queued.
    for (std::int32_t size : frontSizes)
        narrowed |= size != 0 && size != 200000 && size != 1 && size != 100001;
    EXPECT_TRUE(narrowed);
    EXPECT_TRUE(writer.checkConsistency());
    EXPECT_TRUE(reader.checkConsistency());
    EXPECT_EQ(d_checks.count(), 0u);
}

// Buffers queued together leave together: one write takes up to kMaxGather of them, whole, in
// order; the next write the rest.
TEST_F(TcpStreamTest, QueuedBuffersLeaveInOneGatheredWrite) {
    TcpPair pair = makePair();
    RecordingOwner writerOwner;
    RecordingOwner readerOwner;
    TcpStreamConnection writer(&writerOwner, std::move(pair.accepted), pair.peer);
    TcpStreamConnection reader(&readerOwner, std::move(pair.connecting), pair.peer);
    // 200 buffers of 100 to 299 bytes. The first write takes the first 128 (100..227 bytes, 20928
    // in all), and the remaining 72 stay queued.
    constexpr int kBuffers = TcpStreamConnection::kMaxGather + 72;
    std::string all;
    for (int i = 0; i < kBuffers; ++i) {
        const std::string part =
            pattern(100 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        all += part;
        ASSERT_TRUE(writer.send(buf(part)));
    }
    // Called directly, outside the loop, so each call is exactly one gathered write.
    writer.writeToSocket();
    EXPECT_EQ(writer.queuedBuffers(), 72u);
    // No Sent callback while buffers remain queued; it comes only after the second write empties
    // the queue.
    EXPECT_EQ(writerOwner.count(Kind::Sent), 0);
    EXPECT_TRUE(writer.writeInterest());
    writer.writeToSocket();
    EXPECT_EQ(writer.queuedBuffers(), 0u);
    EXPECT_EQ(writer.pending(), 0);
    EXPECT_EQ(writerOwner.count(Kind::Sent), 1);
    EXPECT_FALSE(writer.writeInterest());

    readerOwner.d_on_received = [&](StreamConnection* s) {
        if (readerOwner.receivedBytes().size() >= all.size())
            stop();
        else
            s->waitFor(65536, 1);
    };
    ASSERT_TRUE(reader.waitFor(65536, 1));
    run();
    EXPECT_TRUE(readerOwner.receivedBytes() == all) << "bytes lost, duplicated or reordered";
    EXPECT_EQ(d_checks.count(), 0u);
}

// Nagle's algorithm is off on both ends: a small write never waits for the peer's delayed
// acknowledgement of the one before.
TEST_F(TcpStreamTest, SocketsSendWithoutDelay) {
    TcpPair pair = makePair();
    // The raw descriptors are kept before the sockets move into the streams, so getsockopt can
    // still reach them.
    const int accepted = pair.accepted.get(), connecting = pair.connecting.get();
    RecordingOwner owner;
    TcpStreamConnection a(&owner, std::move(pair.accepted), pair.peer);
    TcpStreamConnection b(&owner, std::move(pair.connecting), pair.peer);
    for (int fd : {accepted, connecting}) {
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        EXPECT_NE(value, 0) << fd;
    }
    // Switches Nagle back on for one end, and the read-back below confirms the option really
    // changed.
    EXPECT_TRUE(a.setNoDelay(false));
    int value = 1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(TcpStreamTest, PeerClosingGivesLinkDownDisconnected) {
    TcpPair pair = makePair();
    RecordingOwner owner;
    // On the heap because the down callback hands the stream to the kernel's delete-later list. It
    // cannot be deleted there, since it is still on the call stack.
    auto* stream = new TcpStreamConnection(&owner, std::move(pair.accepted), pair.peer);
    bool socketOpenAfterDown = false;
    bool watchedAfterDown = true;
    owner.d_on_down = [&](StreamConnection* s) {
        auto* tcp = static_cast<TcpStreamConnection*>(s);
        socketOpenAfterDown = tcp->isSocketOpen();
        watchedAfterDown = tcp->readInterest() || tcp->writeInterest();
        // The owner is detached before the stream is queued for deletion.
        s->clearOwner();
        d_kernel.deleteLater().add(s);
        stop();
    };
    ASSERT_TRUE(stream->waitFor(100, 10));
    // The peer's orderly close makes the watched socket readable with end of file, which is
    // reported as "disconnected".
    pair.connecting.close();
    run();

    ASSERT_EQ(owner.count(Kind::Down), 1);
    EXPECT_EQ(owner.last(Kind::Down)->status, 900);
    EXPECT_EQ(owner.last(Kind::Down)->reason, "disconnected");
    EXPECT_EQ(owner.count(Kind::Received), 0);
    EXPECT_TRUE(socketOpenAfterDown);  // closed only when the stream is destroyed
    EXPECT_FALSE(watchedAfterDown);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TcpStreamTest, PeerResetGivesReadError) {
    TcpPair pair = makePair();
    RecordingOwner owner;
    TcpStreamConnection stream(&owner, std::move(pair.accepted), pair.peer);
    owner.d_on_down = [&](StreamConnection*) { stop(); };
    ASSERT_TRUE(stream.waitFor(100, 1));
    // Linger on with a zero timeout makes close reset the connection instead of ending it
    // normally, so the pending read fails.
    const linger abort{1, 0};
    ::setsockopt(pair.connecting.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.connecting.close();
    run();

    ASSERT_EQ(owner.count(Kind::Down), 1);
    EXPECT_EQ(owner.last(Kind::Down)->status, 900);
    EXPECT_EQ(owner.last(Kind::Down)->reason,
              "read error 108");  // ECONNRESET in the runtime's numbering
    EXPECT_TRUE(stream.checkConsistency());
}

// SIGPIPE is put back to its default action, which would end the test program: writing on to
// a peer that went away must end the stream with a write error instead.
TEST_F(TcpStreamTest, WritingToAClosedPeerEndsTheStreamWithoutSigpipe) {
    // SIGPIPE is reset to its default action, and the old action is kept so it can be restored
    // after the loop.
    struct sigaction previous {};
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    ::sigaction(SIGPIPE, &dflt, &previous);

    TcpPair pair = makePair();
    RecordingOwner owner;
    TcpStreamConnection stream(&owner, std::move(pair.accepted), pair.peer);
    const std::string chunk = pattern(65536, 9);
    // Each Sent callback queues another 64 KiB, so writing goes on until the closed peer makes a
    // write fail.
    owner.d_on_sent = [&](StreamConnection* s) { s->send(buf(chunk)); };
    owner.d_on_down = [&](StreamConnection*) { stop(); };
    pair.connecting.close();
    // Queued after the peer has closed, so a write fails after the peer answers with a reset.
    ASSERT_TRUE(stream.send(buf(chunk)));
    run();
    ::sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_EQ(owner.count(Kind::Down), 1);
    EXPECT_EQ(owner.last(Kind::Down)->status, 900);
    EXPECT_EQ(owner.last(Kind::Down)->reason, "write error 108");
    EXPECT_EQ(stream.pending(), 0);
}

TEST_F(TcpStreamTest, OwnerDeletingTheStreamInsideReceiveIsReportedAndSurvived) {
    TcpPair pair = makePair();
    RecordingOwner owner;
    auto* stream = new TcpStreamConnection(&owner, std::move(pair.accepted), pair.peer);
    // Deletes the stream from inside its own receive callback. The test then expects the stream to
    // report "deleted in callback" rather than crash.
    owner.d_on_received = [&](StreamConnection* s) {
        delete s;
        stop();
    };
    ASSERT_TRUE(stream->waitFor(100, 1));
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in the test itself.
    ASSERT_EQ(::send(pair.connecting.get(), "hello", 5, MSG_NOSIGNAL), 5);
    run();
    EXPECT_EQ(owner.receivedBytes(), "hello");
    EXPECT_TRUE(hasReport(d_checks, "deleted in callback"));
}

TEST_F(TcpStreamTest, ReadinessEventsOutsideTheNormalPath) {
    TcpPair pair = makePair();
    RecordingOwner owner;
    TcpStreamConnection stream(&owner, std::move(pair.accepted), pair.peer);
    // A new stream watches neither direction until something is queued or a read buffer is lent.
    EXPECT_FALSE(stream.readInterest());
    EXPECT_FALSE(stream.writeInterest());
    ASSERT_EQ(::send(pair.connecting.get(), "abc", 3, MSG_NOSIGNAL), 3);

    // Readable with nothing lent: reading is switched off and nothing is taken.
    stream.handleSocketEvent(SocketEvent::Read);
    EXPECT_FALSE(stream.readInterest());
    EXPECT_EQ(stream.bytesReceived(), 0u);
    ASSERT_TRUE(stream.waitFor(10, 1));
    EXPECT_TRUE(stream.readInterest());
    stream.handleSocketEvent(SocketEvent::Read);
    EXPECT_EQ(owner.receivedBytes(), "abc");

    // Readable with nothing there: would-block is logged and changes nothing.
    {
        // Scoped so that only the warnings raised by this one readable event are recorded.
        NS_CORE::testing::LogRecorder recorder;
        ASSERT_TRUE(stream.waitFor(10, 1));
        stream.handleSocketEvent(SocketEvent::Read);
        EXPECT_THAT(recorder.matching(NS_CORE::LOG_WARN, "would block"),
                    ::testing::ElementsAre(
                        "COM2::TcpStreamConnection::readFromSocket - read would block (WIN32)"));
    }
    EXPECT_TRUE(stream.isUp());
    EXPECT_TRUE(stream.readInterest());
    EXPECT_TRUE(stream.checkConsistency());

    // Writable with nothing queued: writing is switched off.
    stream.handleSocketEvent(SocketEvent::Write);
    EXPECT_FALSE(stream.writeInterest());
    EXPECT_EQ(d_checks.count(), 0u);

    // An exception event ends the stream; later events are refused.
    stream.handleSocketEvent(SocketEvent::Exception);
    ASSERT_EQ(owner.count(Kind::Down), 1);
    EXPECT_EQ(owner.last(Kind::Down)->reason, "exception");
    EXPECT_EQ(d_checks.count(), 1u);
    stream.handleSocketEvent(SocketEvent::Read);
    EXPECT_EQ(d_checks.count(), 2u);
    EXPECT_EQ(owner.d_events.size(), 2u);
    EXPECT_TRUE(stream.checkConsistency());
}

// Moving a stream between kernel threads: detach drops its registrations, attach restores them.
TEST_F(TcpStreamTest, DetachAndAttachCarryTheSocketInterests) {
    TcpPair pair = makePair();
    RecordingOwner owner;
    TcpStreamConnection stream(&owner, std::move(pair.accepted), pair.peer);
    // Baseline sizes are taken first because the kernel may already watch descriptors of its own.
    // Each interest should add exactly one entry.
    auto& sets = d_kernel.descriptors();
    const std::size_t reads = sets.readSet().size();
    const std::size_t writes = sets.writeSet().size();
    // Queuing data turns on write interest, and lending a buffer turns on read interest.
    ASSERT_TRUE(stream.send(buf("queued")));
    ASSERT_TRUE(stream.waitFor(10, 1));
    ASSERT_EQ(sets.readSet().size(), reads + 1);
    ASSERT_EQ(sets.writeSet().size(), writes + 1);
    stream.detach();
    EXPECT_TRUE(stream.isDetached());
    EXPECT_EQ(sets.readSet().size(), reads);
    EXPECT_EQ(sets.writeSet().size(), writes);
    stream.attach();
    EXPECT_EQ(sets.readSet().size(), reads + 1);
    EXPECT_EQ(sets.writeSet().size(), writes + 1);
    EXPECT_TRUE(stream.checkConsistency());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TcpStreamTest, ClosedSocketIsRefusedAtConstruction) {
    RecordingOwner owner;
    try {
        // A default SmartSocket holds no descriptor, so construction throws and one check report
        // is expected. The owner hears nothing.
        TcpStreamConnection stream(&owner, NS_CORE::SmartSocket(), address("127.0.0.1", 1));
        FAIL() << "constructed on a closed socket";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "COM2:TcpStreamConnection - empty");
    }
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_TRUE(owner.d_events.empty());
}

TEST_F(TcpStreamTest, PeerAddressNamesTheStream) {
    // The socket is created but never connected: the name and properties come only from the
    // address passed in.
    NS_CORE::SmartSocket socket;
    ASSERT_TRUE(socket.create(SOCK_STREAM, 0));
    RecordingOwner owner;
    TcpStreamConnection stream(&owner, std::move(socket), address("127.1.2.3", 34001));
    EXPECT_EQ(stream.toString(), "127.1.2.3:34001");
    EXPECT_EQ(stream.property("tcp/ip"), "127.1.2.3");
    EXPECT_EQ(stream.property("tcp/port"), "34001");
    EXPECT_EQ(stream.property("stream/type"), "tcp");
    // An unknown property name gives an empty string.
    EXPECT_EQ(stream.property("tcp/other"), "");
    std::set<std::string> names;
    stream.properties(names);
    EXPECT_EQ(names, (std::set<std::string>{"stream/type", "tcp/ip", "tcp/port"}));
}

}  // namespace
