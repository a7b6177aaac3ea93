// The entry chain both programs start and end through: each program's main() returns
// winMain(argc, argv, &appMain), which builds the argument vector, installs the crash guard
// (unless the debug word "jitd" is given) and runs runApplication, which creates the process
// globals around the program's own main.
#pragma once

#include <cstdint>

namespace NS_CORE {

using AppMain = int (*)(int argc, char** argv);

// argv[0] becomes the program's full path; the words follow in their order. Returns the exit
// code: appMain's result, or -127 (exit status 129) when an exception left it.
int winMain(int argc, char** argv, AppMain appMain);

// With "jitd" among argv[1..argc-1]: runApplication directly, so a debugger sees every failure.
// Otherwise the crash guard is installed and runApplication runs inside a handler that writes
// one dump for an exception leaving it and returns -127.
int installRuntimeHandlers(int argc, char** argv, AppMain appMain);

// Application name "quellmoor", the default folder table, the process globals for the time
// appMain runs; returns appMain's result.
int runApplication(int argc, char** argv, AppMain appMain);

// Logs "Invalid parameter detected (exp=%s) (func=%s) (file=%s:%d)" on CRIT ("(null)" for an
// absent text) and returns. No runtime of this platform calls it.
void onInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                        unsigned line, std::uintptr_t reserved);

// True when any of argv[1..argc-1] is exactly "jitd".
bool hasDebugWord(int argc, char** argv);

}  // namespace NS_CORE
