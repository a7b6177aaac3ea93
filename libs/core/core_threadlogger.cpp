/*
 * Formats and routes each thread's log lines. Every thread owns one ThreadLogger in thread-local
 * storage, numbered by the MasterLogger hub; a thread that is initialising the hub gets 0, and its
 * lines then show no number. The public log calls check isLogEnabled, build the message and hand
 * it to emit. emit either feeds the thread's LogCaptures (for LOG_2STRING) or looks up the type's
 * entry, then writes to the console and/or dispatches to the hub. A LogCapture registers with the
 * current thread's logger for its lifetime, so it only sees lines logged on that thread.
 */
#include "core_threadlogger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core_consolewriter.h"

namespace NS_CORE {

namespace {

// Lengths above INT32_MAX are cut to INT32_MAX, so an oversized message is shortened rather than
// turned negative.
std::int32_t clampLength(std::size_t length) {
    return static_cast<std::int32_t>(
        std::min<std::size_t>(length, std::numeric_limits<std::int32_t>::max()));
}

bool joinsWithoutSeparator(std::string_view text) {
    return !text.empty() && (text[0] == '(' || text[0] == ':' || text[0] == '-');
}

// head, " - ", text; head and text joined directly when text begins with '(', ':' or '-';
// head alone when text is empty.
std::string joinContext(std::string head, std::string_view text) {
    if (text.empty()) return head;
    if (!joinsWithoutSeparator(text)) head += " - ";
    head += text;
    return head;
}

}  // namespace

ThreadLogger::ThreadLogger() {
    MasterLogger& hub = MasterLogger::instance();
    d_number = MasterLogger::isInitialisingThread() ? 0 : hub.nextThreadNumber();
}

ThreadLogger::~ThreadLogger() { delete d_captures; }

ThreadLogger& ThreadLogger::current() {
    // Built on the thread's first call, and destroyed when that thread exits.
    thread_local ThreadLogger s_logger;
    return s_logger;
}

void ThreadLogger::addCapture(LogCapture* capture) {
    // The list exists only while a capture is registered, so a thread without captures pays one
    // null check per line.
    if (!d_captures) d_captures = new std::vector<LogCapture*>;
    d_captures->push_back(capture);
}

void ThreadLogger::removeCapture(LogCapture* capture) {
    if (!d_captures) return;
    std::erase(*d_captures, capture);
    if (d_captures->empty()) {
        delete d_captures;
        d_captures = nullptr;
    }
}

void ThreadLogger::capture(const char* text, std::size_t length) {
    if (!d_captures) return;
    // Every capture gets the line; one that reaches its limit leaves the list but keeps its text.
    std::vector<LogCapture*> remaining;
    remaining.reserve(d_captures->size());
    for (LogCapture* c : *d_captures) {
        // Lines are separated by '\n', with none before the first line.
        if (!c->d_text.empty()) c->d_text += '\n';
        c->d_text.append(text, length);
        // d_count counts the lines taken. When it reaches d_limit, the capture drops out of the
        // list.
        if (++c->d_count < c->d_limit) remaining.push_back(c);
    }
    if (remaining.empty()) {
        delete d_captures;
        d_captures = nullptr;
    } else {
        d_captures->swap(remaining);
    }
}

void ThreadLogger::emit(LogType type, const char* text, std::int32_t length) {
    // A null text or a negative length is treated as an empty line.
    if (!text || length < 0) length = 0;
    const std::size_t size = static_cast<std::size_t>(length);
    // LOG_2STRING lines go only to captures, never to the console or the hub, and no entry is
    // looked up for them.
    if (type == LOG_2STRING) {
        capture(text, size);
        return;
    }
    LogTypeEntry entry;
    if (!MasterLogger::readEntry(type, entry)) {
        // Never lose a line silently: show it with the unknown number.
        std::string line = "\nERROR in core_v2masterlogger:394[" + std::to_string(type) + "??] ";
        line.append(text ? text : "", size);
        line += '\n';
        ConsoleWriter::standardOutput().write(line);
        return;
    }
    if (entry.flags & LogTypeEntry::Console) {
        std::string line = "[";
        line += entry.name;
        line += "] ";
        if (d_number != 0) {
            line += '{';
            line += std::to_string(d_number);
            line += "} ";
        }
        line.append(text ? text : "", size);
        line += '\n';
        // Never waits: a console nobody reads (a pager left open, a stalled journal) must not
        // hold up the thread that logs, the event loop or the watchdog's report among them.
        ConsoleWriter::standardOutput().write(line);
    }
    // length and size are equal here, because both come from the normalisation above.
    if (entry.flags & LogTypeEntry::Dispatch)
        MasterLogger::instance().implLog(type, d_number, entry, text ? text : "", length);
}

void ThreadLogger::log(LogType type, const char* text, std::int32_t length) {
    // Each public call checks isLogEnabled first, so a disabled type costs no formatting.
    if (!isLogEnabled(type)) return;
    emit(type, text, length);
}

void ThreadLogger::logText(LogType type, const char* text) {
    if (!isLogEnabled(type)) return;
    emit(type, text, text ? clampLength(std::strlen(text)) : 0);
}

void ThreadLogger::logWithContext(LogType type, std::string_view context, std::string_view text) {
    if (!isLogEnabled(type)) return;
    const std::string message = joinContext(std::string(context), text);
    emit(type, message.data(), clampLength(message.size()));
}

void ThreadLogger::logTextWithContext(LogType type, std::string_view context, const char* text) {
    if (!isLogEnabled(type)) return;
    // logWithContext checks the level again. A null text counts as empty, so the context alone is
    // logged.
    logWithContext(type, context, text ? std::string_view(text) : std::string_view());
}

void ThreadLogger::logWithObject(LogType type, std::string_view cls, std::string_view instance,
                                 std::string_view method, std::string_view text) {
    if (!isLogEnabled(type)) return;
    std::string head;
    // The head is cls(instance)::method; the 4 reserves room for '(' and ")::".
    head.reserve(cls.size() + instance.size() + method.size() + 4);
    head += cls;
    head += '(';
    head += instance;
    head += ")::";
    head += method;
    const std::string message = joinContext(std::move(head), text);
    emit(type, message.data(), clampLength(message.size()));
}

void logAt(LogType type, const char* file, int line, const char* function, const char* text) {
    if (!isLogEnabled(type)) return;
    const bool hasFunction = function && *function;
    const bool hasText = text && *text;
    std::string message;
    if (hasFunction && hasText)
        message = format("Log at %s:%d (%s) - %s", file, line, function, text);
    else if (hasFunction)
        message = format("Log at %s:%d (%s)", file, line, function);
    else if (hasText)
        message = format("Log at %s:%d - %s", file, line, text);
    else
        message = format("Log at %s:%d", file, line);
    ThreadLogger::current().log(type, message.data(), clampLength(message.size()));
}

// The capture registers with the constructing thread's logger and unregisters from whichever
// thread destroys it, so both must be the same thread.
LogCapture::LogCapture() { ThreadLogger::current().addCapture(this); }

LogCapture::~LogCapture() { ThreadLogger::current().removeCapture(this); }

}  // namespace NS_CORE
