/*
 * Exercises the per-thread event-loop kernel. It checks how command-line words change the log
 * hub's console routing and levels, and how stop signals are installed, taken and restored. It
 * also covers how run() refuses nesting and stops through setStillRunning and an optional shutdown
 * handler, how kernels fill per-thread and first-kernel slots, and when the heartbeat factory is
 * called. Tests that touch routing keep a RoutingGuard so later tests find the hub as it was.
 * Loops are driven and ended by timer callbacks, with setInstallSignals(false) where real process
 * signals must stay out.
 */
#include "kern_kernel.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "core_v2masterlogger.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "core_testcapture.h"

namespace {

using NS_KERN::Kernel;
using NS_KERN::StdKernel;
using ::testing::HasSubstr;

NS_CORE::MasterLogger& hub() { return NS_CORE::MasterLogger::instance(); }

// As in the program, the hub is first used on the main thread by a static initialiser.
NS_CORE::LogType s_ploadType = hub().registerLogType("COM_PLOAD");

// Answers a copy of a type's entry, so snapshots taken before and after a parse can be compared to
// see whether anything changed.
NS_CORE::LogTypeEntry entryOf(NS_CORE::LogType type) {
    NS_CORE::LogTypeEntry entry{};
    hub().getLogTypeEntry(type, entry);
    return entry;
}

// Puts the routing of the built-in types and COM_PLOAD back after a test changed it.
class RoutingGuard {
public:
    // Snapshots types 1 to 4 and COM_PLOAD; d_entries[t - 1] holds type t.
    RoutingGuard() {
        for (NS_CORE::LogType t = 1; t <= 4; ++t) d_entries.push_back(entryOf(t));
        d_pload = entryOf(s_ploadType);
    }
    // Puts back each saved console flag, but the level only of LOG_NORM (from the fourth entry)
    // and COM_PLOAD, since the hub refuses level changes of the other built-in types, as
    // LevelWords shows.
    ~RoutingGuard() {
        for (NS_CORE::LogType t = 1; t <= 4; ++t) {
            hub().setConsole(t, (d_entries[t - 1].flags & NS_CORE::LogTypeEntry::Console) != 0);
        }
        hub().setLevel(NS_CORE::LOG_NORM, d_entries[3].level);
        hub().setConsole(s_ploadType, (d_pload.flags & NS_CORE::LogTypeEntry::Console) != 0);
        hub().setLevel(s_ploadType, d_pload.level);
    }

private:
    std::vector<NS_CORE::LogTypeEntry> d_entries;
    NS_CORE::LogTypeEntry d_pload;
};

// The returned pointers point into words, so words must outlive the result and must not be resized
// meanwhile; the trailing null follows the argv convention.
std::vector<char*> argvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// Taking the words by value keeps their storage alive until parseArguments returns; argc counts
// the words, not the trailing null.
void parse(std::vector<std::string> words) {
    std::vector<char*> argv = argvOf(words);
    Kernel::parseArguments(static_cast<int>(words.size()), argv.data());
}

bool onConsole(NS_CORE::LogType type) {
    return (entryOf(type).flags & NS_CORE::LogTypeEntry::Console) != 0;
}

// ---- command-line words ------------------------------------------------------------------

TEST(KernelArgumentsTest, ConsoleWords) {
    // d+ puts a named type on the console and enables it, d- takes it off again, and a plain d
    // also puts it on.
    RoutingGuard guard;
    parse({"vessmar", "d+", "COM_PLOAD"});
    EXPECT_TRUE(onConsole(s_ploadType));
    EXPECT_TRUE(hub().isEnabledBit(s_ploadType));
    parse({"vessmar", "d-", "COM_PLOAD"});
    EXPECT_FALSE(onConsole(s_ploadType));
    parse({"d", "COM_PLOAD"});  // argv[0] is a word like any other
    EXPECT_TRUE(onConsole(s_ploadType));
}

TEST(KernelArgumentsTest, WordsNeedingANameAndUnknownNames) {
    RoutingGuard guard;
    NS_CORE::testing::LogRecorder log;
    // An unknown name after a word gets exactly one warning that names it.
    parse({"x", "d-", "nosuch"});
    EXPECT_EQ(log.matching(NS_CORE::LOG_WARN, "KERN::Kernel::parseArguments - no log type 'nosuch'")
                  .size(),
              1u);
    log.clear();
    const auto before = entryOf(s_ploadType);
    // A word with no name after it, and a name with no word before it, change nothing and log
    // nothing.
    parse({"x", "COM_PLOAD", "dw"});  // the word is last: ignored; a bare name is ignored too
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(entryOf(s_ploadType).level, before.level);
    EXPECT_EQ(entryOf(s_ploadType).flags, before.flags);
}

TEST(KernelArgumentsTest, LevelWords) {
    RoutingGuard guard;
    // NORM must start at level 0 so that the change below is visible.
    ASSERT_EQ(hub().getLevel(NS_CORE::LOG_NORM), 0);
    // di gives level 4 and enables the type.
    parse({"x", "di", "NORM"});
    EXPECT_EQ(hub().getLevel(NS_CORE::LOG_NORM), 4);
    EXPECT_TRUE(hub().isEnabledBit(NS_CORE::LOG_NORM));
    // Several word-name pairs in one call apply each in turn: dc gives NORM level 5 and dw gives
    // COM_PLOAD level 2.
    parse({"x", "dc", "NORM", "dw", "COM_PLOAD"});
    EXPECT_EQ(hub().getLevel(NS_CORE::LOG_NORM), 5);
    EXPECT_EQ(hub().getLevel(s_ploadType), 2);

    // The hub refuses level changes of the built-in CRIT, WARN and INFO with its error line.
    NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
    // Capturing stdout catches the hub's refusal line, and WARN keeps its level of 2.
    parse({"x", "di", "WARN"});
    const std::string out = capture.text();
    EXPECT_THAT(out, HasSubstr("ERROR in core_v2masterlogger:357"));
    EXPECT_EQ(hub().getLevel(NS_CORE::LOG_WARN), 2);
}

TEST(KernelArgumentsTest, DebugPutsTheBuiltInTypesOnTheConsole) {
    RoutingGuard guard;
    NS_CORE::testing::OutputCapture capture(STDOUT_FILENO);
    parse({"x", "debug"});
    // The captured output is read only to drain it.
    capture.text();
    for (NS_CORE::LogType t = 1; t <= 4; ++t) EXPECT_TRUE(onConsole(t)) << t;
}

TEST(KernelArgumentsTest, TheKernelReadsItsCommandLine) {
    RoutingGuard guard;
    std::vector<std::string> words = {"vessmar", "d+", "COM_PLOAD"};
    std::vector<char*> argv = argvOf(words);
    // The constructor parses its arguments, so the routing has changed before any run().
    StdKernel kernel(3, argv.data());
    EXPECT_TRUE(onConsole(s_ploadType));
    EXPECT_EQ(kernel.argc(), 3);
}

// ---- signals -------------------------------------------------------------------------------

TEST(KernelSignalsTest, SignalListText) {
    // Each set bit n gives "n", lowest first, comma separated. An empty mask gives empty text, and
    // bit 63 shows that all 64 bits are scanned.
    EXPECT_EQ(Kernel::signalListText(0), "");
    EXPECT_EQ(Kernel::signalListText((1u << 2) | (1u << 15)), "2,15");
    EXPECT_EQ(Kernel::signalListText((std::uint64_t{1} << 63) | 1u), "0,63");
}

TEST(KernelSignalsTest, StopSignalsStopTheLoopOthersAreOnlyLogged) {
    NS_CORE::testing::LogRecorder log;
    StdKernel kernel(0, nullptr);
    // Keeps real signals out; arrivals are fed in by hand as bit masks through
    // handleArrivedSignals.
    kernel.setInstallSignals(false);
    int passes = 0;
    NS_KERN::SingleShotTimer timer("sig:1");
    // Each pass reports signal 10, which is only logged. On the second pass SIGINT also arrives
    // and stops the loop, so the timer rearmed on that pass never fires and passes stays 2.
    timer.d_callback = [&] {
        ++passes;
        kernel.handleArrivedSignals(std::uint64_t{1} << 10);
        if (passes == 2) kernel.handleArrivedSignals(std::uint64_t{1} << SIGINT);
        timer.start(0);
    };
    timer.start(0);
    EXPECT_TRUE(kernel.run());
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(
        log.matching(NS_CORE::LOG_INFO, "KERN::Kernel::handleArrivedSignals - unhandled signals 10")
            .size(),
        2u);
    // The stop is logged once as a critical line naming the signal number and this process id.
    EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT, "setStillRunning(false) - (2 for pid=" +
                                                  std::to_string(::getpid()) + ")")
                  .size(),
              1u);
}

TEST(KernelSignalsTest, HandlersAreInstalledByTheLoopAndRestoredByTheLastKernel) {
    NS_CORE::testing::LogRecorder log;
    struct sigaction before;
    ::sigaction(SIGTERM, nullptr, &before);
    {
        StdKernel kernel(0, nullptr);
        // Construction alone installs nothing; the handlers come with run().
        EXPECT_FALSE(Kernel::signalHandlersInstalled());
        NS_KERN::SingleShotTimer timer("sig:2");
        timer.d_callback = [&] { kernel.setStillRunning(false); };
        timer.start(0);
        EXPECT_TRUE(kernel.run());
        EXPECT_TRUE(Kernel::signalHandlersInstalled());
        timer.start(0);
        EXPECT_TRUE(kernel.run());  // a second loop finds them installed
        EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT,
                               "KERN::Kernel::installSignalHandlers - already installed")
                      .size(),
                  1u);
    }
    // Once the last kernel is gone, the handlers are removed and SIGTERM's earlier handler is
    // back.
    EXPECT_FALSE(Kernel::signalHandlersInstalled());
    struct sigaction after;
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// A program that holds the stop signals from its start: one that came before the loop ran
// (while the program started up) waits, and the loop takes it at its start and stops as for a
// stop signal in its run; after the loop they are held again.
TEST(KernelSignalsTest, AStopSignalHeldSinceTheStartStopsTheLoopOnceItRuns) {
    // Each stop signal is blocked and raised before any kernel exists, so it stays pending until
    // the loop takes it.
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        NS_CORE::testing::LogRecorder log;
        sigset_t held, before;
        sigemptyset(&held);
        sigaddset(&held, SIGTERM);
        sigaddset(&held, SIGINT);
        // before keeps the original mask so it can be restored at the end.
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
        // To this thread alone: no other thread of the test program may take it.
        ::raise(number);
        bool timedOut = false;
        {
            StdKernel kernel(0, nullptr);
            // Ends a loop that never takes the signal.
            NS_KERN::SingleShotTimer limit("sig:held");
            limit.d_callback = [&] {
                timedOut = true;
                kernel.setStillRunning(false);
            };
            // The 30000 ms limit bounds the test if the pending signal is never taken; timedOut
            // then records that failure.
            limit.start(30000);
            EXPECT_TRUE(kernel.run());
            EXPECT_FALSE(timedOut);
            EXPECT_EQ(log.matching(NS_CORE::LOG_CRIT,
                                   "setStillRunning(false) - (" + std::to_string(number) +
                                       " for pid=" + std::to_string(::getpid()) + ")")
                          .size(),
                      1u);
            sigset_t after;
            // SIG_SETMASK with a null new set only reads the current mask.
            ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
            EXPECT_EQ(sigismember(&after, SIGTERM), 1) << "held again after the loop";
            EXPECT_EQ(sigismember(&after, SIGINT), 1) << "held again after the loop";
        }
        // One the loop did not take must not reach the test program.
        const timespec none{};
        // sigtimedwait with a zero timeout drains any held signal still pending without waiting,
        // before the original mask returns.
        while (::sigtimedwait(&held, nullptr, &none) > 0) {}
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

TEST(KernelSignalsDeathTest, SignalWithNoLoopRunningTakesItsDefaultAction) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With handlers installed but no loop running, SIGTERM takes its default action, so the child
    // is killed by it and never reaches exit(0).
    EXPECT_EXIT(
        {
            StdKernel kernel(0, nullptr);
            kernel.installSignalHandlers();
            ::raise(SIGTERM);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

// A program that holds the stop signals from its start: a thread the loop's thread started while
// the loop ran has them unblocked as that thread had, and one that reaches it after the loop
// (the program closing down) is no default end either.
TEST(KernelSignalsDeathTest, AStopSignalAfterTheLoopOfAProgramThatHoldsThemEndsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 shows that neither signal sent to the worker after the loop ended the process.
    EXPECT_EXIT(
        {
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, SIGTERM);
            sigaddset(&held, SIGINT);
            ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
            StdKernel kernel(0, nullptr);
            std::mutex mutex;
            std::condition_variable changed;
            bool stopped = false;
            std::thread worker;
            NS_KERN::SingleShotTimer start("sig:after");
            start.d_callback = [&] {
                // Created inside the loop, the worker inherits the loop thread's mask of that
                // moment, with the stop signals unblocked. It then waits until stopped is set,
                // which happens after both signals were sent.
                worker = std::thread([&] {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stopped; });
                });
                kernel.setStillRunning(false);
            };
            start.start(0);
            kernel.run();
            for (const int number : {SIGTERM, SIGINT})
                ::pthread_kill(worker.native_handle(), number);
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopped = true;
            }
            changed.notify_all();
            worker.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- running, stopping, lifecycle ----------------------------------------------------------

TEST(KernelTest, RunInsideTheRunningLoopIsRefused) {
    // Collects assertion reports so the nested refusal can be counted.
    NS_CORE::AssertCapture checks;
    StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    bool nested = true;
    NS_KERN::SingleShotTimer timer("run:1");
    // run() called from inside its own loop answers false and reports one assertion; the outer
    // loop still ends normally.
    timer.d_callback = [&] {
        nested = kernel.run();
        kernel.setStillRunning(false);
    };
    timer.start(0);
    EXPECT_TRUE(kernel.run());
    EXPECT_FALSE(nested);
    ASSERT_EQ(checks.count(), 1u);
    EXPECT_EQ(checks.reports()[0].message, "is already running");
    EXPECT_EQ(checks.reports()[0].file, "kern_kernel");
}

TEST(KernelTest, ThreadSlotsAndCounts) {
    NS_CORE::testing::LogRecorder log;
    NS_CORE::AssertCapture checks;
    // No kernel exists on this thread when the test begins.
    EXPECT_EQ(Kernel::current(), nullptr);
    {
        StdKernel first(0, nullptr);
        EXPECT_EQ(Kernel::current(), &first);
        EXPECT_EQ(Kernel::first(), &first);
        EXPECT_EQ(Kernel::kernelCount(), 1);
        // A kernel on another thread takes that thread's current slot and raises the count to 2,
        // while first() stays the first kernel. Since each is alone on its thread, no duplicate is
        // logged.
        std::thread([&] {
            StdKernel other(0, nullptr);
            EXPECT_EQ(Kernel::current(), &other);
            EXPECT_EQ(Kernel::first(), &first);
            EXPECT_EQ(Kernel::kernelCount(), 2);
        }).join();
        EXPECT_EQ(Kernel::kernelCount(), 1);
        EXPECT_TRUE(log.matching(NS_CORE::LOG_CRIT, "singleton already set").empty());
    }
    // After the last kernel goes, every slot and both manager singletons are empty.
    EXPECT_EQ(Kernel::current(), nullptr);
    EXPECT_EQ(Kernel::first(), nullptr);
    EXPECT_EQ(Kernel::kernelCount(), 0);
    EXPECT_EQ(NS_KERN::TimerManager::timerManager(), nullptr);
    EXPECT_EQ(NS_KERN::DescriptorManager::descriptorManager(), nullptr);
    EXPECT_EQ(checks.count(), 0u);
}

TEST(KernelTest, SecondKernelOnAThreadIsLoggedAndTakesTheSlot) {
    NS_CORE::testing::LogRecorder log;
    NS_CORE::AssertCapture checks;  // the second kernel's managers find the slots taken
    StdKernel first(0, nullptr);
    {
        // A second kernel on the same thread logs one critical line and replaces the current slot.
        // After it goes, first() still names the first kernel and the timer manager remains.
        StdKernel second(0, nullptr);
        EXPECT_EQ(Kernel::current(), &second);
        EXPECT_EQ(
            log.matching(NS_CORE::LOG_CRIT, "KERN::Kernel::Kernel - singleton already set").size(),
            1u);
    }
    EXPECT_EQ(Kernel::first(), &first);
    EXPECT_NE(NS_KERN::TimerManager::timerManager(), nullptr);
}

// Objects still queued for deletion go while the timer queue exists, so their own timers
// are removed cleanly.
TEST(KernelTest, DestructionDeletesQueuedObjectsBeforeTheManagers) {
    NS_CORE::AssertCapture checks;
    bool destroyed = false;
    // Records in its destructor whether the timer manager still exists, then stops its 1000 ms
    // timer, which is still pending because the kernel never runs.
    struct Owner {
        explicit Owner(bool* flag) : d_flag(flag), d_timer("own:1") { d_timer.start(1000); }
        ~Owner() {
            *d_flag = NS_KERN::TimerManager::timerManager() != nullptr;
            d_timer.stop();
        }
        bool* d_flag;
        NS_KERN::SingleShotTimer d_timer;
    };
    {
        StdKernel kernel(0, nullptr);
        // The kernel never runs, so only the kernel's destructor can delete the queued object.
        kernel.deleteLater().add(new Owner(&destroyed));
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(checks.count(), 0u);
}

class Vetoer : public NS_KERN::ShutdownHandler {
public:
    // Refuses the first request and allows every later one.
    bool allowShutdown() override { return ++d_asked > 1; }
    int d_asked = 0;
};

TEST(KernelTest, ShutdownHandlerMayRefuseOnce) {
    NS_CORE::testing::LogRecorder log;
    NS_CORE::AssertCapture checks;
    StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    Vetoer vetoer;
    kernel.setShutdownHandler(&vetoer);
    int passes = 0;
    NS_KERN::SingleShotTimer timer("shut:1");
    // Each pass asks to stop and rearms the timer. The first stop is vetoed, so a second pass
    // runs, and its stop is allowed.
    timer.d_callback = [&] {
        ++passes;
        kernel.setStillRunning(false);
        timer.start(0);
    };
    timer.start(0);
    EXPECT_TRUE(kernel.run());
    EXPECT_EQ(passes, 2);
    // Once it has allowed shutdown, the handler is detached and the kernel holds none.
    EXPECT_FALSE(vetoer.isAttached());
    EXPECT_EQ(kernel.shutdownHandler(), nullptr);
    EXPECT_EQ(
        log.matching(NS_CORE::LOG_INFO,
                     "KERN::Kernel::setStillRunning(false) - shutdown handler has denied shutdown")
            .size(),
        1u);
    vetoer.detach();  // no longer attached: reported
    EXPECT_EQ(checks.count(), 1u);
}

TEST(KernelTest, ShutdownHandlerDetachesItself) {
    NS_CORE::AssertCapture checks;
    StdKernel kernel(0, nullptr);
    {
        // Destroying the handler while it is attached clears the kernel's pointer without any
        // assertion.
        Vetoer vetoer;
        kernel.setShutdownHandler(&vetoer);
        EXPECT_TRUE(vetoer.isAttached());
    }
    EXPECT_EQ(kernel.shutdownHandler(), nullptr);
    EXPECT_EQ(checks.count(), 0u);
}

// The watchdog heartbeat slot: created by run() on the thread with log number 0 only, held
// while the loop runs, deleted when run() returns.
std::vector<std::pair<std::int32_t, std::int32_t>> s_heartbeats;

// A minimal heartbeat object; it only has to exist.
class HeartbeatProbe : public NS_KERN::TimerInterface {
public:
    bool timerExpired(NS_KERN::TimerId) override { return true; }
};

// Records the arguments of each heartbeat the kernel asks for.
std::unique_ptr<NS_KERN::TimerInterface> makeHeartbeat(std::int32_t interval,
                                                       std::int32_t timeout) {
    s_heartbeats.emplace_back(interval, timeout);
    return std::make_unique<HeartbeatProbe>();
}

TEST(KernelTest, HeartbeatSlot) {
    // The factory is shared by every kernel, so it is reset to null at the end to keep later tests
    // from getting heartbeats.
    Kernel::setHeartbeatFactory(&makeHeartbeat);
    s_heartbeats.clear();
    auto runOnce = [] {
        StdKernel kernel(0, nullptr);
        kernel.setInstallSignals(false);
        bool heldInside = false;
        NS_KERN::SingleShotTimer timer("hb:1");
        timer.d_callback = [&] {
            // The heartbeat is held only while run() is in progress.
            heldInside = kernel.heartbeat() != nullptr;
            kernel.setStillRunning(false);
        };
        timer.start(0);
        kernel.run();
        EXPECT_EQ(kernel.heartbeat(), nullptr);
        return heldInside;
    };
    EXPECT_TRUE(runOnce());
    bool heldOnOtherThread = true;
    // run() on another thread asks for no heartbeat, so exactly one call is recorded, with 10000
    // and 300000.
    std::thread([&] { heldOnOtherThread = runOnce(); }).join();
    Kernel::setHeartbeatFactory(nullptr);
    EXPECT_FALSE(heldOnOtherThread);
    EXPECT_THAT(s_heartbeats, ::testing::ElementsAre(std::pair(10000, 300000)));
}

// ---- the example of the header's opening comment -----------------------------------------

// A session that ends from inside its own timer callback.
class Session {
public:
    // Counts itself alive and arms a 5 ms expiry whose callback queues the session for deletion.
    // The destructor therefore runs on a later pass, not inside the callback its own timer is
    // still executing.
    explicit Session(int* alive) : d_alive(alive) {
        ++*d_alive;
        d_expiry.d_callback = [this] { NS_KERN::Kernel::current()->deleteLater().add(this); };
        d_expiry.start(5);
    }
    ~Session() { --*d_alive; }

private:
    int* d_alive;
    NS_KERN::SingleShotTimer d_expiry{NS_KERN_TIMER_NAME};
};

TEST(KernelExampleTest, HeaderExample) {
    NS_CORE::AssertCapture checks;
    NS_KERN::StdKernel kernel(0, nullptr);  // this thread's loop, timer queue and socket sets
    int alive = 0;
    new Session(&alive);  // deleted on the pass after it ends, never inside its own callback
    int ticks = 0;
    NS_KERN::RepeatTimer ticker(NS_KERN_TIMER_NAME);
    ticker.d_callback = [&] {
        if (++ticks < 20) return true;  // keep ticking
        kernel.setStillRunning(false);  // run() returns once this pass is over
        return false;                   // and this timer stops
    };
    // The 1 ms ticker runs at least 20 ms in all, past the session's 5 ms expiry, so the session
    // is gone before the loop ends.
    ticker.start(1);
    EXPECT_TRUE(kernel.run());
    EXPECT_EQ(ticks, 20);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
