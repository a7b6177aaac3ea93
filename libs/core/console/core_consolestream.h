// Writes to the standard error or the standard output without ever waiting for the reader: a
// pipe that nobody reads (a stalled journal, a pager left open) must not stop the program, and a
// reader that went away must not end it (no SIGPIPE, whatever the process does with that
// signal). What cannot be written at once is counted in lines; the count is told by a line of
// its own ahead of the next text that gets through, or taken by a caller that tells it
// elsewhere (the log file, once it opens again).
//
// It needs nothing but the C and C++ libraries, so that the bridge library and the SDK stand-in,
// which link nothing else, write through it as well: each module holds writers of its own, each
// counts and tells what it could not write.
//
// How "at once" is had without touching the open file description that the descriptor shares
// with other processes (setting O_NONBLOCK on it would change it for the supervisor and the
// terminal as well): a pipe or a terminal is opened anew through /proc/self/fd, non-blocking,
// and written in pieces of whole lines of at most PIPE_BUF bytes (a pipe takes such a piece
// whole or not at all); a socket (the journal's stream) is sent to a line at a time with
// MSG_DONTWAIT. A regular file is written plainly.
//
// A pipe or a terminal that cannot be opened anew (one the account may not open, as when the
// program was started as another account from root's terminal, or no /proc) is written by a
// thread of its own, the only one that may wait for the reader: the text is queued, up to a
// bounded amount, and what does not fit is counted as above. The writers of one module that
// write to the same pipe or terminal (the standard output and error on one pipe, `2>&1`) share
// that queue and its thread, so their lines keep the order they were written in. Lines the thread
// could not write (the reader went away) are counted for the writer that queued them. At the
// end of the process the queued text gets a short while to go out; a thread that waits on a
// stalled reader is not waited for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace NS_CORE {

namespace detail {
class ConsoleQueue;
}

class ConsoleStream {
public:
    // The seconds since 1970 that stamp the count's line.
    using Clock = std::int64_t (*)();
    static std::int64_t systemClock();

    // fd: the descriptor written to (looked at anew for every text); name: what the count's
    // line calls it ("standard error").
    ConsoleStream(int fd, const char* name, Clock clock = systemClock);
    ~ConsoleStream();

    // Writes text, normally whole lines, without waiting; true when all of it was written. A
    // count of lines not written before comes first. Any thread.
    bool write(std::string_view text);

    // The lines not written since the count was last told, and takes them: the caller tells
    // them instead (unwrittenNote).
    std::uint64_t takeUnwritten();
    std::uint64_t unwritten() const;

    // "<stamp> <n> lines could not be written to standard error\n" (or "1 line", or "standard
    // output"), stamped with the local time as the log lines are.
    std::string unwrittenNote(std::uint64_t lines) const;

    // Closes the descriptor opened anew (and lets go of the writing thread's queue, which ends
    // once it has written what it holds), so that a pipe's reader sees its end once the
    // descriptor itself points elsewhere; the next text opens it again.
    void release();

    // For tests: the folder through which descriptors are opened anew ("/proc/self/fd/" unless
    // changed; null restores it). A folder that does not exist plays a system without /proc.
    static void setReopenFolderForTest(const char* folder);

    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

private:
    enum class Kind { Plain, Socket, Reopened, Queued };
    // Everything below runs with d_mutex held.
    Kind prepareLocked();
    std::size_t putLocked(Kind kind, const char* data, std::size_t size);
    std::size_t putPieceLocked(Kind kind, const char* data, std::size_t size);
    void dropQueueLocked();
    // Takes the lines that the queue's thread could not write into d_unwritten.
    void collectLostLocked();

    const int d_fd;
    const char* const d_name;
    const Clock d_clock;
    mutable std::mutex d_mutex;
    std::uint64_t d_unwritten = 0;
    bool d_torn = false;  // a line was cut short: the next text starts on a line of its own
    int d_reopened = -1;  // the descriptor opened anew, non-blocking
    dev_t d_device = 0;   // what d_reopened (or the failed attempt) was for
    ino_t d_inode = 0;
    bool d_tried = false;
    // Where it could not be opened anew: the queue of the thread that writes there.
    std::shared_ptr<detail::ConsoleQueue> d_queue;
    // Lines of this writer that the queue's thread could not write; shared with the texts it
    // holds, which may outlive this writer.
    const std::shared_ptr<std::atomic<std::uint64_t>> d_lost =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace NS_CORE
