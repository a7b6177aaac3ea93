#include "utl_ratelimitedline.h"

#include "core_time.h"
#include "core_varargs.h"

namespace NS_UTL {

namespace {

// Every live site. Never destroyed: sites are function statics that may go after any other
// static.
struct Registry {
    std::mutex mutex;
    RateLimitedLine* first = nullptr;
};
Registry& registry() {
    static Registry* s_registry = new Registry;
    return *s_registry;
}

}  // namespace

RateLimitedLine::RateLimitedLine() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    d_next = r.first;
    if (d_next != nullptr) d_next->d_prev = this;
    r.first = this;
}

RateLimitedLine::~RateLimitedLine() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (d_prev != nullptr) d_prev->d_next = d_next;
    if (d_next != nullptr) d_next->d_prev = d_prev;
    if (r.first == this) r.first = d_next;
}

bool RateLimitedLine::admit(std::string& summary) {
    summary.clear();
    const std::int64_t now = NS_CORE::monotonicNow().seconds;
    std::lock_guard<std::mutex> lock(d_mutex);
    // A clock that went back (a test's) starts a new window as well.
    if (!d_started || now - d_window_start >= kWindowSeconds || now < d_window_start) {
        if (d_started && d_held_back > 0) {
            const std::int64_t seconds = now >= d_window_start ? now - d_window_start : 0;
            summary = NS_CORE::format(" [%d times in %d seconds]", d_held_back + 1, seconds);
        }
        d_started = true;
        d_window_start = now;
        d_in_window = 0;
        d_held_back = 0;
    }
    ++d_in_window;
    if (d_in_window <= kBurst) return true;
    ++d_held_back;
    return false;
}

std::int64_t RateLimitedLine::heldBack() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_held_back;
}

void RateLimitedLine::reset() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_started = false;
    d_window_start = 0;
    d_in_window = 0;
    d_held_back = 0;
}

void RateLimitedLine::resetAll() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (RateLimitedLine* site = r.first; site != nullptr; site = site->d_next) site->reset();
}

}  // namespace NS_UTL
