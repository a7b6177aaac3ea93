/*
 * Checks each way a GConstBuf holds its bytes and each conversion between them. A copy is told
 * from a takeover by comparing data pointers, a shared block's holders are counted through
 * useCount, and reports are counted through AssertCapture.
 */
#include "core_constbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

using NS_CORE::AssertCapture;

// Reads the buffer's window, so a narrowed buffer gives only its narrowed bytes.
std::string content(const GConstBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

TEST(GConstBuf, ConstructionStates) {
    // Size 0 gives the empty buffer with null data even though the source is not null.
    GConstBuf none("abc", 0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_FALSE(none.isOwned());

    GConstBuf copy("abc", 3);
    EXPECT_TRUE(copy.isOwned());
    EXPECT_EQ(content(copy), "abc");

    GUniqueBuf u("xyz", 3, 2, 2);
    const auto* data = u.data();
    GConstBuf fromUnique(std::move(u));
    EXPECT_TRUE(fromUnique.isOwned());
    // The data pointer is the same, so the block was taken over, not copied.
    EXPECT_EQ(fromUnique.data(), data);
    EXPECT_EQ(u.block(), nullptr);

    GSharedBuf s("shared", 6);
    GConstBuf fromShared(s);
    EXPECT_TRUE(fromShared.isShared());
    EXPECT_EQ(fromShared.data(), s.data());
    // There are two holders: s and fromShared.
    EXPECT_EQ(s.useCount(), 2);

    AssertCapture capture;
    EXPECT_THROW(GConstBuf(nullptr, 3), std::out_of_range);
    EXPECT_EQ(capture.count(), 1u);
}

TEST(GConstBuf, BorrowedBytesAreCopiedWhenTheBufferMoves) {
    char bytes[] = "temp";
    GConstBuf b = GConstBuf::borrow(bytes, 4);
    EXPECT_TRUE(b.isBorrowed());
    GConstBuf moved(std::move(b));
    EXPECT_TRUE(moved.isOwned());
    EXPECT_NE(moved.data(), reinterpret_cast<std::uint8_t*>(bytes));
    EXPECT_EQ(b.data(), nullptr);
    // Changing the borrowed bytes after the move leaves moved as it was, which shows the bytes
    // were copied.
    bytes[0] = 'X';
    EXPECT_EQ(content(moved), "temp");

    GSharedBuf borrowedShared = GSharedBuf::borrow(bytes, 4);
    GConstBuf fromBorrowed(borrowedShared);
    EXPECT_TRUE(fromBorrowed.isOwned());
    // The borrowed shared source is copied at construction, after the change, so the buffer reads
    // "Xemp".
    EXPECT_EQ(content(fromBorrowed), "Xemp");
}

TEST(GConstBuf, MoveAssignmentReleasesWhatTheDestinationHeld) {
    GSharedBuf s("one", 3);
    GConstBuf holder(s);
    EXPECT_EQ(s.useCount(), 2);
    holder = GConstBuf("two", 3);
    // The assignment released the destination's share, leaving s the sole holder.
    EXPECT_EQ(s.useCount(), 1);
    EXPECT_EQ(content(holder), "two");
}

TEST(GConstBuf, TruncatedNarrowsInPlace) {
    GConstBuf b("abcdef", 6);
    const auto* data = b.data();
    AssertCapture capture;
    // A length equal to the size is accepted without a report.
    b.truncated(6);
    EXPECT_EQ(content(b), "abcdef");
    b.truncated(4);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(content(b), "abcd");
    EXPECT_EQ(capture.count(), 0u);

    b.truncated(0);
    // Zero is reported once and empties the buffer.
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_FALSE(b.isOwned());
}

TEST(GConstBuf, SegmentedNarrowsInPlaceAndKeepsTheBlock) {
    GSharedBuf s("abcdef", 6);
    GConstBuf b(s);
    b.segmented(2, 3);
    EXPECT_EQ(content(b), "cde");
    // Narrowing moves the pointer within the same block and keeps the count at 2.
    EXPECT_EQ(b.data(), s.data() + 2);
    EXPECT_EQ(s.useCount(), 2);

    GConstBuf two("ab", 2);
    // An offset at the end with length -1 gives length 0, which clears the buffer.
    two.segmented(2, -1);
    EXPECT_EQ(two.data(), nullptr);
    EXPECT_FALSE(two.isOwned());
}

TEST(GConstBuf, ToSharedWrapsAnOwnBlockWithoutCopying) {
    GConstBuf b("owned", 5);
    const auto* data = b.data();
    GSharedBuf s = b.toShared();
    EXPECT_EQ(s.data(), data);
    EXPECT_EQ(s.useCount(), 1);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_FALSE(b.isOwned());

    char bytes[] = "lent";
    GConstBuf borrowed = GConstBuf::borrow(bytes, 4);
    GSharedBuf copied = borrowed.toShared();
    EXPECT_NE(copied.data(), reinterpret_cast<std::uint8_t*>(bytes));
    EXPECT_EQ(std::string(copied.chars(), 4), "lent");

    EXPECT_EQ(GConstBuf().toShared().data(), nullptr);
}

TEST(GConstBuf, ToUniqueHandsOverTheBlockOrCopiesAsharedOne) {
    GUniqueBuf u("abc", 3, 1, 1);
    const auto* block = u.block();
    GConstBuf owned(std::move(u));
    GUniqueBuf back = owned.toUnique();
    EXPECT_EQ(back.block(), block);
    // The same block comes back, with the headroom it had.
    EXPECT_EQ(back.headroom(), 1);
    EXPECT_EQ(owned.data(), nullptr);

    // A block with another holder is copied; the holder keeps its bytes.
    GSharedBuf s("shared", 6);
    GConstBuf viaShared(s);
    GUniqueBuf copy = viaShared.toUnique();
    EXPECT_NE(copy.data(), s.data());
    // Zeroing the private copy leaves the shared holder's bytes intact. The count is 1 because
    // toUnique emptied viaShared.
    copy.zero();
    EXPECT_EQ(std::string(s.chars(), 6), "shared");
    EXPECT_EQ(s.useCount(), 1);

    // The sole holder of a shared block hands it over as it is.
    GSharedBuf sole("single", 6);
    const auto* soleData = sole.data();
    GConstBuf last(sole);
    // Dropping the other holder leaves last as the block's sole holder, so toUnique takes the
    // block as it is.
    sole = GSharedBuf();
    EXPECT_EQ(last.toUnique().data(), soleData);
}

TEST(GConstBuf, ShareMakesASecondHolderOfTheSameBytes) {
    GConstBuf b("abcdef", 6);
    const auto* data = b.data();
    GConstBuf second = b.share();
    EXPECT_TRUE(b.isShared());
    EXPECT_FALSE(b.isOwned());
    EXPECT_EQ(second.data(), data);
    EXPECT_EQ(b.useCount(), 2);
    // Narrowing the second holder leaves the first one's window unchanged.
    second.truncated(2);
    EXPECT_EQ(content(b), "abcdef");
}

// The example of the header's opening comment: one block, two holders, a private copy only
// where it is needed.
TEST(GConstBuf, HeaderExample) {
    GUniqueBuf received(GBufView("header:body", 11));
    const std::uint8_t* block = received.data();
    GConstBuf whole(std::move(received));  // takes the block over, no copy
    GConstBuf body = whole.share();        // a second holder of the same bytes
    body.segmented(7, 4);                  // narrows this holder only
    // whole still holds the block, so body gets a private copy of its 4 bytes and is left empty.
    GUniqueBuf mine = body.toUnique();     // a private copy: the block has another holder
    EXPECT_EQ(whole.data(), block);
    EXPECT_EQ(std::string(whole.chars(), 11), "header:body");
    EXPECT_EQ(std::string(mine.chars(), 4), "body");
    EXPECT_NE(mine.data(), block + 7);
    EXPECT_TRUE(body.empty());
}

}  // namespace
