// Log lines that a peer can cause at will (a bare connect, a corrupt record, a refused
// handshake, a failing accept), limited per call site so that one peer connecting in a loop
// cannot rotate the useful lines out of the log: in each window of kWindowSeconds the first
// kBurst occurrences write their line as usual, later ones are only counted, and when the window
// ends (at the site's next occurrence or at the log's flush tick) one summary line of its own,
// on the site's log type, gives the count held back (NS_CORE::SiteLimit):
//     "Log at kutl_tcplisten:141 (KUTL::TcpListen::handleDescriptor) (lines held back)
//      [37 times in 60 seconds]"
//
// Use (kutl_tcplisten.cpp), with a literal format:
//     NS_LOG_LIMITED(NS_CORE::LOG_WARN, "error accepting socket on port %d (%d:%s)", port, ...);
// or, for a site that writes its line itself (the summary goes on LOG_WARN unless the site
// names its type):
//     static NS_UTL::RateLimitedLine s_line;
//     if (s_line.admit()) NS_LOG(NS_CORE::LOG_WARN, "failed decrypt final");
// An occurrence on a log type that is off is not counted by the macros. Any thread; the window
// runs on the monotonic clock.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "core_log.h"
#include "core_sitelimit.h"

namespace NS_UTL {

class RateLimitedLine {
public:
    static constexpr std::int32_t kBurst = 5;
    static constexpr std::int64_t kWindowSeconds = 60;

    // The site is where it is declared; its summary goes on type.
    explicit RateLimitedLine(NS_CORE::LogType type = NS_CORE::LOG_WARN,
                             std::source_location where = std::source_location::current());
    // The site as the macros name it: file stem, line and log context.
    RateLimitedLine(NS_CORE::LogType type, const char* file, int line, std::string_view context);
    RateLimitedLine(const RateLimitedLine&) = delete;
    RateLimitedLine& operator=(const RateLimitedLine&) = delete;

    // Counts one occurrence and answers whether its line is written; a window that it ends
    // with lines held back has its summary line written first.
    bool admit() { return d_limit.admit(); }
    // Occurrences counted but not written in the current window.
    std::int64_t heldBack() const { return d_limit.heldBack(); }
    // As new (tests).
    void reset() { d_limit.reset(); }
    // Every limited site (lines and checks, NS_CORE::SiteLimit) as new (tests that count lines).
    static void resetAll();

private:
    NS_CORE::SiteLimit d_limit;
};

}  // namespace NS_UTL

// NS_LOG, NS_LOG_CTX and NS_LOG_OBJ with the line limited at the call site.
#define NS_LOG_LIMITED(type, fmt, ...)                                                        \
    do {                                                                                      \
        if (::NS_CORE::isLogEnabled(type)) {                                                  \
            static ::NS_UTL::RateLimitedLine ns_limited_line_((type), NS_FILE_STEM, __LINE__, \
                                                              NS_LOG_CONTEXT);                \
            if (ns_limited_line_.admit()) NS_LOG(type, fmt __VA_OPT__(, ) __VA_ARGS__);       \
        }                                                                                     \
    } while (0)

#define NS_LOG_CTX_LIMITED(type, context, fmt, ...)                                           \
    do {                                                                                      \
        if (::NS_CORE::isLogEnabled(type)) {                                                  \
            static ::NS_UTL::RateLimitedLine ns_limited_line_((type), NS_FILE_STEM, __LINE__, \
                                                              (context));                     \
            if (ns_limited_line_.admit())                                                     \
                NS_LOG_CTX(type, context, fmt __VA_OPT__(, ) __VA_ARGS__);                    \
        }                                                                                     \
    } while (0)

#define NS_LOG_OBJ_LIMITED(type, cls, instance, method, fmt, ...)                        \
    do {                                                                                 \
        if (::NS_CORE::isLogEnabled(type)) {                                             \
            static ::NS_UTL::RateLimitedLine ns_limited_line_(                           \
                (type), NS_FILE_STEM, __LINE__,                                          \
                std::string(std::string_view(cls)) +                                     \
                    "::" + std::string(std::string_view(method)));                       \
            if (ns_limited_line_.admit())                                                \
                NS_LOG_OBJ(type, cls, instance, method, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                \
    } while (0)
