/*
 * Tests the per-thread block recycler: rounding of requests to size classes, last-in first-out
 * reuse of freed blocks, the cache bound and the large-block cutoff, reuse across whole parsed
 * documents, and blocks crossing threads. Under AddressSanitizer it also checks that kept blocks
 * and class slack stay poisoned. The fixture empties the test thread's cache around each test, so
 * cachedBytes starts at zero.
 */
#include "json_recycler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "json_jnodeio.h"

namespace {

using NS_JSON::Recycler;

// Each test starts and ends with nothing kept on its thread.
class RecyclerTest : public ::testing::Test {
protected:
    void SetUp() override { Recycler::releaseCached(); }
    void TearDown() override { Recycler::releaseCached(); }
};

// The cases trace classIndex. 264 takes (264+15)/16 = 17 sixteen-byte steps, giving 272. 456000
// lies in (2^18, 2^19], whose quarter step is 65536, so it rounds up to 262144 + 3*65536 = 458752.
// Requests above MAX_BLOCK come back unchanged.
TEST_F(RecyclerTest, SizeClasses) {
    const struct {
        std::size_t request, size;
    } cases[] = {
        {0, 16},
        {1, 16},
        {16, 16},
        {17, 32},
        {264, 272},
        {1024, 1024},
        {1025, 1280},
        {1280, 1280},
        {1281, 1536},
        {2048, 2048},
        {2049, 2560},
        {456000, 458752},
        {Recycler::MAX_BLOCK - 1, Recycler::MAX_BLOCK},
        {Recycler::MAX_BLOCK, Recycler::MAX_BLOCK},
        {Recycler::MAX_BLOCK + 1, Recycler::MAX_BLOCK + 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Recycler::classSize(c.request), c.size) << c.request;
    // Every class holds its requests and the classes rise with the request.
    std::size_t previous = 0;
    // Checks every size up to 4096, then strides of 4093. Classes must never shrink, and they
    // waste at most 15 bytes below 1 KiB and at most a quarter of the request above it.
    for (std::size_t n = 1; n <= Recycler::MAX_BLOCK; n += n < 4096 ? 1 : 4093) {
        const std::size_t size = Recycler::classSize(n);
        ASSERT_GE(size, n);
        ASSERT_GE(size, previous);
        ASSERT_LE(size, n < 1024 ? n + 15 : n + n / 4);
        previous = size;
    }
}

TEST_F(RecyclerTest, FreedBlockIsReusedForTheSameClass) {
    void* a = Recycler::allocate(100);
    std::memset(a, 0x5A, 100);
    Recycler::deallocate(a, 100);
    // A 100-byte request rounds to the 112-byte class, and the cache counts class sizes, not the
    // bytes asked for.
    EXPECT_EQ(Recycler::cachedBytes(), 112u);
    // 97..112 bytes share the class.
    void* b = Recycler::allocate(110);
    EXPECT_EQ(b, a);
    EXPECT_EQ(Recycler::cachedBytes(), 0u);
    void* c = Recycler::allocate(110);
    EXPECT_NE(c, a);
    Recycler::deallocate(b, 110);
    Recycler::deallocate(c, 110);
    // Last in, first out.
    EXPECT_EQ(Recycler::allocate(100), c);
    // b is still kept here, and TearDown gives it back.
    Recycler::deallocate(c, 100);
}

TEST_F(RecyclerTest, KeepsAtMostTheBoundAndNeverLargeBlocks) {
    void* large = Recycler::allocate(Recycler::MAX_BLOCK + 1);
    Recycler::deallocate(large, Recycler::MAX_BLOCK + 1);
    EXPECT_EQ(Recycler::cachedBytes(), 0u);

    std::vector<void*> blocks;
    // 1 MiB is exactly a class size, so each freed block adds 1 MiB to the cache. Of the 19 blocks
    // freed, the first 16 fill the bound exactly and the last three go to malloc.
    const std::size_t block = 1 << 20;
    for (std::size_t total = 0; total < Recycler::MAX_CACHED_BYTES + 3 * block; total += block)
        blocks.push_back(Recycler::allocate(block));
    for (void* p : blocks) Recycler::deallocate(p, block);
    EXPECT_EQ(Recycler::cachedBytes(), Recycler::MAX_CACHED_BYTES);

    Recycler::releaseCached();
    EXPECT_EQ(Recycler::cachedBytes(), 0u);
}

TEST_F(RecyclerTest, DroppedDocumentIsReusedByTheNextOne) {
    std::string text = R"({"readers":[)";
    for (int i = 0; i < 200; ++i)
        text += (i ? "," : "") + std::string(R"({"id":"reader","floor":3})");
    text += "]}";
    {
        NS_JSON::JNode doc;
        ASSERT_TRUE(NS_JSON::JNodeIO::Load(text, doc));
    }
    const std::size_t kept = Recycler::cachedBytes();
    // Each of the 200 reader objects has two members, which sets this lower bound for what the
    // dropped document leaves kept.
    EXPECT_GT(kept, 200 * 2 * sizeof(NS_JSON::JNode));
    // Loading the same text on the same thread requests the same sizes, so the test expects it to
    // drain the cache completely.
    NS_JSON::JNode again;
    ASSERT_TRUE(NS_JSON::JNodeIO::Load(text, again));
    EXPECT_EQ(Recycler::cachedBytes(), 0u) << "the second document takes every kept block back";
    EXPECT_EQ(again["readers"].array()->size(), 200u);
}

// Containers built on one thread and dropped on another end up in the dropping thread's
// lists, and a thread's lists are given back when it ends (the leak checker sees the rest).
TEST_F(RecyclerTest, BlocksCrossThreadsAndThreadExitGivesThemBack) {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(Recycler::allocate(48));
    // afterRelease starts nonzero, so the check fails if the thread never set it.
    std::size_t keptThere = 0, afterRelease = 1;
    std::thread other([&] {
        // The 64 blocks were allocated on the main thread but are freed on this one, so they land
        // in this thread's cache.
        for (void* p : blocks) Recycler::deallocate(p, 48);
        keptThere = Recycler::cachedBytes();
        // A 40-byte request falls in the 48-byte class and takes one kept block back, leaving
        // 63*48 bytes.
        void* reused = Recycler::allocate(40);
        afterRelease = Recycler::cachedBytes();
        Recycler::deallocate(reused, 40);
    });
    other.join();
    EXPECT_EQ(keptThere, 64u * 48u);
    EXPECT_EQ(afterRelease, 63u * 48u);
    // The main thread allocated but never freed, so its cache stays empty.
    EXPECT_EQ(Recycler::cachedBytes(), 0u);

    // Several threads building and dropping documents side by side.
    std::vector<std::thread> threads;
    // Each thread parses into its own cache, so the rounds run side by side with no state shared
    // between threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < 50; ++round) {
                NS_JSON::JNode doc;
                ASSERT_TRUE(NS_JSON::JNodeIO::Load(R"({"a":[1,2,{"b":"c"}],"d":{"e":[]}})", doc));
                ASSERT_EQ(doc["a"].array()->size(), 3u);
            }
        });
    }
    for (auto& t : threads) t.join();
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(RecyclerTest, KeptBlockIsStillGuardedAgainstUseAfterFree) {
    // After deallocate the whole kept block is poisoned, so a write into it dies under ASan.
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(Recycler::allocate(64));
            Recycler::deallocate(p, 64);
            p[20] = 1;
        },
        "use-after-poison");
    // 40 bytes rounds to the 48-byte class, and only bytes 40 to 47 past the request are poisoned.
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(Recycler::allocate(40));
            p[40] = 1;  // inside the 48-byte class, past the request
        },
        "use-after-poison");
}
#endif

}  // namespace
