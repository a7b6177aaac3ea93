/*
 * Keeps per-call-site line limits. Each SiteLimit counts occurrences in windows on the monotonic
 * clock, lets the first d_burst through and counts the rest. A window that closes with lines held
 * back yields one summary line. Every site links itself into an intrusive list under the registry
 * mutex, so the flush tick can sum up windows that no later occurrence closes. Summaries are
 * formatted under a site's mutex but logged only after every lock is released.
 */
#include "core_sitelimit.h"

#include <utility>
#include <vector>

#include "core_log.h"
#include "core_ratelimit.h"
#include "core_time.h"
#include "core_varargs.h"

namespace NS_CORE {

namespace {

// "Log at <stem>:<line> (<context>)", the form of a log-at line, names a line's site.
std::string lineSiteHead(std::string_view file, int line, std::string_view context) {
    std::string head = format("Log at %s:%d", std::string(file), line);
    if (!context.empty()) head += format(" (%s)", std::string(context));
    return head;
}

// A source path's stem, as NS_FILE_STEM gives it.
std::string_view fileStem(std::string_view path) {
    std::string_view base = baseName(path);
    const std::size_t dot = base.rfind('.');
    // Only the last dot is cut: "x.y.cpp" gives "x.y", and a name without a dot is kept whole.
    return dot == std::string_view::npos ? base : base.substr(0, dot);
}

// A g++ function name as a log context ("CRYPT::AesWrapper::update").
std::string_view functionContext(std::string_view pretty) {
    const auto span = detail::functionNameSpan(pretty);
    return stripNsPrefix(pretty.substr(span.first, span.second - span.first));
}

// Every live site. Never destroyed: sites are function statics that may go after any other
// static.
struct Registry {
    std::mutex mutex;
    SiteLimit* first = nullptr;
};
Registry& registry() {
    static Registry* s_registry = new Registry;
    return *s_registry;
}

}  // namespace

SiteLimit::SiteLimit(std::int32_t burst, std::int64_t windowSeconds, LogType type, std::string head,
                     Form form)
    : d_burst(burst),
      d_window_seconds(windowSeconds),
      d_type(type),
      d_form(form),
      d_head(std::move(head)) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // New sites go to the front of the doubly linked list, and the registry lock keeps concurrent
    // constructors and destructors from tangling the links.
    d_next = r.first;
    if (d_next != nullptr) d_next->d_prev = this;
    r.first = this;
}

SiteLimit::~SiteLimit() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (d_prev != nullptr) d_prev->d_next = d_next;
    if (d_next != nullptr) d_next->d_prev = d_prev;
    // Unlinking under the same lock keeps writeDueSummaries and resetAll from walking into a
    // destroyed site.
    if (r.first == this) r.first = d_next;
}

SiteLimit::Admission SiteLimit::admit(std::int64_t now) {
    std::lock_guard<std::mutex> lock(d_mutex);
    Admission answer;
    // A clock that went back (a test's) starts a new window as well.
    if (!d_started || now - d_window_start >= d_window_seconds || now < d_window_start) {
        // Only a started window with lines held back reports. seconds is the window's real length,
        // or 0 if the clock went back.
        if (d_started && d_held_back > 0) {
            answer.heldBack = d_held_back;
            answer.seconds = now >= d_window_start ? now - d_window_start : 0;
        }
        d_started = true;
        d_window_start = now;
        d_in_window = 0;
        d_held_back = 0;
    }
    // With burst 5, occurrences one to five in a window are written and later ones only raise
    // d_held_back. An occurrence at window start plus the window length or later opens a new
    // window and returns that count.
    answer.write = d_in_window < d_burst;
    if (answer.write)
        ++d_in_window;
    else
        ++d_held_back;
    return answer;
}

std::string SiteLimit::summaryLocked(std::int64_t heldBack, std::int64_t seconds) const {
    if (d_form == Form::MoreTimes)
        return format("%s [%d more times in %d seconds]", d_head, heldBack, seconds);
    return DefaultLogRImpl::summaryText(d_head + " (lines held back)", heldBack, seconds);
}

bool SiteLimit::admit() {
    const Admission answer = admit(monotonicNow().seconds);
    if (answer.heldBack > 0) {
        std::string text;
        {
            // The head is read under the site lock because setHead may replace it from another
            // thread.
            std::lock_guard<std::mutex> lock(d_mutex);
            text = summaryLocked(answer.heldBack, answer.seconds);
        }
        // Written outside the lock: logging may itself reach a limited site.
        NS_LOG_RAW(d_type, "%s", text);
    }
    return answer.write;
}

std::int64_t SiteLimit::heldBack() const {
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_held_back;
}

void SiteLimit::setHead(std::string head) {
    std::lock_guard<std::mutex> lock(d_mutex);
    if (d_head != head) d_head = std::move(head);
}

void SiteLimit::reset() {
    std::lock_guard<std::mutex> lock(d_mutex);
    d_started = false;
    d_window_start = 0;
    d_in_window = 0;
    d_held_back = 0;
}

void SiteLimit::writeDueSummaries(std::int64_t now) {
    std::vector<std::pair<LogType, std::string>> due;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> registryLock(r.mutex);
        for (SiteLimit* site = r.first; site != nullptr; site = site->d_next) {
            std::lock_guard<std::mutex> lock(site->d_mutex);
            // A site closes when it held lines back and its window is over or the clock is behind
            // its start. Clearing d_started makes the next admit open a fresh window without
            // reporting the same count again.
            if (!site->d_started || site->d_held_back == 0) continue;
            if (now - site->d_window_start < site->d_window_seconds && now >= site->d_window_start)
                continue;
            const std::int64_t seconds =
                now >= site->d_window_start ? now - site->d_window_start : 0;
            due.emplace_back(site->d_type, site->summaryLocked(site->d_held_back, seconds));
            site->d_started = false;
            site->d_in_window = 0;
            site->d_held_back = 0;
        }
    }
    // Written outside the locks: the sites may go meanwhile, and logging may reach a site.
    for (const auto& [type, text] : due) NS_LOG_RAW(type, "%s", text);
}

void SiteLimit::resetAll() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Locks are always taken registry first, then site (inside reset), as in writeDueSummaries,
    // while admit takes only the site lock, so the order never inverts.
    for (SiteLimit* site = r.first; site != nullptr; site = site->d_next) site->reset();
}

// The head names the declaring site by file stem, line and function, in the same shape the macros'
// constructor gives.
RateLimitedLine::RateLimitedLine(LogType type, std::source_location where)
    : d_limit(kBurst, kWindowSeconds, type,
              lineSiteHead(fileStem(where.file_name()), static_cast<int>(where.line()),
                           functionContext(where.function_name()))) {}

// A null file is taken as an empty stem.
RateLimitedLine::RateLimitedLine(LogType type, const char* file, int line, std::string_view context)
    : d_limit(kBurst, kWindowSeconds, type,
              lineSiteHead(file != nullptr ? file : "", line, context)) {}

}  // namespace NS_CORE
