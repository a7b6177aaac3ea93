#include "core_allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// Blocks held mapped on their own right now.
std::size_t mappedBlocks() { return ::mallinfo2().hblks; }

// A large block freed and one of the same size taken again: the second is mapped on its own as
// well, so that freeing it gives its memory back. (The allocator's own policy would raise its
// threshold to the freed block's size and serve the second from its arena.)
TEST(Allocator, ALargeBlockStaysMappedOnItsOwnAfterOneWasFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
    NS_CORE::setUpAllocator();
    for (const std::size_t bytes : {NS_CORE::kMapThresholdBytes * 2, std::size_t(15) << 20}) {
        SCOPED_TRACE(bytes);
        const std::size_t before = mappedBlocks();
        void* first = std::malloc(bytes);
        ASSERT_NE(first, nullptr);
        std::memset(first, 1, bytes);
        std::free(first);
        void* second = std::malloc(bytes);
        ASSERT_NE(second, nullptr);
        std::memset(second, 2, bytes);
        EXPECT_EQ(mappedBlocks(), before + 1);
        std::free(second);
        EXPECT_EQ(mappedBlocks(), before);
    }
}

}  // namespace
