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
// MSG_DONTWAIT; where the descriptor cannot be opened anew, each piece waits for poll() to
// answer at once. A regular file is written plainly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace NS_CORE {

class ConsoleStream {
public:
    // The seconds since 1970 that stamp the count's line.
    using Clock = std::int64_t (*)();
    static std::int64_t systemClock();

    // fd: the descriptor written to (looked at anew for every text); name: what the count's
    // line calls it ("standard error").
    ConsoleStream(int fd, const char* name, Clock clock = systemClock);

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

    // Closes the descriptor opened anew, so that a pipe's reader sees its end once the
    // descriptor itself points elsewhere; the next text opens it again.
    void release();

    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

private:
    enum class Kind { Plain, Socket, Reopened, Polled };
    // Everything below runs with d_mutex held.
    Kind prepareLocked();
    std::size_t putLocked(Kind kind, const char* data, std::size_t size);
    std::size_t putPieceLocked(Kind kind, const char* data, std::size_t size);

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
};

}  // namespace NS_CORE
