/*
 * Works out, for the supervisor's log, what an end of the bridge program means. crashed() picks a
 * crash from the ending signal, or else from the guard's exit code. After a crash, lookForDump
 * runs findDump over the dumps folder and, when no dump is there, asks recordedDumpFailure for the
 * reason the bridge's log gives. Both searches accept a file only when namesProcess says it is
 * named as that process's dump. meaning, level and line then turn the fields into text and a log
 * level; meaning reads dumpFound and dumpFailure, which only lookForDump sets.
 */
#include "warden_bridgeend.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>

#include "core_varargs.h"
#include "core_dir.h"
#include "utl_safefile.h"

namespace {

// Signals whose default action is a core dump: the program failed, nobody ended it.
bool isCrashSignal(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGSYS:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

// sigabbrev_np gives the name without its "SIG" and null for an unknown number: 15 gives
// "SIGTERM", an unknown 99 gives "signal 99".
std::string signalName(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// The length must match exactly, so a 5-digit time or a 9-digit date fails.
bool allDigits(std::string_view text, std::size_t size) {
    return text.size() == size &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last "-"-separated field of text, taken off it; empty when there is none.
std::string_view takeLastField(std::string_view& text) {
    // For "prog-1-12345678-123456" this returns "123456" and leaves "prog-1-12345678"; with no
    // dash, text is left as it was.
    const std::size_t dash = text.rfind('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view field = text.substr(dash + 1);
    text = text.substr(0, dash);
    return field;
}

// "<program>-<version>-<YYYYMMDD>-<HHMMSS>": what the dump writer puts before the pid.
bool isDumpHead(std::string_view head) {
    // Time is taken before date because fields come off the end; whatever is left must not be
    // empty, but its program and version are not checked further.
    const std::string_view time = takeLastField(head);
    const std::string_view date = takeLastField(head);
    return allDigits(time, 6) && allDigits(date, 8) && !head.empty();
}

// The dump writer's names of process pid's dumps (the stem, without ".dmp"):
// "<program>-<version>-<YYYYMMDD>-<HHMMSS>-<pid>", or with "-<n>" after it (2 to
// kMaxDumpsInASecond) for a further dump of the process in the same second. Nothing else names
// it: "…-<date>-120000-4242" is process 4242's, never process 120000's.
bool namesProcess(std::string_view stem, const std::string& pid) {
    // With pid "4242", "prog-1-12345678-120000-4242" matches at once. "...-4242-3" does not: "3"
    // is then read as the counter, n=3 is within 2..100, the next field is "4242", and the head
    // still passes.
    std::string_view head = stem;
    const std::string_view last = takeLastField(head);
    if (last == pid && isDumpHead(head)) return true;
    // Rejecting more than 3 digits and a leading zero keeps stoi from overflowing and keeps "02"
    // from counting as a counter.
    if (last.empty() || last.size() > 3 || last.front() == '0' || !allDigits(last, last.size()))
        return false;
    const int n = std::stoi(std::string(last));
    if (n < 2 || n > BridgeEnd::kMaxDumpsInASecond) return false;
    return takeLastField(head) == pid && isDumpHead(head);
}

}  // namespace

std::string BridgeEnd::findDump(const std::string& folder, int pid, std::int64_t now) {
    // O_NOFOLLOW makes a symbolic link in place of the folder fail to open rather than be
    // followed.
    const int dir =
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (dir < 0) {
        const int error = errno;
        struct stat st {};
        // A failure other than "not there" is checked with lstat, so a link or a file is reported
        // by its kind and not as an errno text.
        if (error != ENOENT && ::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return std::string("it is ") + NS_CORE::Dir::kindOf(st.st_mode);
        return ::strerror(error);
    }
    // On success the listing owns dir and closedir closes it; on failure dir must still be closed
    // here.
    DIR* listing = ::fdopendir(dir);
    if (listing == nullptr) {
        const int error = errno;
        ::close(dir);
        return ::strerror(error);
    }
    const std::string pidText = std::to_string(pid);
    bool found = false;
    int looked = 0;
    // Every entry read counts toward kMaxDumpEntries, even "." and names that do not end in
    // ".dmp"; the loop ends at the first dump accepted.
    for (const dirent* entry;
         !found && looked < kMaxDumpEntries && (entry = ::readdir(listing)) != nullptr; ++looked) {
        std::string_view name = entry->d_name;
        if (!name.ends_with(".dmp")) continue;
        name.remove_suffix(4);
        if (!namesProcess(name, pidText)) continue;
        struct stat st {};
        // Stat is relative to the opened folder and does not follow links, so a link named like a
        // dump is not S_ISREG and is not counted.
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A name that matches but fails a test leaves the search going: with now=1000 the file's
        // mtime must be at least 880.
        found = S_ISREG(st.st_mode) && st.st_size > 0 && st.st_mtime >= now - kDumpRecentSeconds;
    }
    ::closedir(listing);
    return found ? std::string() : std::string("no dump of the process is there");
}

std::string BridgeEnd::findDump(const std::string& folder, int pid) {
    return findDump(folder, pid, static_cast<std::int64_t>(::time(nullptr)));
}

std::string BridgeEnd::recordedDumpFailure(const std::string& logsFolder, int pid) {
    using NS_UTL::SafeFile;
    std::string why;
    const SafeFile::Fd logs = SafeFile::openFolder(logsFolder, false, why);
    // A folder or file that cannot be opened yields no reason, the same as a log that names none.
    if (!logs) return {};
    const SafeFile::Fd log = SafeFile::openAt(logs.get(), kBridgeLogName, O_RDONLY, why);
    struct stat st {};
    // One with other hard links may be a second name of a file elsewhere: not read.
    if (!log || ::fstat(log.get(), &st) != 0 || st.st_nlink > 1) return {};
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A 100000-byte log is read from byte 34464, its last 65536 bytes; a shorter log is read
    // whole.
    const std::uint64_t from = size > kLogTailBytes ? size - kLogTailBytes : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t have = 0;
    // pread is retried on EINTR and stops at end of file or an error; the resize keeps only what
    // was read.
    while (have < tail.size()) {
        const ssize_t n = ::pread(log.get(), tail.data() + have, tail.size() - have,
                                  static_cast<off_t>(from + have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    tail.resize(have);
    std::string_view lines = tail;
    // When no start line is in the tail, the whole tail is searched.
    if (const std::size_t start = lines.rfind(kBridgeStartLine); start != std::string_view::npos)
        lines.remove_prefix(start);
    static constexpr std::string_view kFailed =
        "CORE::writeMinidump - Failed to write minidump for '";
    const std::string pidText = std::to_string(pid);
    std::string_view reason;
    // Each matching line overwrites reason, so the last one in the log wins.
    for (std::size_t at = lines.find(kFailed); at != std::string_view::npos;
         at = lines.find(kFailed, at + 1)) {
        std::string_view line = lines.substr(at + kFailed.size());
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The offsets 6, 12 and 3 are the lengths of "' to '", "', version '" and "' (".
        const std::size_t to = line.find("' to '");
        if (to == std::string_view::npos) continue;
        const std::size_t version = line.find("', version '", to + 6);
        if (version == std::string_view::npos) continue;
        const std::size_t open = line.find("' (", version + 12);
        if (open == std::string_view::npos || !line.ends_with(')')) continue;
        std::string_view file = line.substr(to + 6, version - to - 6);
        // Only the file's base name, after its last '/', is matched against the process.
        file = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
        if (!file.ends_with(".dmp")) continue;
        file.remove_suffix(4);
        if (!namesProcess(file, pidText)) continue;
        // The reason lies between "' (" and the closing ')': in "...' (No space)" it is "No
        // space".
        reason = line.substr(open + 3, line.size() - open - 4);
    }
    // Shown as text only: whoever may write the log chooses these bytes.
    std::string shown;
    // Bytes outside printable ASCII become '?', and "..." marks a reason cut at kMaxReasonBytes.
    for (const char c : reason.substr(0, kMaxReasonBytes)) shown += c >= 0x20 && c < 0x7f ? c : '?';
    if (reason.size() > kMaxReasonBytes) shown += "...";
    return shown;
}

bool BridgeEnd::crashed() const {
    // A nonzero signal decides alone; exitCode is looked at only when the program ended by itself.
    return signal != 0 ? isCrashSignal(signal) : exitCode == kCrashed;
}

void BridgeEnd::lookForDump(const std::string& logsFolder, int pid) {
    const std::string absent = findDump(dumpsFolder, pid);
    dumpFound = absent.empty();
    dumpFailure.clear();
    if (dumpFound) return;
    // The log is read only when the dump is absent, so a dump written on a second try is not
    // reported as failed.
    if (!logsFolder.empty()) dumpFailure = recordedDumpFailure(logsFolder, pid);
    // Through the guard a dump is always meant to be there: what the folder shows says why not.
    // A crash by a signal may have been one no dump was meant for ("jitd", or before the guard).
    if (dumpFailure.empty() && signal == 0) dumpFailure = absent;
}

std::string BridgeEnd::meaning() const {
    const std::string cause = stopCause.empty() ? "" : " (" + stopCause + ")";
    // SIGTERM goes before SIGKILL: a child that ends by SIGTERM once SIGKILL was decided on (a
    // slow end on a busy machine) was still stopped by this supervisor's SIGTERM.
    const bool ours = signal == signalSent || (signal == SIGTERM && signalSent == SIGKILL);
    // After a clean exit, the signal sent picks the wording, so an exit 0 after SIGKILL was sent
    // still tells that SIGTERM did not end it.
    const int by = signal != 0 ? signal : signalSent;
    std::string unheeded;
    if (noStopPort)
        unheeded = by == SIGKILL ? ", since it had no stop port and SIGTERM did not end it"
                                 : ", since it had no stop port";
    else
        unheeded = by == SIGKILL ? ", since neither the stop datagram nor SIGTERM ended it"
                                 : ", since the stop datagram did not end it";
    if (signal != 0) {
        if (isCrashSignal(signal)) {
            if (dumpFound) return ": crashed, dump in " + dumpsFolder;
            if (!dumpFailure.empty())
                return ": crashed, the dump could not be written to " + dumpsFolder + " (" +
                       dumpFailure + ")";
            return ": crashed, no dump written";
        }
        // A signal counts as this supervisor's only when a stop was requested and it matches the
        // one sent.
        if (stopRequested && ours)
            return ": stopped by this supervisor's " + signalName(signal) + cause + unheeded;
        return ": ended by a signal that did not come from this supervisor";
    }
    if (exitCode == kConfigurationError) return ": configuration error, see wrapper.txt";
    if (exitCode == kCrashed) {
        if (!dumpFailure.empty())
            return ": crashed, the dump could not be written to " + dumpsFolder + " (" +
                   dumpFailure + ")";
        return ": crashed, dump in " + dumpsFolder;
    }
    if (exitCode == 0) {
        // Exit 0 without a stop request means something outside this supervisor stopped the
        // bridge.
        if (!stopRequested)
            return ": stopped by a stop datagram or a stop signal that did not come from this "
                   "supervisor";
        if (signalSent != 0)
            return ": stopped by this supervisor's " + signalName(signalSent) + cause + unheeded;
        return ": stopped by this supervisor's stop datagram" + cause;
    }
    // Any other exit code is not one the bridge gives.
    return ": not an exit code of the bridge's own (0 stopped, 2 configuration error, 129 "
           "crashed)";
}

NS_CORE::LogType BridgeEnd::level() const {
    // INFO only for a stop by the datagram alone: a requested stop that ended with exit 0 after
    // SIGTERM was sent is still WARN.
    if (crashed()) return NS_CORE::LOG_CRIT;
    if (stopRequested && signalSent == 0 && signal == 0 && exitCode == 0) return NS_CORE::LOG_INFO;
    return NS_CORE::LOG_WARN;
}

std::string BridgeEnd::line(const std::string& program, int pid) const {
    if (signal != 0) {
        // sigdescr_np may return null for an unknown signal, which is then shown as "unknown".
        const char* text = ::sigdescr_np(signal);
        return NS_CORE::format("'%s' (pid %d) ended by signal %d (%s)%s", program, pid, signal,
                               text != nullptr ? text : "unknown", meaning());
    }
    return NS_CORE::format("'%s' (pid %d) ended with exit code %u%s", program, pid, exitCode,
                           meaning());
}
