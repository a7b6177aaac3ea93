// The line written each time the bridge program has ended and is about to be started again.
// A program that ends at once would otherwise add a line every 5 seconds for as long as the
// fault lasts: every line of a run of quick ends is written up to a limit, and past it one
// line per interval that tells how many ends it stands for. The start lines of those runs are
// held back with them; a run that then lasts gets its start line late, so that the pid of the
// program that runs is always in the log.
#pragma once

#include <cstdint>
#include <string>

#include "core_ratelimit.h"
#include "core_v2masterlogger.h"

class RestartLog {
public:
    static constexpr int kEveryLineLimit = 10;
    static constexpr std::int64_t kIntervalSeconds = 60;
    // An end after a run at least this long starts a new series.
    static constexpr std::int64_t kHealthyRunMs = 60000;

    explicit RestartLog(std::string program);

    // One end of the program, after it ran for ranMs (0 when it could not be started).
    // endLine, when not empty, tells how it ended (pid, exit code or signal, what that means):
    // it is written at endLevel just before each "Run" line or summary that is written, so the
    // last way it ended is always known.
    void ended(std::int64_t ranMs, const std::string& endLine = {},
               NS_CORE::LogType endLevel = NS_CORE::LOG_WARN);
    // Whether the lines of the next start (a failure to start it) are to be written: the same
    // limit holds for them.
    bool logsNextStart() const;
    // The program was started as pid: its start line is written now where the limit lets it,
    // otherwise once the run has lasted kHealthyRunMs (see running).
    void started(int pid);
    // Told while the program runs, ranMs after its start. Once a run whose start line was held
    // back has lasted kHealthyRunMs, the ends held back before it are counted and its start line
    // is written.
    void running(std::int64_t ranMs);

private:
    // Writes the count of the ends held back since the last line written, if any.
    void writeHeldEnds();

    std::string d_program;
    int d_series = 0;  // ends in the current series of quick ends
    NS_CORE::RateSiteState d_site;
    // How the last end held back ended, written before the count that stands for it.
    std::string d_heldEndLine;
    NS_CORE::LogType d_heldEndLevel = NS_CORE::LOG_WARN;
    int d_heldStartPid = 0;  // the run whose start line is held back, 0 when none
};
