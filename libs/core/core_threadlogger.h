// The per-thread front end of every log call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core_v2masterlogger.h"
#include "core_varargs.h"

namespace NS_CORE {

bool isLogEnabled(LogType type);  // true for 0, the mask bit for 1..1023, false above

class ThreadLogger {
public:
    static ThreadLogger& current();
    std::uint32_t threadNumber() const;

    void log(LogType type, const char* text, std::int32_t length);
    void logText(LogType type, const char* text);
    void logWithContext(LogType type, std::string_view context, std::string_view text);
    void logTextWithContext(LogType type, std::string_view context, const char* text);
    void logWithObject(LogType type, std::string_view cls, std::string_view instance, std::string_view method,
                       std::string_view text);

    template <class... Args>
    void logf(LogType type, std::string_view fmt, const Args&... args);
    template <class... Args>
    void logfWithContext(LogType type, std::string_view context, std::string_view fmt, const Args&... args);
};

// "Log at %s:%d", with " (%s)" when a function is given and " - %s" when a text is given.
void logAt(LogType type, const char* file, int line, const char* function = nullptr, const char* text = nullptr);

// Collects the LOG2STRING lines of the thread that built it (at most 1000 lines).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& text() const;
    int lineCount() const;
};

constexpr std::string_view stripNsPrefix(std::string_view name);
constexpr std::string_view classContext(std::string_view functionName);
constexpr std::string_view baseName(std::string_view path);

}  // namespace NS_CORE
