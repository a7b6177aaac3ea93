#include "core_assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core_consolewriter.h"

namespace NS_CORE {

namespace {

// Filled before any static initialiser runs, so a check failing during start-up already finds a
// handler. Written only at start-up and shutdown, read by every check site without a lock; the
// atomics keep those unlocked reads defined.
constinit std::atomic<AssertFailureHandler> s_handler{&Assert::failDefault};
constinit std::atomic<int> s_level{1};

// The innermost live AssertCapture; the recording handler writes into it.
constinit std::atomic<AssertCapture*> s_capture{nullptr};

[[noreturn]] void stopProcess() {
    // A handler asked for the process to end: leave with a failure status (and a core/dump),
    // never with 0.
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

void Assert::setLevel(int level) {
    if (level < 0) level = 0;
    if (level > 1) level = 1;
    s_level.store(level, std::memory_order_relaxed);
}

int Assert::level() { return s_level.load(std::memory_order_relaxed); }

void Assert::setFailureHandler(AssertFailureHandler handler) {
    // The slot is never empty.
    s_handler.store(handler ? handler : &Assert::failPlain, std::memory_order_release);
}

AssertFailureHandler Assert::failureHandler() { return s_handler.load(std::memory_order_acquire); }

bool Assert::failPlain(const char*, const char* file, int line, int, const std::string& message) {
    // One write per report, so lines of different threads do not interleave.
    std::string text = "GASSERT failed at ";
    text += file ? file : "(null)";
    text += ':';
    text += std::to_string(line);
    text += " (";
    text += message;
    text += ")\n";
    // Never waits for the reader of standard error.
    ConsoleWriter::standardError().write(text);
    return false;
}

void reportCheckMessage(const char* kind, const char* file, int line, int level,
                        const std::string& message) {
    if (level > Assert::level()) return;
    AssertFailureHandler handler = Assert::failureHandler();
    if (handler(kind, file, line, level, message)) stopProcess();
}

void reportCheck(const char* kind, const char* file, int line, int level, const char* message) {
    reportCheckMessage(kind, file, line, level, std::string(message ? message : ""));
}

void reportCheckInt(const char* kind, const char* file, int line, int level, int value) {
    reportCheckMessage(kind, file, line, level, std::to_string(value));
}

void reportCheckfInt(const char* kind, const char* file, int line, unsigned value) {
    reportCheckMessage(kind, file, line, 0, std::to_string(value));
}

AssertCapture::AssertCapture()
    : d_previous(Assert::failureHandler()), d_outer(s_capture.load(std::memory_order_acquire)) {
    s_capture.store(this, std::memory_order_release);
    Assert::setFailureHandler(&AssertCapture::record);
}

AssertCapture::~AssertCapture() {
    s_capture.store(d_outer, std::memory_order_release);
    Assert::setFailureHandler(d_previous);
}

bool AssertCapture::record(const char* kind, const char* file, int line, int level,
                           const std::string& message) {
    AssertCapture* self = s_capture.load(std::memory_order_acquire);
    if (!self) return Assert::failPlain(kind, file, line, level, message);
    std::lock_guard<std::mutex> lock(self->d_mutex);
    self->d_reports.push_back(
        Report{kind ? kind : "(null)", file ? file : "(null)", line, level, message});
    return self->d_answer;
}

std::vector<AssertCapture::Report> AssertCapture::reports() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_reports;
}

std::size_t AssertCapture::count() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_reports.size();
}

void AssertCapture::clear() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_reports.clear();
}

void AssertCapture::setAnswer(bool stop) {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_answer = stop;
}

}  // namespace NS_CORE
