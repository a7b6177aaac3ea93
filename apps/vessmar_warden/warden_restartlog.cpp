#include "warden_restartlog.h"

#include <utility>

#include "core_log.h"
#include "core_time.h"
#include "core_varargs.h"

RestartLog::RestartLog(std::string program) : d_program(std::move(program)) {}

void RestartLog::ended(std::int64_t ranMs, const std::string& endLine, NS_CORE::LogType endLevel) {
    if (ranMs >= kHealthyRunMs) d_series = 0;
    ++d_series;
    ++d_site.count;
    const std::string line = NS_CORE::format("Run: '%s' failed", d_program);
    if (d_series <= kEveryLineLimit) {
        if (!endLine.empty()) NS_LOG_RAW(endLevel, "%s", endLine);
        NS_LOG_RAW(NS_CORE::LOG_WARN, "%s", line);
        d_site.lastTime = NS_CORE::monotonicNow().seconds;
        d_site.countAtLast = d_site.count;
        return;
    }
    if (NS_CORE::monotonicNow().seconds - d_site.lastTime >= kIntervalSeconds) {
        if (!endLine.empty()) NS_LOG_RAW(endLevel, "%s", endLine);
        NS_CORE::DefaultLogRImpl::writeSummary(NS_CORE::LOG_WARN, d_site, line);
    }
}

bool RestartLog::logsNextStart() const {
    return d_series < kEveryLineLimit ||
           NS_CORE::monotonicNow().seconds - d_site.lastTime >= kIntervalSeconds;
}
