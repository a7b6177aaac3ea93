// The process-wide log hub: the table of log types, the 1024-bit enable mask and the back-end.
#pragma once

#include <cstdint>

namespace NS_CORE {

using LogType = std::uint32_t;

inline constexpr LogType LOG_2STRING = 0;
inline constexpr LogType LOG_CRIT = 1;
inline constexpr LogType LOG_WARN = 2;
inline constexpr LogType LOG_INFO = 3;
inline constexpr LogType LOG_NORM = 4;
inline constexpr LogType LOG_TYPE_MAX = 1024;

struct LogTypeEntry {
    enum Flags : std::uint8_t { Enabled = 0x01, Dispatch = 0x02, Console = 0x04, Observers = 0x08, History = 0x10 };
    char name[16];
    char colour[6];
    std::uint8_t flags;
    std::uint8_t level;
};

class LogImpl {
public:
    virtual ~LogImpl() = default;
    virtual void log(std::uint32_t type, std::uint32_t thread, const LogTypeEntry* entry, std::uint8_t level,
                     const char* text, std::int32_t length) = 0;
};

class DefaultLogImpl : public LogImpl {
public:
    void log(std::uint32_t, std::uint32_t, const LogTypeEntry*, std::uint8_t, const char*, std::int32_t) override {}
};

class MasterLogger {
public:
    static MasterLogger& instance();

    LogType registerLogType(const char* name, const char* colour = "");
    LogType findLogType(const char* name);
    void setConsole(LogType type, bool on);
    void setEnabled(LogType type, bool on);
    void setLevel(LogType type, std::uint8_t level);
    std::uint8_t getLevel(LogType type);
    bool getLogTypeEntry(LogType type, LogTypeEntry& out);
    std::uint32_t count() const;
    void setImpl(LogImpl* impl);  // takes ownership; null installs a DefaultLogImpl
    void implLog(LogType type, std::uint32_t thread, const LogTypeEntry& entry, const char* text,
                 std::int32_t length);
    // Lock-free mask test (relaxed atomic read).
    bool isEnabledBit(LogType type) const;
    // ... further members as the implementation needs.
};

// A library's log type: a global that starts at LOG_NORM and is registered by name once per
// process from a static initialiser; a failed registration leaves it 0 (LOG2STRING).
struct LibraryLogType {
    LibraryLogType(LogType& global, const char* name);
};

}  // namespace NS_CORE
