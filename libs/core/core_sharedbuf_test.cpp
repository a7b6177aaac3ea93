/*
 * Exercises GSharedBuf's ownership rules. Copies share one reference-counted block, and a sole
 * holder turns into a unique buffer and back without a copy. Borrowed bytes get a block of their
 * own once they are copied or moved. A death test makes that copy fail under a data limit and
 * checks that both copy and move throw and leave the source borrowing.
 */
#include "core_sharedbuf.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core_constbuf.h"
#include "core_memblock.h"

namespace {

using NS_CORE::AssertCapture;
using NS_CORE::MemBlock;

std::string content(const GSharedBuf& b) {
    return std::string(b.chars(), static_cast<std::size_t>(b.size()));
}

TEST(MemBlock, CopiesOrTakesOver) {
    // A null source gives a block with no memory and size 0, even though 5 bytes were asked for.
    MemBlock none(nullptr, 5);
    EXPECT_EQ(none.d_ptr, nullptr);
    EXPECT_EQ(none.d_size, 0);

    MemBlock copy("abc", 3);
    ASSERT_NE(copy.d_ptr, nullptr);
    EXPECT_EQ(0, std::memcmp(copy.d_ptr, "abc", 3));

    void* p = copy.d_ptr;
    // makeShared takes over the moved block's pointer instead of copying it, so the moved-from
    // block is left empty.
    auto shared = MemBlock::makeShared(std::move(copy));
    EXPECT_EQ(shared->d_ptr, p);
    EXPECT_EQ(shared->d_size, 3);
    EXPECT_EQ(copy.d_ptr, nullptr);
    EXPECT_EQ(copy.d_size, 0);
}

TEST(GSharedBuf, CopyingSharesTheBlock) {
    GSharedBuf a("hello", 5);
    EXPECT_EQ(a.useCount(), 1);
    GSharedBuf b(a);
    EXPECT_EQ(b.data(), a.data());
    EXPECT_EQ(a.useCount(), 2);
    {
        GSharedBuf c;
        c = b;
        EXPECT_EQ(a.useCount(), 3);
    }
    EXPECT_EQ(a.useCount(), 2);
    // Moving b hands its share to d, so the count stays at 2, held by a and d.
    GSharedBuf d(std::move(b));
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(a.useCount(), 2);
    EXPECT_EQ(content(d), "hello");
}

TEST(GSharedBuf, AUniqueBufferBecomesSharedWithoutACopyAndComesBack) {
    // The 4 and 3 come back below as headroom and tailroom, which shows that toUnique returned the
    // very same block, slack included.
    GUniqueBuf u("payload", 7, 4, 3);
    const auto* block = u.block();
    const auto* data = u.data();

    GSharedBuf s(std::move(u));
    EXPECT_EQ(u.block(), nullptr);
    EXPECT_EQ(s.data(), data);
    EXPECT_EQ(s.size(), 7);

    GUniqueBuf back = std::move(s).toUnique();
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_EQ(back.block(), block);
    EXPECT_EQ(back.data(), data);
    EXPECT_EQ(back.headroom(), 4);
    EXPECT_EQ(back.tailroom(), 3);
    EXPECT_EQ(std::string(back.chars(), 7), "payload");
}

TEST(GSharedBuf, AUniqueBufferWithoutContentStaysUnique) {
    // A unique buffer without content is not taken over: s stays empty, u keeps its block, and
    // assigning it to t empties t.
    GUniqueBuf u(0, 8, 0);
    GSharedBuf s(std::move(u));
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_NE(u.block(), nullptr);

    GSharedBuf t("x", 1);
    t = std::move(u);
    EXPECT_EQ(t.data(), nullptr);
}

TEST(GSharedBuf, ToUniqueCopiesTheRangeWhenTheBlockHasAnotherHolder) {
    GSharedBuf s(GUniqueBuf("abcdef", 6, 2, 2));
    GSharedBuf other(s);
    // other still holds the block, so only the six bytes are copied into a fresh block with no
    // head or tail room, and other becomes the sole holder.
    GUniqueBuf u = std::move(s).toUnique();
    EXPECT_NE(u.data(), other.data());
    EXPECT_EQ(u.headroom(), 0);
    EXPECT_EQ(u.tailroom(), 0);
    u.zero();
    EXPECT_EQ(content(other), "abcdef");
    EXPECT_EQ(other.useCount(), 1);
}

TEST(GSharedBuf, BorrowedBytesAreCopiedBeforeTheyAreShared) {
    char bytes[] = "borrowed";
    GSharedBuf b = GSharedBuf::borrow(bytes, 8);
    EXPECT_TRUE(b.isBorrowed());
    // Borrowing copies nothing: data points at the caller's array, and there is no block to count.
    EXPECT_EQ(b.data(), reinterpret_cast<std::uint8_t*>(bytes));
    EXPECT_EQ(b.useCount(), 0);

    GSharedBuf copy(b);
    EXPECT_FALSE(copy.isBorrowed());
    EXPECT_NE(copy.data(), b.data());
    EXPECT_TRUE(b.isBorrowed());

    // The move copies too, then clears b's range, so nothing refers to bytes afterwards.
    GSharedBuf moved(std::move(b));
    EXPECT_FALSE(moved.isBorrowed());
    EXPECT_NE(moved.data(), reinterpret_cast<std::uint8_t*>(bytes));
    EXPECT_EQ(b.data(), nullptr);

    bytes[0] = 'X';
    EXPECT_EQ(content(copy), "borrowed");
    EXPECT_EQ(content(moved), "borrowed");

    GSharedBuf owned = GSharedBuf::borrow(bytes, 3);
    EXPECT_TRUE(owned.makeOwned());
    EXPECT_EQ(owned.useCount(), 1);
    EXPECT_EQ(content(owned), "Xor");

    // A borrowed buffer has no block to hand over, so toUnique copies it.
    GUniqueBuf u = GSharedBuf::borrow(bytes, 2).toUnique();
    EXPECT_EQ(std::string(u.chars(), 2), "Xo");
    EXPECT_NE(u.data(), reinterpret_cast<std::uint8_t*>(bytes));
}

TEST(GSharedBuf, HoldersOnOtherThreadsReleaseTheBlockOnce) {
    GSharedBuf s("shared", 6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread holds its own copy, raising the count to 5. The copies die with their
        // threads, so after the joins only s holds the block.
        threads.emplace_back([copy = s]() mutable {
            for (int k = 0; k < 1000; ++k) {
                GSharedBuf more(copy);
                GConstBuf constant(more);
                EXPECT_EQ(constant.size(), 6);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.useCount(), 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VM_SANITIZED 1
#endif

// A borrowed buffer that cannot get its own copy must not be moved on as borrowed: the move
// throws, like the copy, and the source still holds its range. The copy is made to fail by a
// data limit in a child process.
TEST(GSharedBufDeathTest, MoveOfBorrowedBytesThatCannotBeCopiedThrows) {
#ifdef VM_SANITIZED
    GTEST_SKIP() << "the sanitizers' allocators do not return null under a data limit";
#else
    // The data limit is the borrowed region's size plus 64 MiB, so the region already allocated
    // fits but a second allocation of the same size does not.
    const std::int32_t kSize = 256 << 20;
    // Runs in EXPECT_EXIT's child. The exit code names the outcome: 0 intact, 1 nothing thrown, 2
    // source changed or nothing reported, 3 no region, 4 limit not set.
    auto run = [kSize](bool move) {
        void* region = std::calloc(static_cast<std::size_t>(kSize), 1);
        if (region == nullptr) std::_Exit(3);
        GSharedBuf borrowed = GSharedBuf::borrow(region, kSize);
        rlimit limit{};
        getrlimit(RLIMIT_DATA, &limit);
        limit.rlim_cur = static_cast<rlim_t>(kSize) + (64 << 20);
        if (setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(4);
        AssertCapture capture;
        try {
            if (move) {
                GSharedBuf result(std::move(borrowed));
            } else {
                GSharedBuf result(borrowed);
            }
        } catch (const std::bad_alloc&) {
            const bool intact =
                borrowed.isBorrowed() && borrowed.data() == region && capture.count() >= 1;
            std::_Exit(intact ? 0 : 2);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
#endif
}

// The example of the header's opening comment: borrowed bytes cost nothing until the buffer
// is copied, which gives the copy a block of its own.
TEST(GSharedBuf, HeaderExample) {
    char scratch[] = "borrowed";
    GSharedBuf view = GSharedBuf::borrow(scratch, 8);  // no copy: scratch must stay alive...
    GSharedBuf kept = view;                            // ...until a copy owns the bytes
    // view still reads the caller's array, while kept reads its own copy.
    scratch[0] = 'B';
    EXPECT_EQ(std::string(view.chars(), 8), "Borrowed");
    EXPECT_EQ(std::string(kept.chars(), 8), "borrowed");
    GSharedBuf again = kept;  // shares kept's block
    EXPECT_EQ(again.data(), kept.data());
    EXPECT_EQ(kept.useCount(), 2);
}

}  // namespace
