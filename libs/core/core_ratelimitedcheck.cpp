#include "core_ratelimitedcheck.h"

#include "core_log.h"
#include "core_time.h"
#include "core_varargs.h"

namespace NS_CORE {

namespace {

thread_local bool t_line_suppressed = false;

// Every live site, for resetAll. Never destroyed: sites are function statics that may go
// after any other static.
struct Registry {
    std::mutex mutex;
    RateLimitedCheck* first = nullptr;
};
Registry& registry() {
    static Registry* s_registry = new Registry;
    return *s_registry;
}

}  // namespace

RateLimitedCheck::RateLimitedCheck(const char* file, int line)
    : d_file(file != nullptr ? file : ""), d_line(line) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    d_next = r.first;
    if (d_next != nullptr) d_next->d_prev = this;
    r.first = this;
}

RateLimitedCheck::~RateLimitedCheck() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (d_prev != nullptr) d_prev->d_next = d_next;
    if (d_next != nullptr) d_next->d_prev = d_prev;
    if (r.first == this) r.first = d_next;
}

bool RateLimitedCheck::admit() {
    const std::int64_t now = monotonicNow().seconds;
    std::string summary;
    bool loud = false;
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        if (!d_started || now - d_window_start >= kWindowSeconds) {
            if (d_started && d_held_back > 0) {
                summary = format("GASSERT failed at %s:%d (%s) [%d more times in %d seconds]",
                                 d_file, d_line, d_kind, d_held_back, now - d_window_start);
            }
            d_started = true;
            d_window_start = now;
            d_in_window = 0;
            d_held_back = 0;
        }
        ++d_in_window;
        loud = d_in_window <= kBurst;
        if (!loud) ++d_held_back;
    }
    // Written outside the lock: logging may itself raise a check.
    if (!summary.empty()) NS_LOG_RAW(LOG_CRIT, "%s", summary);
    return loud;
}

void RateLimitedCheck::report(bool loud, const char* kind, int level, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(d_mutex);
        d_kind = kind != nullptr ? kind : "(null)";
    }
    if (loud) {
        reportCheckMessage(kind, d_file, d_line, level, message);
        return;
    }
    const bool outer = t_line_suppressed;
    t_line_suppressed = true;
    try {
        reportCheckMessage(kind, d_file, d_line, level, message);
    } catch (...) {
        t_line_suppressed = outer;
        throw;
    }
    t_line_suppressed = outer;
}

void RateLimitedCheck::check(const char* kind, int level, const std::string& message) {
    report(admit(), kind, level, message);
}

bool RateLimitedCheck::lineSuppressed() { return t_line_suppressed; }

void RateLimitedCheck::reset() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_started = false;
    d_window_start = 0;
    d_in_window = 0;
    d_held_back = 0;
}

void RateLimitedCheck::resetAll() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (RateLimitedCheck* site = r.first; site != nullptr; site = site->d_next) site->reset();
}

}  // namespace NS_CORE
