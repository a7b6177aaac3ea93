// The process calls the supervisor makes: start a program, wait for it, read its exit code.
//
// CreateProcessA splits the command line as the program entry splits its own (blanks separate
// words, double quotes group them and are left out). The first word names the program: an
// absolute path is used as it is; any other name is taken relative to the folder of the running
// program. PATH and the working directory are never searched, so a stray file elsewhere can never
// be started in the program's place.
//
// The child starts with default signal actions and an empty signal mask (or, through
// createProcessWithBlockedSignals, the signals it is given blocked), and with no descriptor of
// the parent beyond standard input, output and error. DETACHED_PROCESS puts it in a process
// group of its own, so a terminal's Ctrl-C reaches only the parent, which then stops the child
// its own way.
//
// The child is sent kParentDeathSignal when the thread that started it ends (the kernel's
// parent-death signal, which follows the creating thread, not the process): a parent killed
// outright never leaves its child behind. Start a child from a thread that outlives it; a child
// whose parent is gone before it could ask for the signal ends at once.
//
// The exit code of a child that a signal ended is 128 + the signal number.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform_win32.h"

namespace NS_PLATFORM {

struct HandleData;
using HANDLE = HandleData*;

inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr int kParentDeathSignal = SIGTERM;

struct STARTUPINFOA {
    DWORD cb;
};

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// Security attributes, handle inheritance, the environment block and the start-up information
// are accepted and not used: the child always gets the parent's environment and never inherits
// descriptors. A null currentDirectory keeps the parent's working directory. The answer is
// non-zero on success; on failure GetLastError tells why (2 when the program file is missing).
BOOL CreateProcessA(const char* applicationName, char* commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, const char* currentDirectory, STARTUPINFOA* startupInfo,
                    PROCESS_INFORMATION* processInformation);

// CreateProcessA whose child starts with the set `blocked` as its signal mask instead of an
// empty one: from its first instruction on, such a signal waits (pending) until the program
// unblocks it, rather than taking its default action while the program's loader and start-up
// run.
BOOL createProcessWithBlockedSignals(const sigset_t& blocked, const char* applicationName,
                                     char* commandLine, DWORD creationFlags,
                                     const char* currentDirectory,
                                     PROCESS_INFORMATION* processInformation);

// WAIT_OBJECT_0 once the process has ended, WAIT_TIMEOUT when it still runs after the given
// milliseconds (INFINITE: no limit), WAIT_FAILED for a handle that is not a process.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The exit code, or STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE handle, DWORD* exitCode);
BOOL CloseHandle(HANDLE handle);

// The signal that ended the process, 0 when it ended by itself or still runs (its exit code is
// then 128 + that number, which an exit code of its own could also be).
int processEndSignal(HANDLE handle);

// Sends a signal to the process of the handle (none once it has been waited for).
BOOL signalProcess(HANDLE handle, int signalNumber);

// The words of a command line, as CreateProcessA splits it.
std::vector<std::string> splitCommandLine(const std::string& commandLine);
// The folder of the running program, without a trailing separator; empty when unknown.
std::string runningProgramFolder();

}  // namespace NS_PLATFORM
