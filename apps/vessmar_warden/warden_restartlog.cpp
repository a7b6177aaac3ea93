/*
 * Writes the lines about a supervised program's ends and starts, and thins out a series of quick
 * ends. The first kEveryLineLimit ends of a series each get their end line and a "Run" warning.
 * After that, at most one summary is written per kIntervalSeconds through d_site, with the latest
 * held-back end line written just before it. A run of at least kHealthyRunMs closes the series,
 * and both ended and running count the held-back ends through writeHeldEnds. started holds a start
 * line back whenever logsNextStart refuses it, and running writes that line late once the run
 * lasts.
 */
#include "warden_restartlog.h"

#include <utility>

#include "core_log.h"
#include "core_time.h"
#include "core_varargs.h"

RestartLog::RestartLog(std::string program) : d_program(std::move(program)) {}

void RestartLog::ended(std::int64_t ranMs, const std::string& endLine, NS_CORE::LogType endLevel) {
    // An end means the run is over, so a start line still held back is dropped and running can no
    // longer write it.
    d_heldStartPid = 0;
    if (ranMs >= kHealthyRunMs) {
        // The series ends: what it held back is counted before the lines of a new one.
        writeHeldEnds();
        d_series = 0;
    }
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
    // With ends every 5 s, the 10th comes at 45 s and the 22nd, at 105 s, is the first one 60 s
    // later.
    if (NS_CORE::monotonicNow().seconds - d_site.lastTime >= kIntervalSeconds) {
        if (!endLine.empty()) NS_LOG_RAW(endLevel, "%s", endLine);
        d_heldEndLine.clear();
        NS_CORE::DefaultLogRImpl::writeSummary(NS_CORE::LOG_WARN, d_site, line);
        return;
    }
    d_heldEndLine = endLine;
    d_heldEndLevel = endLevel;
}

void RestartLog::writeHeldEnds() {
    // Nothing has been counted since the last line written, so no summary is due.
    if (d_site.count == d_site.countAtLast) return;
    if (!d_heldEndLine.empty()) NS_LOG_RAW(d_heldEndLevel, "%s", d_heldEndLine);
    d_heldEndLine.clear();
    NS_CORE::DefaultLogRImpl::writeSummary(NS_CORE::LOG_WARN, d_site,
                                           NS_CORE::format("Run: '%s' failed", d_program));
}

void RestartLog::started(int pid) {
    d_heldStartPid = 0;
    if (logsNextStart()) {
        NS_LOG_RAW(NS_CORE::LOG_INFO, "'%s' started (pid %d)", d_program, pid);
        return;
    }
    d_heldStartPid = pid;
}

void RestartLog::running(std::int64_t ranMs) {
    if (d_heldStartPid == 0 || ranMs < kHealthyRunMs) return;
    writeHeldEnds();
    NS_LOG_RAW(
        NS_CORE::LOG_INFO,
        "'%s' started (pid %d) %lld seconds ago (its start line was held back among quick ends)",
        d_program, d_heldStartPid, static_cast<long long>(ranMs / 1000));
    d_heldStartPid = 0;
}

bool RestartLog::logsNextStart() const {
    // The comparison is strict because ended raises d_series before it compares with <=.
    return d_series < kEveryLineLimit ||
           NS_CORE::monotonicNow().seconds - d_site.lastTime >= kIntervalSeconds;
}
