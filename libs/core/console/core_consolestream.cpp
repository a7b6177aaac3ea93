#include "core_consolestream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace NS_CORE {

namespace {

std::size_t linesIn(std::string_view text) {
    if (text.empty()) return 0;
    const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (text.back() != '\n' ? 1 : 0);
}

// A write on a pipe whose reader has gone raises SIGPIPE on the writing thread. It is blocked
// around the write and a SIGPIPE that the write raised is taken back, so that the process lives
// on even where its disposition is the default one.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t n;
    do {
        n = ::write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const timespec none{};
        while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

}  // namespace

std::int64_t ConsoleStream::systemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

ConsoleStream::ConsoleStream(int fd, const char* name, Clock clock)
    : d_fd(fd), d_name(name), d_clock(clock != nullptr ? clock : systemClock) {}

std::string ConsoleStream::unwrittenNote(std::uint64_t lines) const {
    const std::time_t seconds = static_cast<std::time_t>(d_clock());
    std::tm local{};
    char stamp[32];
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0)
        stamp[0] = '\0';
    std::string note = stamp;
    note += ' ';
    note += std::to_string(lines);
    note += lines == 1 ? " line" : " lines";
    note += " could not be written to ";
    note += d_name;
    note += '\n';
    return note;
}

std::uint64_t ConsoleStream::takeUnwritten() {
    std::lock_guard<std::mutex> lock(d_mutex);
    const std::uint64_t lines = d_unwritten;
    d_unwritten = 0;
    return lines;
}

std::uint64_t ConsoleStream::unwritten() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_unwritten;
}

ConsoleStream::Kind ConsoleStream::prepareLocked() {
    // Looked at for every text: a test or the program may point the descriptor elsewhere.
    struct stat st {};
    if (::fstat(d_fd, &st) != 0) return Kind::Plain;  // the write fails and is counted
    if (S_ISSOCK(st.st_mode)) return Kind::Socket;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return Kind::Plain;
    if (d_tried && st.st_dev == d_device && st.st_ino == d_inode)
        return d_reopened >= 0 ? Kind::Reopened : Kind::Polled;
    if (d_reopened >= 0) ::close(d_reopened);
    d_tried = true;
    d_device = st.st_dev;
    d_inode = st.st_ino;
    const std::string path = "/proc/self/fd/" + std::to_string(d_fd);
    d_reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat again {};
    if (d_reopened >= 0 && (::fstat(d_reopened, &again) != 0 || again.st_dev != st.st_dev ||
                            again.st_ino != st.st_ino)) {
        ::close(d_reopened);  // the descriptor changed meanwhile
        d_reopened = -1;
        d_tried = false;
    }
    return d_reopened >= 0 ? Kind::Reopened : Kind::Polled;
}

std::size_t ConsoleStream::putPieceLocked(Kind kind, const char* data, std::size_t size) {
    ssize_t n = -1;
    switch (kind) {
        case Kind::Plain:
            do {
                n = ::write(d_fd, data, size);
            } while (n < 0 && errno == EINTR);
            break;
        case Kind::Socket:
            do {
                n = ::send(d_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            break;
        case Kind::Reopened:
            n = writeWithoutSigpipe(d_reopened, data, size);
            break;
        case Kind::Polled: {
            pollfd one{d_fd, POLLOUT, 0};
            if (::poll(&one, 1, 0) != 1 || (one.revents & POLLOUT) == 0) return 0;
            n = writeWithoutSigpipe(d_fd, data, size);
            break;
        }
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::size_t ConsoleStream::putLocked(Kind kind, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const char* at = data + written;
        const std::size_t left = size - written;
        std::size_t piece = left;
        if (kind != Kind::Plain) {
            // Whole lines up to PIPE_BUF bytes: a pipe takes them whole or not at all.
            piece = 0;
            while (piece < left) {
                const char* end =
                    static_cast<const char*>(std::memchr(at + piece, '\n', left - piece));
                const std::size_t next =
                    end != nullptr ? static_cast<std::size_t>(end - at) + 1 : left;
                if (next > PIPE_BUF) break;
                piece = next;
                // A stream socket may take part of a send: a line at a time is taken whole.
                if (kind == Kind::Socket) break;
            }
            if (piece == 0) {
                // One line longer than PIPE_BUF: it may be cut short. Polled, each piece must
                // fit what poll() promised.
                piece = kind == Kind::Polled ? std::min<std::size_t>(left, PIPE_BUF) : left;
            }
        }
        const std::size_t n = putPieceLocked(kind, at, piece);
        written += n;
        if (n < piece) break;
    }
    return written;
}

bool ConsoleStream::write(std::string_view text) {
    if (text.empty()) return true;
    std::lock_guard<std::mutex> lock(d_mutex);
    const Kind kind = prepareLocked();
    std::string prefix;
    if (d_torn) prefix = "\n";
    if (d_unwritten > 0) prefix += unwrittenNote(d_unwritten);
    std::size_t written;
    if (prefix.empty()) {
        written = putLocked(kind, text.data(), text.size());
    } else {
        std::string out = prefix;
        out.append(text);
        const std::size_t n = putLocked(kind, out.data(), out.size());
        if (n < prefix.size()) {
            if (n > 0) d_torn = out[n - 1] != '\n';
            d_unwritten += linesIn(text);
            return false;
        }
        d_unwritten = 0;
        written = n - prefix.size();
    }
    // Torn only when cut short: a text that ends without a line break is written as it is.
    d_torn = written > 0 && written < text.size() && text[written - 1] != '\n';
    if (written == text.size()) return true;
    // A line cut short counts as not written: its rest is among these.
    d_unwritten += linesIn(text.substr(written));
    return false;
}

void ConsoleStream::release() {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_reopened >= 0) ::close(d_reopened);
    d_reopened = -1;
    d_tried = false;
}

}  // namespace NS_CORE
