// The process-wide log hub: the table of log types, the 1024-bit enable mask and the back-end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace NS_CORE {

using LogType = std::uint32_t;

inline constexpr LogType LOG_2STRING = 0;
inline constexpr LogType LOG_CRIT = 1;
inline constexpr LogType LOG_WARN = 2;
inline constexpr LogType LOG_INFO = 3;
inline constexpr LogType LOG_NORM = 4;
inline constexpr LogType LOG_TYPE_MAX = 1024;

struct LogTypeEntry {
    enum Flags : std::uint8_t {
        Enabled = 0x01,
        Dispatch = 0x02,
        Console = 0x04,
        Observers = 0x08,
        History = 0x10
    };
    char name[16];
    char colour[6];
    std::uint8_t flags;
    std::uint8_t level;
};

class LogImpl {
public:
    virtual ~LogImpl() = default;
    virtual void log(std::uint32_t type, std::uint32_t thread, const LogTypeEntry* entry,
                     std::uint8_t level, const char* text, std::int32_t length) = 0;
    // Stores what the back-end still holds in memory, waiting at most `wait` for its own lock;
    // false when it gave up. Called on the way out of a failing process.
    virtual bool flushWithin(std::chrono::milliseconds wait) {
        (void)wait;
        return true;
    }
};

// A thread that ends the process (the crash guard's dump writer, the watchdog's dump task) must
// not wait forever for a log lock that the failed or hung thread may hold. While an object of
// this class lives, the log locks of its thread (the hub's, and the back-end's own through
// lockLogMutex) are tried for at most the given time; a line that cannot get them is dropped.
class BoundedLogLocks {
public:
    explicit BoundedLogLocks(std::chrono::milliseconds wait);
    ~BoundedLogLocks();
    BoundedLogLocks(const BoundedLogLocks&) = delete;
    BoundedLogLocks& operator=(const BoundedLogLocks&) = delete;

private:
    std::chrono::milliseconds d_previous;
};

// Locks a back-end's mutex: without limit in ordinary code, within the bound of the thread's
// BoundedLogLocks otherwise. False when the bounded wait ran out (the mutex is not held then).
bool lockLogMutex(std::mutex& mutex);
// Tries the mutex until it is had or the time is out (a polling try, which every thread checker
// understands); true when it is held.
bool tryLockFor(std::mutex& mutex, std::chrono::milliseconds wait);

class DefaultLogImpl : public LogImpl {
public:
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*,
             std::int32_t) override {}
};

namespace detail {
// The enable mask lives in static storage that is never freed, so a log call on any thread may
// test it at any time, even while the process exits; bit n is bit n%64 of word n/64.
extern constinit std::atomic<std::uint64_t> g_logMask[LOG_TYPE_MAX / 64];
}  // namespace detail

// Changes to the table and the mask are made only on the initialising thread (the thread that
// first used the hub, the main thread in both programs); a call from another thread, or with a
// number out of range, writes "\nERROR in core_v2masterlogger:<code>" to standard output and
// changes nothing.
class MasterLogger {
public:
    static MasterLogger& instance();

    LogType registerLogType(const char* name, const char* colour = "");
    LogType findLogType(const char* name);
    void setConsole(LogType type, bool on);
    void setEnabled(LogType type, bool on);
    void setLevel(LogType type, std::uint8_t level);
    std::uint8_t getLevel(LogType type);
    // Copies the entry of types 1..count-1; any thread may call it.
    bool getLogTypeEntry(LogType type, LogTypeEntry& out);
    std::uint32_t count() const;
    void setImpl(LogImpl* impl);  // takes ownership; null installs a DefaultLogImpl
    void implLog(LogType type, std::uint32_t thread, const LogTypeEntry& entry, const char* text,
                 std::int32_t length);
    // Lock-free mask test (relaxed atomic read).
    bool isEnabledBit(LogType type) const;
    // Has the back-end store what it holds in memory, for a process about to end: waits at most
    // `wait` for the hub's lock and as long again for the back-end's; false when it gave up.
    bool flushWithin(std::chrono::milliseconds wait);
    // The bound the fatal paths use.
    static constexpr std::chrono::milliseconds kExitFlushWait{500};

    // Stores at most 5 characters of an ANSI colour text in an entry, the rest zero.
    static void setColour(LogTypeEntry& entry, const char* colour);

    // True on the thread that built the hub.
    static bool isInitialisingThread();
    // The next thread number (1, 2, ...) for a thread other than the initialising one.
    std::uint32_t nextThreadNumber();
    // Reads an entry without any report; false for 0 or numbers not below the count.
    static bool readEntry(LogType type, LogTypeEntry& out);

    MasterLogger(const MasterLogger&) = delete;
    MasterLogger& operator=(const MasterLogger&) = delete;

private:
    MasterLogger();
    ~MasterLogger() = delete;  // never destroyed: threads may still reach it during exit
    static void teardownAtExit();

    // The back-end pointer and every back-end call; the fatal paths only try it.
    std::mutex d_mutex;
    LogImpl* d_impl;
    std::atomic<bool> d_settingImpl{false};
    // Atomic rather than under d_mutex: a thread's first line must not wait on the hub's lock
    // before its bounded try (a dump writer's first line comes after a crash).
    std::atomic<std::uint32_t> d_nextThreadNumber{1};
};

// A library's log type: a global that starts at LOG_NORM and is registered by name once per
// process from a static initialiser; a failed registration leaves it 0 (LOG2STRING).
struct LibraryLogType {
    LibraryLogType(LogType& global, const char* name);
};

inline bool MasterLogger::isEnabledBit(LogType type) const {
    if (type >= LOG_TYPE_MAX) return false;
    return (detail::g_logMask[type / 64].load(std::memory_order_relaxed) >> (type % 64)) & 1u;
}

}  // namespace NS_CORE
