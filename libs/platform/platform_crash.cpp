#include "platform_crash.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace NS_PLATFORM {

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

namespace {
// Moves the frames from the one equal to `from` on to the front; answers how many remain. A
// sanitizer may put frames of its own before ours, so the start is found, not counted.
int keepFrom(void** frames, int count, const void* from, int fallbackSkip) {
    int start = -1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == from) {
            start = i;
            break;
        }
    }
    if (start < 0) start = std::min(fallbackSkip, count);
    std::copy(frames + start, frames + count, frames);
    return count - start;
}
}  // namespace

[[gnu::noinline]] int captureStack(void** frames, int limit) {
    if (limit <= 0) return 0;
    void* buffer[260];
    const int wanted = std::min(limit, 256) + 4;
    int n = ::backtrace(buffer, wanted);
    // The caller's frame comes first.
    n = keepFrom(buffer, n, __builtin_return_address(0), 1);
    n = std::min(n, limit);
    std::copy(buffer, buffer + n, frames);
    return n;
}

bool lookupAddress(const void* address, SymbolInfo& out) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return false;
    out.module = info.dli_fname ? info.dli_fname : "";
    out.moduleBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    out.function = info.dli_sname ? demangle(info.dli_sname) : std::string();
    return true;
}

std::string demangle(const char* name) {
    if (name == nullptr) return std::string();
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Position just past an operator spelling that starts at i ("operator<<", "operator()"), so that
// its brackets are not taken for template arguments or a parameter list.
std::size_t skipOperator(std::string_view s, std::size_t i) {
    i += 8;
    if (s.substr(i).starts_with("()")) return i + 2;
    if (s.substr(i).starts_with("[]")) return i + 2;
    while (i < s.size() && std::strchr("<>=!+-*/%^&|~,", s[i]) != nullptr) ++i;
    return i;
}

}  // namespace

std::string functionNameOnly(std::string_view text) {
    // ABI tags ("f[abi:cxx11]()") are not part of the name a reader looks for.
    std::string untagged(text);
    for (std::size_t tag; (tag = untagged.find("[abi:")) != std::string::npos;) {
        const std::size_t end = untagged.find(']', tag);
        if (end == std::string::npos) break;
        untagged.erase(tag, end - tag + 1);
    }
    std::string_view s = untagged;
    // Clone suffixes: "f(int) [clone .cold]".
    for (std::size_t clone; (clone = s.rfind(" [clone ")) != std::string_view::npos;)
        s = s.substr(0, clone);
    // Trailing qualifiers and the parameter list.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (endsWith(s, q)) {
                s.remove_suffix(q.size());
                again = true;
            }
        }
        if (!again && endsWith(s, ")")) {
            int depth = 0;
            for (std::size_t i = s.size(); i-- > 0;) {
                if (s[i] == ')') ++depth;
                if (s[i] == '(' && --depth == 0) {
                    s = s.substr(0, i);
                    break;
                }
            }
        }
    }
    // A return type (template instances carry one) ends at the last blank outside brackets.
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (s.substr(i).starts_with("operator") && (i == 0 || s[i - 1] == ':' || s[i - 1] == ' ')) {
            i = skipOperator(s, i);
            // A conversion or new/delete operator: "operator bool", "operator new[]".
            if (i < s.size() && s[i] == ' ') ++i;
            continue;
        }
        if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
        if ((c == '>' || c == ')' || c == '}' || c == ']') && depth > 0) --depth;
        if (c == ' ' && depth == 0) start = i + 1;
        ++i;
    }
    return std::string(s.substr(start));
}

std::vector<ModuleInfo> listModules() {
    std::vector<ModuleInfo> modules;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* out = static_cast<std::vector<ModuleInfo>*>(data);
            std::uintptr_t low = UINTPTR_MAX;
            std::uintptr_t high = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                low = std::min<std::uintptr_t>(low, ph.p_vaddr);
                high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
            }
            ModuleInfo m;
            m.path = info->dlpi_name ? info->dlpi_name : "";
            if (out->empty() && m.path.empty()) {
                // The program itself is listed first, without a name.
                char self[4097];
                const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
                if (n > 0) m.path.assign(self, static_cast<std::size_t>(n));
            }
            const std::size_t slash = m.path.rfind('/');
            m.name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
            if (high > low) {
                m.base = info->dlpi_addr + low;
                m.size = high - low;
            }
            out->push_back(std::move(m));
            return 0;
        },
        &modules);
    return modules;
}

std::string readModuleMap() {
    std::ifstream in("/proc/self/maps");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------------------------
// Stacks of other threads: each is asked in turn with a signal whose handler writes its stack
// into one slot.

namespace {

std::atomic<pid_t> s_slotOwner{0};  // tid asked; -tid while that thread writes; 0 idle
std::atomic<int> s_slotCount{-1};
void* s_slotFrames[64];

void stackRequestHandler(int) {
    const int savedErrno = errno;
    const pid_t tid = currentThreadId();
    pid_t expected = tid;
    if (s_slotOwner.compare_exchange_strong(expected, -tid)) {
        int n = ::backtrace(s_slotFrames, 64);
        // From the signal return trampoline on; the interrupted code follows it.
        n = keepFrom(s_slotFrames, n, __builtin_return_address(0), 1);
        s_slotCount.store(n, std::memory_order_release);
    }
    errno = savedErrno;
}

int stackSignal() { return SIGRTMIN + 4; }

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// clock_gettime directly: this clock is read inside the fatal-signal path.
std::int64_t signalSafeNowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool waitForSlot(int waitMs) {
    const std::int64_t deadline = signalSafeNowMs() + waitMs;
    while (s_slotCount.load(std::memory_order_acquire) < 0) {
        if (signalSafeNowMs() >= deadline) return false;
        sleepMs(1);
    }
    return true;
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

std::vector<ThreadStack> captureOtherThreads(pid_t skip, int waitMs) {
    static std::mutex s_mutex;
    std::lock_guard<std::mutex> lock(s_mutex);
    static std::once_flag s_handlerOnce;
    std::call_once(s_handlerOnce, [] {
        // The unwinder loads its support library on first use, which must not happen inside
        // the handler.
        void* prime[4];
        ::backtrace(prime, 4);
        struct sigaction action {};
        action.sa_handler = &stackRequestHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(stackSignal(), &action, nullptr);
    });

    std::vector<pid_t> tids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            const long tid = std::strtol(entry->d_name, nullptr, 10);
            if (tid > 0) tids.push_back(static_cast<pid_t>(tid));
        }
        ::closedir(dir);
    }
    std::sort(tids.begin(), tids.end());

    const pid_t self = currentThreadId();
    std::vector<ThreadStack> out;
    bool slotStuck = false;
    for (pid_t tid : tids) {
        if (tid == self || tid == skip) continue;
        ThreadStack stack;
        stack.tid = tid;
        stack.name = threadName(tid);
        if (!slotStuck) {
            s_slotCount.store(-1, std::memory_order_relaxed);
            s_slotOwner.store(tid, std::memory_order_release);
            if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) == 0) {
                bool answered = waitForSlot(waitMs);
                if (!answered) {
                    pid_t expected = tid;
                    // The thread may have started writing just now: give it the same time again.
                    if (!s_slotOwner.compare_exchange_strong(expected, 0)) {
                        answered = waitForSlot(waitMs);
                        if (!answered) slotStuck = true;  // the slot is no longer safe to reuse
                    }
                }
                if (answered) {
                    const int n = s_slotCount.load(std::memory_order_acquire);
                    // Drop the signal return trampoline.
                    const int first = n > 1 ? 1 : 0;
                    stack.frames.assign(s_slotFrames + first, s_slotFrames + n);
                    stack.captured = true;
                }
            }
            if (!slotStuck) s_slotOwner.store(0, std::memory_order_release);
        }
        out.push_back(std::move(stack));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Fatal guard.

namespace {

FatalGuard s_guard;
std::atomic<bool> s_installed{false};
std::atomic<pid_t> s_owner{0};      // the thread that claimed the fatal path
std::atomic<pid_t> s_writerTid{0};  // the thread that runs the work
std::atomic<int> s_workState{0};    // 0 waiting, 1 finished, 2 failed
int s_requestPipe[2] = {-1, -1};
int s_donePipe[2] = {-1, -1};
FatalEvent s_event;
std::atomic<int> s_eventReady{0};  // publishes s_event to the writer thread

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char s_altStack[kAltStackSize];

[[noreturn]] void blockForever() {
    for (;;) ::pause();
}

// Claims the fatal path for the calling thread; returns only to the thread that got it.
void claimFatal() {
    const pid_t tid = currentThreadId();
    pid_t expected = 0;
    if (s_owner.compare_exchange_strong(expected, tid)) return;
    if (expected == tid) ::_exit(s_guard.exitCode);  // a fault inside our own fatal path
    if (tid == s_writerTid.load()) {
        // The work faulted: let the waiting thread finish without it.
        s_workState.store(2);
        const char c = 'f';
        [[maybe_unused]] ssize_t w = ::write(s_donePipe[1], &c, 1);
    }
    blockForever();  // the owner ends the process
}

[[noreturn]] void finishFatal() {
    s_eventReady.store(1, std::memory_order_release);
    const char c = 'w';
    [[maybe_unused]] ssize_t w = ::write(s_requestPipe[1], &c, 1);
    const std::int64_t deadline = signalSafeNowMs() + s_guard.workLimitMs;
    for (;;) {
        const std::int64_t left = deadline - signalSafeNowMs();
        if (left <= 0) break;
        pollfd fd{s_donePipe[0], POLLIN, 0};
        const int r = ::poll(&fd, 1, static_cast<int>(left));
        if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
    if (s_workState.load() != 1 && s_guard.emergency) s_guard.emergency(s_event);
    ::_exit(s_guard.exitCode);
}

void fatalSignalHandler(int signal, siginfo_t* info, void*) {
    claimFatal();
    s_event.signal = signal;
    s_event.code = info ? info->si_code : 0;
    s_event.address = info ? info->si_addr : nullptr;
    const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE ||
                                          info->si_code == SI_TKILL);
    s_event.sender = sent ? info->si_pid : 0;
    s_event.tid = currentThreadId();
    // From the frame after the signal return trampoline: the faulting code.
    void* frames[70];
    int n = ::backtrace(frames, 70);
    n = keepFrom(frames, n, __builtin_return_address(0), 1);
    const int first = n > 1 ? 1 : 0;
    s_event.frameCount = std::min(n - first, 64);
    for (int i = 0; i < s_event.frameCount; ++i) s_event.frames[i] = frames[i + first];
    finishFatal();
}

void writerLoop() {
    // Only the faults of this thread itself reach it; every other signal goes elsewhere.
    sigset_t set;
    sigfillset(&set);
    for (int s : kFatalSignals) sigdelset(&set, s);
    ::pthread_sigmask(SIG_SETMASK, &set, nullptr);
    s_writerTid.store(currentThreadId());
    // Waits in a blocking read for good. A byte that comes without a fatal event (written into
    // the pipe by something else) is no crash: the thread goes back to waiting. The fatal path
    // publishes its event before its byte, so the byte that wakes the thread for it, or any
    // byte read after it, finds the event.
    for (;;) {
        char bytes[4096];
        const ssize_t n = ::read(s_requestPipe[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) blockForever();
        if (s_eventReady.load(std::memory_order_acquire) != 0) break;
    }
    if (s_guard.work) s_guard.work(s_event);
    s_workState.store(1);
    const char d = 'd';
    [[maybe_unused]] ssize_t w = ::write(s_donePipe[1], &d, 1);
    blockForever();
}

// A pipe whose ends never take a standard descriptor's number (a program started with them
// closed would otherwise write its standard error into it), its writing end non-blocking: the
// fatal path must never wait on it. A pipe already full holds a byte for the reader to find.
bool makeWakePipe(int (&ends)[2]) {
    int made[2];
    if (::pipe2(made, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ends[i] = made[i];
        if (made[i] > STDERR_FILENO) continue;
        ends[i] = ::fcntl(made[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(made[i]);
    }
    if (ends[0] < 0 || ends[1] < 0 ||
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK) != 0) {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
        ends[0] = ends[1] = -1;
        return false;
    }
    return true;
}

}  // namespace

bool installFatalGuard(const FatalGuard& guard) {
    static std::mutex s_mutex;
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_installed.load()) return true;
    if (!makeWakePipe(s_requestPipe)) return false;
    if (!makeWakePipe(s_donePipe)) return false;
    s_guard = guard;
    // The unwinder loads its support library on first use, which is not safe inside a handler.
    void* prime[4];
    ::backtrace(prime, 4);

    std::thread(&writerLoop).detach();
    while (s_writerTid.load() == 0) sleepMs(1);

    // A stack overflow needs a stack of its own to run the handler on.
    stack_t alt{};
    alt.ss_sp = s_altStack;
    alt.ss_size = kAltStackSize;
    ::sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = &fatalSignalHandler;
    sigemptyset(&action.sa_mask);
    // NODEFER: a second fault on the same thread re-enters and ends the process at once instead
    // of being forced to the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    for (int s : kFatalSignals) ::sigaction(s, &action, nullptr);
    s_installed.store(true);
    return true;
}

bool fatalGuardInstalled() { return s_installed.load(); }

namespace detail {
void fatalGuardWakeForTest(int& readEnd, int& writeEnd, pid_t& thread) {
    readEnd = s_requestPipe[0];
    writeEnd = s_requestPipe[1];
    thread = s_writerTid.load();
}
}  // namespace detail

void raiseFatal(const char* reason) {
    if (!s_installed.load()) std::abort();
    claimFatal();
    s_event.signal = 0;
    std::strncpy(s_event.reason, reason ? reason : "", sizeof(s_event.reason) - 1);
    s_event.tid = currentThreadId();
    s_event.frameCount = captureStack(s_event.frames, 64);
    finishFatal();
}

void safeWrite(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void safeWriteNumber(int fd, long long value) {
    char buffer[24];
    char* p = buffer + sizeof(buffer);
    *--p = '\0';
    const bool negative = value < 0;
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) *--p = '-';
    safeWrite(fd, p);
}

void safeWriteHex(int fd, std::uintptr_t value) {
    char buffer[24];
    char* p = buffer + sizeof(buffer);
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    safeWrite(fd, p);
}

void safeCopyFile(int fd, const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ::close(in);
                return;
            }
            done += w;
        }
    }
    ::close(in);
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

}  // namespace NS_PLATFORM
