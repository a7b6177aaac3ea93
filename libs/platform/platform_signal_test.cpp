/*
 * Tests the console signal wrapper. A handler installed through it runs once for each raise, on a
 * thread other than the one that raised the signal. Each replacement answers the handler it
 * displaced, and handing back an answered process action puts that action back in place. record
 * takes a lock and wakes waiters, which a handler in a real signal context could not do.
 */
#include "platform_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace P = NS_PLATFORM;

namespace {

// Guards the four values below; record writes them and the tests read them only while holding this
// lock.
std::mutex s_mutex;
std::condition_variable s_cv;
int s_count = 0;
int s_lastSignal = 0;
std::thread::id s_thread;

void record(int number) {
    std::lock_guard<std::mutex> lock(s_mutex);  // a lock: never allowed in a real signal context
    ++s_count;
    s_lastSignal = number;
    s_thread = std::this_thread::get_id();
    s_cv.notify_all();
}

void other(int) {}

bool waitForCount(int count) {
    std::unique_lock<std::mutex> lock(s_mutex);
    // The ten-second bound turns a handler that never runs into a failed test instead of a hang;
    // the predicate also absorbs spurious wakeups.
    return s_cv.wait_for(lock, std::chrono::seconds(10), [count] { return s_count >= count; });
}

TEST(ConsoleSignal, HandlerRunsOnAnotherThreadOncePerSignal) {
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_count = 0;
    }
    ASSERT_EQ(P::signal(SIGUSR1, record), SIG_DFL);
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_TRUE(waitForCount(1));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_TRUE(waitForCount(2));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        EXPECT_EQ(s_count, 2);
        EXPECT_EQ(s_lastSignal, SIGUSR1);
        EXPECT_NE(s_thread, std::this_thread::get_id());
    }
    EXPECT_EQ(P::signal(SIGUSR1, SIG_DFL), record);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(ConsoleSignal, ReplacementsNestAndRestoreTheProcessAction) {
    // SIGUSR2 starts ignored, so the first replacement must answer SIG_IGN, and giving SIG_IGN
    // back must reinstall that saved process action; the last line resets the signal for later
    // tests.
    ASSERT_NE(std::signal(SIGUSR2, SIG_IGN), SIG_ERR);
    EXPECT_EQ(P::signal(SIGUSR2, record), SIG_IGN);
    EXPECT_EQ(P::signal(SIGUSR2, other), record);
    EXPECT_EQ(P::signal(SIGUSR2, record), other);
    EXPECT_EQ(P::signal(SIGUSR2, SIG_IGN), record);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_NE(std::signal(SIGUSR2, SIG_DFL), SIG_ERR);
}

TEST(ConsoleSignal, RefusesWhatCannotBeCaught) {
    EXPECT_EQ(P::signal(SIGKILL, record), SIG_ERR);
    EXPECT_EQ(P::signal(0, record), SIG_ERR);
    EXPECT_EQ(P::signal(99, record), SIG_ERR);
}

}  // namespace
