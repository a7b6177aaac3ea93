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
//
// Log lines that a peer can cause at will (a bare connect, a corrupt record, a refused
// handshake, a failing accept) go through the site's limit with the macros at the end of this
// header, or through a RateLimitedLine of the site's own. Their summary names the site as a
// log-at line does:
//     "Log at kutl_tcplisten:141 (KUTL::TcpListen::handleDescriptor) (lines held back)
//      [37 times in 60 seconds]"
// Use (kutl_tcplisten.cpp), with a literal format:
//     NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d (%d:%s)", port, ...);
// or, for a site that writes its line itself (the summary goes on LOG_WARN unless the site
// names its type):
//     static NS_CORE::RateLimitedLine s_line;
//     if (s_line.admit()) NS_LOG(NS_CORE::LOG_WARN, "failed decrypt final");
// An occurrence on a log type that is off is not counted by the macros.
#pragma once

#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core_log.h"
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
    // The head of the next summary (a site whose summary names its last report); under the
    // site's one lock, so that a summary never reads a head half written.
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

// The limit of one log line's site: kBurst lines in each window of kWindowSeconds, the summary
// in the HeldBack form.
class RateLimitedLine {
public:
    static constexpr std::int32_t kBurst = 5;
    static constexpr std::int64_t kWindowSeconds = 60;

    // The site is where it is declared; its summary goes on type.
    explicit RateLimitedLine(LogType type = LOG_WARN,
                             std::source_location where = std::source_location::current());
    // The site as the macros name it: file stem, line and log context.
    RateLimitedLine(LogType type, const char* file, int line, std::string_view context);
    RateLimitedLine(const RateLimitedLine&) = delete;
    RateLimitedLine& operator=(const RateLimitedLine&) = delete;

    // Counts one occurrence and answers whether its line is written; a window that it ends
    // with lines held back has its summary line written first.
    bool admit() { return d_limit.admit(); }
    // Occurrences counted but not written in the current window.
    std::int64_t heldBack() const { return d_limit.heldBack(); }
    // As new (tests).
    void reset() { d_limit.reset(); }
    // Every limited site (lines and checks) as new (tests that count lines).
    static void resetAll() { SiteLimit::resetAll(); }

private:
    SiteLimit d_limit;
};

}  // namespace NS_CORE

// NS_LOG, NS_LOG_CTX and NS_LOG_OBJ with the line limited at the call site.
#define NS_LOG_LIMITED(type, fmt, ...)                                                         \
    do {                                                                                       \
        if (::NS_CORE::isLogEnabled(type)) {                                                   \
            static ::NS_CORE::RateLimitedLine ns_limited_line_((type), NS_FILE_STEM, __LINE__, \
                                                               NS_LOG_CONTEXT);                \
            if (ns_limited_line_.admit()) NS_LOG(type, fmt __VA_OPT__(, ) __VA_ARGS__);        \
        }                                                                                      \
    } while (0)

#define NS_LOG_CTX_LIMITED(type, context, fmt, ...)                                            \
    do {                                                                                       \
        if (::NS_CORE::isLogEnabled(type)) {                                                   \
            static ::NS_CORE::RateLimitedLine ns_limited_line_((type), NS_FILE_STEM, __LINE__, \
                                                               (context));                     \
            if (ns_limited_line_.admit())                                                      \
                NS_LOG_CTX(type, context, fmt __VA_OPT__(, ) __VA_ARGS__);                     \
        }                                                                                      \
    } while (0)

#define NS_LOG_OBJ_LIMITED(type, cls, instance, method, fmt, ...)                        \
    do {                                                                                 \
        if (::NS_CORE::isLogEnabled(type)) {                                             \
            static ::NS_CORE::RateLimitedLine ns_limited_line_(                          \
                (type), NS_FILE_STEM, __LINE__,                                          \
                std::string(std::string_view(cls)) +                                     \
                    "::" + std::string(std::string_view(method)));                       \
            if (ns_limited_line_.admit())                                                \
                NS_LOG_OBJ(type, cls, instance, method, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                \
    } while (0)
