// The line written each time the bridge program has ended and is about to be started again.
// A program that ends at once would otherwise add a line every 5 seconds for as long as the
// fault lasts: every line of a run of quick ends is written up to a limit, and past it one
// line per interval that tells how many ends it stands for.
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

private:
    std::string d_program;
    int d_series = 0;  // ends in the current series of quick ends
    NS_CORE::RateSiteState d_site;
};
