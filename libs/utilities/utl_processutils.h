// Starting a program as a child process and waiting for its end.
#pragma once

#include <string>

#include "platform_process.h"

namespace NS_UTL {

class ProcessUtils {
public:
    enum Result {
        Ran = 1,         // the program ran; its exit code is stored
        WaitEnded = 3,   // the wait ended without the program ending
        NotCreated = 4,  // the program could not be started
        NoExitCode = 5,  // the exit code was not available
    };

    // Starts the command line (detached from the console, in this process's working directory)
    // and waits for the program's end without a time limit.
    static int start(const char* commandLine, NS_PLATFORM::DWORD& exitCode);

    // Starts the command line as start does, without waiting. On failure logs
    // "failed to start '<command line>': <system text>" on WARN (unless logFailure is false) and
    // answers false. The caller owns both handles of info.
    static bool create(const std::string& commandLine, NS_PLATFORM::PROCESS_INFORMATION& info,
                       bool logFailure = true);

    // Closes both handles of info.
    static void closeHandles(NS_PLATFORM::PROCESS_INFORMATION& info);
};

}  // namespace NS_UTL
