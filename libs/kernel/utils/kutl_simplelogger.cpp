#include "kutl_simplelogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "core_assert.h"
#include "core_consolewriter.h"
#include "core_sitelimit.h"
#include "core_time.h"
#include "core_varargs.h"
#include "core_wrapper.h"
#include "kern_servermanagers.h"
#include "utl_file.h"
#include "utl_safefile.h"

namespace NS_KUTL {

namespace {
// A batch larger than this is written in pieces (a write takes at most 2^31 - 1 bytes).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
// The queue keeps its memory between batches unless one huge batch blew it up.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;
}  // namespace

SimpleLogger::SimpleLogger(std::string dir, std::string name, std::int32_t maxSize,
                           std::int32_t keep)
    : d_dir(std::move(dir)),
      d_name(std::move(name)),
      d_path(d_dir + "/" + d_name),
      d_max_size(maxSize),
      d_keep(keep) {}

SimpleLogger::~SimpleLogger() {
    std::lock_guard<std::mutex> lock(d_mutex);
    flushLocked();
}

void SimpleLogger::report(int line, const std::string& message) {
    NS_CORE::Assert::failPlain("CHECKF", "kutl_simplelogger", line, 0, message);
}

void SimpleLogger::appendStamp(std::string& out) {
    const std::int64_t seconds = NS_CORE::cachedWallClock::seconds();
    if (seconds != d_stamp_seconds) {
        // Formatted once per second: local time conversion is the dearest step of a line.
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        if (localtime_r(&t, &tm) == nullptr) {
            tm = std::tm{};
            tm.tm_mday = 1;
        }
        d_stamp_length = std::strftime(d_stamp, sizeof(d_stamp), "%Y-%m-%d %H:%M:%S", &tm);
        d_stamp_seconds = seconds;
    }
    out.append(d_stamp, d_stamp_length);
}

void SimpleLogger::log(std::uint32_t, std::uint32_t thread, const NS_CORE::LogTypeEntry* entry,
                       std::uint8_t, const char* text, std::int32_t length) {
    if (text == nullptr || length < 0) length = 0;
    // Only a thread that ends the process bounds its wait; it drops the line rather than hang.
    if (!NS_CORE::lockLogMutex(d_mutex)) return;
    std::lock_guard<std::mutex> lock(d_mutex, std::adopt_lock);
    const std::size_t start = d_batch.size();
    appendStamp(d_batch);
    if (entry != nullptr) {
        d_batch.append(" [");
        d_batch.append(entry->name, strnlen(entry->name, sizeof(entry->name)));
        d_batch.append("] {");
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof(digits), thread).ptr;
        d_batch.append(digits, end);
        d_batch.append("} ");
    } else {
        d_batch.push_back(' ');
    }
    d_batch.append(text, static_cast<std::size_t>(length));
    // Each line ends with its line break, so that the file is whole lines at every moment: no
    // empty first line, and a last line that every reader sees as complete.
    d_batch.push_back('\n');
    if (d_keep_startup && d_startup.size() + (d_batch.size() - start) <= kMaxStartupBytes) {
        d_startup.append(d_batch, start);
        ++d_startup_lines;
    }
    ++d_batch_lines;
    d_quiet_ticks = kQuietTicks;
    if (d_batch_lines > kBatchLines) flushLocked();
    // Armed by the first line logged on a kernel thread; lines from other threads never arm it.
    if (d_timer.empty() && NS_KERN::TimerManager::timerManager() != nullptr)
        restartTimer(d_timer, kFlushIntervalMs);
}

bool SimpleLogger::timerExpired(NS_KERN::TimerId id) {
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (id != d_timer.id) return false;
    }
    // Lines held back by a per-site limit are summed up once their window has ended, also when
    // the site never fires again. Outside the lock: the summaries come back through log().
    NS_CORE::SiteLimit::writeDueSummaries(NS_CORE::monotonicNow().seconds);
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_batch_lines == 0) return true;
    if (--d_quiet_ticks <= 0) flushLocked();
    return true;
}

bool SimpleLogger::flushWithin(std::chrono::milliseconds wait) {
    if (!NS_CORE::tryLockFor(d_mutex, wait)) return false;
    std::lock_guard<std::mutex> lock(d_mutex, std::adopt_lock);
    flushLocked();
    return true;
}

bool SimpleLogger::startFlushTimer() {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_timer.empty() && NS_KERN::TimerManager::timerManager() != nullptr)
        restartTimer(d_timer, kFlushIntervalMs);
    return !d_timer.empty();
}

void SimpleLogger::flush() {
    std::lock_guard<std::mutex> lock(d_mutex);
    flushLocked();
}

void SimpleLogger::keepStartupLines(bool on) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_keep_startup = on;
}

bool SimpleLogger::writeLocked(NS_UTL::File& file, const std::string& text, int lines) {
    file.setLogErrors(false);
    // The folder is looked up again each second: often enough to follow it being moved or made
    // anew, seldom enough to cost nothing under a burst of lines.
    const std::int64_t second = NS_CORE::cachedWallClock::seconds();
    if (!d_folder || second != d_folder_second) {
        d_folder = NS_UTL::SafeFile::openFolder(d_dir, false, d_folder_failure);
        d_folder_second = second;
    }
    bool written = d_folder && file.openRegularAt(d_folder.get(), d_name, d_path);
    if (!written && d_folder && file.lastError() == ENOENT) {
        // The folder went since it was looked up.
        d_folder = NS_UTL::SafeFile::openFolder(d_dir, false, d_folder_failure);
        written = d_folder && file.openRegularAt(d_folder.get(), d_name, d_path);
    }
    if (!written) {
        // No line is lost for want of its file: while it cannot be opened (a folder or a link
        // in its place, another account's file, a read-only file system) the lines, each with
        // its level, go to standard error (the journal, for the service).
        if (!d_to_stderr) {
            std::string told;
            appendStamp(told);
            told += NS_CORE::format(
                " cannot open the log file %s (%s): its lines go to standard "
                "error until it can be opened\n",
                d_path, d_folder ? file.lastFailure() : d_folder_failure);
            writeStderr(told);
            d_to_stderr = true;
        }
        writeStderr(text);
        return false;
    }
    if (d_to_stderr) {
        std::string told;
        appendStamp(told);
        told +=
            NS_CORE::format(" the log file %s can be opened again: its lines go there\n", d_path);
        writeStderr(told);
        d_to_stderr = false;
    }
    // Lines that standard error could not take are told here, where an operator looks first.
    std::string unwritten;
    if (const std::uint64_t lines = NS_CORE::ConsoleWriter::standardError().takeUnwritten())
        unwritten = NS_CORE::ConsoleWriter::standardError().unwrittenNote(lines);
    // The page cache outlives a crash of the process; a flush to disk per batch would make
    // every burst of lines wait for the disk.
    file.setMode(file.mode() & ~NS_UTL::File::ModeFlushBeforeClose);
    if (!unwritten.empty()) written = file.writeFrom(GBufView(unwritten)) >= 0;
    for (std::size_t at = 0; at < text.size() && written; at += kMaxPiece) {
        const std::size_t piece = std::min(kMaxPiece, text.size() - at);
        written = file.writeFrom(GBufView(text.data() + at, static_cast<std::int32_t>(piece))) >= 0;
    }
    if (!written) {
        const int error = file.lastError();
        report(__LINE__, NS_CORE::format("failed writing %s (%d:%s), %d lines lost", d_path, error,
                                         std::strerror(error), lines));
        d_lines_lost += static_cast<std::uint64_t>(lines);
        ++d_failed_batches;
    }
    return written;
}

void SimpleLogger::writeStderr(const std::string& text) {
    // Never waits for the reader: what cannot be written at once is counted and told later.
    NS_CORE::ConsoleWriter::standardError().write(text);
}

void SimpleLogger::flushLocked() {
    if (d_batch_lines == 0) return;
    NS_UTL::File file;
    writeLocked(file, d_batch, d_batch_lines);
    d_batch.clear();
    if (d_batch.capacity() > kKeepCapacity) std::string().swap(d_batch);
    d_batch_lines = 0;
    if (file.isOpen()) {
        const bool full = file.size() > d_max_size;
        file.close();
        if (full && rotateLocked()) writeStartupLocked();
    }
}

void SimpleLogger::writeStartupLocked() {
    if (d_startup_lines == 0) return;
    std::string text;
    appendStamp(text);
    text += " start-up lines of this run, repeated after the log was rotated:\n";
    text += d_startup;
    NS_UTL::File file;
    writeLocked(file, text, d_startup_lines + 1);
    file.close();
}

bool SimpleLogger::rotateLocked() {
    // Within the folder's descriptor: a link put in place of the folder leads nowhere.
    std::string failure;
    const NS_UTL::SafeFile::Fd folder = NS_UTL::SafeFile::openFolder(d_dir, false, failure);
    if (!folder) {
        report(__LINE__, NS_CORE::format("failed rotating %s (%s)", d_path, failure));
        return false;
    }
    using NS_UTL::SafeFile;
    const std::string target = d_keep == 1 ? d_name + ".old" : d_name + ".0";
    if (d_keep != 1) {
        for (std::int32_t n = d_keep; n >= 0; --n) {
            const std::string from = NS_CORE::format("%s.%d", d_name, n);
            struct stat st {};
            if (::fstatat(folder.get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string to = NS_CORE::format("%s.%d", d_name, n + 1);
            if (!SafeFile::renameAt(folder.get(), from, to, failure))
                report(__LINE__, NS_CORE::format("%s/%s=>%s (%s)", d_dir, from, to, failure));
        }
    }
    if (SafeFile::renameAt(folder.get(), d_name, target, failure)) {
        d_aside_failure.clear();
        if (d_keep != 1) {
            const std::string oldest = NS_CORE::format("%s.%d", d_name, d_keep + 1);
            ::unlinkat(folder.get(), oldest.c_str(), 0);
        }
        return true;
    }
    // The log cannot be moved aside (a folder in place of the old file, a read-only folder):
    // it is begun anew in place rather than grow without bound, and that is said once, until
    // a rotation succeeds again or the reason changes.
    std::string told;
    const bool emptied =
        SafeFile::emptyLogInPlace(folder.get(), d_dir, d_name, target, failure, d_max_size, told);
    if (told != d_aside_failure) {
        d_aside_failure = told;
        std::string line;
        appendStamp(line);
        writeStderr(line + told);
    }
    return emptied;
}

int SimpleLogger::queuedLines() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_batch_lines;
}

std::uint64_t SimpleLogger::linesLost() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_lines_lost;
}

std::uint64_t SimpleLogger::failedBatches() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_failed_batches;
}

bool SimpleLogger::timerArmed() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return !d_timer.empty();
}

}  // namespace NS_KUTL
