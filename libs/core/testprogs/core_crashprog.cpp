// Fails on request, for the crash-guard tests: core_crashprog <mode>.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core_paths.h"
#include "core_stacktrace_win32.h"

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

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    NS_CORE::Paths::setDefaults();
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
    }
    NS_CORE::installCrashGuard();
    NS_CORE::installCrashGuard();  // a second call changes nothing
    if (std::strcmp(mode, "thread-segv") == 0) {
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
