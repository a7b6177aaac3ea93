// The process-wide log hub: the table of log types, the 1024-bit enable mask and the back-end.
#pragma once

#include <atomic>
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
};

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

    std::mutex d_mutex;  // the back-end pointer, every back-end call, the thread-number counter
    LogImpl* d_impl;
    std::atomic<bool> d_settingImpl{false};
    std::uint32_t d_nextThreadNumber = 1;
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
