// The per-thread front end of every log call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core_v2masterlogger.h"
#include "core_varargs.h"

namespace NS_CORE {

// true for 0, the mask bit for 1..1023, false above; one relaxed load, no lock.
inline bool isLogEnabled(LogType type) {
    if (type == LOG_2STRING) return true;
    if (type >= LOG_TYPE_MAX) return false;
    return (detail::g_logMask[type / 64].load(std::memory_order_relaxed) >> (type % 64)) & 1u;
}

class LogCapture;

// Every entry point tests the type first and builds no text for a disabled type.
class ThreadLogger {
public:
    static ThreadLogger& current();
    std::uint32_t threadNumber() const { return d_number; }

    void log(LogType type, const char* text, std::int32_t length);
    void logText(LogType type, const char* text);
    void logWithContext(LogType type, std::string_view context, std::string_view text);
    void logTextWithContext(LogType type, std::string_view context, const char* text);
    void logWithObject(LogType type, std::string_view cls, std::string_view instance,
                       std::string_view method, std::string_view text);

    // With no arguments the format is written unchanged.
    template <class... Args>
    void logf(LogType type, std::string_view fmt, const Args&... args);
    template <class... Args>
    void logfWithContext(LogType type, std::string_view context, std::string_view fmt,
                         const Args&... args);

    ThreadLogger(const ThreadLogger&) = delete;
    ThreadLogger& operator=(const ThreadLogger&) = delete;
    ~ThreadLogger();

private:
    friend class LogCapture;
    ThreadLogger();
    void addCapture(LogCapture* capture);
    void removeCapture(LogCapture* capture);
    void capture(const char* text, std::size_t length);
    void emit(LogType type, const char* text, std::int32_t length);

    std::uint32_t d_number;
    std::vector<LogCapture*>* d_captures = nullptr;  // not owning; null while the thread has none
};

// "Log at %s:%d", with " (%s)" when a function is given and " - %s" when a text is given.
void logAt(LogType type, const char* file, int line, const char* function = nullptr,
           const char* text = nullptr);

// Collects the LOG2STRING lines of the thread that built it (at most 1000 lines), joined by
// "\n". Build and destroy it on the same thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& text() const { return d_text; }
    int lineCount() const { return d_count; }

private:
    friend class ThreadLogger;
    std::int32_t d_limit = 1000;
    std::string d_text;
    std::int32_t d_count = 0;
};

// "NS_CORE::Udp4Socket::send" gives "CORE::Udp4Socket::send"; other names stay whole.
constexpr std::string_view stripNsPrefix(std::string_view name) {
    return name.starts_with("NS_") ? name.substr(3) : name;
}

// The class part of a function name: the text up to the first '(' (or the end), cut before its
// last "::", less a leading "NS_"; a name without "::" stays whole up to the '('.
constexpr std::string_view classContext(std::string_view functionName) {
    std::string_view stretch = functionName.substr(0, functionName.find('('));
    const std::size_t last = stretch.rfind("::");
    if (last != std::string_view::npos) stretch = stretch.substr(0, last);
    return stripNsPrefix(stretch);
}

// The part of a path after its last separator ('/' or '\\'); the whole text when there is none.
constexpr std::string_view baseName(std::string_view path) {
    const std::size_t last = path.find_last_of("/\\");
    return last == std::string_view::npos ? path : path.substr(last + 1);
}

template <class... Args>
void ThreadLogger::logf(LogType type, std::string_view fmt, const Args&... args) {
    if (!isLogEnabled(type)) return;
    if constexpr (sizeof...(Args) == 0) {
        log(type, fmt.data(), static_cast<std::int32_t>(fmt.size()));
    } else {
        const std::string text = format(fmt, args...);
        log(type, text.data(), static_cast<std::int32_t>(text.size()));
    }
}

template <class... Args>
void ThreadLogger::logfWithContext(LogType type, std::string_view context, std::string_view fmt,
                                   const Args&... args) {
    if (!isLogEnabled(type)) return;
    if constexpr (sizeof...(Args) == 0)
        logWithContext(type, context, fmt);
    else
        logWithContext(type, context, format(fmt, args...));
}

}  // namespace NS_CORE
