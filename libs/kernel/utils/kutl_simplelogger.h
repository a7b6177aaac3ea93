// The rotating log file: the log back-end of the bridge program. Lines are stamped with the
// local time, queued, and appended to the file in batches (more than five lines, or five quiet
// ticks of a 1000 ms kernel timer); the file is rotated once it grows beyond its size limit.
// The same tick sums up the lines that per-site limits held back (NS_CORE::SiteLimit).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core_v2masterlogger.h"
#include "kern_timerinterface.h"
#include "utl_safefile.h"

namespace NS_UTL {
class File;
}

namespace NS_KUTL {

class SimpleLogger : public NS_CORE::LogImpl, public NS_KERN::TimerInterface {
public:
    static constexpr int kBatchLines = 5;  // a line beyond this many writes the batch
    static constexpr int kQuietTicks = 5;  // ticks without a new line before a batch is written
    static constexpr std::int32_t kFlushIntervalMs = 1000;

    // dir without a trailing separator. keep 1: one old file "<name>.old"; any other value:
    // numbered old files "<name>.0" to "<name>.<keep>".
    SimpleLogger(std::string dir, std::string name, std::int32_t maxSize, std::int32_t keep = 1);
    // Writes what is still queued; the timer goes with the TimerInterface base.
    ~SimpleLogger() override;

    // The back-end operation: called by the log hub, on any thread, one line at a time.
    void log(std::uint32_t type, std::uint32_t thread, const NS_CORE::LogTypeEntry* entry,
             std::uint8_t level, const char* text, std::int32_t length) override;
    // The flush tick; it also writes the summaries of limited log sites whose window has ended
    // (NS_CORE::SiteLimit::writeDueSummaries).
    bool timerExpired(NS_KERN::TimerId id) override;
    // Writes what is queued, waiting at most `wait` for the logger's lock (a failing process may
    // have stopped inside a line); false when it gave up.
    bool flushWithin(std::chrono::milliseconds wait) override;

    // Arms the flush timer on the calling thread's timer manager, when it has one and the timer
    // is not armed yet: lines logged before the kernel existed, or on other threads, then reach
    // the file within the quiet period even if the kernel thread itself never logs. True when
    // the timer is armed.
    bool startFlushTimer();

    // Writes the queued lines now.
    void flush();

    // Lines logged while this is on are the run's start-up lines (version, how the peer's key is
    // checked): a file begun by a rotation starts with them again, under one line saying so, so
    // that an operator always sees how the program runs however much was logged since. At most
    // kMaxStartupBytes of them are kept.
    void keepStartupLines(bool on);
    static constexpr std::size_t kMaxStartupBytes = 4096;

    const std::string& path() const { return d_path; }
    std::int32_t maxSize() const { return d_max_size; }
    std::int32_t keep() const { return d_keep; }
    // Lines waiting for the next batch.
    int queuedLines() const;
    // Lines lost with batches that could not be written, and the number of such batches.
    std::uint64_t linesLost() const;
    std::uint64_t failedBatches() const;
    bool timerArmed() const;

private:
    // Everything below runs with d_mutex held. Nothing here may log through the hub: the hub
    // holds its own lock while it calls log(), so a line from in here would deadlock or
    // recurse. Failures go to standard error instead.
    void flushLocked();
    // Moves the file aside, or where that cannot be done empties it in place (said once on
    // standard error); true when the file was begun anew either way.
    bool rotateLocked();
    void appendStamp(std::string& out);
    // Appends text to the file; false when it cannot. A file that cannot be opened sends the
    // text to standard error instead; a write that fails is reported and counted as `lines`
    // lost. The file stays open in `file` for the caller to look at its size.
    bool writeLocked(NS_UTL::File& file, const std::string& text, int lines);
    // Starts a file begun by a rotation with the start-up lines.
    void writeStartupLocked();
    static void report(int line, const std::string& message);
    static void writeStderr(const std::string& text);

    const std::string d_dir;
    const std::string d_name;
    const std::string d_path;
    const std::int32_t d_max_size;
    const std::int32_t d_keep;

    // Guards everything that follows. log() takes it under the hub's lock; the flush tick and
    // the destructor take it on their own, so a line that arrives during a flush is neither lost
    // nor written twice.
    mutable std::mutex d_mutex;
    NS_KERN::TimerHandle d_timer;
    std::int32_t d_quiet_ticks = 0;
    std::string d_batch;  // the queued lines, each ending with its line break
    int d_batch_lines = 0;
    std::int64_t d_stamp_seconds = -1;  // the second that d_stamp shows
    char d_stamp[32] = {};
    std::size_t d_stamp_length = 0;
    std::uint64_t d_lines_lost = 0;
    std::uint64_t d_failed_batches = 0;
    bool d_to_stderr = false;       // the file could not be opened: lines go to standard error
    NS_UTL::SafeFile::Fd d_folder;  // the log folder, looked up again each second
    std::int64_t d_folder_second = -1;
    std::string d_folder_failure;  // why it could not be opened
    bool d_keep_startup = false;
    std::string d_startup;        // the start-up lines, as written
    std::string d_aside_failure;  // what was last told of a log not moved aside, unstamped
    int d_startup_lines = 0;
};

}  // namespace NS_KUTL
