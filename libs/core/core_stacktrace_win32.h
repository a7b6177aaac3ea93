// Stack traces as numbered text lines, and dump files written when the process fails.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core_rcsname.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

// One walked frame.
struct StackFrame {
    std::string image;       // module image path
    std::string symbolFile;  // where the module's symbols came from
    std::string function;    // name only, "()" appended; empty when no symbol was found
    std::string sourceFile;  // empty when not known
    std::int32_t line = 0;
};

class StackTrace {
public:
    static constexpr int kMaxFrames = 63;
    // The stack-trace code's own frames at the top of every walk: getStack, print and toString.
    static constexpr int kSkippedFrames = 3;

    StackTrace();
    ~StackTrace();
    StackTrace(const StackTrace&) = delete;
    StackTrace& operator=(const StackTrace&) = delete;

    // Registers every module of the process (once per object).
    void loadModules();
    // Registers one module; false (and a NORM line) when its image cannot be read.
    bool loadModule(const std::string& imagePath, const std::string& moduleName, std::uint64_t base,
                    std::uint64_t size);
    // Walks the calling thread's stack, starting in getStack itself.
    bool getStack(std::vector<StackFrame>& frames, int limit = kMaxFrames);
    // The frames after the first kSkippedFrames as log lines of the type.
    void print(LogType type);
    // The text print gives for LOG2STRING, lines joined by "\n".
    std::string toString();

    // The printed lines of a frame list (the first kSkippedFrames are not printed; a run of
    // unnamed frames shows as its first and last number).
    static std::vector<std::string> frameLines(const std::vector<StackFrame>& frames);

private:
    pid_t d_process = 0;  // 0 until initialised
    pid_t d_process_id = 0;
    bool d_modules_loaded = false;

    struct Module {
        std::string path;
        std::uint64_t base;
        std::uint64_t size;
    };
    std::vector<Module> d_modules;
};

// The stack of the calling thread as text.
std::string backtraceText();

// Writes a dump of the process (reason null: no exception information) into the dumps folder
// and records it in dumps.log; answers 1. Both folders are created when missing. Each dump has a
// file of its own, "<program>-<version>-<YYYYMMDD-HHMMSS>-<pid>.dmp"; of one program's dumps in
// the folder the newest kKeptDumps stay.
int writeMinidump(const char* reason);
inline constexpr std::size_t kKeptDumps = 10;

// From now on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) or an uncaught exception
// logs one CRIT line naming it, writes one dump and one dumps.log line, has the log back-end
// store what it holds (each lock tried for a bounded time only), then ends the process with
// status 129. Idempotent.
void installCrashGuard();

// Parts of the dump file name: the program file's base name without ".exe" ("unknown" when it
// cannot be read), and the release name with the build stamp.
std::string minidumpProgram();
std::string minidumpVersion();

namespace detail {
// installCrashGuard with a shorter wait for the dump writer and a hook that runs first in the
// dump writer (to make it fail or hang), for tests.
void installCrashGuardForTest(int workLimitMs, void (*beforeWork)());
}  // namespace detail

}  // namespace NS_CORE
