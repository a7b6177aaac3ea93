/*
 * Captures stack traces and writes text crash dumps. StackTrace loads the module list once per
 * object, walks the captured return addresses, resolves each to a function name and module, and
 * frameLines formats the frames after kSkippedFrames. writeMinidump and the crash guard both go
 * through writeDump: it builds the dump text with every thread's stack, writes it to a new file in
 * the dumps folder, prunes older dumps and appends a line to dumps.log. installGuard fills static
 * buffers once and hands fatalWork and emergencyWork to the platform fatal guard. fatalWork does
 * the full dump and marks its progress in s_fatal, while emergencyWork uses only async-signal-safe
 * calls and finishes just the steps still missing, reusing the file name that fatalWork published
 * in s_fatalFile.
 */
#include "core_stacktrace_win32.h"

#include <execinfo.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <typeinfo>

#include "core_dir.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_rcsname.h"
#include "platform_crash.h"

namespace NS_CORE {

// ---------------------------------------------------------------------------------------------
// StackTrace

StackTrace::StackTrace() {
    // Symbols are read from the loaded images themselves; nothing can fail here.
    d_process = ::getpid();
    d_process_id = d_process;
}

StackTrace::~StackTrace() = default;

// Runs once per object: the flag is set even when some modules fail to load, so a failed module is
// not retried.
void StackTrace::loadModules() {
    if (d_modules_loaded) return;
    for (const NS_PLATFORM::ModuleInfo& m : NS_PLATFORM::listModules())
        loadModule(m.path, m.name, m.base, m.size);
    d_modules_loaded = true;
}

bool StackTrace::loadModule(const std::string& imagePath, const std::string& moduleName,
                            std::uint64_t base, std::uint64_t size) {
    // A missing or unreadable image is left out of d_modules, so frames in that module later get
    // no image name.
    if (imagePath.empty() || ::access(imagePath.c_str(), R_OK) != 0) {
        NS_LOG_CTX(LOG_NORM, "CORE::StackTrace::loadModule",
                   "failed to load symbols of '%s' (%s) at 0x%x, size %u", imagePath, moduleName,
                   base, size);
        return false;
    }
    d_modules.push_back(Module{imagePath, base, size});
    return true;
}

[[gnu::noinline]] bool StackTrace::getStack(std::vector<StackFrame>& frames, int limit) {
    if (d_process == 0) {
        NS_LOG_AT(LOG_WARN);
        return false;
    }
    loadModules();
    // One slot more than the largest limit, and the limit is clamped, so captureStack never writes
    // past the array.
    void* addresses[kMaxFrames + 1];
    if (limit > kMaxFrames) limit = kMaxFrames;
    const int count = NS_PLATFORM::captureStack(addresses, limit);
    constexpr std::string_view kContext = "CORE::StackTrace::getStack";
    for (int i = 0; i < count; ++i) {
        const auto pc = reinterpret_cast<std::uintptr_t>(addresses[i]);
        if (pc == 0) {
            NS_LOG_CTX(LOG_WARN, kContext, "offset==0");
            break;
        }
        // Two identical addresses in a row end the walk, and the frame at which this is found is
        // not added.
        if (i + 1 < count && addresses[i + 1] == addresses[i]) {
            NS_LOG_CTX(LOG_WARN, kContext, "endless callstack");
            break;
        }
        StackFrame frame;
        // A return address may lie just past the end of its function (a call that never
        // returns); the byte before it is always inside.
        const void* inside = reinterpret_cast<const void*>(pc - 1);
        NS_PLATFORM::SymbolInfo symbol;
        // Only the bare function name is kept, with "()" appended; a frame whose lookup fails
        // keeps an empty function name, which frameLines shows as "?".
        if (NS_PLATFORM::lookupAddress(inside, symbol) && !symbol.function.empty()) {
            frame.function = NS_PLATFORM::functionNameOnly(symbol.function) + "()";
        } else {
            NS_LOG_CTX(LOG_NORM, kContext, "failed to get symbol from addr %d : %d",
                       static_cast<std::int64_t>(pc), errno);
        }
        bool moduleFound = false;
        for (const Module& m : d_modules) {
            // Each module covers the half-open range [base, base + size), so an address equal to
            // base + size belongs to the next module.
            if (pc >= m.base && pc < m.base + m.size) {
                frame.image = m.path;
                frame.symbolFile = m.path;
                moduleFound = true;
                break;
            }
        }
        if (!moduleFound) NS_LOG_CTX(LOG_NORM, kContext, "failed to get module info");
        frames.push_back(std::move(frame));
    }
    return true;
}

[[gnu::noinline]] void StackTrace::print(LogType type) {
    std::vector<StackFrame> frames;
    if (!getStack(frames)) {
        NS_LOG_RAW(type, "Failed to get stack");
        return;
    }
    for (const std::string& line : frameLines(frames)) NS_LOG_RAW(type, line);
}

// The capture gathers what print logs with LOG_2STRING, so print has to run while the capture is
// alive.
[[gnu::noinline]] std::string StackTrace::toString() {
    LogCapture capture;
    print(LOG_2STRING);
    return capture.text();
}

std::vector<std::string> StackTrace::frameLines(const std::vector<StackFrame>& frames) {
    std::vector<std::string> lines;
    const int count = static_cast<int>(frames.size());
    // When no frames remain after the skipped ones, a single line still reports how many frames
    // were discarded.
    if (count <= kSkippedFrames) {
        lines.push_back(format("Stack with 0 frames (discarded %d)", kSkippedFrames));
        return lines;
    }
    for (int i = kSkippedFrames; i < count;) {
        // Numbering restarts after the skipped frames: frame kSkippedFrames is printed as #01, the
        // next one as #02.
        const int n = i - kSkippedFrames + 1;
        const StackFrame& frame = frames[static_cast<std::size_t>(i)];
        // A run of unnamed frames shrinks to two "?" lines that carry the run's first and last
        // numbers; for example, unnamed frames numbered #03 to #05 print as "#03 in ?" and "#05 in
        // ?".
        if (frame.function.empty()) {
            int last = i;
            while (last + 1 < count && frames[static_cast<std::size_t>(last + 1)].function.empty())
                ++last;
            lines.push_back(format("#%02d in ?", n));
            lines.push_back(format("#%02d in ?", last - kSkippedFrames + 1));
            i = last + 1;
            continue;
        }
        std::string line = format("#%02d in %s", n, frame.function);
        if (!frame.sourceFile.empty())
            line += format(" at %s:%d", baseName(frame.sourceFile), frame.line);
        if (!frame.image.empty()) line += format(" (%s)", baseName(frame.image));
        lines.push_back(std::move(line));
        ++i;
    }
    return lines;
}

// Uses a new StackTrace on each call, so the module list is read again every time.
std::string backtraceText() {
    StackTrace trace;
    return trace.toString();
}

// ---------------------------------------------------------------------------------------------
// Dumps

namespace {

std::string localTimeText(time_t when) {
    tm local{};
    ::localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// This is the GNU strerror_r, which returns a pointer to the text; that pointer may be the buffer
// or a static string, and it is copied before the buffer goes out of scope.
std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof(buffer));
}

// mkdir -p: a dump must not be lost because the work folder does not exist yet.
void makeDirs(const std::string& path) {
    // For "logs/dumps", the first search finds the slash at index 4 and creates "logs"; the next
    // finds none, substr takes the whole path, "logs/dumps" is created and the loop ends. A
    // leading "/" is never created, because the search starts at index 1.
    for (std::size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (!part.empty() && part != ".") ::mkdir(part.c_str(), 0755);
    }
}

// Opens the file at path (flags: O_WRONLY with O_CREAT, O_EXCL, O_APPEND as wanted) only as a
// regular file of one name: the work folder may be another account's, which may put a link in
// place of the dumps or logs folder or of the file, a pipe or a second name of another file.
// Nothing is followed or waited for; -1 (and errno) otherwise. Async-signal-safe: the emergency
// writer uses it too.
int openOwnFile(const char* path, int flags) {
    // Without a slash, the name is opened relative to the current folder; "/name" opens the root
    // folder.
    const char* slash = std::strrchr(path, '/');
    char folder[1400];
    const char* name = path;
    int dir = AT_FDCWD;
    if (slash != nullptr) {
        const std::size_t length = static_cast<std::size_t>(slash - path);
        if (length >= sizeof(folder)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
        name = slash + 1;
        // O_NOFOLLOW fails the open when the last folder component is a symbolic link. Opening the
        // file with openat through this descriptor means the folder cannot be swapped between this
        // check and the open.
        dir = ::open(length == 0 ? "/" : folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return -1;
    }
    const int fd =
        ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // errno is saved first, because closing the folder descriptor may overwrite it.
    const int error = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (fd < 0) {
        errno = error;
        return -1;
    }
    struct stat st {};
    // A link count other than 1 means the file has another name, so writing to it would change
    // another file; it is refused with EPERM.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Why openOwnFile refused path, worded as the other refusals are: what lies in place of its
// folder or of the file when that is the reason ("it is a symbolic link"), the system's text
// otherwise.
std::string refusalText(const std::string& path, int error) {
    struct stat st {};
    const std::size_t slash = path.rfind('/');
    // The folder is checked first, since a link or a file in its place is the likelier cause;
    // slash > 0 leaves the root folder out of the check.
    if (slash != std::string::npos && slash > 0 &&
        ::lstat(path.substr(0, slash).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return std::string("it is ") + NS_CORE::Dir::kindOf(st.st_mode);
    // ENOENT means nothing exists at the path, so there is nothing to inspect and the system's
    // text is used.
    if (error != ENOENT && ::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return std::string("it is ") + NS_CORE::Dir::kindOf(st.st_mode);
        if (st.st_nlink > 1) return "it has other hard links";
    }
    return errorText(error);
}

// The printed address is the return address itself, while the lookup uses pc - 1 for the reason
// given in getStack; the offset in brackets is measured from the module's base.
std::string frameText(int index, const void* address) {
    std::string line = format("  #%02d 0x%x", index, reinterpret_cast<std::uintptr_t>(address));
    NS_PLATFORM::SymbolInfo symbol;
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    if (NS_PLATFORM::lookupAddress(reinterpret_cast<const void*>(pc - 1), symbol)) {
        line += " in ";
        line += symbol.function.empty() ? std::string("?") : symbol.function;
        line += format(" (%s+0x%x)", baseName(symbol.module), pc - symbol.moduleBase);
    } else {
        line += " in ?";
    }
    return line + "\n";
}

// "<program>-<version>-<YYYYMMDD-HHMMSS>-<pid>.dmp": every dump keeps its own file, and a
// listing sorts each program's dumps by time.
std::string dumpFileName(const std::string& program, const std::string& version, time_t when) {
    // localtime_r, unlike localtime, needs no shared static buffer.
    tm local{};
    ::localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    return format("%s-%s-%s-%d.dmp", program, version, stamp,
                  static_cast<std::int32_t>(::getpid()));
}

// Opens a new dump file: the name, or the name with "-2", "-3"... before ".dmp" when a dump of
// this process in the same second is there already. -1 (and errno) on failure.
int createDumpFile(std::string& file) {
    // Expects the name to end in ".dmp": the last four characters are dropped, so "x.dmp" becomes
    // "x-2.dmp", then "x-3.dmp", and so on.
    const std::string base = file.substr(0, file.size() - 4);
    for (int n = 1;; ++n) {
        if (n > 1) file = format("%s-%d.dmp", base, n);
        const int fd = openOwnFile(file.c_str(), O_WRONLY | O_CREAT | O_EXCL);
        // O_EXCL makes EEXIST the sign of a name already taken; any other error, a success, or the
        // 100th try ends the loop.
        if (fd >= 0 || errno != EEXIST || n >= 100) return fd;
    }
}

// Keeps the newest kKeptDumps dumps of the program in the folder; older ones are removed.
void pruneDumps(const std::string& folder, const std::string& program) {
    namespace fs = std::filesystem;
    // Every filesystem call here uses an error_code, so a folder that is missing or unreadable
    // just ends the scan and never throws.
    struct Found {
        fs::file_time_type time;
        fs::path path;
    };
    std::vector<Found> found;
    std::error_code error;
    const std::string prefix = program + "-";
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".dmp")) continue;
        std::error_code ignored;
        if (!it->is_regular_file(ignored)) continue;
        found.push_back({it->last_write_time(ignored), it->path()});
    }
    // With kKeptDumps or fewer dumps, nothing is sorted or removed.
    if (found.size() <= kKeptDumps) return;
    // Oldest first, with ties broken by path, so that the order is total.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    // Runs found.size() - kKeptDumps times over the front of the sorted list, which removes
    // exactly the oldest surplus.
    for (std::size_t i = 0; i + kKeptDumps < found.size(); ++i) {
        std::error_code ignored;
        fs::remove(found[i].path, ignored);
    }
}

// What a dump holds beyond its header: the stack that matters most first.
struct DumpRequest {
    std::string reason;
    // The thread whose frames are given directly; dumpText skips it in the list of other threads
    // so it is not shown twice.
    pid_t tid = 0;
    const char* role = "dumping";  // what the first thread shown did
    void* const* frames = nullptr;
    int frameCount = 0;
    pid_t skipTid = 0;  // a thread not to ask (the crash guard's writer)
};

// Which steps of a fatal dump are done, so the emergency writer does only what is missing.
struct FatalProgress {
    // These are atomics because emergencyWork reads them from a signal context while fatalWork may
    // still be setting them.
    std::atomic<bool> dumpDone{false};
    std::atomic<bool> logLineDone{false};
};
FatalProgress s_fatal;

// The header comes first, then the requesting thread's frames as passed in, then every other
// thread's captured stack, then the module map.
std::string dumpText(const std::string& program, const std::string& version,
                     const DumpRequest& request) {
    std::string text = format("Dump of %s version %s\n", program, version);
    text += format("Time: %s\n", localTimeText(::time(nullptr)));
    text += format("Process: %d\n", static_cast<std::int32_t>(::getpid()));
    text += format("Thread: %d\n", static_cast<std::int32_t>(request.tid));
    text += format("Reason: %s\n", request.reason);
    text += format("\nThread %d (%s):\n", static_cast<std::int32_t>(request.tid), request.role);
    for (int i = 0; i < request.frameCount; ++i) text += frameText(i + 1, request.frames[i]);
    for (const NS_PLATFORM::ThreadStack& stack :
         NS_PLATFORM::captureOtherThreads(request.skipTid, 200)) {
        if (stack.tid == request.tid) continue;
        text += format("\nThread %d (%s):\n", static_cast<std::int32_t>(stack.tid), stack.name);
        // A thread that could not be captured is still listed, with "(no answer)" in place of
        // frames.
        if (!stack.captured) text += "  (no answer)\n";
        for (std::size_t i = 0; i < stack.frames.size(); ++i)
            text += frameText(static_cast<int>(i + 1), stack.frames[i]);
    }
    text += "\nModules:\n";
    text += NS_PLATFORM::readModuleMap();
    return text;
}

bool writeWhole(std::string& file, const std::string& text, std::string& error) {
    const int fd = createDumpFile(file);
    if (fd < 0) {
        error = refusalText(file, errno);
        return false;
    }
    // write may write only part of the text, so the loop continues from where the last write
    // stopped.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 made no progress and is reported as ENOSPC, so the loop cannot
        // spin.
        if (n <= 0) {
            error = errorText(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close is reported, because data may be lost at close.
    if (::close(fd) != 0) {
        error = errorText(errno);
        return false;
    }
    return true;
}

void writeDump(const DumpRequest& request, FatalProgress* progress, std::string file = {}) {
    const std::string program = minidumpProgram();
    const std::string version = minidumpVersion();
    const std::string folder = Dir::toNativeSeparators(Paths::path(Dumps));
    makeDirs(folder);
    if (file.empty()) file = folder + "/" + dumpFileName(program, version, ::time(nullptr));
    std::string error;
    const bool ok = writeWhole(file, dumpText(program, version, request), error);
    // The flag is set whether or not the write succeeded, so the emergency writer does not write a
    // second file over a finished attempt.
    if (progress) progress->dumpDone.store(true);
    // Old dumps are pruned only after a successful write, so a failure never removes earlier
    // dumps.
    if (ok) pruneDumps(folder, program);
    constexpr std::string_view kContext = "CORE::writeMinidump";
    if (ok)
        NS_LOG_CTX(LOG_CRIT, kContext, "Wrote minidump for '%s' to '%s', version '%s'", program,
                   file, version);
    else
        NS_LOG_CTX(LOG_CRIT, kContext,
                   "Failed to write minidump for '%s' to '%s', version '%s' (%s)", program, file,
                   version, error);
    const std::string logFolder = Paths::path(Logs);
    makeDirs(logFolder);
    const std::string logFile = logFolder + "/dumps.log";
    const std::string line =
        format("%s: %s %s\n", localTimeText(::time(nullptr)), program, version);
    // O_APPEND places each line at the end of the file, even when another process is writing to
    // the same log.
    const int log = openOwnFile(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    bool logged = log >= 0;
    if (logged) {
        // One write, so that lines of two processes never mix.
        logged = ::write(log, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (!logged) error = errorText(errno);
        ::close(log);
    } else {
        error = refusalText(logFile, errno);
    }
    // Set after the attempt, whatever its result, so that emergencyWork does not append the line a
    // second time.
    if (progress) progress->logLineDone.store(true);
    if (!logged)
        NS_LOG_CTX(LOG_CRIT, kContext, "Failed to record the dump in '%s' (%s)", logFile, error);
}

// ---------------------------------------------------------------------------------------------
// Crash guard. What the emergency writer needs is prepared when the guard is installed, so that
// it can run inside a signal handler.

constexpr int kExitCode = 129;
// These buffers are filled by installGuard, so the emergency writer can read the program and
// version without calling anything that allocates.
char s_program[256];
char s_version[128];
// Used by safeLocalTime in place of localtime_r; it is fixed when the guard is installed, so later
// changes to the zone offset are not seen.
long s_utcOffset = 0;  // seconds east of UTC, when the guard was installed
// An optional hook that fatalWork calls first; installCrashGuard passes none.
void (*s_beforeWork)() = nullptr;

// A signal that a process sent (kill, sigqueue, tgkill, abort's raise) carries no fault address:
// its sender's pid is told instead. -1 for a signal the kernel raised for a fault.
long long signalSender(const NS_PLATFORM::FatalEvent& event) {
    // Only these three codes count as sent by a process; every other code has a fault address
    // worth printing.
    if (event.code != SI_USER && event.code != SI_QUEUE && event.code != SI_TKILL) return -1;
    return event.sender;
}

void fatalReason(const NS_PLATFORM::FatalEvent& event, char* out, std::size_t size) {
    // Signal 0 means the event came from raiseFatal with a text (onTerminate), and that text is
    // the reason.
    if (event.signal == 0) {
        std::snprintf(out, size, "%s", event.reason);
        return;
    }
    const long long sender = signalSender(event);
    if (sender >= 0) {
        std::snprintf(out, size, "signal %d (%s), sent by pid %lld%s", event.signal,
                      NS_PLATFORM::signalName(event.signal), sender,
                      sender == ::getpid() ? " (this process)" : "");
        return;
    }
    std::snprintf(out, size, "signal %d (%s), code %d, address 0x%llx", event.signal,
                  NS_PLATFORM::signalName(event.signal), event.code,
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event.address)));
}

// The dump file of the fatal event, chosen once so that the emergency writer completes the same
// file; published by s_fatalFileReady.
char s_fatalFile[1400];
// Set only after s_fatalFile has been written, so a reader that sees true also sees the complete
// name.
std::atomic<bool> s_fatalFileReady{false};

// The steps run in this order: log the reason, choose and publish the file name, write the dump
// and the dumps.log line, then flush the log.
void fatalWork(const NS_PLATFORM::FatalEvent& event) {
    // The failed thread is parked wherever it was, perhaps inside a log call holding its locks.
    const BoundedLogLocks bounded(MasterLogger::kExitFlushWait);
    if (s_beforeWork) s_beforeWork();
    char reason[600];
    fatalReason(event, reason, sizeof(reason));
    NS_LOG_CTX(LOG_CRIT, "CORE::CrashGuard", "%s in thread %d, writing a dump", reason,
               static_cast<std::int32_t>(event.tid));
    const std::string folder = Dir::toNativeSeparators(Paths::path(Dumps));
    const std::string file =
        folder + "/" + dumpFileName(minidumpProgram(), minidumpVersion(), ::time(nullptr));
    // The name is published before the dump is written, so that if writing is cut short the
    // emergency writer opens the same file instead of creating a second one.
    std::snprintf(s_fatalFile, sizeof(s_fatalFile), "%s", file.c_str());
    s_fatalFileReady.store(true);
    DumpRequest request;
    request.reason = reason;
    request.tid = event.tid;
    request.role = "faulting";
    request.frames = event.frames;
    request.frameCount = event.frameCount;
    request.skipTid = event.tid;  // parked in the signal handler; its stack is in the event
    writeDump(request, &s_fatal, file);
    // The log back-end batches lines in memory; the process ends right after this returns.
    MasterLogger::instance().flushWithin(MasterLogger::kExitFlushWait);
}

// Async-signal-safe from here to the end of emergencyWork.
void appendText(char* out, std::size_t size, const char* text) {
    // The output must already be NUL-terminated; the text is cut so that out never holds more than
    // size - 1 characters.
    std::size_t used = std::strlen(out);
    while (*text && used + 1 < size) out[used++] = *text++;
    out[used] = '\0';
}

// Writes only the last two digits: 2024 / 100 = 20 gives "20".
void appendTwoDigits(char* out, std::size_t size, long value) {
    const char text[3] = {static_cast<char>('0' + value / 10 % 10),
                          static_cast<char>('0' + value % 10), '\0'};
    appendText(out, size, text);
}

// "YYYY-MM-DD HH:MM:SS" of now in the local time of installation, without the C library's
// time conversion (which may lock).
void safeLocalTime(char* out, std::size_t size) {
    // clock_gettime is async-signal-safe, and the offset was taken when the guard was installed.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long t = static_cast<long long>(now.tv_sec) + s_utcOffset;
    // A floor division on days, so a time before 1970 still gets a second-of-day between 0 and
    // 86399.
    long long days = t / 86400;
    long secs = static_cast<long>(t % 86400);
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // 146097 is the number of days in 400 Gregorian years. Worked for t = 0: days = 719468, era =
    // 4, doe = 135080, yoe = 369, doy = 306, mp = 10, which gives day 1, month 1 and year 1970.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = static_cast<long>(days - era * 146097);
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    out[0] = '\0';
    const long y = static_cast<long>(year);
    // The year is written as two pairs of two digits, so only four-digit years come out correctly.
    appendTwoDigits(out, size, y / 100);
    appendTwoDigits(out, size, y % 100);
    appendText(out, size, "-");
    appendTwoDigits(out, size, month);
    appendText(out, size, "-");
    appendTwoDigits(out, size, day);
    appendText(out, size, " ");
    appendTwoDigits(out, size, secs / 3600);
    appendText(out, size, ":");
    appendTwoDigits(out, size, secs / 60 % 60);
    appendText(out, size, ":");
    appendTwoDigits(out, size, secs % 60);
}

void safeNumberText(char* out, std::size_t size, long long value) {
    char digits[24];
    std::size_t n = 0;
    // Negating in unsigned arithmetic keeps the most negative long long from overflowing.
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    // The digits are collected in reverse order and emitted back to front: 305 collects "503" and
    // is written out as "305".
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < sizeof(digits));
    out[0] = '\0';
    if (value < 0) appendText(out, size, "-");
    char one[2] = {0, 0};
    while (n > 0) {
        one[0] = digits[--n];
        appendText(out, size, one);
    }
}

// Each folder is cut off in place by putting a NUL at a slash, then the slash is restored. For
// "./dumps", "." is skipped and "./dumps" is created last.
void safeMakeDirs(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        if (std::strcmp(path, ".") != 0) ::mkdir(path, 0755);
        *p = '/';
    }
    ::mkdir(path, 0755);
}

void emergencyWork(const NS_PLATFORM::FatalEvent& event) {
    using NS_PLATFORM::safeWrite;
    char time[32];
    safeLocalTime(time, sizeof(time));
    // The dump is skipped only when fatalWork has finished its attempt; otherwise it is written
    // again without symbol names.
    if (!s_fatal.dumpDone.load()) {
        char folder[1024] = "./";
        appendText(folder, sizeof(folder), Paths::rawPath(Dumps));
        safeMakeDirs(folder);
        char file[1400];
        file[0] = '\0';
        // The name that fatalWork published is preferred; otherwise the name is rebuilt from the
        // install-time buffers in dumpFileName's form.
        if (s_fatalFileReady.load()) {
            appendText(file, sizeof(file), s_fatalFile);
        } else {
            appendText(file, sizeof(file), folder);
            appendText(file, sizeof(file), "/");
            appendText(file, sizeof(file), s_program);
            appendText(file, sizeof(file), "-");
            appendText(file, sizeof(file), s_version);
            appendText(file, sizeof(file), "-");
            // "YYYY-MM-DD HH:MM:SS" as "YYYYMMDD-HHMMSS".
            char stamp[20];
            std::size_t n = 0;
            // Keeps only the digits and puts a '-' at the space after the eighth digit, so
            // "YYYY-MM-DD HH:MM:SS" becomes the 15 characters "YYYYMMDD-HHMMSS".
            for (const char* c = time; *c && n + 2 < sizeof(stamp); ++c) {
                if (*c >= '0' && *c <= '9') stamp[n++] = *c;
                if (n == 8 && *c == ' ') stamp[n++] = '-';
            }
            stamp[n] = '\0';
            appendText(file, sizeof(file), stamp);
            appendText(file, sizeof(file), "-");
            char pid[24];
            safeNumberText(pid, sizeof(pid), ::getpid());
            appendText(file, sizeof(file), pid);
            appendText(file, sizeof(file), ".dmp");
        }
        // Truncated only once known to be a file of its own.
        int fd = openOwnFile(file, O_WRONLY | O_CREAT);
        // There is no O_EXCL, so the file fatalWork may have started is reopened, and truncating
        // it drops its partial content.
        if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            safeWrite(fd, "Dump of ");
            safeWrite(fd, s_program);
            safeWrite(fd, " version ");
            safeWrite(fd, s_version);
            safeWrite(fd, "\nTime: ");
            safeWrite(fd, time);
            safeWrite(fd, "\nProcess: ");
            NS_PLATFORM::safeWriteNumber(fd, ::getpid());
            safeWrite(fd, "\nThread: ");
            NS_PLATFORM::safeWriteNumber(fd, event.tid);
            safeWrite(fd, "\nReason: ");
            if (event.signal == 0) {
                safeWrite(fd, event.reason);
            } else {
                safeWrite(fd, "signal ");
                NS_PLATFORM::safeWriteNumber(fd, event.signal);
                safeWrite(fd, " (");
                safeWrite(fd, NS_PLATFORM::signalName(event.signal));
                const long long sender = signalSender(event);
                if (sender >= 0) {
                    safeWrite(fd, "), sent by pid ");
                    NS_PLATFORM::safeWriteNumber(fd, sender);
                    if (sender == ::getpid()) safeWrite(fd, " (this process)");
                } else {
                    safeWrite(fd, "), code ");
                    NS_PLATFORM::safeWriteNumber(fd, event.code);
                    safeWrite(fd, ", address ");
                    NS_PLATFORM::safeWriteHex(fd, reinterpret_cast<std::uintptr_t>(event.address));
                }
            }
            // Marks the dump as one written by the emergency writer, whose frames come from
            // backtrace_symbols_fd with no demangled names.
            safeWrite(fd, "\n(written without symbol names: the dump writer did not finish)\n");
            safeWrite(fd, "\nThread ");
            NS_PLATFORM::safeWriteNumber(fd, event.tid);
            safeWrite(fd, " (faulting):\n");
            ::backtrace_symbols_fd(event.frames, event.frameCount, fd);
            safeWrite(fd, "\nModules:\n");
            NS_PLATFORM::safeCopyFile(fd, "/proc/self/maps");
            ::close(fd);
        }
    }
    if (!s_fatal.logLineDone.load()) {
        char file[1100] = "./";
        appendText(file, sizeof(file), Paths::rawPath(Logs));
        safeMakeDirs(file);
        appendText(file, sizeof(file), "/dumps.log");
        const int fd = openOwnFile(file, O_WRONLY | O_CREAT | O_APPEND);
        if (fd >= 0) {
            char line[512];
            line[0] = '\0';
            appendText(line, sizeof(line), time);
            appendText(line, sizeof(line), ": ");
            appendText(line, sizeof(line), s_program);
            appendText(line, sizeof(line), " ");
            appendText(line, sizeof(line), s_version);
            appendText(line, sizeof(line), "\n");
            // The line is built in full first so that one write appends it, as writeDump does.
            safeWrite(fd, line);  // one write, so the line is never split
            ::close(fd);
        }
    }
}

void onTerminate() {
    std::string reason = "uncaught exception";
    // The active exception is rethrown only to learn its type and message; every path ends in
    // raiseFatal with the reason text.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason += format(" %s: %s", NS_PLATFORM::demangle(typeid(e).name()), e.what());
        } catch (...) {
            reason += " of unknown type";
        }
    } else {
        reason = "terminate without an active exception";
    }
    NS_PLATFORM::raiseFatal(reason.c_str());
}

// Runs once per process through call_once; a later call, with any arguments, changes nothing.
void installGuard(int workLimitMs, void (*beforeWork)()) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::snprintf(s_program, sizeof(s_program), "%s", minidumpProgram().c_str());
        std::snprintf(s_version, sizeof(s_version), "%s", minidumpVersion().c_str());
        const time_t now = ::time(nullptr);
        tm local{};
        ::localtime_r(&now, &local);
        // tm_gmtoff is the offset in seconds east of UTC at this moment; safeLocalTime adds it to
        // the real-time clock.
        s_utcOffset = local.tm_gmtoff;
        Paths::rawPath(Dumps);  // builds the folder table now, not inside a handler
        s_beforeWork = beforeWork;
        NS_PLATFORM::FatalGuard guard;
        guard.work = &fatalWork;
        guard.emergency = &emergencyWork;
        guard.exitCode = kExitCode;
        guard.workLimitMs = workLimitMs;
        // The terminate handler is set only when the platform guard was installed, since
        // onTerminate relies on it through raiseFatal.
        if (NS_PLATFORM::installFatalGuard(guard)) std::set_terminate(&onTerminate);
    });
}

}  // namespace

// "unknown" is used when the module file name cannot be read, or when nothing is left after ".exe"
// is removed.
std::string minidumpProgram() {
    std::string name;
    if (!Dir::getModuleFilename(name)) return "unknown";
    std::string program(baseName(name));
    if (program.size() >= 4 && program.compare(program.size() - 4, 4, ".exe") == 0)
        program.resize(program.size() - 4);
    return program.empty() ? "unknown" : program;
}

std::string minidumpVersion() { return versionText(); }

// A dump on demand: progress is null, so s_fatal is left untouched, and the calling thread's
// frames come first. The result is 1 whether or not the write succeeded.
int writeMinidump(const char* reason) {
    void* frames[StackTrace::kMaxFrames + 1];
    DumpRequest request;
    // A null reason gets a fixed text, so the dump header always has a reason line.
    request.reason = reason ? reason : "none (no exception information)";
    request.tid = NS_PLATFORM::currentThreadId();
    request.frames = frames;
    request.frameCount = NS_PLATFORM::captureStack(frames, StackTrace::kMaxFrames);
    writeDump(request, nullptr);
    return 1;
}

// The fatal work is given 30000 ms, the workLimitMs the platform guard receives; no hook is set.
void installCrashGuard() { installGuard(30000, nullptr); }

namespace detail {
// Lets tests choose the time limit and the hook that runs before the fatal work; because of
// call_once, only the first install in a process takes effect.
void installCrashGuardForTest(int workLimitMs, void (*beforeWork)()) {
    installGuard(workLimitMs, beforeWork);
}
}  // namespace detail

}  // namespace NS_CORE
