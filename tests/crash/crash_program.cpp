// Fails on request, for the crash-guard tests: crash_program <mode> [logged].
// With "logged" the program logs through the bridge's rotating log (work/logs/wrapper.txt, lines
// batched in memory) and logs one INFO line just before it fails.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core_log.h"
#include "core_paths.h"
#include "core_stacktrace_win32.h"
#include "core_watchdog.h"
#include "kutl_simplelogger.h"
#include "platform_stddescriptors.h"

namespace {
int* volatile s_null = nullptr;
}

// External names, so that the dump can show them.
// Two threads fault here at once on purpose: no race report for that.
__attribute__((noinline, no_sanitize("undefined", "thread"))) void crashprogFaultSite(
    const char* mode) {
    if (std::strcmp(mode, "abort") == 0) std::abort();
    if (std::strcmp(mode, "throw") == 0) throw std::runtime_error("crash test");
    *s_null = 1;
}

__attribute__((noinline)) void crashprogSecondThread() {
    crashprogFaultSite("segv");
    asm volatile("" ::: "memory");  // keeps this frame: no tail call
}

__attribute__((noinline, no_sanitize("undefined"))) void crashprogDumpHookFaults() { *s_null = 2; }

__attribute__((noinline)) void crashprogDumpHookHangs() {
    for (;;) ::pause();
}

namespace {
// The rotating log, failing inside its own log call on the line "fault inside the log": the
// failed thread then holds the hub's lock for good.
class FaultingLog : public NS_KUTL::SimpleLogger {
public:
    FaultingLog() : SimpleLogger("work/logs", "wrapper.txt", 5000000, 1) {}
    void log(std::uint32_t type, std::uint32_t thread, const NS_CORE::LogTypeEntry* entry,
             std::uint8_t level, const char* text, std::int32_t length) override {
        if (std::string_view(text, static_cast<std::size_t>(length)) == "fault inside the log")
            crashprogFaultSite("segv");
        SimpleLogger::log(type, thread, entry, level, text, length);
    }
};
}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    const char* mode = argc > 1 ? argv[1] : "";
    const bool logged = argc > 2 && std::strcmp(argv[2], "logged") == 0;
    NS_CORE::Paths::setDefaults();
    if (logged) {
        NS_CORE::MasterLogger::instance().setImpl(new FaultingLog);
        NS_LOG_RAW(NS_CORE::LOG_INFO, "first line");
    }
    if (std::strcmp(mode, "unguarded") == 0) {
        crashprogFaultSite("segv");
        return 0;
    }
    if (std::strcmp(mode, "segv-in-dump") == 0) {
        NS_CORE::detail::installCrashGuardForTest(30000, &crashprogDumpHookFaults);
        crashprogFaultSite("segv");
    } else if (std::strcmp(mode, "hang-in-dump") == 0) {
        NS_CORE::detail::installCrashGuardForTest(300, &crashprogDumpHookHangs);
        crashprogFaultSite("segv");
    } else if (std::strcmp(mode, "kill-in-dump") == 0) {
        NS_CORE::detail::installCrashGuardForTest(30000, &crashprogDumpHookFaults);
        ::kill(::getpid(), SIGSEGV);
        for (;;) ::pause();
    }
    NS_CORE::installCrashGuard();
    NS_CORE::installCrashGuard();  // a second call changes nothing
    if (logged) NS_LOG_RAW(NS_CORE::LOG_INFO, "last line before the fault");
    if (std::strcmp(mode, "segv-in-log") == 0) {
        NS_LOG_RAW(NS_CORE::LOG_INFO, "fault inside the log");
    } else if (std::strcmp(mode, "watchdog") == 0) {
        // Nothing beats: the first unchanged poll fires.
        Watchdog watchdog(100, 0);
        for (;;) ::pause();
    } else if (std::strcmp(mode, "kill") == 0) {
        // A fault signal that no fault raised: sent with kill(), sigqueue() or by another process.
        ::kill(::getpid(), SIGSEGV);
        for (;;) ::pause();
    } else if (std::strcmp(mode, "sigqueue") == 0) {
        ::sigqueue(::getpid(), SIGSEGV, sigval{});
        for (;;) ::pause();
    } else if (std::strcmp(mode, "killed") == 0) {
        // The sender names itself on standard output before it sends.
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            char line[32];
            const int n = std::snprintf(line, sizeof line, "sender %d\n", ::getpid());
            if (::write(1, line, static_cast<std::size_t>(n)) == n) ::kill(parent, SIGSEGV);
            ::_exit(0);
        }
        for (;;) ::pause();
    } else if (std::strcmp(mode, "thread-segv") == 0) {
        std::thread([] { crashprogSecondThread(); }).join();
    } else if (std::strcmp(mode, "two-threads") == 0) {
        // Both fault at about the same time; one dump only.
        std::thread other([] { crashprogSecondThread(); });
        crashprogFaultSite("segv");
        other.join();
    } else {
        crashprogFaultSite(mode);
    }
    return 0;
}
