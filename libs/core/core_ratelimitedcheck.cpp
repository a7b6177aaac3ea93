/*
 * Builds a limited check site on a SiteLimit: admit asks the limit, and report always passes the
 * failure to reportCheckMessage, raising a thread-local flag around the call when the line is held
 * back.
 */
#include "core_ratelimitedcheck.h"

#include "core_log.h"
#include "core_time.h"
#include "core_varargs.h"

namespace NS_CORE {

namespace {

// Per thread, so a held-back report on one thread leaves other threads' handlers writing.
thread_local bool t_line_suppressed = false;

std::string summaryHead(const char* file, int line, const char* kind) {
    return format("GASSERT failed at %s:%d (%s)", file, line, kind);
}

}  // namespace

RateLimitedCheck::RateLimitedCheck(const char* file, int line)
    : d_file(file != nullptr ? file : ""),
      d_line(line),
      d_limit(kBurst, kWindowSeconds, LOG_CRIT, summaryHead(d_file, d_line, "CHECKF"),
              SiteLimit::Form::MoreTimes) {}

RateLimitedCheck::~RateLimitedCheck() = default;

void RateLimitedCheck::report(bool loud, const char* kind, int level, const std::string& message) {
    // Renewed at each report, so a summary names the kind of the latest one.
    d_limit.setHead(summaryHead(d_file, d_line, kind != nullptr ? kind : "(null)"));
    if (loud) {
        reportCheckMessage(kind, d_file, d_line, level, message);
        return;
    }
    // The previous value is kept so a nested report in the handler, or a throw from it, leaves the
    // flag as it found it.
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

void RateLimitedCheck::resetAll() { SiteLimit::resetAll(); }

}  // namespace NS_CORE
