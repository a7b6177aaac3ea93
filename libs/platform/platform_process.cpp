#include "platform_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

extern char** environ;

namespace NS_PLATFORM {

struct HandleData {
    enum Kind { Process, Thread } kind = Process;
    pid_t pid = -1;
    int pidfd = -1;  // -1 when the kernel offers none: waits then poll waitpid
    std::mutex mutex;
    bool reaped = false;
    DWORD exitCode = STILL_ACTIVE;
    int endSignal = 0;
};

namespace {

DWORD exitCodeOf(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
    return STILL_ACTIVE;
}

// Reaps the process when it has ended (without blocking unless block is set); true once reaped.
bool reap(HandleData& h, bool block) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(h.pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == h.pid) {
        h.reaped = true;
        h.exitCode = exitCodeOf(status);
        h.endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return true;
    }
    if (r < 0) {  // someone else reaped it: its code is lost
        h.reaped = true;
        h.exitCode = 0;
        return true;
    }
    return false;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the child of CreateProcessA needs, all of it prepared before the fork.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* directory = nullptr;  // null: the parent's
    pid_t parent = 0;
    bool detached = false;
    sigset_t blocked;  // the mask the program starts with
    int highestFd = 0;
    int reportRead = -1;
    int reportWrite = -1;
};

// The child's side of CreateProcessA, between fork and exec: it starts with every signal
// blocked and makes only async-signal-safe calls on data prepared before the fork. A failure
// is written to the report pipe as an errno value.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
    ::close(plan.reportRead);
    int error = 0;
    // Ends with the thread that started it: a supervisor killed outright must not leave its
    // child running. A parent that died before this call is seen as a different parent.
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) error = errno;
    if (error == 0 && ::getppid() != plan.parent) ::_exit(128 + kParentDeathSignal);
    if (error == 0 && plan.detached && ::setpgid(0, 0) != 0) error = errno;
    if (error == 0) {
        // The default actions first, and only then the program's own mask: a signal that came
        // meanwhile now acts as it would on the new program (one it starts with blocked stays
        // pending across the exec, for the program to take).
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &plan.blocked, nullptr);
    }
    if (error == 0 && plan.directory != nullptr && ::chdir(plan.directory) != 0) error = errno;
    if (error == 0) {
        // No descriptor beyond the standard three reaches the program.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < plan.highestFd; ++fd) {
                const int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
                    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
        ::execve(plan.program, plan.argv, plan.envp);
        error = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(plan.reportWrite, &error, sizeof(error));
    ::_exit(127);
}

}  // namespace

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    while (i < n) {
        while (i < n && commandLine[i] == ' ') ++i;
        if (i >= n) break;
        const std::size_t start = i;
        bool quoted = false;
        while (i < n && (quoted || commandLine[i] != ' ')) {
            if (commandLine[i] == '"') quoted = !quoted;
            ++i;
        }
        const std::string raw = commandLine.substr(start, i - start);
        std::string word = raw;
        if (word.front() == '"') word.erase(0, 1);
        if (!word.empty() && word.back() == '"' && raw.size() >= 2) word.pop_back();
        words.push_back(std::move(word));
    }
    return words;
}

std::string runningProgramFolder() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash);
}

BOOL CreateProcessA(const char* applicationName, char* commandLine, void*, void*, BOOL,
                    DWORD creationFlags, void*, const char* currentDirectory, STARTUPINFOA*,
                    PROCESS_INFORMATION* info) {
    sigset_t none;
    sigemptyset(&none);
    return createProcessWithBlockedSignals(none, applicationName, commandLine, creationFlags,
                                           currentDirectory, info);
}

BOOL createProcessWithBlockedSignals(const sigset_t& blocked, const char* applicationName,
                                     char* commandLine, DWORD creationFlags,
                                     const char* currentDirectory, PROCESS_INFORMATION* info) {
    if (info == nullptr || (commandLine == nullptr && applicationName == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<std::string> words =
        commandLine != nullptr ? splitCommandLine(commandLine) : std::vector<std::string>();
    std::string program = applicationName != nullptr ? std::string(applicationName)
                          : words.empty()            ? std::string()
                                                     : words.front();
    if (program.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (words.empty()) words.push_back(program);
    if (program.front() != '/') {
        const std::string folder = runningProgramFolder();
        if (folder.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        program = folder + "/" + program;
    }

    // Everything the child needs is made ready here: the child runs only runChild, which
    // uses this and nothing else.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    // The child reports a failed exec through this pipe; a successful exec closes it unread.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        SetLastError(systemCodeFromErrno(errno));
        return 0;
    }
    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = environ;
    plan.directory = currentDirectory;
    plan.parent = ::getpid();
    plan.detached = (creationFlags & DETACHED_PROCESS) != 0;
    plan.blocked = blocked;
    plan.highestFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    plan.reportRead = report[0];
    plan.reportWrite = report[1];
    // Until the child has put back the default actions, a signal that reaches it would run
    // this process's handlers there (which write into this process's own signal pipe): every
    // signal waits, blocked, until then.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        SetLastError(systemCodeFromErrno(error));
        return 0;
    }
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof(childError))) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        SetLastError(childError == ENOEXEC ? ERROR_BAD_EXE_FORMAT
                                           : systemCodeFromErrno(childError));
        return 0;
    }
    auto* process = new HandleData;
    process->pid = pid;
    process->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process->pidfd >= 0) {
        const int fdFlags = ::fcntl(process->pidfd, F_GETFD);
        if (fdFlags >= 0) ::fcntl(process->pidfd, F_SETFD, fdFlags | FD_CLOEXEC);
    }
    auto* thread = new HandleData;
    thread->kind = HandleData::Thread;
    thread->pid = pid;
    info->hProcess = process;
    info->hThread = thread;
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = static_cast<DWORD>(pid);
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (handle == nullptr || handle->kind != HandleData::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (reap(*handle, false)) return WAIT_OBJECT_0;
    const bool forever = milliseconds == INFINITE;
    const std::int64_t deadline = nowMs() + milliseconds;
    if (handle->pidfd < 0) {  // no pidfd: look every 10 ms, never blocking under the lock
        while (forever || nowMs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (reap(*handle, false)) return WAIT_OBJECT_0;
        }
        return WAIT_TIMEOUT;
    }
    for (;;) {
        int timeout = -1;
        if (!forever) {
            const std::int64_t left = deadline - nowMs();
            timeout = left > 0 ? static_cast<int>(std::min<std::int64_t>(left, INT_MAX)) : 0;
        }
        pollfd p{handle->pidfd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            SetLastError(systemCodeFromErrno(errno));
            return WAIT_FAILED;
        }
        if (r == 0) return reap(*handle, false) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        return reap(*handle, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    }
}

BOOL GetExitCodeProcess(HANDLE handle, DWORD* exitCode) {
    if (handle == nullptr || handle->kind != HandleData::Process || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    reap(*handle, false);
    std::lock_guard<std::mutex> lock(handle->mutex);
    *exitCode = handle->exitCode;
    return 1;
}

int processEndSignal(HANDLE handle) {
    if (handle == nullptr || handle->kind != HandleData::Process) return 0;
    reap(*handle, false);
    std::lock_guard<std::mutex> lock(handle->mutex);
    return handle->endSignal;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (handle->pidfd >= 0) ::close(handle->pidfd);
    delete handle;
    return 1;
}

BOOL signalProcess(HANDLE handle, int signalNumber) {
    if (handle == nullptr || handle->kind != HandleData::Process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(handle->mutex);
    if (handle->reaped) {  // the pid may belong to another process by now
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const long r = handle->pidfd >= 0
                       ? ::syscall(SYS_pidfd_send_signal, handle->pidfd, signalNumber, nullptr, 0)
                       : ::kill(handle->pid, signalNumber);
    if (r != 0) {
        SetLastError(systemCodeFromErrno(errno));
        return 0;
    }
    return 1;
}

}  // namespace NS_PLATFORM
