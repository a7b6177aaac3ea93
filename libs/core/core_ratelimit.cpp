/*
 * Rate-limits log lines per call site: RateLimit::logR drops disabled types, sends policy 0 and
 * LOG_2STRING straight to the thread's logger, and hands every other text to the process-wide
 * LogRImpl under one mutex. The default limiter keeps, per policy, its Limits and a RateSiteState
 * for each (key, type), counts every occurrence and writes at the first and then whenever the
 * count or time limit is reached. writeSummary alone formats the line and moves the site's marks.
 */
#include "core_ratelimit.h"

#include <mutex>

#include "core_log.h"
#include "core_time.h"

namespace NS_CORE {

// For policies 1..12 exactly one limit is set; log tries everyN first and uses everyT only when
// everyN is below 1.
DefaultLogRImpl::Limits DefaultLogRImpl::limitsOf(int policy) {
    switch (policy) {
        case 1:
            return {10, -1};
        case 2:
            return {50, -1};
        case 3:
            return {100, -1};
        case 4:
            return {500, -1};
        case 5:
            return {1000, -1};
        case 6:
            return {-1, 60};
        case 7:
            return {-1, 300};
        case 8:
            return {-1, 900};
        case 9:
            return {-1, 1800};
        case 10:
            return {-1, 3600};
        case 11:
            return {-1, 21600};
        case 12:
            return {-1, 86400};
        default:
            return {-1, -1};
    }
}

std::string DefaultLogRImpl::summaryText(const std::string& message, std::int64_t times,
                                         std::int64_t seconds) {
    return format("%s [%d times in %ld seconds]", message, times, seconds);
}

void DefaultLogRImpl::writeSummary(LogType type, RateSiteState& site, const std::string& message) {
    const std::int64_t now = monotonicNow().seconds;
    // A site with no line yet starts its span now, so the first line reads "[1 times in 0
    // seconds]".
    if (site.lastTime == 0) site.lastTime = now;
    if (isLogEnabled(type))
        NS_LOG_RAW(type, "%s",
                   summaryText(message, site.count - site.countAtLast, now - site.lastTime));
    // The marks move even when the type is disabled, so the next written line counts only from
    // here.
    site.lastTime = now;
    site.countAtLast = site.count;
}

void DefaultLogRImpl::log(int policy, LogType type, std::uint32_t, const char* key,
                          const Producer& producer) {
    auto found = d_policies.find(policy);
    if (found == d_policies.end())
        found = d_policies.emplace(policy, PolicyState{limitsOf(policy), {}}).first;
    PolicyState& state = found->second;
    RateSiteState& site = state.sites[{key ? key : "", type}];

    const std::int64_t previous = site.count++;
    if (previous != 0) {
        if (state.limits.everyN >= 1) {
            // With everyN 10, lines go out at counts 1, 11, 21: at count 11 the mark is 1, the
            // difference 10 is not below 10, so it writes "10 times".
            if (site.count - site.countAtLast < state.limits.everyN) return;
        } else if (state.limits.everyT >= 1) {
            if (monotonicNow().seconds - site.lastTime < state.limits.everyT) return;
        }
    }
    // A null producer gives an empty message.
    writeSummary(type, site, producer ? producer() : std::string());
}

namespace {

struct Limiter {
    std::mutex mutex;
    std::unique_ptr<LogRImpl> impl = std::make_unique<DefaultLogRImpl>();
};

// Never destroyed, like the log hub: threads and static destructors may still log during exit.
Limiter& limiter() {
    static Limiter* s_limiter = new Limiter;
    return *s_limiter;
}

}  // namespace

std::unique_ptr<LogRImpl> RateLimit::setImpl(std::unique_ptr<LogRImpl> impl) {
    if (!impl) impl = std::make_unique<DefaultLogRImpl>();
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.impl.swap(impl);
    return impl;
}

void RateLimit::logR(int policy, LogType type, const char* text, std::int32_t length) {
    // Checked before the limiter, so occurrences on a disabled type are not counted.
    if (!isLogEnabled(type)) return;
    if (text == nullptr || length < 0) length = 0;
    if (policy == 0 || type == LOG_2STRING) {
        ThreadLogger::current().log(type, text ? text : "", length);
        return;
    }
    // Exactly length bytes make the key, so text past length never joins it.
    const std::string key(text ? text : "", static_cast<std::size_t>(length));
    const std::uint32_t thread = ThreadLogger::current().threadNumber();
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The producer refers to key, which lives only for this call.
    l.impl->log(policy, type, thread, key.c_str(), [&key] { return key; });
}

void RateLimit::logR(int policy, LogType type, const std::string& text) {
    logR(policy, type, text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace NS_CORE
