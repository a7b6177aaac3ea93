/*
 * Drives ManagedStreamConnection through FakeManaged, which plays the socket by taking bytes from
 * the front segment and copying reads into the lent buffer. The tests check queue trimming,
 * delivery at the minimum, refused counts and setDown. AssertCapture counts every CHECKF report,
 * so a final count of 0 shows no check fired.
 */
#include "com2_managedstreamconnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "com2_testowner.h"
#include "core_assert.h"
#include "core_testlog.h"

namespace {

using NS_COM2::ManagedStreamConnection;
using NS_COM2::StreamConnection;
using NS_COM2::testing::RecordingOwner;
using Kind = RecordingOwner::Kind;

// The comma expression calls MasterLogger::instance() during static initialisation, before any
// test body; the flag only gives that call a place.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

GConstBuf text(const std::string& s) {
    return GConstBuf(s.data(), static_cast<std::int32_t>(s.size()));
}

// Plays the socket: "writes" by taking bytes from the front segment and "reads" by copying
// bytes into the write position, as the TCP stream does.
class FakeManaged : public ManagedStreamConnection {
public:
    using ManagedStreamConnection::ManagedStreamConnection;

    const char* typeName() const override { return "fake"; }
    std::string toString() const override { return "fake:1"; }

    // Takes up to n bytes from the front segment, as one socket write would.
    std::string write(std::int32_t n) {
        // With an empty queue front stays {nullptr,0}, take is 0, and handleWritten(0) reaches
        // reportSent with a count it accepts.
        Segment front{nullptr, 0};
        frontSegments(&front, 1);
        // Only the front segment is offered, so one write never crosses into the next buffer,
        // however large n is.
        const std::int32_t take = std::min(n, front.size);
        std::string out(reinterpret_cast<const char*>(front.data), static_cast<std::size_t>(take));
        handleWritten(take);
        return out;
    }
    void read(const std::string& data) {
        // ASSERT_LE returns from this function on failure, so nothing is copied past the loan.
        ASSERT_LE(static_cast<std::int32_t>(data.size()), freeRoom());
        std::memcpy(writePosition(), data.data(), data.size());
        handleRead(static_cast<std::int32_t>(data.size()));
    }
    using ManagedStreamConnection::handleRead;
    using ManagedStreamConnection::handleWritten;

    int d_want_write = 0;
    int d_want_read = 0;

protected:
    void doDetach() override {}
    void doAttach() override {}
    std::string propertyValue(const std::string&) override { return ""; }
    void propertyNames(std::set<std::string>&) override {}
    void handlePause() override {}
    void handleUnpause() override {}
    void wantWrite() override { ++d_want_write; }
    void wantRead() override { ++d_want_read; }
};

class ManagedTest : public ::testing::Test {
protected:
    // Declared first, so it is built before the owner and stream and destroyed after them.
    NS_CORE::AssertCapture d_checks;
    RecordingOwner d_owner;
    FakeManaged d_stream{&d_owner};
};

TEST_F(ManagedTest, StartsUpAndAsksForWritabilityOncePerIdleQueue) {
    NS_CORE::testing::LogRecorder recorder;
    NS_COM2::testing::LogTypeOn on(NS_COM2::s_log_com2_strm);
    EXPECT_TRUE(d_stream.isUp());
    ASSERT_TRUE(d_stream.send(text("hello")));
    ASSERT_TRUE(d_stream.send(text("world!")));
    // Two sends but one wantWrite, because the second send found the queue non-empty.
    EXPECT_EQ(d_stream.d_want_write, 1);
    EXPECT_EQ(d_stream.queuedBuffers(), 2u);
    // The logged pending count includes the buffer just queued: 5, then 5+6=11.
    EXPECT_THAT(recorder.matching(NS_COM2::s_log_com2_strm, "send queue"),
                ::testing::ElementsAre(" - 5 bytes in send queue (1 buffers)",
                                       " - 11 bytes in send queue (2 buffers)"));
    EXPECT_THAT(recorder.matching(NS_COM2::s_log_com2_strm, "handleSend"),
                ::testing::ElementsAre("COM2::ManagedStreamConnection::handleSend(5 bytes)",
                                       "COM2::ManagedStreamConnection::handleSend(6 bytes)"));
    // Once the queue ran empty the next send asks again.
    EXPECT_EQ(d_stream.write(100), "hello");
    EXPECT_EQ(d_stream.write(100), "world!");
    ASSERT_TRUE(d_stream.send(text("again")));
    EXPECT_EQ(d_stream.d_want_write, 2);
    EXPECT_TRUE(d_stream.checkConsistency());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ManagedTest, WrittenBytesLeaveTheQueueInOrder) {
    struct Case {
        std::vector<std::string> queued;
        std::vector<std::int32_t> writes;  // socket write limits, applied in turn
        std::vector<std::string> expected;
    };
    // Each write is clipped to the front segment. In the first case 9 could cover everything, but
    // only "abc" leaves. In the second, the two 1-byte writes narrow "abc" to "c" before 100 takes
    // it, then "defg" follows.
    const Case cases[] = {
        {{"abc", "defg", "hi"}, {9}, {"abc"}},  // one write takes one segment
        {{"abc", "defg"}, {1, 1, 100, 100}, {"a", "b", "c", "defg"}},  // narrowing the front
        {{"abcdef"}, {4, 4}, {"abcd", "ef"}},
    };
    for (const Case& c : cases) {
        RecordingOwner owner;
        FakeManaged stream(&owner);
        std::int32_t total = 0;
        for (const auto& s : c.queued) {
            ASSERT_TRUE(stream.send(text(s)));
            total += static_cast<std::int32_t>(s.size());
        }
        std::vector<std::string> got;
        for (std::int32_t n : c.writes) {
            got.push_back(stream.write(n));
            EXPECT_TRUE(stream.checkConsistency());
        }
        EXPECT_EQ(got, c.expected);
        std::int32_t written = 0;
        for (const auto& s : got) written += static_cast<std::int32_t>(s.size());
        EXPECT_EQ(stream.pending(), total - written);
        EXPECT_EQ(stream.bytesSent(), static_cast<std::uint64_t>(written));
        // The sent callback is expected only once the whole queue has been written.
        EXPECT_EQ(owner.count(Kind::Sent), written == total ? 1 : 0);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ManagedTest, WritingThePendingCountAcrossSegmentsEmptiesTheQueueAtOnce) {
    ASSERT_TRUE(d_stream.send(text("abc")));
    ASSERT_TRUE(d_stream.send(text("de")));
    // 5 equals pending, so the queue is cleared in one step.
    d_stream.handleWritten(5);
    EXPECT_EQ(d_stream.queuedBuffers(), 0u);
    EXPECT_EQ(d_stream.frontSize(), 0);
    EXPECT_EQ(d_owner.count(Kind::Sent), 1);
    // A count beyond the queue is refused and the queue left as it was.
    ASSERT_TRUE(d_stream.send(text("xyz")));
    // 4 exceeds the pending 3, so handleWritten leaves the queue alone and reportSent raises the
    // one check.
    d_stream.handleWritten(4);
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_stream.write(100), "xyz");
}

TEST_F(ManagedTest, ReadsAreDeliveredOnceTheMinimumIsReached) {
    struct Case {
        std::int32_t size;
        std::int32_t minimum;
        std::vector<std::string> reads;
        std::vector<std::string> deliveries;
    };
    // With an 8-byte loan and minimum 4, "abc" stays below it and "de" brings the total to 5,
    // delivered as exactly 5 bytes. The last case never reaches 4.
    const Case cases[] = {
        {8, 4, {"abc", "de"}, {"abcde"}},
        {8, 8, {"abcd", "efgh"}, {"abcdefgh"}},
        {8, 1, {"a"}, {"a"}},
        {8, 4, {"abc"}, {}},
    };
    for (const Case& c : cases) {
        RecordingOwner owner;
        FakeManaged stream(&owner);
        // The size overload allocates the loan. The stream is already Up, so wantRead is asked
        // once.
        ASSERT_TRUE(stream.waitFor(c.size, c.minimum));
        EXPECT_EQ(stream.d_want_read, 1);
        std::uint64_t total = 0;
        for (const auto& r : c.reads) {
            stream.read(r);
            total += r.size();
            EXPECT_TRUE(stream.checkConsistency());
        }
        std::vector<std::string> got;
        for (const auto& e : owner.d_events) got.push_back(e.bytes);
        EXPECT_EQ(got, c.deliveries);
        // bytesReceived counts every accepted read, whether delivered or not.
        EXPECT_EQ(stream.bytesReceived(), total);
        // After a delivery nothing is lent any more; below the minimum the loan stays.
        EXPECT_EQ(stream.freeRoom(),
                  c.deliveries.empty() ? c.size - static_cast<std::int32_t>(total) : 0);
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(ManagedTest, ReadBeyondTheLentBufferIsRefused) {
    ASSERT_TRUE(d_stream.waitFor(4, 4));
    d_stream.read("ab");
    // 2 received plus 3 exceeds the 4-byte loan. The check fires before any counter moves, so
    // received and bytesReceived stay at 2.
    d_stream.handleRead(3);
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_checks.reports()[0].message, "2+3>4");
    EXPECT_EQ(d_stream.received(), 2);
    EXPECT_EQ(d_stream.bytesReceived(), 2u);
    // The remaining room still takes "cd", which reaches the minimum of 4.
    d_stream.read("cd");
    EXPECT_EQ(d_owner.receivedBytes(), "abcd");
    // Without a loan there is nowhere to read into.
    d_stream.handleRead(1);
    EXPECT_EQ(d_checks.count(), 2u);
}

TEST_F(ManagedTest, SetDownDropsQueueAndLoanAndTellsTheOwner) {
    NS_CORE::testing::LogRecorder recorder;
    NS_COM2::testing::LogTypeOn on(NS_CORE::LOG_NORM);
    ASSERT_TRUE(d_stream.send(text("queued")));
    ASSERT_TRUE(d_stream.waitFor(16, 4));
    d_stream.read("ab");
    // 900 is STATUS_LINK_DOWN, which the logged line shows as its text.
    d_stream.setDown(900, "disconnected");
    ASSERT_EQ(d_owner.count(Kind::Down), 1);
    EXPECT_EQ(d_owner.last(Kind::Down)->status, 900);
    EXPECT_EQ(d_owner.last(Kind::Down)->reason, "disconnected");
    // "ab" was below the minimum of 4, so setDown drops it without a received callback.
    EXPECT_EQ(d_owner.count(Kind::Received), 0);
    EXPECT_EQ(d_stream.queuedBuffers(), 0u);
    EXPECT_EQ(d_stream.pending(), 0);
    EXPECT_EQ(d_stream.freeRoom(), 0);
    EXPECT_EQ(d_stream.writePosition(), nullptr);
    EXPECT_TRUE(d_stream.checkConsistency());
    EXPECT_THAT(recorder.matching(NS_CORE::LOG_NORM, "setDown"),
                ::testing::ElementsAre("COM2::ManagedStreamConnection(fake:1)::setDown - "
                                       "status=Link down, reason='disconnected'"));
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
