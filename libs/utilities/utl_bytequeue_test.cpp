/*
 * Tests ByteQueue mostly through a fixture of three segments, "abc", "defg" and "hi", whose data
 * pointers are recorded. By comparing addresses and use counts, each test can tell whether a call
 * handed out a segment's own storage, shared it or copied it. all() peeks the whole content
 * without removing anything. AssertCapture counts the reports made for refused requests, including
 * counts of 2^31 and more.
 */
#include "utl_bytequeue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using NS_CORE::AssertCapture;
using NS_UTL::ByteQueue;

std::string text(const GConstBuf& b) {
    // The bytes carry no terminator, so the length comes from size().
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

// A queue of the segments "abc", "defg", "hi"; the data pointers of the segments are kept.
class ByteQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* s : {"abc", "defg", "hi"}) {
            GConstBuf b(s, static_cast<std::int32_t>(std::strlen(s)));
            // data() is read before the move, so the recorded pointer is the one the queue now
            // holds.
            d_segments.push_back(b.data());
            d_queue.push(std::move(b));
        }
    }
    std::string all() {
        // Sized to the queue's size; peek removes nothing, so all() can be called before and after
        // other steps.
        std::string out(static_cast<std::size_t>(d_queue.size()), '\0');
        EXPECT_TRUE(d_queue.peek(out.data(), static_cast<std::uint32_t>(out.size())));
        return out;
    }
    ByteQueue d_queue;
    std::vector<const std::uint8_t*> d_segments;
};

TEST_F(ByteQueueTest, PushKeepsBuffersAsSegmentsAndDropsEmptyOnes) {
    EXPECT_EQ(d_queue.size(), 9);
    EXPECT_EQ(d_queue.segmentCount(), 3u);
    EXPECT_EQ(d_queue.front().data(), d_segments[0]);
    d_queue.push(GConstBuf());
    // A default buffer and a zero-size one are both dropped by push's size test, so size and
    // segment count stay the same.
    d_queue.push(GConstBuf(GUniqueBuf(0, 4, 0)));
    EXPECT_EQ(d_queue.size(), 9);
    EXPECT_EQ(d_queue.segmentCount(), 3u);
}

TEST_F(ByteQueueTest, PopOfTheWholeFrontSegmentHandsOutItsStorage) {
    GConstBuf first = d_queue.pop(3);
    // Exact fit: pop hands out the segment's own storage.
    EXPECT_EQ(first.data(), d_segments[0]);
    EXPECT_EQ(text(first), "abc");
    EXPECT_EQ(d_queue.size(), 6);
    EXPECT_EQ(d_queue.front().data(), d_segments[1]);
}

TEST_F(ByteQueueTest, PopOfPartOfASegmentSharesOneBlock) {
    GConstBuf part = d_queue.pop(2);
    EXPECT_EQ(text(part), "ab");
    EXPECT_EQ(part.data(), d_segments[0]);
    EXPECT_EQ(d_queue.front().data(), d_segments[0] + 2);
    // The popped part and the trimmed front share one block, so each sees two owners.
    EXPECT_EQ(part.useCount(), 2);
    EXPECT_EQ(d_queue.front().useCount(), 2);
    EXPECT_EQ(d_queue.size(), 7);
    EXPECT_EQ(all(), "cdefghi");

    // The rest of the segment outlives the part popped from it.
    part.clear();
    // With the part cleared, the front is the block's only owner and still reads "c".
    EXPECT_EQ(d_queue.front().useCount(), 1);
    EXPECT_EQ(text(d_queue.pop(1)), "c");
}

TEST_F(ByteQueueTest, PopAcrossSegmentsJoinsThemOnce) {
    // 8 bytes span all three segments: 3 + 4 + 1.
    GConstBuf joined = d_queue.pop(8);
    EXPECT_EQ(text(joined), "abcdefgh");
    EXPECT_EQ(d_queue.size(), 1);
    EXPECT_EQ(d_queue.segmentCount(), 1u);
    // "hi" is trimmed by one byte in place, so its pointer is only advanced.
    EXPECT_EQ(d_queue.front().data(), d_segments[2] + 1);
    EXPECT_EQ(text(d_queue.pop(1)), "i");
    EXPECT_TRUE(d_queue.empty());
}

TEST(ByteQueue, BorrowedBytesAreQueuedAsACopy) {
    char bytes[] = "lent";
    ByteQueue q;
    q.push(GConstBuf::borrow(bytes, 4));
    bytes[0] = 'X';
    // The test expects the queued segment to have storage of its own, apart from the local array
    // changed after push.
    EXPECT_NE(q.front().data(), reinterpret_cast<std::uint8_t*>(bytes));
    GConstBuf part = q.pop(2);
    EXPECT_EQ(text(part), "le");
    // The copy then behaves like any owned segment: a partial pop shares it.
    EXPECT_EQ(part.useCount(), 2);
    EXPECT_EQ(q.front().data(), part.data() + 2);
}

TEST(ByteQueue, PopOfASharedSegmentDoesNotCopy) {
    GSharedBuf shared("shared", 6);
    ByteQueue q;
    q.push(GConstBuf(shared));
    GConstBuf part = q.pop(3);
    EXPECT_EQ(part.data(), shared.data());
    // Three owners: shared itself, the trimmed segment left in q, and part.
    EXPECT_EQ(shared.useCount(), 3);
}

TEST_F(ByteQueueTest, PeekCopiesAcrossSegmentsAndKeepsEverything) {
    ByteQueue q;
    q.push(GConstBuf("ab", 2));
    q.push(GConstBuf("cd", 2));
    char out[4];
    ASSERT_TRUE(q.peek(out, 4));
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(q.size(), 4);
    EXPECT_EQ(q.segmentCount(), 2u);
}

TEST_F(ByteQueueTest, ReadRemovesWhatItCopies) {
    char out[5];
    // 5 bytes take "abc" whole and 2 bytes of "defg", whose start moves on by 2.
    ASSERT_TRUE(d_queue.read(out, 5));
    EXPECT_EQ(std::string(out, 5), "abcde");
    EXPECT_EQ(d_queue.size(), 4);
    EXPECT_EQ(d_queue.front().data(), d_segments[1] + 2);
    ASSERT_TRUE(d_queue.read(out, 4));
    EXPECT_EQ(std::string(out, 4), "fghi");
    EXPECT_TRUE(d_queue.empty());
    EXPECT_EQ(d_queue.segmentCount(), 0u);
}

TEST(ByteQueue, ReadOfNothingAndOfTooMuch) {
    ByteQueue q;
    char c = '-';
    AssertCapture capture;
    EXPECT_TRUE(q.read(&c, 0));
    EXPECT_EQ(capture.count(), 0u);
    // Refused before any copy, with the message "1>0", so c keeps '-'.
    EXPECT_FALSE(q.read(&c, 1));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].message, "1>0");
    EXPECT_EQ(c, '-');
}

TEST_F(ByteQueueTest, ConsumeDropsBytesAcrossSegments) {
    d_queue.consume(4);
    EXPECT_EQ(d_queue.size(), 5);
    EXPECT_EQ(d_queue.front().data(), d_segments[1] + 1);
    EXPECT_EQ(all(), "efghi");

    AssertCapture capture;
    // 5 equals the size left, so consume empties the queue without a report.
    d_queue.consume(5);
    EXPECT_TRUE(d_queue.empty());
    EXPECT_EQ(capture.count(), 0u);
}

TEST_F(ByteQueueTest, ConsumeOfMoreThanIsHeldEmptiesTheQueue) {
    AssertCapture capture;
    // 12 is more than the 9 held: reported as "12>9", yet the queue is still emptied.
    d_queue.consume(12);
    EXPECT_TRUE(d_queue.empty());
    EXPECT_EQ(d_queue.segmentCount(), 0u);
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].kind, "sz == d_size");
    EXPECT_EQ(capture.reports()[0].message, "12>9");
}

// Counts are unsigned and the size signed: counts of 2^31 and more must be refused, not
// turned negative and let through.
TEST_F(ByteQueueTest, HugeCountsAreRefused) {
    char out[16];
    const struct {
        const char* call;
        std::function<bool(ByteQueue&)> action;  // true when the queue reported success
        std::uint32_t n;
    } cases[] = {
        {"pop", [](ByteQueue& q) { return q.pop(0x80000000u).data() != nullptr; }, 0x80000000u},
        {"pop", [](ByteQueue& q) { return q.pop(UINT32_MAX).data() != nullptr; }, UINT32_MAX},
        {"read", [&](ByteQueue& q) { return q.read(out, 0x80000000u); }, 0x80000000u},
        {"peek", [&](ByteQueue& q) { return q.peek(out, UINT32_MAX); }, UINT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        AssertCapture capture;
        EXPECT_FALSE(c.action(d_queue));
        // Each request is refused before anything is removed, so all 9 bytes remain.
        EXPECT_EQ(d_queue.size(), 9);
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.reports()[0].message, std::to_string(c.n) + ">9");
    }
    AssertCapture capture;
    d_queue.consume(UINT32_MAX);  // consume empties, and says it was asked for too much
    EXPECT_TRUE(d_queue.empty());
    EXPECT_EQ(capture.count(), 1u);
}

}  // namespace
