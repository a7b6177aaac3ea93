/*
 * Tests KernelWatchdog against a real kernel loop. The counter moves only on its own timer's
 * expiries, a stall shorter than the timeout fires nothing, and the installed factory serves only
 * the main thread's loop. A loop that really hangs, run in a child process, ends with one dump and
 * SIGABRT. In-process tests pass recording actions, so firing only bumps counters.
 */
#include "kern_kernelwatchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core_paths.h"
#include "core_stacktrace_win32.h"
#include "core_testdumps.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"

namespace fs = std::filesystem;

// External, so that the dump of the hung loop names it.
__attribute__((noinline)) void kernelWatchdogHangingCallback() {
    // Never returns; pause() wakes only for signals, so the loop stays hung without spinning.
    for (;;) ::pause();
}

namespace NS_KERN {
namespace {

struct Fired {
    std::atomic<int> aborts{0};
    std::atomic<int> dumps{0};
};

// Both actions copy the shared pointer and so count into the same Fired.
Watchdog::Actions recording(std::shared_ptr<Fired> fired) {
    Watchdog::Actions actions;
    actions.dump = [fired] { ++fired->dumps; };
    actions.abort = [fired] { ++fired->aborts; };
    return actions;
}

TEST(KernelWatchdogTest, TheLoopMovesTheCounterAndOtherTimersAreNotItsOwn) {
    StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    auto fired = std::make_shared<Fired>();
    // A 2 ms interval with a large timeout: the counter starts at 1, and a foreign timer id
    // neither beats it nor is claimed.
    KernelWatchdog heartbeat(2, 100000, recording(fired));
    EXPECT_EQ(heartbeat.watchdog().counter(), 1);
    EXPECT_EQ(heartbeat.timer().intervalMs, 2);
    EXPECT_FALSE(heartbeat.timerExpired(heartbeat.timer().id + 1));
    EXPECT_EQ(heartbeat.watchdog().counter(), 1);

    RepeatTimer check("kernelwatchdog_test:check");
    check.d_callback = [&] {
        // Runs until at least four beats have moved the counter from 1 to 5.
        if (heartbeat.watchdog().counter() < 5) return true;
        kernel.setStillRunning(false);
        return false;
    };
    check.start(1);
    kernel.run();
    EXPECT_GE(heartbeat.watchdog().counter(), 5);

    heartbeat.restart();
    EXPECT_EQ(heartbeat.watchdog().counter(), 1);
    EXPECT_EQ(fired->aborts.load(), 0);
}

TEST(KernelWatchdogTest, ACallbackShorterThanTheTimeoutDoesNotFire) {
    StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    auto fired = std::make_shared<Fired>();
    // Limit 100 polls of 5 ms; the callback stalls the loop for about 10 of them.
    KernelWatchdog heartbeat(5, 500, recording(fired));
    SingleShotTimer stall("kernelwatchdog_test:stall");
    stall.d_callback = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    stall.start(0);
    RepeatTimer check("kernelwatchdog_test:check");
    std::int32_t afterStall = 0;
    // Waits for the stall to end, then for three more beats, so the loop has visibly resumed
    // before it stops.
    check.d_callback = [&] {
        if (stall.isRunning()) return true;
        if (afterStall == 0) afterStall = heartbeat.watchdog().counter();
        if (heartbeat.watchdog().counter() < afterStall + 3) return true;
        kernel.setStillRunning(false);
        return false;
    };
    check.start(1);
    kernel.run();
    EXPECT_EQ(fired->aborts.load(), 0);
    EXPECT_EQ(fired->dumps.load(), 0);
}

TEST(KernelWatchdogTest, InstalledFactoryWatchesTheMainThreadsLoopOnly) {
    // The factory stays installed until it is cleared below, after both runs.
    KernelWatchdog::install();
    auto runOnce = [] {
        StdKernel kernel(0, nullptr);
        kernel.setInstallSignals(false);
        bool isKernelWatchdog = false;
        SingleShotTimer probe("kernelwatchdog_test:probe");
        probe.d_callback = [&] {
            isKernelWatchdog = dynamic_cast<KernelWatchdog*>(kernel.heartbeat()) != nullptr;
            kernel.setStillRunning(false);
        };
        probe.start(0);
        kernel.run();
        return isKernelWatchdog;
    };
    EXPECT_TRUE(runOnce());
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = runOnce(); }).join();
    Kernel::setHeartbeatFactory(nullptr);
    EXPECT_FALSE(onOtherThread);
}

// ---------------------------------------------------------------------------------------------
// A hung loop in a real process: the child is this test program again, running the disabled
// test below.

constexpr std::int32_t kChildInterval = 20;
// The child's watchdog beats every 20 ms with a 200 ms timeout, so the hang starting at 50 ms is
// caught soon.
constexpr std::int32_t kChildTimeout = 200;

std::unique_ptr<TimerInterface> shortHeartbeat(std::int32_t, std::int32_t) {
    return std::make_unique<KernelWatchdog>(kChildInterval, kChildTimeout);
}

// Runs only in the child: installs the short heartbeat and hangs the loop in a callback 50 ms in,
// so reaching the last line means the watchdog never ended it.
TEST(KernelWatchdogChild, DISABLED_HungLoop) {
    NS_CORE::Paths::setDefaults();
    Kernel::setHeartbeatFactory(&shortHeartbeat);
    StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    SingleShotTimer hang("kernelwatchdog_test:hang");
    hang.d_callback = [] { kernelWatchdogHangingCallback(); };
    hang.start(50);
    kernel.run();
    ADD_FAILURE() << "the hung loop returned";
}

using NS_CORE::testing::readFile;

TEST(KernelWatchdogTest, HungLoopInAChildProcessEndsWithADump) {
    // One directory per process id, cleared first and removed at the end.
    const fs::path dir = fs::temp_directory_path() / ("vm_kwd_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "work/logs");

    // The child reruns this same executable, found through /proc, with only the disabled hung-loop
    // test selected.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto started = std::chrono::steady_clock::now();
    const NS_CORE::testing::ChildResult child =
        NS_CORE::testing::runChild(dir, {self, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=KernelWatchdogChild.DISABLED_HungLoop"});
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("child_ms", static_cast<int>(elapsed.count()));
    const std::string output = NS_CORE::testing::childOutput(dir);
    ASSERT_FALSE(child.timedOut) << "the watchdog did not end the hung loop\n" << output;
    ASSERT_TRUE(child.killedBySignal) << output;
    EXPECT_EQ(child.status, SIGABRT) << output;
    EXPECT_NE(output.find("Watchdog - dump then abort"), std::string::npos) << output;

    // Each dump has a name of its own that starts with the program and its version.
    const std::string prefix =
        fs::path(self).filename().string() + "-" + NS_CORE::minidumpVersion() + "-";
    std::vector<fs::path> dumps;
    // Only files with the program-and-version prefix count, and exactly one is expected.
    for (const auto& entry : fs::directory_iterator(dir / "work/dumps"))
        if (entry.path().filename().string().starts_with(prefix)) dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u) << output;
    const std::string text = readFile(dumps[0]);
    EXPECT_NE(text.find("Reason: none (no exception information)"), std::string::npos) << text;
    // The hung thread's stack shows where it hangs.
    EXPECT_NE(text.find("kernelWatchdogHangingCallback()"), std::string::npos) << text;
    std::ifstream log(dir / "work/logs/dumps.log");
    int lines = 0;
    // dumps.log is expected to hold exactly one line for the one dump.
    for (std::string line; std::getline(log, line);) ++lines;
    EXPECT_EQ(lines, 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace NS_KERN
