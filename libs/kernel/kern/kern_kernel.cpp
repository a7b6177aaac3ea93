#include "kern_kernel.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

#include "core_assert.h"
#include "core_log.h"
#include "core_threadlogger.h"
#include "core_v2masterlogger.h"
#include "kern_clocktickmanager.h"
#include "kern_videoclockmanager.h"

namespace NS_KERN {

namespace {

// Process-wide state. The signal handler reads and writes only the lock-free atomics below;
// the loop picks the flags up at the start of its next pass.
std::atomic<Kernel*> s_kernel{nullptr};
std::atomic<std::int32_t> s_kernel_count{0};
std::atomic<bool> s_signals_installed{false};
std::atomic<std::int32_t> s_loops_running{0};
std::atomic<bool> s_first_kernel_in_loop{false};
std::atomic<std::uint64_t> s_arrived_signals{0};
std::atomic<bool> s_signals_arrived{false};
// The program held the stop signals blocked until a loop took them: one outside every loop (its
// start or its close-down, on a thread that has them unblocked) is kept for a loop, never the
// program's end.
std::atomic<bool> s_program_holds_stops{false};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::int32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// Linux has no SIGBREAK: the console's stop signals are SIGINT and SIGTERM.
struct CaughtSignal {
    int number;
    const char* catchFailure;
    const char* restoreFailure;
};
constexpr CaughtSignal kCaughtSignals[] = {
    {SIGINT, "cannot catch SIGINT", "cannot restore SIGINT"},
    {SIGTERM, "cannot catch SIGTERM", "cannot restore SIGTERM"},
};
constexpr std::uint64_t kStopSignalMask =
    (std::uint64_t{1} << SIGINT) | (std::uint64_t{1} << SIGTERM);

// The handlers in place before ours, kept process-wide: the kernel that restores them (the
// last one destroyed) need not be the one that installed ours.
struct sigaction s_previous_actions[2];
bool s_previous_saved[2] = {false, false};

Kernel::HeartbeatFactory s_heartbeat_factory = nullptr;

thread_local Kernel* t_kernel = nullptr;

void onSignal(int number) {
    const int saved_errno = errno;
    if (s_loops_running.load() > 0 || s_program_holds_stops.load()) {
        const std::uint64_t bit = number >= 0 && number < 64 ? std::uint64_t{1} << number : 0;
        s_arrived_signals.fetch_or(bit);
        s_signals_arrived.store(true);
    } else {
        // No loop will look at the flags: the signal takes its default action.
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
    errno = saved_errno;
}

}  // namespace

// ---- ShutdownHandler --------------------------------------------------------------------

ShutdownHandler::~ShutdownHandler() {
    if (d_is_attached) detach();
}

void ShutdownHandler::detach() {
    if (!d_is_attached) {
        CHECKF("");
        return;
    }
    Kernel* kernel = Kernel::current();
    if (kernel == nullptr) {
        CHECKF("");
        return;
    }
    if (kernel->shutdownHandler() != this) {
        CHECKF("");
        return;
    }
    kernel->setShutdownHandler(nullptr);
    d_is_attached = false;
}

bool ShutdownHandler::ask() {
    GCHECK(d_is_attached);
    if (!allowShutdown()) return false;
    d_is_attached = false;
    return true;
}

// ---- Kernel -----------------------------------------------------------------------------

Kernel::Kernel(int argc, char** argv) : d_argc(argc), d_argv(argv) {
    ++s_kernel_count;
    Kernel* none = nullptr;
    s_kernel.compare_exchange_strong(none, this);
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_TIME, "");
    parseArguments(argc, argv);
    if (t_kernel != nullptr) NS_LOG(NS_CORE::LOG_CRIT, "singleton already set");
    d_delete_later = std::make_unique<DeleteLater>();
    t_kernel = this;
}

Kernel::~Kernel() {
    Kernel* self = this;
    s_kernel.compare_exchange_strong(self, nullptr);
    if (t_kernel == this) t_kernel = nullptr;
    // Queued objects go while the timer queue still exists.
    d_delete_later.reset();
    GCHECK(VideoClockManager::singleton() != nullptr);
    d_video_clock_manager.reset();
    GCHECK(DescriptorManager::descriptorManager() != nullptr);
    d_descriptor_manager.reset();
    GCHECK(ClockTickManager::manager() != nullptr);
    d_clock_tick_manager.reset();
    GCHECK(TimerManager::timerManager() != nullptr);
    d_timer_manager.reset();
    --s_kernel_count;
    if (s_signals_installed.load()) restoreSignalHandlers();
    d_heartbeat.reset();
}

Kernel* Kernel::current() { return t_kernel; }

Kernel* Kernel::first() { return s_kernel.load(); }

std::int32_t Kernel::kernelCount() { return s_kernel_count.load(); }

bool Kernel::run() {
    if (d_running) {
        CHECKF("is already running");
        return false;
    }
    d_running = true;
    startHeartbeat();
    exec();
    d_heartbeat.reset();
    d_running = false;  // also after a stop() that did not pass through setStillRunning
    return true;
}

void Kernel::startHeartbeat() {
    if (s_heartbeat_factory == nullptr) return;
    if (NS_CORE::ThreadLogger::current().threadNumber() != 0) return;
    d_heartbeat.reset();
    d_heartbeat = s_heartbeat_factory(kHeartbeatIntervalMs, kHeartbeatTimeoutMs);
}

void Kernel::setHeartbeatFactory(HeartbeatFactory factory) { s_heartbeat_factory = factory; }

void Kernel::setStillRunning(bool stillRunning) {
    if (stillRunning || !d_running) return;
    if (d_shutdown_handler != nullptr) {
        if (!d_shutdown_handler->ask()) {
            NS_LOG(NS_CORE::LOG_INFO, "(false) - shutdown handler has denied shutdown");
            return;
        }
        d_shutdown_handler = nullptr;
    }
    stop();
    d_running = false;
}

void Kernel::stopCurrent() {
    if (Kernel* kernel = current()) kernel->setStillRunning(false);
}

void Kernel::setShutdownHandler(ShutdownHandler* handler) {
    if (d_shutdown_handler != nullptr && d_shutdown_handler != handler)
        d_shutdown_handler->d_is_attached = false;
    d_shutdown_handler = handler;
    if (handler != nullptr) handler->d_is_attached = true;
}

// ---- signals ----------------------------------------------------------------------------

std::string Kernel::signalListText(std::uint64_t mask) {
    std::string text;
    for (int n = 0; n < 64; ++n) {
        if ((mask & (std::uint64_t{1} << n)) == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(n);
    }
    return text;
}

void Kernel::handleArrivedSignals(std::uint64_t mask) {
    if ((mask & kStopSignalMask) != 0) {
        NS_LOG(NS_CORE::LOG_CRIT, "setStillRunning(false) - (%s for pid=%d)", signalListText(mask),
               static_cast<std::int32_t>(::getpid()));
        setStillRunning(false);
    } else {
        NS_LOG(NS_CORE::LOG_INFO, "unhandled signals %s", signalListText(mask));
    }
}

bool Kernel::installSignalHandlers() {
    if (s_signals_installed.load()) {
        NS_LOG(NS_CORE::LOG_CRIT, "already installed");
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
        s_previous_saved[i] =
            ::sigaction(kCaughtSignals[i].number, &action, &s_previous_actions[i]) == 0;
        if (!s_previous_saved[i]) NS_LOG(NS_CORE::LOG_WARN, "%s", kCaughtSignals[i].catchFailure);
    }
    s_signals_installed.store(true);
    return true;
}

bool Kernel::restoreSignalHandlers() {
    const std::int32_t count = s_kernel_count.load();
    if (count >= 1) {
        NS_LOG_RAW(NS_CORE::LOG_NORM, "Not restoring signal handlers, active kernels remain");
        return false;
    }
    if (count < 0 && NS_CORE::Assert::level() >= 1) {
        NS_CORE::reportCheck("s_kernel_count == 0", NS_FILE_STEM, __LINE__, 1, "");
    }
    if (!s_signals_installed.load()) {
        NS_LOG(NS_CORE::LOG_CRIT, "not installed");
        return false;
    }
    NS_LOG_RAW(NS_CORE::LOG_NORM, "Restoring signal handlers");
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
        if (!s_previous_saved[i]) continue;
        if (::sigaction(kCaughtSignals[i].number, &s_previous_actions[i], nullptr) != 0) {
            NS_LOG(NS_CORE::LOG_WARN, "%s", kCaughtSignals[i].restoreFailure);
        }
        s_previous_saved[i] = false;
    }
    s_signals_installed.store(false);
    return true;
}

bool Kernel::signalHandlersInstalled() { return s_signals_installed.load(); }

void Kernel::enterLoop() {
    if (d_in_loop) return;
    d_in_loop = true;
    if (s_kernel.load() == this) s_first_kernel_in_loop.store(true);
    ++s_loops_running;
    // Only now, with a loop to take them: a stop signal held until here is recorded for it.
    sigemptyset(&d_held_before_loop);
    if (!s_signals_installed.load()) return;
    sigset_t stop, before;
    sigemptyset(&stop);
    for (const CaughtSignal& caught : kCaughtSignals) sigaddset(&stop, caught.number);
    if (::pthread_sigmask(SIG_UNBLOCK, &stop, &before) != 0) return;
    for (const CaughtSignal& caught : kCaughtSignals) {
        if (sigismember(&before, caught.number) != 1) continue;
        sigaddset(&d_held_before_loop, caught.number);
        s_program_holds_stops.store(true);
    }
}

void Kernel::leaveLoop() {
    if (!d_in_loop) return;
    d_in_loop = false;
    // Held again while a loop still runs: in a program that holds the stop signals, one that
    // comes after the loop waits (the program is ending) rather than taking its default action.
    ::pthread_sigmask(SIG_BLOCK, &d_held_before_loop, nullptr);
    sigemptyset(&d_held_before_loop);
    --s_loops_running;
    if (s_kernel.load() == this) s_first_kernel_in_loop.store(false);
}

void Kernel::serveArrivedSignals() {
    if (!s_signals_arrived.load(std::memory_order_relaxed)) return;
    // The first kernel serves the process's signals while its loop runs; otherwise any
    // running kernel does. Each arrival is taken by exactly one kernel.
    if (s_kernel.load() != this && s_first_kernel_in_loop.load()) return;
    if (!s_signals_arrived.exchange(false)) return;
    const std::uint64_t mask = s_arrived_signals.exchange(0);
    if (mask != 0) handleArrivedSignals(mask);
}

// ---- command line -----------------------------------------------------------------------

void Kernel::parseArguments(int argc, char** argv) {
    if (argv == nullptr) return;
    NS_CORE::MasterLogger& hub = NS_CORE::MasterLogger::instance();
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr) continue;
        const std::string word = argv[i];
        if (word == "debug") {
            for (NS_CORE::LogType type :
                 {NS_CORE::LOG_NORM, NS_CORE::LOG_INFO, NS_CORE::LOG_WARN, NS_CORE::LOG_CRIT}) {
                hub.setConsole(type, true);
            }
            continue;
        }
        if (word == "no_crash_on_gassert") {
            NS_LOG_RAW(NS_CORE::LOG_CRIT, "no_crash_on_gassert");
            continue;
        }
        const bool needsName = word == "d" || word == "d+" || word == "d-" || word == "di" ||
                               word == "dw" || word == "dc";
        if (!needsName) continue;
        if (i + 1 >= argc || argv[i + 1] == nullptr) break;  // a word without its name does nothing
        const char* name = argv[++i];
        const NS_CORE::LogType type = hub.findLogType(name);
        if (type == 0) {
            NS_LOG(NS_CORE::LOG_WARN, "no log type '%s'", name);
            continue;
        }
        if (word == "d" || word == "d+") {
            hub.setConsole(type, true);
        } else if (word == "d-") {
            hub.setConsole(type, false);
        } else {
            const std::uint8_t bit = word == "di" ? 4 : word == "dw" ? 2 : 1;
            hub.setLevel(type, static_cast<std::uint8_t>(hub.getLevel(type) | bit));
        }
    }
}

}  // namespace NS_KERN
