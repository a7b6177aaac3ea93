// Rate-limited logging: a line that may repeat at a high rate is written at its first
// occurrence and then only every N occurrences or every T seconds (by policy), each time with
// a summary of how many occurrences it stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core_v2masterlogger.h"

namespace NS_CORE {

// The state of one rate-limited call site. A call site may keep one itself and call
// DefaultLogRImpl::writeSummary at every occurrence.
struct RateSiteState {
    std::int64_t count = 0;        // occurrences so far
    std::int64_t lastTime = 0;     // monotonic seconds of the last written line, 0 = none yet
    std::int64_t countAtLast = 0;  // count when the last line was written
};

class LogRImpl {
public:
    using Producer = std::function<std::string()>;
    virtual ~LogRImpl() = default;
    // The producer is called only when a line is written.
    virtual void log(int policy, LogType type, std::uint32_t thread, const char* key,
                     const Producer& producer) = 0;
};

class DefaultLogRImpl : public LogRImpl {
public:
    struct Limits {
        std::int32_t everyN = -1;  // -1: not used
        std::int32_t everyT = -1;  // seconds, -1: not used
    };
    // Policies 1..5: every 10, 50, 100, 500, 1000 occurrences; 6..12: once per 60, 300, 900,
    // 1800, 3600, 21600, 86400 s; any other: every occurrence.
    static Limits limitsOf(int policy);

    void log(int policy, LogType type, std::uint32_t thread, const char* key,
             const Producer& producer) override;

    // Writes "<message> [<n> times in <s> seconds]" on the type when it is enabled, then
    // marks the site as logged now (also when the type is disabled).
    static void writeSummary(LogType type, RateSiteState& site, const std::string& message);
    // "<message> [<times> times in <seconds> seconds]": the one form of every summary line that
    // stands for occurrences it did not write.
    static std::string summaryText(const std::string& message, std::int64_t times,
                                   std::int64_t seconds);

private:
    struct PolicyState {
        Limits limits;
        std::map<std::pair<std::string, LogType>, RateSiteState> sites;
    };
    std::map<int, PolicyState> d_policies;
};

// The process-wide rate limiter, behind its own mutex.
class RateLimit {
public:
    // Installs a limiter (null: a fresh DefaultLogRImpl) and answers the previous one.
    static std::unique_ptr<LogRImpl> setImpl(std::unique_ptr<LogRImpl> impl);

    // Logs a text under a rate policy: nothing when the type is disabled; policy 0 or type 0
    // logs it plainly; otherwise the text is its own site key, so identical texts on the same
    // type share one counter.
    static void logR(int policy, LogType type, const char* text, std::int32_t length);
    static void logR(int policy, LogType type, const std::string& text);
};

}  // namespace NS_CORE
