/*
 * Starts a command line as a detached child process with CreateProcessA, and can wait for it to
 * end. create hands both handles back to the caller, closeHandles closes and clears them, and
 * start chains the two with an unbounded wait and a read of the exit code. Each step that fails in
 * start maps to its own Result value.
 */
#include "utl_processutils.h"

#include <cstdint>
#include <vector>

#include "core_log.h"
#include "core_socket.h"

namespace P = NS_PLATFORM;

namespace NS_UTL {

bool ProcessUtils::create(const std::string& commandLine, P::PROCESS_INFORMATION& info,
                          bool logFailure) {
    // The call may write into the command line, so it gets a copy of its own.
    std::vector<char> buffer(commandLine.begin(), commandLine.end());
    // CreateProcessA needs a NUL-terminated, writable buffer, and the vector built from the string
    // has no terminator until this push.
    buffer.push_back('\0');
    P::STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    info = P::PROCESS_INFORMATION{};
    if (P::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, 0, P::DETACHED_PROCESS, nullptr,
                          nullptr, &startup, &info))
        return true;
    // The error is read before logging, because any later system call may overwrite the last
    // error.
    const P::DWORD error = P::GetLastError();
    if (!logFailure) return false;
    NS_LOG_CTX(NS_CORE::LOG_WARN, "UTL::ProcessUtils", "failed to start '%s': %s", commandLine,
               NS_CORE::systemErrorText(error));
    return false;
}

void ProcessUtils::closeHandles(P::PROCESS_INFORMATION& info) {
    if (info.hProcess != nullptr) P::CloseHandle(info.hProcess);
    if (info.hThread != nullptr) P::CloseHandle(info.hThread);
    info.hProcess = nullptr;
    info.hThread = nullptr;
}

int ProcessUtils::start(const char* commandLine, P::DWORD& exitCode) {
    P::PROCESS_INFORMATION info{};
    if (!create(commandLine != nullptr ? commandLine : "", info)) return NotCreated;
    int result = Ran;
    if (P::WaitForSingleObject(info.hProcess, P::INFINITE) != P::WAIT_OBJECT_0)
        result = WaitEnded;
    else if (!P::GetExitCodeProcess(info.hProcess, &exitCode))
        result = NoExitCode;
    closeHandles(info);
    return result;
}

}  // namespace NS_UTL
