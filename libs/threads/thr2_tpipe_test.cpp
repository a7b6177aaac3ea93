/*
 * Tests TPipe one behaviour at a time: the order elements come out in, a limit that refuses
 * without taking the value, clear releasing what the pipe held, and a done pipe that refuses with
 * exactly one captured report. The last test runs several producer threads that retry push until
 * it succeeds against one consumer that polls tryPop and yields while the pipe is empty, then
 * checks that no element was lost, duplicated or reordered within its producer.
 */
#include "thr2_tpipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using NS_CORE::AssertCapture;
using NS_THR2::TPipe;

TEST(TPipe, EmptyPipeYieldsNothing) {
    TPipe<int> pipe;
    // out starts at 42 so the test can tell that a failed tryPop leaves it untouched.
    int out = 42;
    EXPECT_FALSE(pipe.tryPop(out));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(pipe.empty());
}

TEST(TPipe, ElementsComeOutInPushOrder) {
    TPipe<std::string> pipe;
    for (const char* s : {"one", "two", "three"}) {
        std::string v = s;
        EXPECT_TRUE(pipe.push(std::move(v)));
        EXPECT_TRUE(v.empty());  // moved in
    }
    EXPECT_EQ(pipe.size(), 3);
    std::string out;
    for (const char* s : {"one", "two", "three"}) {
        ASSERT_TRUE(pipe.tryPop(out));
        EXPECT_EQ(out, s);
    }
    EXPECT_FALSE(pipe.tryPop(out));
    // The failed pop leaves out holding the last element taken, "three".
    EXPECT_EQ(out, "three");
}

TEST(TPipe, LimitRefusesWithoutTakingTheValue) {
    // With a limit of 2, the third push sees a count of 2 (2 >= 2) and returns before taking the
    // lock, so third is never moved from.
    TPipe<std::unique_ptr<int>> pipe(2);
    EXPECT_TRUE(pipe.push(std::make_unique<int>(1)));
    EXPECT_TRUE(pipe.push(std::make_unique<int>(2)));
    auto third = std::make_unique<int>(3);
    EXPECT_FALSE(pipe.push(std::move(third)));
    ASSERT_NE(third, nullptr);
    std::unique_ptr<int> out;
    ASSERT_TRUE(pipe.tryPop(out));
    EXPECT_EQ(*out, 1);
    // After one pop the count is 1, below the limit, so the same pointer is now accepted and moved
    // into the pipe.
    EXPECT_TRUE(pipe.push(std::move(third)));
    EXPECT_EQ(third, nullptr);
}

TEST(TPipe, ClearReleasesTheElements) {
    TPipe<std::shared_ptr<int>> pipe;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> onlyInPipe;
    {
        auto message = std::make_shared<int>(2);
        // The weak pointer watches an element whose only owner, once this scope ends, is the pipe.
        onlyInPipe = message;
        pipe.push(std::move(message));
    }
    pipe.push(std::shared_ptr<int>(held));
    // Two owners: held itself and the copy inside the pipe.
    EXPECT_EQ(held.use_count(), 2);
    EXPECT_FALSE(onlyInPipe.expired());
    pipe.clear();
    // clear swaps the deque into a local that is destroyed on return, so the pipe's references go
    // at once.
    EXPECT_TRUE(onlyInPipe.expired());
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_TRUE(pipe.empty());
    std::shared_ptr<int> out;
    EXPECT_FALSE(pipe.tryPop(out));
}

TEST(TPipe, ADonePipeRefusesAndYieldsNothing) {
    TPipe<int> pipe;
    pipe.push(1);
    pipe.setDone();
    AssertCapture capture;
    EXPECT_FALSE(pipe.push(2));
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].kind, "!isDone()");
    EXPECT_EQ(capture.reports()[0].file, "thr2_tpipe");
    int out = 0;
    // The count is still 1, so tryPop takes the lock, sees d_done and refuses; element 1 stays
    // queued.
    EXPECT_FALSE(pipe.tryPop(out));
}

// Several producers and one consumer: every element comes out exactly once, and the
// elements of one producer keep their order.
TEST(TPipe, ManyProducersOneConsumer) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    // Held by shared_ptr so each producer lambda keeps the pipe alive by copy.
    auto pipe = std::make_shared<TPipe<std::shared_ptr<const int>>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([pipe, p] {
            for (int i = 0; i < kEach; ++i) {
                // The pipe has no limit, so push fails only when done; the loop retries
                // regardless.
                while (!pipe->push(std::make_shared<const int>(p * kEach + i))) {}
            }
        });
    }
    std::vector<int> count(kProducers * kEach, 0);
    std::vector<int> last(kProducers, -1);
    bool ordered = true;
    int received = 0;
    std::shared_ptr<const int> out;
    while (received < kProducers * kEach) {
        if (!pipe->tryPop(out)) {
            std::this_thread::yield();
            continue;
        }
        const int v = *out;
        ++count[static_cast<std::size_t>(v)];
        // Values encode producer and index: p=2, i=7 gives 10007, and 10007/5000 = 2, 10007%5000 =
        // 7.
        const int producer = v / kEach;
        // Each producer's index must rise strictly; an equal or lower one means a repeat or a
        // reordering.
        if (v % kEach <= last[static_cast<std::size_t>(producer)]) ordered = false;
        last[static_cast<std::size_t>(producer)] = v % kEach;
        ++received;
    }
    // Joined only after the consumer has counted every element, so no producer is still pushing.
    for (auto& t : producers) t.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(std::all_of(count.begin(), count.end(), [](int c) { return c == 1; }));
    EXPECT_FALSE(pipe->tryPop(out));
    EXPECT_TRUE(pipe->empty());
}

}  // namespace
