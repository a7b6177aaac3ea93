// The default failure handlers of the check slot: every failed check is logged on CRIT and,
// unless its site is excluded, handed to the diagnostics test interface.
#include <cstdio>

#include "core_assert.h"
#include "core_consolewriter.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_testinterface.h"

namespace NS_CORE {

namespace {

// Separate from the log hub's own guards: a check failing inside the logging, the formatter
// or the test interface while a failure is handled on the same thread is only noted.
thread_local bool t_failing = false;
thread_local bool t_alerting = false;

void writeStderr(const char* text, std::size_t length) {
    ConsoleWriter::standardError().write(std::string_view(text, length));
}

class Guard {
public:
    explicit Guard(bool& flag) : d_flag(flag) { d_flag = true; }
    ~Guard() { d_flag = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    bool& d_flag;
};

}  // namespace

bool Assert::failDefault(const char* kind, const char* file, int line, int level,
                         const std::string& message) {
    if (!kind) {
        NS_LOG_RAW(LOG_CRIT, "ERROR!! ASSERT failed at %s:%d", file, line);
        return false;
    }
    if (t_failing) {
        static constexpr char kText[] = "Assert:failDefault - recursive call\n";
        writeStderr(kText, sizeof kText - 1);
        return false;
    }
    Guard guard(t_failing);
    if (TestInterface::isBuilding()) {
        // Neither exclusions nor reports exist yet.
        NS_LOG_RAW(LOG_CRIT, "GASSERT failed at %s:%d (%s) (%s)", file, line, kind, message);
        return false;
    }
    TestInterface& diagnostics = TestInterface::instance();
    // A site that a peer can trigger at will keeps its report but may have its line held back.
    const bool quiet = RateLimitedCheck::lineSuppressed();
    if (diagnostics.isExcluded(file, line)) {
        if (quiet) return false;
        if (message.empty())
            NS_LOG_RAW(LOG_CRIT, "EXCLUDED_ASSERT failed at %s:%d (%s)", file, line, kind);
        else
            NS_LOG_RAW(LOG_CRIT, "EXCLUDED_ASSERT failed at %s:%d (%s) (%s)", file, line, kind,
                       message);
        return false;
    }
    if (!quiet)
        NS_LOG_RAW(LOG_CRIT, "GASSERT failed at %s:%d (%s) (%s)", file, line, kind, message);
    diagnostics.sendAsserts(TestInterface::KindAssert, kind, file, line, level, message);
    return (diagnostics.flags() & TestInterface::AbortOnAssert) != 0;
}

bool Assert::alertDefault(const char* kind, const char* file, int line, int level,
                          const std::string& message) {
    if (t_alerting) {
        static constexpr char kText[] = "Assert:alertDefault - recursive call\n";
        writeStderr(kText, sizeof kText - 1);
        return false;
    }
    Guard guard(t_alerting);
    if (message.empty())
        NS_LOG_RAW(LOG_CRIT, "GALERT at %s:%d (%s)", file, line, kind);
    else
        NS_LOG_RAW(LOG_CRIT, "GALERT at %s:%d (%s) (%s)", file, line, kind, message);
    if (TestInterface::isBuilding()) return false;
    TestInterface& diagnostics = TestInterface::instance();
    diagnostics.sendAsserts(TestInterface::KindAlert, kind, file, line, level, message);
    return (diagnostics.flags() & TestInterface::AbortOnAlert) != 0;
}

}  // namespace NS_CORE
