// Log lines that a peer can cause at will (a bare connect, a corrupt record, a refused
// handshake, a failing accept), limited per call site so that one peer connecting in a loop
// cannot rotate the useful lines out of the log: in each window of kWindowSeconds the first
// kBurst occurrences write their line as usual, later ones are only counted, and the first
// occurrence after a window with lines held back writes its line with the summary of the
// occurrences it stands for, "<line> [<n> times in <s> seconds]" (the summary form of the rate
// limiter, NS_CORE::DefaultLogRImpl), before a new window starts.
//
// Use (kutl_tcplisten.cpp):
//     static NS_UTL::RateLimitedLine s_line;
//     std::string summary;
//     if (s_line.admit(summary))
//         NS_LOG(NS_CORE::LOG_WARN, "error accepting socket on port %d (%d:%s)%s", port, error,
//                text, summary);
// or, the same in one line (a literal format; the summary is appended to it):
//     NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d (%d:%s)", port, ...);
// An occurrence on a log type that is off is not counted. Any thread; the window runs on the
// monotonic clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core_log.h"

namespace NS_UTL {

class RateLimitedLine {
public:
    static constexpr std::int32_t kBurst = 5;
    static constexpr std::int64_t kWindowSeconds = 60;

    RateLimitedLine();
    ~RateLimitedLine();
    RateLimitedLine(const RateLimitedLine&) = delete;
    RateLimitedLine& operator=(const RateLimitedLine&) = delete;

    // Counts one occurrence and answers whether its line is written. summary is set to what
    // the line ends with: empty for a line of the burst, " [<n> times in <s> seconds]" for the
    // first line after lines were held back (n counts this occurrence too).
    bool admit(std::string& summary);
    // Occurrences counted but not written since the last written line.
    std::int64_t heldBack() const;
    // As new (tests).
    void reset();
    // Every site as new, as if it had never written (tests that count lines).
    static void resetAll();

private:
    mutable std::mutex d_mutex;
    bool d_started = false;
    std::int64_t d_window_start = 0;  // monotonic seconds
    std::int32_t d_in_window = 0;
    std::int64_t d_held_back = 0;
    RateLimitedLine* d_next = nullptr;  // the list of live sites, for resetAll
    RateLimitedLine* d_prev = nullptr;
};

}  // namespace NS_UTL

// NS_LOG, NS_LOG_CTX and NS_LOG_OBJ with the line limited at the call site.
#define NS_LOG_LIMITED(type, fmt, ...)                                                  \
    do {                                                                                \
        if (::NS_CORE::isLogEnabled(type)) {                                            \
            static ::NS_UTL::RateLimitedLine ns_limited_line_;                          \
            std::string ns_limited_summary_;                                            \
            if (ns_limited_line_.admit(ns_limited_summary_))                            \
                NS_LOG(type, fmt "%s" __VA_OPT__(, ) __VA_ARGS__, ns_limited_summary_); \
        }                                                                               \
    } while (0)

#define NS_LOG_CTX_LIMITED(type, context, fmt, ...)                            \
    do {                                                                       \
        if (::NS_CORE::isLogEnabled(type)) {                                   \
            static ::NS_UTL::RateLimitedLine ns_limited_line_;                 \
            std::string ns_limited_summary_;                                   \
            if (ns_limited_line_.admit(ns_limited_summary_))                   \
                NS_LOG_CTX(type, context, fmt "%s" __VA_OPT__(, ) __VA_ARGS__, \
                           ns_limited_summary_);                               \
        }                                                                      \
    } while (0)

#define NS_LOG_OBJ_LIMITED(type, cls, instance, method, fmt, ...)                            \
    do {                                                                                     \
        if (::NS_CORE::isLogEnabled(type)) {                                                 \
            static ::NS_UTL::RateLimitedLine ns_limited_line_;                               \
            std::string ns_limited_summary_;                                                 \
            if (ns_limited_line_.admit(ns_limited_summary_))                                 \
                NS_LOG_OBJ(type, cls, instance, method, fmt "%s" __VA_OPT__(, ) __VA_ARGS__, \
                           ns_limited_summary_);                                             \
        }                                                                                    \
    } while (0)
