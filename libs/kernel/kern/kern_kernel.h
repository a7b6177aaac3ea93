// The per-thread event loop: owns the thread's timer and descriptor managers and a deferred-
// deletion object, reads the logging words of the command line, turns SIGINT and SIGTERM into
// an orderly stop, and holds the slot of the watchdog heartbeat.
//
// Example (kern_kernel_test.cpp, KernelExampleTest.HeaderExample):
//     // A session that ends from inside its own timer callback.
//     class Session {
//     public:
//         explicit Session(int* alive) : d_alive(alive) {
//             ++*d_alive;
//             d_expiry.d_callback = [this] {
//                 NS_KERN::Kernel::current()->deleteLater().add(this);
//             };
//             d_expiry.start(5);
//         }
//         ~Session() { --*d_alive; }
//     private:
//         int* d_alive;
//         NS_KERN::SingleShotTimer d_expiry{NS_KERN_TIMER_NAME};
//     };
//
//     NS_KERN::StdKernel kernel(argc, argv);  // this thread's loop, timer queue and socket sets
//     int alive = 0;
//     new Session(&alive);  // deleted on the pass after it ends, never inside its own callback
//     int ticks = 0;
//     NS_KERN::RepeatTimer ticker(NS_KERN_TIMER_NAME);
//     ticker.d_callback = [&] {
//         if (++ticks < 20) return true;  // keep ticking
//         kernel.setStillRunning(false);  // run() returns once this pass is over
//         return false;                   // and this timer stops
//     };
//     ticker.start(1);
//     kernel.run();  // ticks == 20, alive == 0
// Objects that own timers or sockets go before the kernel does.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kern_deletelater.h"
#include "kern_servermanagers.h"
#include "kern_timerinterface.h"

namespace NS_KERN {

class Kernel;

// Lets an object veto a stop request. Nothing in the bridge program attaches one.
class ShutdownHandler {
public:
    ShutdownHandler() = default;
    ShutdownHandler(const ShutdownHandler&) = delete;
    ShutdownHandler& operator=(const ShutdownHandler&) = delete;
    virtual ~ShutdownHandler();  // detaches when still attached

    virtual bool allowShutdown() = 0;

    // Clears the calling thread's kernel's handler when it is this object.
    void detach();
    bool isAttached() const { return d_is_attached; }

private:
    friend class Kernel;
    bool ask();  // allowShutdown; an agreeing handler is no longer attached

    bool d_is_attached = false;
};

class Kernel {
public:
    // The watchdog heartbeat: a timer object the kernel creates when run() starts on the
    // thread whose log number is 0 and deletes when run() returns (or, still held, last of all
    // in the destructor). Installed process-wide by the component that provides it.
    using HeartbeatFactory = std::unique_ptr<TimerInterface> (*)(std::int32_t intervalMs,
                                                                 std::int32_t timeoutMs);
    static constexpr std::int32_t kHeartbeatIntervalMs = 10000;
    static constexpr std::int32_t kHeartbeatTimeoutMs = 300000;

    Kernel(int argc, char** argv);
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    virtual ~Kernel();

    // The calling thread's kernel, the first kernel of the process, and the number alive.
    static Kernel* current();
    static Kernel* first();
    static std::int32_t kernelCount();

    // Runs the loop on the calling thread until a stop is granted; false when already running.
    bool run();
    bool isRunning() const { return d_running; }
    // false asks the loop to stop once the current pass is over (a shutdown handler may
    // refuse); true changes nothing.
    void setStillRunning(bool stillRunning);
    static void stopCurrent();
    virtual void stop() = 0;

    void setShutdownHandler(ShutdownHandler* handler);  // attaches it (null: none)
    ShutdownHandler* shutdownHandler() const { return d_shutdown_handler; }

    DeleteLater& deleteLater() { return *d_delete_later; }

    // SIGINT or SIGTERM in the mask stop the kernel; anything else is only logged.
    virtual void handleArrivedSignals(std::uint64_t mask);
    virtual bool installSignalHandlers();
    virtual bool restoreSignalHandlers();
    static bool signalHandlersInstalled();
    // "2,15": the signal numbers of a mask in ascending order.
    static std::string signalListText(std::uint64_t mask);

    static void setHeartbeatFactory(HeartbeatFactory factory);
    TimerInterface* heartbeat() const { return d_heartbeat.get(); }

    int argc() const { return d_argc; }
    char** argv() const { return d_argv; }

    // The command-line words that route log types ("d", "d+", "d-", "di", "dw", "dc",
    // "debug", "no_crash_on_gassert").
    static void parseArguments(int argc, char** argv);

protected:
    virtual void exec() = 0;

    // For the loop: takes the signals that arrived since the last pass when this kernel is the
    // one that serves them (the first kernel while it runs, else any running kernel), and
    // hands them to handleArrivedSignals.
    void serveArrivedSignals();
    // Bracket the loop: while at least one kernel loop runs, a signal is recorded for the loop;
    // otherwise it takes its default action. A program that holds the stop signals blocked from
    // its start (so that one during the start ends it as a stop) has them taken by the loop: with
    // the loop's handlers installed, they are unblocked on the loop's thread from its start
    // (one that came meanwhile is taken then) and blocked again as it ends; from then on one that
    // reaches a thread which has them unblocked outside every loop is kept, never an end.
    void enterLoop();
    void leaveLoop();

    // Filled by the implementation's constructor; deleted by this destructor in the order
    // the services depend on one another.
    std::unique_ptr<TimerManager> d_timer_manager;
    std::unique_ptr<DescriptorManager> d_descriptor_manager;
    // Slots for the tick services that come later: deleted after the deferred deletions and
    // before the descriptor manager (video clock), after the descriptor manager and before the
    // timer manager (clock ticks), so their timers leave a live queue.
    struct Service {
        virtual ~Service() = default;
    };
    std::unique_ptr<Service> d_video_clock_manager;
    std::unique_ptr<Service> d_clock_tick_manager;

private:
    void startHeartbeat();

    bool d_running = false;
    ShutdownHandler* d_shutdown_handler = nullptr;
    int d_argc;
    char** d_argv;
    std::unique_ptr<DeleteLater> d_delete_later;
    std::unique_ptr<TimerInterface> d_heartbeat;
    bool d_in_loop = false;
    sigset_t d_held_before_loop{};  // the stop signals enterLoop unblocked on this thread
};

}  // namespace NS_KERN
