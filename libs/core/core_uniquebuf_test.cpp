/*
 * Tests GUniqueBuf by checking the layout of block, content and rooms after each operation,
 * whether the block address changed, and which reports and exceptions out-of-range requests
 * produce. AssertCapture collects reports within its scope, so tests can compare their message or
 * condition text. content copies the content out as a string; filled builds a buffer from a C
 * string with the given rooms.
 */
#include "core_uniquebuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core_varargs.h"

namespace {

using NS_CORE::AssertCapture;

std::string content(const GUniqueBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

GUniqueBuf filled(const char* text, std::int32_t head, std::int32_t tail) {
    return GUniqueBuf(text, static_cast<std::int32_t>(std::strlen(text)), head, tail);
}

TEST(GUniqueBuf, ConstructionLaysOutHeadAndTailRoom) {
    // A zero total allocates nothing, so block and data stay null.
    GUniqueBuf none(0, 0, 0);
    EXPECT_EQ(none.block(), nullptr);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.blockSize(), 0);
    EXPECT_EQ(none.toString(), "nullptr");

    // Head room only: a block exists, and the empty content sits at its end.
    GUniqueBuf roomOnly(0, 8, 0);
    ASSERT_NE(roomOnly.block(), nullptr);
    EXPECT_EQ(roomOnly.blockSize(), 8);
    EXPECT_EQ(roomOnly.size(), 0);
    EXPECT_EQ(roomOnly.headroom(), 8);
    EXPECT_EQ(roomOnly.tailroom(), 0);

    // 2 + 3 + 5 gives 10 bytes, with the content at offset 2.
    GUniqueBuf b = filled("abc", 2, 5);
    EXPECT_EQ(b.blockSize(), 10);
    EXPECT_EQ(b.data(), b.block() + 2);
    EXPECT_EQ(b.headroom(), 2);
    EXPECT_EQ(b.tailroom(), 5);
    EXPECT_EQ(content(b), "abc");
}

TEST(GUniqueBuf, SizesThatCannotBeHeldAreRefused) {
    // The parts are summed in 64 bits: 2^31 - 1 + 1 must not wrap to a small block.
    const struct {
        std::int32_t size, head, tail;
        const char* message;
    } cases[] = {
        {INT32_MAX, 1, 0, "failed mallocing 2147483648 bytes"},
        {INT32_MAX, INT32_MAX, INT32_MAX, "failed mallocing 6442450941 bytes"},
        {-1, 0, 0, "failed mallocing -1 bytes"},
        {4, -8, 8, "failed mallocing 4 bytes"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so a count of 1 means that case reported exactly once.
        AssertCapture capture;
        EXPECT_THROW(GUniqueBuf(c.size, c.head, c.tail), std::bad_alloc) << c.message;
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.reports()[0].message, c.message);
    }
}

TEST(GUniqueBuf, AdoptTakesTheBlockAsItIs) {
    void* p = std::malloc(4);
    std::memcpy(p, "wxyz", 4);
    GUniqueBuf b = GUniqueBuf::adopt(p, 4);
    EXPECT_EQ(b.block(), p);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.blockSize(), 4);
    EXPECT_EQ(content(b), "wxyz");
    // data == block and size == blockSize, so toString takes the short form.
    EXPECT_EQ(b.toString(), NS_CORE::format("%p:%d", static_cast<const void*>(p), 4));

    // Size 0: the block stays with the caller.
    void* q = std::malloc(1);
    // The empty temporary frees nothing, so the test frees q itself.
    EXPECT_EQ(GUniqueBuf::adopt(q, 0).block(), nullptr);
    std::free(q);
}

TEST(GUniqueBuf, MovingLeavesTheSourceEmpty) {
    GUniqueBuf a = filled("abc", 1, 1);
    const auto* block = a.block();
    GUniqueBuf b(std::move(a));
    // The moved-from buffer is empty and the block address passes over unchanged.
    EXPECT_EQ(a.block(), nullptr);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(b.block(), block);

    GUniqueBuf c = filled("zz", 0, 0);
    c = std::move(b);  // frees c's previous block (the address sanitizer sees a leak otherwise)
    EXPECT_EQ(c.block(), block);
    EXPECT_EQ(content(c), "abc");
    EXPECT_EQ(b.data(), nullptr);
}

TEST(GUniqueBuf, AdjustIntoHeadRoomDoesNotReallocate) {
    GUniqueBuf b = filled("abc", 4, 1);
    const auto* block = b.block();
    // The header is written straight into the head room before the content widens over it.
    std::memcpy(b.block(), "HDR:", 4);
    b.adjust(-4, 0);
    EXPECT_EQ(b.block(), block);
    EXPECT_EQ(content(b), "HDR:abc");
    EXPECT_EQ(b.headroom(), 0);
    EXPECT_EQ(b.tailroom(), 1);

    // Dropping from both ends only moves the range.
    b.adjust(4, -1);
    // "HDR:abc" minus 4 at the front and 1 at the back leaves "ab"; head room 4, tail room 2.
    EXPECT_EQ(content(b), "ab");
    EXPECT_EQ(b.headroom(), 4);
    EXPECT_EQ(b.tailroom(), 2);
    EXPECT_EQ(b.block(), block);
}

TEST(GUniqueBuf, AdjustBeyondTheHeadRoomReallocatesOnce) {
    GUniqueBuf b = filled("abc", 2, 3);
    const auto* oldBlock = b.block();
    // Head room 2 < 4, so a 10-byte block is built with the content moved to offset 4, then the
    // start steps back to offset 0.
    b.adjust(-4, 0);
    EXPECT_NE(b.block(), oldBlock);
    EXPECT_EQ(b.size(), 7);
    EXPECT_EQ(b.headroom(), 0);
    EXPECT_EQ(b.tailroom(), 3);
    // Only the last 3 bytes are checked; the 4 in front were head room.
    EXPECT_EQ(std::string(b.chars() + 4, 3), "abc");
}

TEST(GUniqueBuf, AdjustGrowsTheTailAndKeepsTheContent) {
    GUniqueBuf b = filled("abc", 2, 0);
    // Realloc to 5 - 0 + 5 = 10 bytes; head room stays 2, and the 5 new content bytes are unset.
    b.adjust(0, 5);
    EXPECT_EQ(b.size(), 8);
    EXPECT_EQ(b.headroom(), 2);
    EXPECT_EQ(b.tailroom(), 0);
    EXPECT_EQ(std::string(b.chars(), 3), "abc");
}

TEST(GUniqueBuf, AdjustOnTheEmptyBufferCreatesOne) {
    GUniqueBuf b;
    // A null buffer is allocated fresh with no room.
    b.adjust(0, 10);
    EXPECT_EQ(b.size(), 10);
    EXPECT_EQ(b.headroom(), 0);
    EXPECT_EQ(b.tailroom(), 0);
}

TEST(GUniqueBuf, AdjustBelowZeroReportsTheBufferText) {
    GUniqueBuf b = filled("abc", 0, 0);
    AssertCapture capture;
    // 3 - 4 is -1; the report shows the short toString form and both deltas.
    EXPECT_THROW(b.adjust(4, 0), std::out_of_range);
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].message,
              NS_CORE::format("%p:%d, delta=%d,%d", static_cast<const void*>(b.data()), 3, 4, 0));
}

TEST(GUniqueBuf, ReserveMovesTheWholeBlockAroundTheContent) {
    GUniqueBuf b = filled("abc", 1, 1);
    // Markers in the head and tail room show that the bytes around the content move with it.
    b.block()[0] = 'H';
    b.data()[3] = 'T';
    b.reserve(5, 4);
    EXPECT_EQ(b.headroom(), 5);
    EXPECT_EQ(b.tailroom(), 4);
    EXPECT_EQ(content(b), "abc");
    // The bytes around the content moved with it.
    EXPECT_EQ(b.data()[-1], 'H');
    EXPECT_EQ(b.data()[3], 'T');

    // Asking for less than is there changes nothing.
    const auto* block = b.block();
    // Both rooms already meet the request, so neither branch of reserve64 runs.
    b.reserve(2, 2);
    EXPECT_EQ(b.block(), block);
    EXPECT_EQ(b.headroom(), 5);
    EXPECT_EQ(b.tailroom(), 4);
}

TEST(GUniqueBuf, AppendUsesTailRoomThenGrows) {
    GUniqueBuf b = filled("ab", 0, 2);
    const auto* block = b.block();
    // 2 bytes fit in the 2 tail bytes, so the block is kept.
    b.append(GBufView("cd", 2));
    EXPECT_EQ(b.block(), block);
    EXPECT_EQ(content(b), "abcd");
    // The tail room is now 0, so this append reallocates; the GUniqueBuf overload goes through
    // view().
    b.append(filled("efg", 0, 0));
    EXPECT_EQ(content(b), "abcdefg");

    GUniqueBuf empty;
    // A null buffer grows through adjust64's fresh allocation.
    empty.append(GBufView("xy", 2));
    EXPECT_EQ(content(empty), "xy");
    // An empty view returns at once.
    empty.append(GBufView());
    EXPECT_EQ(content(empty), "xy");
}

TEST(GUniqueBuf, AppendOfItsOwnBytesSurvivesTheGrowth) {
    // The view points into the block that growing replaces.
    GUniqueBuf grownAtTail = filled("abcd", 0, 0);
    grownAtTail.append(grownAtTail.view());
    EXPECT_EQ(content(grownAtTail), "abcdabcd");

    GUniqueBuf withHead = filled("abcd", 3, 0);
    // "bc" lies at content offset 1 and block offset 4; the realloc keeps head room 3, so the
    // re-pointed source still reads "bc".
    withHead.append(withHead.segmented(1, 2));
    EXPECT_EQ(content(withHead), "abcdbc");
}

TEST(GUniqueBuf, ResizeAndConcat) {
    GUniqueBuf b = filled("abcdef", 0, 0);
    // Shrinking moves the end back; the dropped bytes become tail room.
    b.resize(3);
    EXPECT_EQ(content(b), "abc");
    // Fits in that tail room; only the first 3 bytes are checked.
    b.resize(5);
    EXPECT_EQ(b.size(), 5);
    EXPECT_EQ(std::string(b.chars(), 3), "abc");

    const GUniqueBuf tail = filled("XY", 1, 1);
    // 4 + 2 + 2 gives 8 bytes with no room; only tail's content is copied, not its rooms.
    GUniqueBuf joined = GUniqueBuf::concat(4, GBufView("pq", 2), tail);
    EXPECT_EQ(joined.size(), 8);
    EXPECT_EQ(joined.headroom(), 0);
    EXPECT_EQ(joined.tailroom(), 0);
    EXPECT_EQ(std::string(joined.chars() + 4, 4), "pqXY");

    // All parts zero: nothing is allocated.
    EXPECT_EQ(GUniqueBuf::concat(0, GBufView(), GUniqueBuf()).data(), nullptr);
}

TEST(GUniqueBuf, SegmentedViews) {
    GUniqueBuf b = filled("abcdef", 2, 2);
    AssertCapture capture;
    EXPECT_EQ(b.segmented(1, 3).str(), "bcd");
    EXPECT_EQ(b.segmented(4, -1).str(), "ef");
    // Offset equal to the size gives an empty view without a report.
    EXPECT_EQ(b.segmented(6, -1).size(), 0);
    EXPECT_EQ(b.segmented(0, 0).size(), 0);
    EXPECT_EQ(GUniqueBuf().segmented(0, 0).size(), 0);
    EXPECT_EQ(capture.count(), 0u);

    // A range outside the content is reported and never handed out, at any offset.
    const struct {
        std::uint32_t offset;
        std::int32_t length;
        const char* condition;
    } bad[] = {
        {4, 3, "offset + size <= d_size"},
        {UINT32_MAX, 2, "offset + size <= d_size"},
        {7, -1, "offset == d_size"},
    };
    for (const auto& c : bad) {
        capture.clear();
        GBufView v = b.segmented(c.offset, c.length);
        EXPECT_EQ(v.data(), nullptr) << c.offset;
        ASSERT_EQ(capture.count(), 1u);
        EXPECT_EQ(capture.reports()[0].kind, c.condition);
    }
}

TEST(GUniqueBuf, TypedAccessChecksTheRange) {
    GUniqueBuf b = filled("abcdefgh", 0, 0);
    AssertCapture capture;
    EXPECT_EQ(b.as<std::uint64_t>(), reinterpret_cast<std::uint64_t*>(b.data()));
    EXPECT_EQ(b.ptrAt<std::uint32_t>(4), reinterpret_cast<std::uint32_t*>(b.data() + 4));
    EXPECT_EQ(capture.count(), 0u);

    // 5 + 4 exceeds 8.
    EXPECT_EQ(b.ptrAt<std::uint32_t>(5), nullptr);
    // Summed in 64 bits, so it does not wrap to a small offset.
    EXPECT_EQ(b.ptrAt<std::uint32_t>(UINT32_MAX - 1), nullptr);
    GUniqueBuf small = filled("ab", 0, 0);
    // A uint32_t needs 4 bytes; the content holds 2.
    EXPECT_EQ(small.as<std::uint32_t>(), nullptr);
    ASSERT_EQ(capture.count(), 3u);
    EXPECT_EQ(capture.reports()[0].kind, "offset + sizeof(T) <= size()");
    // Report 1 is the UINT32_MAX - 1 case, with the same condition as report 0.
    EXPECT_EQ(capture.reports()[2].kind, "sizeof(T) <= size()");
}

TEST(GUniqueBuf, ToStringShowsTheRoomsOnlyWhenThereAreAny) {
    GUniqueBuf whole = filled("abc", 0, 0);
    EXPECT_EQ(whole.toString(),
              NS_CORE::format("%p:%d", static_cast<const void*>(whole.data()), 3));
    GUniqueBuf rooms = filled("abc", 2, 1);
    // Fields: data, size, block, head room 2, size 3, tail room 1.
    EXPECT_EQ(rooms.toString(),
              NS_CORE::format("%p:%d (%p:%d+%d+%d)", static_cast<const void*>(rooms.data()), 3,
                              static_cast<const void*>(rooms.block()), 2, 3, 1));
}

TEST(GUniqueBuf, ZeroAndClear) {
    GUniqueBuf b = filled("abc", 1, 0);
    // Only the content is zeroed; the head room byte is left alone.
    b.zero();
    EXPECT_EQ(content(b), std::string(3, '\0'));
    b.clear();
    EXPECT_EQ(b.block(), nullptr);
    EXPECT_EQ(b.size(), 0);
}

// The example of the header's opening comment: a header and a trailer around a payload,
// without moving the payload.
TEST(GUniqueBuf, HeaderExample) {
    const std::string payload = "payload";
    // Bytes 2 and 3, 7 then 0, are what ptrAt later reads as the length.
    const std::uint8_t header[4] = {0xBB, 0xBB, 7, 0};
    GUniqueBuf record(GBufView(payload.data(), 7), 4, 16);  // 4 bytes head room, 16 tail room
    const std::uint8_t* before = record.data();
    // The 4 bytes of head room cover this exactly, so nothing is reallocated and data moves back
    // 4.
    record.adjust(-4, 0);  // the content grows into the head room
    record.copyFrom(header, 4, 0);
    // 7 of the 16 tail bytes are used.
    record.append(GBufView("trailer", 7));                         // into the tail room
    const std::uint16_t* length = record.ptrAt<std::uint16_t>(2);  // checked against the size
    EXPECT_EQ(record.data() + 4, before);                          // the payload did not move
    // Bytes 7 and 0 read as the value 7 on a little-endian host.
    EXPECT_EQ(*length, 7);
    EXPECT_EQ(std::string(record.chars() + 4, 14), "payloadtrailer");
}

}  // namespace
