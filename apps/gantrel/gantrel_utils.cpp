/*
 * Gives the library's conversions between host numbers, SDK texts and local time texts, and its
 * one path for log lines. Every writeLine goes through the process-wide LineOutput: under its
 * mutex a sink set by setLineSink takes the line; with no sink the line gets a newline and goes to
 * the console stream after the lock is released. The two-argument writeLine escapes the outside
 * value with escapeControls and then takes the same path. localTimeText splits milliseconds with
 * floor division and formats the calendar fields that gmtime_r or localtime_r give.
 */
#include "gantrel_utils.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "core_consolestream.h"

namespace NS_GANTREL {

namespace {

// Never destroyed: an SDK thread may still write a line while the process
// runs its exit-time destructors. The lines are written on the bridge's loop
// and on the SDK's receive thread: a standard output that nobody reads must
// stop neither, so what it refuses is counted and told by the next line that
// gets through.
struct LineOutput {
    std::mutex mutex;
    std::function<void(const std::string&)> sink;
    NS_CORE::ConsoleStream console{STDOUT_FILENO, "standard output"};
};
LineOutput& s_lines = *new LineOutput;

// Floor division, so times before 1970 keep their millisecond fraction.
void splitMilliseconds(std::int64_t ms, std::time_t& seconds, int& fraction) {
    // C++ division truncates toward zero, so -1 ms first gives s 0 and f -1; the correction below
    // turns that into second -1 and fraction 999.
    std::int64_t s = ms / 1000;
    std::int64_t f = ms % 1000;
    if (f < 0) {
        f += 1000;
        s -= 1;
    }
    seconds = static_cast<std::time_t>(s);
    fraction = static_cast<int>(f);
}

std::string format(const std::tm& tm, int fraction) {
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return buf;
}

}  // namespace

Keri::String Utils::toSystemString(const std::string& text) {
    // find gives npos when there is no NUL, and substr then keeps the whole text; "R1\0tail" gives
    // "R1".
    return text.substr(0, text.find('\0'));
}

std::string Utils::toStdString(const Keri::String& text) { return text ? *text : std::string(); }

ReaderMode Utils::readerMode(std::int16_t mode) {
    std::int32_t m = mode;
    // Subtracting 1 and comparing as unsigned checks the range 1 to 8 in one step: 0 becomes
    // 4294967295 and 9 becomes 8, both above 7, so both give Other.
    return static_cast<std::uint32_t>(m - 1) <= 7u ? static_cast<ReaderMode>(m) : ReaderMode::Other;
}

DoorStatus Utils::doorStatus(std::int16_t status) {
    switch (status) {
        case 0:
        case 1:
        case 8:
        case 128:
            // The cast is reached only for the four numbers that have an enumerator of DoorStatus.
            return static_cast<DoorStatus>(status);
        default:
            return DoorStatus::Other;
    }
}

std::string Utils::statusText(std::int16_t status) { return std::to_string(status); }

std::int16_t Utils::lowBits16(std::int32_t number) {
    // Going through unsigned types keeps the cut well defined: 70000 (0x11170) keeps 0x1170, which
    // is 4464, and 65535 becomes -1.
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(number) & 0xffffu));
}

std::string Utils::localTimeText(std::chrono::system_clock::time_point when) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return localTimeText(Keri::DateTime{ms, Keri::DateTimeKind::Utc});
}

std::string Utils::localTimeText(const Keri::DateTime& stamp) {
    std::time_t seconds;
    int fraction;
    splitMilliseconds(stamp.Milliseconds, seconds, fraction);
    std::tm tm{};
    // A Local stamp's milliseconds already hold wall-clock time, so gmtime_r splits them with no
    // zone shift; Utc and Unspecified stamps are shifted by localtime_r.
    bool ok = stamp.Kind == Keri::DateTimeKind::Local ? gmtime_r(&seconds, &tm) != nullptr
                                                      : localtime_r(&seconds, &tm) != nullptr;
    // A stamp the C library cannot place in the calendar throws rather than giving a zeroed date.
    if (!ok) throw std::out_of_range("time stamp outside the calendar");
    return format(tm, fraction);
}

std::string Utils::escapeControls(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", u);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void Utils::writeLine(std::string_view text) {
    std::string line(text);
    {
        std::lock_guard lock(s_lines.mutex);
        // The sink runs with the mutex held, so the lines of two threads never interleave in it,
        // and a sink must not call writeLine or setLineSink itself.
        if (s_lines.sink) {
            s_lines.sink(line);
            return;
        }
    }
    // The mutex is already released here, so a slow console write never holds up setLineSink or a
    // thread writing to a sink.
    line += '\n';
    s_lines.console.write(line);
}

void Utils::writeLine(std::string_view text, std::string_view value) {
    std::string line(text);
    line += escapeControls(value);
    writeLine(line);
}

void Utils::setLineSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(s_lines.mutex);
    s_lines.sink = std::move(sink);
}

}  // namespace NS_GANTREL
