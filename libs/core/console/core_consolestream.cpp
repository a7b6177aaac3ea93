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
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <vector>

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

// The folder through which a descriptor is opened anew.
constexpr const char* kReopenFolder = "/proc/self/fd/";
std::atomic<const char*> s_reopenFolder{kReopenFolder};

// How much text a queue holds for its thread (beyond one text of any size when it is idle).
constexpr std::size_t kQueueBytes = 8 * 1024;
// At the end of the process: how long the queued text may take to go out in all, and how long
// a thread may make no progress before it counts as stalled.
constexpr auto kSettleLimit = std::chrono::milliseconds(2000);
constexpr auto kStalledAfter = std::chrono::milliseconds(250);

// The length of the piece of text from `at` to write in one call: whole lines of at most
// PIPE_BUF bytes (a pipe takes them whole or not at all, and the lines of other writers never
// land inside them); a single longer line whole. lineAtATime: one line only.
std::size_t pieceLength(const char* at, std::size_t left, bool lineAtATime) {
    std::size_t piece = 0;
    while (piece < left) {
        const char* end = static_cast<const char*>(std::memchr(at + piece, '\n', left - piece));
        const std::size_t next = end != nullptr ? static_cast<std::size_t>(end - at) + 1 : left;
        if (next > PIPE_BUF) break;
        piece = next;
        if (lineAtATime) break;
    }
    return piece;
}

// Writes the text, waiting for the reader as long as it takes; answers how much was written
// when a write fails (the reader went away).
std::size_t writeWaiting(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const char* at = text.data() + written;
        const std::size_t left = text.size() - written;
        std::size_t piece = pieceLength(at, left, false);
        if (piece == 0) piece = left;
        const ssize_t n = writeWithoutSigpipe(fd, at, piece);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The description is non-blocking after all (another process set it): wait here.
            pollfd one{fd, POLLOUT, 0};
            while (::poll(&one, 1, -1) < 0 && errno == EINTR) {}
            continue;
        }
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

}  // namespace

namespace detail {

// The queue of one pipe or terminal that cannot be opened anew, and the thread that writes it.
// Found by the file (device and inode), so that every writer of this module that writes there
// shares it. The thread writes through a copy of the descriptor, so that a text goes where it
// was meant to go even when the descriptor itself is pointed elsewhere meanwhile; it ends when
// no writer uses the queue any longer and the queue is empty, and the copy is closed then.
class ConsoleQueue : public std::enable_shared_from_this<ConsoleQueue> {
public:
    // The queue of the file that fd is (st), made when there is none yet; null when no copy of
    // the descriptor can be had. The caller is one of its users until detach().
    static std::shared_ptr<ConsoleQueue> attach(int fd, const struct stat& st);
    void detach();

    // Takes the text whole or not at all: false when it does not fit, or when no thread can be
    // started to write it. The text starts with the writer's count of lines not written before
    // (told, in the first ownFrom bytes), if any. The lines of it that the thread cannot write
    // are added to lost, and the count with them when that did not get through either.
    bool push(std::string text, std::size_t ownFrom, std::uint64_t told,
              const std::shared_ptr<std::atomic<std::uint64_t>>& lost);

    // At the end of the process: gives every queue a short while to write what it holds.
    static void settleAtExit();

    ~ConsoleQueue() { ::close(d_fd); }
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

private:
    ConsoleQueue(int fd, dev_t device, ino_t inode) : d_fd(fd), d_device(device), d_inode(inode) {}

    struct Item {
        std::string text;
        std::size_t ownFrom;  // where the writer's text starts, after the count it told
        std::uint64_t told;   // that count
        std::shared_ptr<std::atomic<std::uint64_t>> lost;
    };

    struct Registry {
        std::mutex mutex;
        std::vector<std::weak_ptr<ConsoleQueue>> queues;
        bool settlesAtExit = false;
    };
    // Never destroyed: writers may write while the process's statics go.
    static Registry& registry() {
        static Registry* const s_registry = new Registry;
        return *s_registry;
    }

    bool startThreadLocked();
    void run();
    void settle(std::chrono::steady_clock::time_point deadline);

    const int d_fd;
    const dev_t d_device;
    const ino_t d_inode;
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::deque<Item> d_items;
    std::size_t d_bytes = 0;  // of the texts queued and the one being written
    int d_users = 0;
    bool d_running = false;  // a thread of this process serves the queue
    bool d_writing = false;  // the thread writes a text taken from the queue
    pid_t d_process = ::getpid();
    bool d_torn = false;          // a text was cut short: the next one starts on a line of its own
    std::uint64_t d_written = 0;  // texts done, for the wait at the end of the process
};

std::shared_ptr<ConsoleQueue> ConsoleQueue::attach(int fd, const struct stat& st) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::shared_ptr<ConsoleQueue> found;
    std::vector<std::weak_ptr<ConsoleQueue>> alive;
    for (const std::weak_ptr<ConsoleQueue>& entry : r.queues) {
        std::shared_ptr<ConsoleQueue> queue = entry.lock();
        if (!queue) continue;
        alive.push_back(queue);
        if (!found && queue->d_device == st.st_dev && queue->d_inode == st.st_ino) found = queue;
    }
    r.queues.swap(alive);
    if (!found) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (copy < 0) return nullptr;
        struct stat again {};
        if (::fstat(copy, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
            ::close(copy);  // the descriptor changed meanwhile
            return nullptr;
        }
        found.reset(new ConsoleQueue(copy, st.st_dev, st.st_ino));
        r.queues.push_back(found);
        if (!r.settlesAtExit) r.settlesAtExit = std::atexit(&ConsoleQueue::settleAtExit) == 0;
    }
    std::lock_guard<std::mutex> queueLock(found->d_mutex);
    ++found->d_users;
    return found;
}

void ConsoleQueue::detach() {
    std::lock_guard<std::mutex> lock(d_mutex);
    --d_users;
    d_changed.notify_all();
}

bool ConsoleQueue::push(std::string text, std::size_t ownFrom, std::uint64_t told,
                        const std::shared_ptr<std::atomic<std::uint64_t>>& lost) {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_process != ::getpid()) {
        // A child made by fork: the parent's thread and what it holds stay with the parent.
        d_items.clear();
        d_bytes = 0;
        d_running = false;
        d_writing = false;
        d_process = ::getpid();
    }
    const bool idle = d_items.empty() && !d_writing;
    if (!idle && d_bytes + text.size() > kQueueBytes) return false;
    if (!d_running && !startThreadLocked()) return false;
    d_bytes += text.size();
    d_items.push_back(Item{std::move(text), ownFrom, told, lost});
    d_changed.notify_all();
    return true;
}

bool ConsoleQueue::startThreadLocked() {
    // The thread takes no signal meant for the process (a stop signal is the loop's), only the
    // faults of its own, which must reach the crash guard.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&blocked, fault);
    ::pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    bool started = true;
    try {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (...) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    d_running = started;
    return started;
}

void ConsoleQueue::run() {
    std::unique_lock<std::mutex> lock(d_mutex);
    for (;;) {
        d_changed.wait(lock, [&] { return !d_items.empty() || d_users <= 0; });
        if (d_items.empty()) break;
        Item item = std::move(d_items.front());
        d_items.pop_front();
        d_writing = true;
        const bool torn = d_torn;
        lock.unlock();
        const std::string out = torn ? "\n" + item.text : std::string();
        const std::string_view text = torn ? std::string_view(out) : std::string_view(item.text);
        const std::size_t written = writeWaiting(d_fd, text);
        std::uint64_t lines = 0;
        if (written < text.size()) {
            // Of the item's own text (after the line break this thread put before it).
            const std::size_t done = std::max(written, torn ? std::size_t{1} : 0) - (torn ? 1 : 0);
            const std::string_view own = std::string_view(item.text).substr(item.ownFrom);
            if (done < item.ownFrom)
                lines = item.told + linesIn(own);
            else
                lines = linesIn(own.substr(done - item.ownFrom));
        }
        if (lines > 0) item.lost->fetch_add(lines);
        lock.lock();
        if (written == text.size())
            d_torn = false;
        else if (written > 0)
            d_torn = text[written - 1] != '\n';
        d_bytes -= item.text.size();
        d_writing = false;
        ++d_written;
        d_changed.notify_all();
    }
    d_running = false;
    d_changed.notify_all();
}

void ConsoleQueue::settle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(d_mutex);
    if (!d_running || d_process != ::getpid()) return;
    while (!d_items.empty() || d_writing) {
        const std::uint64_t before = d_written;
        const auto until = std::min(deadline, std::chrono::steady_clock::now() + kStalledAfter);
        // No text done for a while: the reader stalls, and the thread is left waiting on it.
        if (!d_changed.wait_until(lock, until, [&] { return d_written != before; })) return;
    }
}

void ConsoleQueue::settleAtExit() {
    std::vector<std::shared_ptr<ConsoleQueue>> queues;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const std::weak_ptr<ConsoleQueue>& entry : r.queues)
            if (std::shared_ptr<ConsoleQueue> queue = entry.lock()) queues.push_back(queue);
    }
    const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    for (const std::shared_ptr<ConsoleQueue>& queue : queues) queue->settle(deadline);
}

}  // namespace detail

void ConsoleStream::setReopenFolderForTest(const char* folder) {
    s_reopenFolder.store(folder != nullptr ? folder : kReopenFolder);
}

std::int64_t ConsoleStream::systemClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

ConsoleStream::ConsoleStream(int fd, const char* name, Clock clock)
    : d_fd(fd), d_name(name), d_clock(clock != nullptr ? clock : systemClock) {}

ConsoleStream::~ConsoleStream() { release(); }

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
    collectLostLocked();
    const std::uint64_t lines = d_unwritten;
    d_unwritten = 0;
    return lines;
}

std::uint64_t ConsoleStream::unwritten() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_unwritten + d_lost->load();
}

void ConsoleStream::collectLostLocked() { d_unwritten += d_lost->exchange(0); }

void ConsoleStream::dropQueueLocked() {
    if (d_queue) d_queue->detach();
    d_queue.reset();
}

ConsoleStream::Kind ConsoleStream::prepareLocked() {
    // Looked at for every text: a test or the program may point the descriptor elsewhere.
    struct stat st {};
    if (::fstat(d_fd, &st) != 0) return Kind::Plain;  // the write fails and is counted
    if (S_ISSOCK(st.st_mode)) return Kind::Socket;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return Kind::Plain;
    if (d_tried && st.st_dev == d_device && st.st_ino == d_inode)
        return d_reopened >= 0 ? Kind::Reopened : Kind::Queued;
    if (d_reopened >= 0) ::close(d_reopened);
    dropQueueLocked();
    d_tried = true;
    d_device = st.st_dev;
    d_inode = st.st_ino;
    const std::string path = s_reopenFolder.load() + std::to_string(d_fd);
    d_reopened = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat again {};
    if (d_reopened >= 0 && (::fstat(d_reopened, &again) != 0 || again.st_dev != st.st_dev ||
                            again.st_ino != st.st_ino)) {
        ::close(d_reopened);  // the descriptor changed meanwhile: tried again with the next text
        d_reopened = -1;
        d_tried = false;
        return Kind::Queued;  // with no queue: this text is counted
    }
    if (d_reopened >= 0) return Kind::Reopened;
    // Not to be opened anew: written by the thread of the file's queue.
    d_queue = detail::ConsoleQueue::attach(d_fd, st);
    if (!d_queue) d_tried = false;
    return Kind::Queued;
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
        case Kind::Queued:
            break;  // never written here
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
            // Whole lines up to PIPE_BUF bytes: a pipe takes them whole or not at all. A stream
            // socket may take part of a send: a line at a time is taken whole.
            piece = pieceLength(at, left, kind == Kind::Socket);
            // One line longer than PIPE_BUF: it may be cut short.
            if (piece == 0) piece = left;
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
    collectLostLocked();
    std::string prefix;
    if (d_torn) prefix = "\n";
    if (d_unwritten > 0) prefix += unwrittenNote(d_unwritten);
    if (kind == Kind::Queued) {
        std::string out = prefix;
        out.append(text);
        if (d_queue && d_queue->push(std::move(out), prefix.size(), d_unwritten, d_lost)) {
            d_unwritten = 0;
            d_torn = false;
            return true;
        }
        d_unwritten += linesIn(text);
        return false;
    }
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
    dropQueueLocked();
    d_tried = false;
}

}  // namespace NS_CORE
