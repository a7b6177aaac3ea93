#include "com_tcpconnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "com_evppeer_testsupport.h"
#include "core_assert.h"
#include "core_socket.h"
#include "core_v2masterlogger.h"

namespace NS_COM {
namespace {

using namespace NS_COM::test;

const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

class RecordingOwner : public TcpConnection::Owner {
public:
    void handleConnectionUp(TcpConnection* con) override {
        ++d_ups;
        if (d_on_up) d_on_up(con);
    }
    void handleConnectionDown(TcpConnection* con, const std::string& name, std::int32_t error,
                              const std::string& reason) override {
        ++d_downs;
        d_name = name;
        d_error = error;
        d_reason = reason;
        d_state_at_down = con->state();
    }
    void handleData(TcpConnection*, GConstBuf data) override {
        d_received.append(data.chars(), static_cast<std::size_t>(data.size()));
    }
    void handleDataSent(TcpConnection*) override { ++d_sent; }
    void handleSendQueueBelow(TcpConnection*, std::uint64_t queued) override {
        d_below.push_back(queued);
    }
    void handleTransferCounts(TcpConnection*, std::uint32_t sent, std::uint32_t received) override {
        d_tx += sent;
        d_rx += received;
    }

    int d_ups = 0, d_downs = 0, d_sent = 0;
    std::string d_name, d_reason, d_received;
    std::int32_t d_error = -1;
    TcpConnection::State d_state_at_down = TcpConnection::State::Up;
    std::vector<std::uint64_t> d_below;
    std::uint64_t d_tx = 0, d_rx = 0;
    std::function<void(TcpConnection*)> d_on_up;
};

GConstBuf buf(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

// A loopback socket bound to a free port; listening when backlog >= 0.
struct LoopbackEndpoint {
    explicit LoopbackEndpoint(int backlog) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (backlog >= 0) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
    }
    ~LoopbackEndpoint() { ::close(fd); }
    // The next connection, waiting at most limitMs; -1 when none came.
    int accept(int limitMs = 10000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0) return -1;
        return ::accept(fd, nullptr, nullptr);
    }
    int fd;
    sockaddr_in address{};
};

// Bytes whose value depends on their position in the whole stream, so any loss, repeat or
// reordering shows.
std::string patternBytes(std::size_t from, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((from + i) * 131 + 7) >> 3);
    return out;
}

class TcpConnectionTest : public ::testing::Test {
protected:
    NS_CORE::AssertCapture d_checks;
    Loop d_loop;
    RecordingOwner d_owner;
};

TEST_F(TcpConnectionTest, ConnectDataBothWaysAndPeerClose) {
    LoopbackEndpoint listener(4);
    TcpConnection con(&d_owner, "to-listener");
    EXPECT_FALSE(con.send(buf("too early")));  // closed: refused with a report
    EXPECT_EQ(d_checks.count(), 1u);
    ASSERT_TRUE(con.connect(listener.address, 5000));
    EXPECT_EQ(con.state(), TcpConnection::State::Connecting);
    // Queued while connecting: written once up, in order, joined where small.
    std::string expected;
    for (std::size_t i = 1; i <= 40; ++i) {
        const std::string piece = patternBytes(expected.size(), i * 37);
        expected += piece;
        ASSERT_TRUE(con.send(buf(piece)));
    }
    std::string got, bye;
    std::atomic<bool> peerOk{false};
    PeerThread peer([&] {
        PeerSocket socket(listener.accept());
        if (!socket.readExact(got, expected.size())) return;
        if (!socket.writeAll("from the peer")) return;
        if (!socket.readExact(bye, 3)) return;
        peerOk = true;
    });
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_received == "from the peer"; }));
    EXPECT_EQ(d_owner.d_ups, 1);
    EXPECT_TRUE(con.isUp());
    EXPECT_EQ(got, expected);
    EXPECT_GE(d_owner.d_sent, 1);
    ASSERT_TRUE(con.send(buf("bye")));
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_downs == 1; }));
    peer.join();
    EXPECT_TRUE(peerOk);
    EXPECT_EQ(bye, "bye");
    EXPECT_EQ(d_owner.d_name, "to-listener");
    EXPECT_EQ(d_owner.d_error, 0);
    EXPECT_EQ(d_owner.d_reason, "closed");
    EXPECT_EQ(con.state(), TcpConnection::State::Closed);
    EXPECT_EQ(con.bytesSent(), expected.size() + 3);
    EXPECT_EQ(con.bytesReceived(), 13u);
    EXPECT_EQ(d_checks.count(), 1u);
}

TEST_F(TcpConnectionTest, RefusedConnectIsConnectFailed) {
    LoopbackEndpoint bound(-1);  // bound, not listening: the connect is refused
    TcpConnection con(&d_owner, "refused");
    ASSERT_TRUE(con.connect(bound.address, 5000));
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_downs == 1; }));
    EXPECT_EQ(d_owner.d_ups, 0);
    EXPECT_EQ(d_owner.d_reason, "connect failed");
    EXPECT_EQ(d_owner.d_error, NS_CORE::RT_ECONNREFUSED);
    EXPECT_EQ(d_owner.d_state_at_down, TcpConnection::State::Closed);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(TcpConnectionTest, ConnectToAListenerWithAFullBacklogTimesOut) {
    LoopbackEndpoint listener(0);
    // Fill the accept queue: connects complete until it is full; the next one hangs.
    std::vector<int> fillers;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address),
                  sizeof listener.address);
        fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;
    }
    if (!full) {
        for (int fd : fillers) ::close(fd);
        GTEST_SKIP() << "the loopback listener kept accepting connections into its queue";
    }
    TcpConnection con(&d_owner, "backlog");
    ASSERT_TRUE(con.connect(listener.address, 100));
    ASSERT_TRUE(d_loop.runUntil([&] { return d_owner.d_downs == 1; }));
    for (int fd : fillers) ::close(fd);
    EXPECT_EQ(d_owner.d_ups, 0);
    EXPECT_EQ(d_owner.d_reason, "timeout");
    EXPECT_EQ(d_owner.d_error, NS_CORE::RT_ETIMEDOUT);
    EXPECT_EQ(con.state(), TcpConnection::State::Closed);
    EXPECT_EQ(d_checks.count(), 0u);
}

// The queue's buffer sizes before and after joining the front.
TEST(TcpConnectionJoinTest, JoiningRule) {
    const struct {
        const char* name;
        std::vector<std::int32_t> before;
        std::vector<std::int32_t> after;
    } cases[] = {
        {"small buffers join", {100, 200, 300}, {600}},
        {"a single buffer stays", {100}, {100}},
        {"a large first buffer is sent alone", {30000, 100, 100}, {30000, 100, 100}},
        {"only one qualifies", {100, 30000, 100}, {100, 30000, 100}},
        {"taking stops after the buffer that passes the limit", {20000, 400, 100, 50}, {20500, 50}},
        {"the limit itself does not stop", {10000, 10000, 480, 7, 9}, {20487, 9}},
        {"one byte past the limit", {20480, 1, 5}, {20481, 5}},
        {"a buffer of exactly the limit still qualifies", {20480, 20480}, {40960}},
    };
    for (const auto& c : cases) {
        std::deque<GConstBuf> queue;
        std::string all;
        for (std::int32_t size : c.before) {
            const std::string bytes = patternBytes(all.size(), static_cast<std::size_t>(size));
            all += bytes;
            queue.push_back(buf(bytes));
        }
        TcpConnection::joinFront(queue);
        std::vector<std::int32_t> sizes;
        std::string joined;
        for (const GConstBuf& b : queue) {
            sizes.push_back(b.size());
            joined.append(b.chars(), static_cast<std::size_t>(b.size()));
        }
        EXPECT_EQ(sizes, c.after) << c.name;
        EXPECT_EQ(joined, all) << c.name;  // same bytes, same order
    }
}

// The peer reads nothing until the connection's socket is full, so writes end partial; every
// byte must still arrive once and in order, and the counts must add up.
TEST_F(TcpConnectionTest, PartialWritesKeepTheRestInOrder) {
    LoopbackEndpoint listener(4);
    TcpConnection con(&d_owner, "bulk");
    con.setSendThreshold(100000);
    d_owner.d_on_up = [](TcpConnection* c) {
        // A socket buffer smaller than the large sends makes partial writes certain.
        const int bytes = 131072;
        ::setsockopt(c->socket(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        c->startTransferTimer(10);
    };
    ASSERT_TRUE(con.connect(listener.address, 5000));
    std::string expected;
    std::size_t size = 1;
    for (int i = 0; expected.size() < 24u * 1024 * 1024; ++i) {
        // 1 to 30011 bytes (joined and single sends), and every tenth far larger than one
        // write can take.
        size = (size * 7919 + 13) % 30011 + 1;
        const std::string piece = patternBytes(expected.size(), i % 10 == 9 ? 300000 : size);
        expected += piece;
        ASSERT_TRUE(con.send(buf(piece)));
    }
    std::atomic<bool> go{false}, read{false}, release{false};
    std::string got;
    PeerThread peer([&] {
        PeerSocket socket(listener.accept(), 10000);
        while (!go.load()) std::this_thread::yield();
        socket.readExact(got, expected.size());
        read = true;
        // Kept open until the test has seen the last transfer count.
        while (!release.load()) std::this_thread::yield();
    });
    // Whatever the outcome, the peer is let go before it is joined.
    struct Release {
        std::atomic<bool>& go;
        std::atomic<bool>& release;
        ~Release() { go = release = true; }
    } releaseOnExit{go, release};
    // Run until the socket has been full for a while: bytes went out, many are still queued.
    std::uint64_t lastSent = 0;
    int stalled = 0;
    ASSERT_TRUE(d_loop.runUntil([&] {
        if (con.bytesSent() != lastSent || con.bytesSent() == 0) {
            lastSent = con.bytesSent();
            stalled = 0;
            return false;
        }
        return ++stalled > 50;
    }));
    EXPECT_GT(con.queuedBytes(), 0u);
    go = true;
    ASSERT_TRUE(d_loop.runUntil(
        [&] { return read.load() && con.queuedBytes() == 0 && d_owner.d_tx == expected.size(); },
        60000))
        << con.queuedBytes() << " queued, " << con.bytesSent() << " sent, " << d_owner.d_tx
        << " counted";
    release = true;
    peer.join();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(con.bytesSent(), expected.size());
    ASSERT_FALSE(d_owner.d_below.empty());
    EXPECT_LE(d_owner.d_below.front(), 100000u);
    EXPECT_EQ(d_owner.d_sent, 0);  // with a threshold the queue-below call replaces it
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
}  // namespace NS_COM
