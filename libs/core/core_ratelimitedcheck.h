// Check sites that a peer can trigger at will (a malformed handshake, a corrupt record).
//
// Every failure is still reported to the failure handler, so the diagnostics counts stay true,
// but the log lines of one site go through a limit: in each window of kWindowSeconds the first
// kBurst occurrences log as usual, later ones are reported with their line held back, and when
// the window ends (at the site's next occurrence or at the log's flush tick, NS_CORE::SiteLimit)
// one CRIT summary line gives the count held back
// ("GASSERT failed at crypt_decipherstream:124 (CHECKF) [37 more times in 60 seconds]"). One
// peer reconnecting in a loop can then no longer rotate the useful lines out of the log.
//
// A failure handler learns that the occurrence it handles has its line held back from
// RateLimitedCheck::lineSuppressed(): a handler that logs skips its line (and nothing else)
// while it is true.
//
// Use, for a plain check:
//     if (!remote.isValid()) {
//         CHECKF_RATELIMITED("invalid cipher policy");
//         return fail(Corrupt, "invalid cipher policy");
//     }
// and for a site with lines of its own, which share the site's limit:
//     static NS_CORE::RateLimitedCheck s_site(NS_FILE_STEM, __LINE__);
//     const bool loud = s_site.admit();
//     if (loud) NS_LOG(NS_CORE::LOG_CRIT, "%s", dump);
//     s_site.report(loud, "CHECKF", 0, "no cipher match");
// (both taken from core_ratelimitedcheck_test.cpp, RateLimitedCheckTest.UsageExamples).
#pragma once

#include <cstdint>
#include <string>

#include "core_assert.h"
#include "core_sitelimit.h"

namespace NS_CORE {

class RateLimitedCheck {
public:
    static constexpr std::int32_t kBurst = 5;
    static constexpr std::int64_t kWindowSeconds = 60;

    // file: static text (NS_FILE_STEM); file and line name the site in reports and summaries.
    RateLimitedCheck(const char* file, int line);
    ~RateLimitedCheck();
    RateLimitedCheck(const RateLimitedCheck&) = delete;
    RateLimitedCheck& operator=(const RateLimitedCheck&) = delete;

    // Counts one occurrence and answers whether its lines may be written. The first occurrence
    // after a window with lines held back writes the summary line first.
    bool admit() { return d_limit.admit(); }
    // Reports a failed check of this site to the failure handler; loud is admit's answer for
    // this occurrence.
    void report(bool loud, const char* kind, int level, const std::string& message);
    // admit, then report.
    void check(const char* kind, int level, const std::string& message);

    // True on the calling thread while the failure handler runs for an occurrence whose line
    // is held back.
    static bool lineSuppressed();
    // Every limited site (checks and lines, NS_CORE::SiteLimit) starts afresh (tests).
    static void resetAll();

    const char* file() const { return d_file; }
    int line() const { return d_line; }

private:
    const char* d_file;
    int d_line;
    SiteLimit d_limit;  // its head names the kind of the last report, for the summary
};

}  // namespace NS_CORE

// CHECKF at a site a peer can trigger at will: always reported, its line limited per site.
#define CHECKF_RATELIMITED(msg)                                                           \
    do {                                                                                  \
        static ::NS_CORE::RateLimitedCheck ns_rate_limited_site_(NS_FILE_STEM, __LINE__); \
        ns_rate_limited_site_.check("CHECKF", 0, ::NS_CORE::detail::messageText(msg));    \
    } while (0)
