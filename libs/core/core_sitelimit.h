// The line limit of one call site that a peer can drive at will (a bare connect, a corrupt
// record, a failed check on its input): in each window of `windowSeconds` the first `burst`
// occurrences write their lines, later ones are only counted, and when the window ends the count
// held back is written as one summary line of its own. The window ends at the site's first
// occurrence after it, or at the log's flush tick (writeDueSummaries), whichever comes first, so
// a flood that stops is summed up all the same.
//
// Summary forms (the count is always the lines held back, the seconds the window's length):
//   HeldBack:  "<head> (lines held back) [<n> times in <s> seconds]"  (the rate limiter's form)
//   MoreTimes: "<head> [<n> more times in <s> seconds]"  (failed checks, whose head is the report)
//
// Every live site is in one registry (resetAll, writeDueSummaries). Any thread; the window runs
// on the monotonic clock (core_time.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core_v2masterlogger.h"

namespace NS_CORE {

class SiteLimit {
public:
    enum class Form { HeldBack, MoreTimes };

    struct Admission {
        bool write = false;         // this occurrence's lines may be written
        std::int64_t heldBack = 0;  // lines held back in the window this occurrence ended
        std::int64_t seconds = 0;   // that window's length
    };

    // head names the site in its summary line, which is written on `type`.
    SiteLimit(std::int32_t burst, std::int64_t windowSeconds, LogType type, std::string head,
              Form form = Form::HeldBack);
    ~SiteLimit();
    SiteLimit(const SiteLimit&) = delete;
    SiteLimit& operator=(const SiteLimit&) = delete;

    // Counts one occurrence at now (monotonic seconds) and answers whether its lines may be
    // written, and what the window it ended held back. Writes nothing.
    Admission admit(std::int64_t now);
    // admit at the monotonic clock's now; writes the summary of the window it ended (before the
    // caller writes this occurrence's line); answers whether the line may be written.
    bool admit();

    // Lines held back in the current window.
    std::int64_t heldBack() const;
    // The head of the next summary (a site whose summary names its last report).
    void setHead(std::string head);
    // As new.
    void reset();

    // Writes the summary of every site whose window ended with lines held back, and closes it
    // (the next occurrence starts a new window with a new burst). The log's flush tick calls it.
    static void writeDueSummaries(std::int64_t now);
    // Every site as new (tests).
    static void resetAll();

private:
    // With d_mutex held: the summary line of heldBack lines over seconds.
    std::string summaryLocked(std::int64_t heldBack, std::int64_t seconds) const;

    const std::int32_t d_burst;
    const std::int64_t d_window_seconds;
    const LogType d_type;
    const Form d_form;
    mutable std::mutex d_mutex;
    std::string d_head;
    bool d_started = false;
    std::int64_t d_window_start = 0;  // monotonic seconds
    std::int32_t d_in_window = 0;
    std::int64_t d_held_back = 0;
    SiteLimit* d_next = nullptr;  // the registry's list
    SiteLimit* d_prev = nullptr;
};

}  // namespace NS_CORE
