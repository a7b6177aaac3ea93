// Stack walking, symbol names, the module list and the fatal-signal guard.
//
// Stacks come from the unwinder (backtrace); names from the dynamic symbol table (programs link
// with -rdynamic so that their own functions have names) and are demangled. A function with
// internal linkage has no dynamic symbol and stays unnamed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace NS_PLATFORM {

pid_t currentThreadId();

// Return addresses of the calling thread, innermost first; the first entry is the caller of
// captureStack.
int captureStack(void** frames, int limit);

struct SymbolInfo {
    std::string function;  // demangled, with parameters; empty when no symbol covers the address
    std::string module;    // path of the module image; empty when the address is in none
    std::uintptr_t moduleBase = 0;
};
// False when the address lies in no loaded module.
bool lookupAddress(const void* address, SymbolInfo& out);

// The demangled form of a symbol name, or the name itself when it is not a mangled name.
std::string demangle(const char* name);
// The qualified name without return type, parameters, qualifiers and clone suffixes:
// "void NS::f<int>(int) const" gives "NS::f<int>".
std::string functionNameOnly(std::string_view demangled);

struct ModuleInfo {
    std::string path;  // image path ("" for an image without a file)
    std::string name;  // base name of the path
    std::uintptr_t base = 0;
    std::size_t size = 0;
};
// The modules mapped into the process, the program first.
std::vector<ModuleInfo> listModules();

// The text of /proc/self/maps.
std::string readModuleMap();

struct ThreadStack {
    pid_t tid = 0;
    std::string name;
    std::vector<void*> frames;
    bool captured = false;  // false: the thread did not answer in time
};
// The stacks of the process's threads other than the caller and `skip` (0 for none), each
// asked for with a signal and waited for at most waitMs. Serialised by a lock of its own.
std::vector<ThreadStack> captureOtherThreads(pid_t skip, int waitMs);

// Fatal-signal guard: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and fatal conditions raised by
// raiseFatal, end in one place. The signal handler itself only records the event and the
// faulting thread's stack and wakes a thread that waits for this, which runs `work` in ordinary
// context; when `work` has not finished within workLimitMs, or faults itself, the handler calls
// `emergency` (which must be async-signal-safe) and ends the process. A fault during either one
// never loops: the process ends with exitCode.
struct FatalEvent {
    int signal = 0;  // 0 for raiseFatal
    int code = 0;
    const void* address = nullptr;
    pid_t sender = 0;  // the sending process of a signal sent by kill, sigqueue or tgkill
    pid_t tid = 0;
    int frameCount = 0;
    void* frames[64] = {};
    char reason[512] = {};  // raiseFatal's text
};

struct FatalGuard {
    void (*work)(const FatalEvent& event) = nullptr;
    void (*emergency)(const FatalEvent& event) = nullptr;
    int exitCode = 129;
    int workLimitMs = 30000;
};

// Idempotent: the first call's guard stays. False when the guard could not be set up.
bool installFatalGuard(const FatalGuard& guard);
bool fatalGuardInstalled();
// Ends the process through the guard with a reason text (from ordinary context, for example a
// terminate handler). Without an installed guard, aborts.
[[noreturn]] void raiseFatal(const char* reason);

namespace detail {
// For the guard's tests: the ends of the pipe that wakes the thread that runs the work, and that
// thread; -1 and 0 before installFatalGuard.
void fatalGuardWakeForTest(int& readEnd, int& writeEnd, pid_t& thread);
}  // namespace detail

// Async-signal-safe helpers for emergency writers.
void safeWrite(int fd, const char* text);
void safeWriteNumber(int fd, long long value);
void safeWriteHex(int fd, std::uintptr_t value);
// Copies the file at path to fd with read/write only.
void safeCopyFile(int fd, const char* path);
// "Name" of a fatal signal ("SIGSEGV"), "signal" for others; safe to call anywhere.
const char* signalName(int signal);

}  // namespace NS_PLATFORM
